#pragma once
// One file panel: the side panel of a terminal tab, or the body of a client's files window.
// It opens the file system (this computer, or SFTP with the SCP fallback over the client's SSH
// connection), follows the folder the tab's shell reports, copies files both ways one copy at
// a time, opens small text files in the editor, and hands dragged files out.
//
// Home: the main thread; held by std::shared_ptr (timers and work off the main thread hold it
// weakly). Connecting, reading and copying block on workers; their results come back on the
// main queue. The window toolkit's part (the editor window, revealing a file) is reached
// through the callbacks its owner sets.

#include "Ostrel/Files/FileListModel.h"
#include "Ostrel/UI/Published.h"

#include "OstrelAppCore/Files/Transfers.h"
#include "OstrelData/ClientRows.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/SerialQueue.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

class AppState;
class SessionTab;

// What the editor window of a file is opened with.
struct EditorOpening {
    std::string title;
    std::string text;
    std::shared_ptr<core::RemoteFs> fs;
    std::string path;
    std::optional<RemoteFileEntry> baseline;
    std::optional<std::string> readOnlyNote;
    std::function<void()> saved;
};

// The folders dragged files are copied into: "ostrel-drag-<UUID>" under the private temporary
// folder. The drop target reads the file after the drag has ended, so they stay until sign-out
// or quit, and a run that ended otherwise leaves them to the next start.
namespace DragFolders {
    std::filesystem::path make();
    void removeAll();
} // namespace DragFolders

class FilesPanelModel : public std::enable_shared_from_this<FilesPanelModel> {
    struct Private {};

public:
    static constexpr std::chrono::milliseconds followInterval{500};
    static constexpr const char* connecting = "Connecting\u2026";
    static constexpr const char* tooBig = "That file is over 2 MB; download it to edit.";
    static constexpr const char* nothingSelected = "Select what to download first.";
    static constexpr const char* cancelled = "Cancelled.";
    static constexpr const char* readOnlyNote = "Read-only: this server has no SFTP.";
    static constexpr const char* controlCharacters =
        "That folder's name has control characters, so it can't be typed into the terminal.";
    static constexpr const char* unknownShell =
        "That folder's name has a quote, a backslash or an exclamation mark, which the program in this terminal "
        "may read differently, so it can't be typed into the terminal.";

    static std::shared_ptr<FilesPanelModel> create(const std::shared_ptr<AppState>& app,
                                                   std::optional<data::ClientRow> client,
                                                   const std::shared_ptr<SessionTab>& tab, bool wide);
    FilesPanelModel(Private, const std::shared_ptr<AppState>& app, std::optional<data::ClientRow> client,
                    const std::shared_ptr<SessionTab>& tab, bool wide);
    ~FilesPanelModel();
    FilesPanelModel(const FilesPanelModel&) = delete;
    FilesPanelModel& operator=(const FilesPanelModel&) = delete;

    const std::shared_ptr<FileListModel> list;
    const std::weak_ptr<AppState> app;
    const std::optional<data::ClientRow> client;
    const std::weak_ptr<SessionTab> tab;
    const bool wide;
    std::function<void()> closeRequested;
    Published<bool> busy{false};
    Published<bool> follow{true};
    bool started = false;
    std::optional<std::string> lastFollowed;

    // Set by the owner.
    std::function<void(EditorOpening)> openEditor;
    std::function<void(const std::string& localPath)> reveal;

    // This computer's files: no client, or a "local" one.
    bool isLocal() const;
    // The client's name, or "This computer".
    std::string label() const;
    bool hasTab() const { return !tab.expired(); }
    bool following() const { return !m_timer.isCancelled(); }

    void start();
    void retry();
    void shutDown();
    void edit(const RemoteFileEntry& entry);
    void upload(const std::vector<std::string>& localPaths);
    void chooseUpload();
    void download(const std::vector<RemoteFileEntry>& entries);
    void openInTerminal(const std::string& path);
    // Stops the copy that runs, if one does.
    void stopCopying();
    void followTick();

    std::vector<FileMenuEntry> menu(const RemoteFileEntry& entry);
    FileDragItem dragItem(const RemoteFileEntry& entry);

private:
    struct Copy;

    void open(std::shared_ptr<AppState> state);
    void attach(std::shared_ptr<core::RemoteFs> fileSystem);
    void startFollowing();
    std::optional<std::string> followable();
    void setStatus(std::string text, bool isError);
    void run(std::shared_ptr<core::RemoteFs> from, std::vector<RemoteFileEntry> items,
             std::shared_ptr<core::RemoteFs> to, std::string target);
    void finish(const std::shared_ptr<Copy>& copy, std::exception_ptr failure, std::pair<int, int> counts);

    const std::shared_ptr<core::Transfers> m_transfers;
    std::shared_ptr<Copy> m_running;
    platform::ScheduledTask m_timer;
};

} // namespace ostrel::app
