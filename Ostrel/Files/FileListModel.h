#pragma once
// The model of every file list: one folder of one file system (this computer, an SFTP server
// or a server reached through the SCP fallback), arranged by the chosen sort, with the
// selection and its anchor, the folders left behind for Back, and the operations a list
// offers. Listings carry a request number, so a slow result never replaces a newer folder.
//
// Home: the main thread; held by std::shared_ptr (work off the main thread holds it weakly).
// The file system's blocking calls run on `background`; their results come back on the main
// queue. Questions go through Prompts; texts are shown by the views exactly as set here.

#include "Ostrel/UI/Published.h"

#include "OstrelAppCore/Files/FilePaths.h"
#include "OstrelAppCore/Files/RemoteFs.h"
#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::app {

using core::FileSort;
using core::RemoteFileEntry;

// One entry a host adds to a row's context menu.
struct FileMenuEntry {
    std::string title;
    std::function<void()> run;
};

// What a row hands out when it is dragged away: a file already on this computer, or one the
// host copies here only when the drop target asks for it (`fetch` runs on a worker, reports
// bytes done and gives the copy's path). Neither: the drag carries nothing.
struct FileDragItem {
    std::string name;
    int64_t size = 0;
    std::optional<std::string> localPath;
    std::function<std::string(const std::function<void(int64_t done)>& progress, const platform::CancelToken& cancel)>
        fetch;
};

// The keys held with a click: Ctrl toggles one row, Shift selects a range from the anchor.
struct ClickKeys {
    bool toggle = false;
    bool range = false;
};

enum class Record : uint8_t { No, Yes };
enum class Extend : uint8_t { No, Yes };

class FileListModel : public std::enable_shared_from_this<FileListModel> {
public:
    static constexpr size_t HistoryLimit = 50;
    static constexpr const char* fallbackSuffix = "  \u00B7  no SFTP on this server: list, download and upload only";
    static constexpr const char* badMode = "That isn't an octal mode such as 644.";
    static constexpr const char* badName = "A name can't hold \"/\" or be \".\" or \"..\".";

    FileListModel();
    FileListModel(const FileListModel&) = delete;
    FileListModel& operator=(const FileListModel&) = delete;

    Published<std::shared_ptr<core::RemoteFs>> fs;
    Published<std::string> current;
    Published<std::string> pathText;
    Published<std::vector<RemoteFileEntry>> entries;
    Published<std::set<std::string>> selected;
    Published<std::string> status;
    Published<bool> statusIsError{false};
    Published<bool> loading{false};
    // Setting any of these three arranges the list again at once.
    Published<FileSort> sort{FileSort::name};
    Published<bool> ascending{true};
    Published<bool> showHidden{true};

    std::vector<RemoteFileEntry> raw;
    std::optional<std::string> anchor;
    Published<std::vector<std::string>> history;
    int64_t loadCount = 0;

    // Set by the host.
    std::function<void(const RemoteFileEntry&)> opened;
    std::function<void(const std::vector<std::string>& localPaths)> filesDropped;
    std::function<void()> selectionChanged;
    std::function<std::vector<FileMenuEntry>(const RemoteFileEntry&)> extraMenu;
    std::function<FileDragItem(const RemoteFileEntry&)> dragItem;
    // Where the file system's blocking calls run; the shared pool unless a test holds them.
    std::function<void(std::function<void()>)> background;

    std::vector<RemoteFileEntry> selection() const;
    bool canManage() const { return fs.get() && fs.get()->canManage(); }

    void attach(std::shared_ptr<core::RemoteFs> fileSystem, std::optional<std::string> start = std::nullopt);
    // `then` runs after the listing was shown or failed, unless a newer one replaced it.
    void go(const std::string& path, Record record, std::function<void(FileListModel&)> then = {});
    void up();
    void home();
    // The view's conventions: Back pops the history, Refresh lists the folder shown again, the
    // path field lists its text trimmed of blanks and tabs.
    void back();
    void refresh();
    void submitPath();

    void sortBy(FileSort key);
    void selectMatching(const std::string& pattern);
    void open(const RemoteFileEntry& entry);
    void click(const RemoteFileEntry& entry, ClickKeys keys);
    void selectAll();
    void move(int delta, Extend extend);

    void newFolder();
    void rename(const RemoteFileEntry& entry);
    void permissions(const RemoteFileEntry& entry);
    std::vector<RemoteFileEntry> targets(const RemoteFileEntry& entry) const;
    void remove(const RemoteFileEntry& entry);
    void copyPath(const RemoteFileEntry& entry);

    // "0 items", "1 item", "12 items".
    static std::string countText(size_t count);

private:
    void arrange();
    void setStatus(std::string text, bool isError);
    void changed();
    // Runs `work` on `background`, then `done` on the main queue with what it threw, if anything.
    void offMain(std::function<void()> work, std::function<void(FileListModel&, std::exception_ptr)> done);
    void change(std::function<void(const core::RemoteFs&)> work);
};

// The one sentence of a failure carried as an exception pointer.
std::string describe(const std::exception_ptr& failure);
// Runs `act` on the model from the main queue once the event that asked for it is over (the
// model's questions are modal), unless the model has gone by then.
void afterThisEvent(std::weak_ptr<FileListModel> model, std::function<void(FileListModel&)> act);
bool isCancellation(const std::exception_ptr& failure);
// What a cancel ends with: `text`, then what the stopped copy left on the way, when it could
// not remove something (a temporary file on a server that went quiet or away).
std::string cancelledText(const std::exception_ptr& failure, std::string text);

} // namespace ostrel::app
