#pragma once
// The open and save panels, apart from any toolkit: what a caller asks for and the file the
// person chose. The application shows Qt file dialogs; tests answer through a presenter of
// their own. Main thread only; each call blocks until the panel closes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

namespace FilePanels {
    struct OpenRequest {
        std::string title;
        std::vector<std::string> extensions;   // without the dot; empty: any file
        bool folders = false;                  // chooses a folder instead of a file
        std::optional<std::filesystem::path> start;   // used when it exists
        // Dot files shown (keys live in ~/.ssh); the toolkit's own panel, as desktop panels
        // hide them.
        bool showHidden = false;
    };
    struct SaveRequest {
        std::string title;
        std::string proposedName;
        std::vector<std::string> extensions;
        bool startInDocuments = true;          // the XDG documents folder
        std::optional<std::filesystem::path> start;   // before the documents folder, when it exists
    };
    // Several files and folders in one pass.
    struct OpenManyRequest {
        std::string title;
    };
    // One folder, starting in the XDG downloads folder; new folders may be made there.
    struct FolderRequest {
        std::string title;
        std::string button;
    };

    class Presenter {
    public:
        virtual ~Presenter() = default;
        virtual std::optional<std::filesystem::path> open(const OpenRequest& request) = 0;
        virtual std::optional<std::filesystem::path> save(const SaveRequest& request) = 0;
        virtual std::vector<std::filesystem::path> openMany(const OpenManyRequest&) { return {}; }
        virtual std::optional<std::filesystem::path> folder(const FolderRequest&) { return std::nullopt; }
    };

    // Nothing when the person cancelled.
    std::optional<std::filesystem::path> open(const OpenRequest& request);
    std::optional<std::filesystem::path> save(const SaveRequest& request);
    // Empty when the person cancelled.
    std::vector<std::filesystem::path> openMany(const OpenManyRequest& request);
    std::optional<std::filesystem::path> folder(const FolderRequest& request);

    // An empty presenter restores the Qt dialogs.
    void setPresenter(std::shared_ptr<Presenter> presenter);
    // Qt's own file dialog keeps its history (the person's folders) in its settings file in the
    // configuration folder: that folder is made the application's, which the demo keeps inside
    // its own folder, and the file is kept 0600, as it says where the person keeps files.
    // Called before each dialog opens, and after it closes.
    void followConfigHome();
    // Where a save panel opens: `start` when it is a folder; else, when asked, the documents
    // folder, made if missing (a new account has none yet), as the desktop makes its own; else
    // the home folder, never the process's working folder (/tmp for some launchers).
    std::filesystem::path saveFolder(const SaveRequest& request);
} // namespace FilePanels

} // namespace ostrel::app
