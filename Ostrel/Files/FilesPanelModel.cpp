#include "Ostrel/Files/FilesPanelModel.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Files/ReplaceQuestion.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/Prompts.h"

#include "OstrelAppCore/Files/FilePaths.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <system_error>

#include <sys/stat.h>

namespace ostrel::app {

using core::RemoteFs;
using core::TransferConflict;
using core::TransferProgress;
using core::Transfers;

namespace {

void offMain(std::function<void()> work)
{
    platform::TaskPool::shared().post(std::move(work));
}

std::mutex dragLock;   // guards dragFolders
std::vector<std::filesystem::path>& dragFolders()
{
    static std::vector<std::filesystem::path> folders;
    return folders;
}

} // namespace

std::filesystem::path DragFolders::make()
{
    const auto folder = platform::Paths::privateTemp() / ("ostrel-drag-" + platform::Text::asciiUppercased(data::Guid::random().description()));
    if (::mkdir(folder.c_str(), 0700) != 0)
        throw platform::FileError("Couldn't make a folder for the dragged file: " +
                                  std::generic_category().message(errno) + ".");
    std::lock_guard lock(dragLock);
    dragFolders().push_back(folder);
    return folder;
}

void DragFolders::removeAll()
{
    std::vector<std::filesystem::path> made;
    {
        std::lock_guard lock(dragLock);
        made.swap(dragFolders());
    }
    std::error_code ignored;
    for (const auto& folder : made)
        std::filesystem::remove_all(folder, ignored);
    // What an earlier run left behind.
    const auto temp = platform::Paths::privateTemp();
    for (const auto& entry : std::filesystem::directory_iterator(temp, ignored))
        if (entry.path().filename().string().rfind("ostrel-drag-", 0) == 0 && !entry.is_symlink(ignored))
            std::filesystem::remove_all(entry.path(), ignored);
}

// One copy in progress. Progress reports come from the engine's thread; at most one waits on
// the main queue at a time and shows the newest report, so a fast copy cannot flood the loop.
struct FilesPanelModel::Copy {
    platform::CancelSource cancel;
    std::mutex mutex;
    TransferProgress latest;   // guarded by mutex
    std::atomic<bool> pending{false};
};

std::shared_ptr<FilesPanelModel> FilesPanelModel::create(const std::shared_ptr<AppState>& app,
                                                         std::optional<data::ClientRow> client,
                                                         const std::shared_ptr<SessionTab>& tab, bool wide)
{
    auto model = std::make_shared<FilesPanelModel>(Private{}, app, std::move(client), tab, wide);
    const std::weak_ptr<FilesPanelModel> weak = model;
    auto& list = *model->list;
    list.opened = [weak](const RemoteFileEntry& entry) {
        if (auto self = weak.lock())
            self->edit(entry);
    };
    list.filesDropped = [weak](const std::vector<std::string>& paths) {
        if (auto self = weak.lock())
            self->upload(paths);
    };
    list.extraMenu = [weak](const RemoteFileEntry& entry) {
        auto self = weak.lock();
        return self ? self->menu(entry) : std::vector<FileMenuEntry>{};
    };
    list.dragItem = [weak](const RemoteFileEntry& entry) {
        auto self = weak.lock();
        return self ? self->dragItem(entry) : FileDragItem{};
    };
    return model;
}

FilesPanelModel::FilesPanelModel(Private, const std::shared_ptr<AppState>& state,
                                 std::optional<data::ClientRow> client, const std::shared_ptr<SessionTab>& tab,
                                 bool wide)
    : list(std::make_shared<FileListModel>()),
      app(state),
      client(std::move(client)),
      tab(tab),
      wide(wide),
      m_transfers(std::make_shared<Transfers>(state && state->workspace.get()
                                                  ? core::FilesAudit::forWorkspace(state->workspace.get())
                                                  : nullptr))
{
    follow.set(!this->client || this->client->settings().shellIntegration);
}

FilesPanelModel::~FilesPanelModel()
{
    m_timer.cancel();
    if (m_running)
        m_running->cancel.cancel();
}

bool FilesPanelModel::isLocal() const
{
    return !client || client->protocol == "local";
}

std::string FilesPanelModel::label() const
{
    return client ? client->name : RemoteFs::local()->name();
}

void FilesPanelModel::setStatus(std::string text, bool isError)
{
    list->status.set(std::move(text));
    list->statusIsError.set(isError);
}

void FilesPanelModel::start()
{
    if (started)
        return;
    started = true;
    if (isLocal()) {
        attach(RemoteFs::local());
        return;
    }
    if (client->protocol != "ssh") {
        setStatus("The file panel needs an SSH connection, and this tab uses " + client->protocol + ".", true);
        return;
    }
    auto state = app.lock();
    if (!state || !state->connections)
        return;
    open(std::move(state));
}

void FilesPanelModel::open(std::shared_ptr<AppState> state)
{
    setStatus(connecting, false);
    offMain([weak = weak_from_this(), connections = state->connections, client = *client] {
        std::shared_ptr<RemoteFs> fileSystem;
        std::exception_ptr failure;
        try {
            const auto connection = connections->ssh(client, Questions::MayAsk, "files");
            fileSystem = RemoteFs::open(client.name, connection);
        } catch (...) {
            failure = std::current_exception();
        }
        platform::MainQueue::post([weak, fileSystem, failure] {
            auto self = weak.lock();
            if (!self) {
                if (fileSystem)
                    offMain([fileSystem] { fileSystem->close(); });
                return;
            }
            if (failure) {
                self->started = false;
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                    self->setStatus(Connections::explain(error), true);
                } catch (...) {
                    self->setStatus("Something went wrong.", true);
                }
                return;
            }
            self->attach(fileSystem);
        });
    });
}

void FilesPanelModel::attach(std::shared_ptr<RemoteFs> fileSystem)
{
    list->attach(std::move(fileSystem), followable());
    startFollowing();
}

void FilesPanelModel::retry()
{
    if (!list->fs.get())
        start();
}

std::optional<std::string> FilesPanelModel::followable()
{
    const auto shown = tab.lock();
    if (!follow.get() || !shown)
        return std::nullopt;
    const auto& folder = shown->emulator->workingDirectory();
    if (!folder || folder->empty() || folder->front() != '/')
        return std::nullopt;
    lastFollowed = *folder;
    return folder;
}

void FilesPanelModel::startFollowing()
{
    if (tab.expired() || following())
        return;
    m_timer = platform::MainQueue::every(followInterval, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->followTick();
    });
}

void FilesPanelModel::followTick()
{
    const auto shown = tab.lock();
    if (!shown) {
        shutDown();
        return;
    }
    if (!follow.get() || busy.get() || !list->fs.get())
        return;
    const auto& folder = shown->emulator->workingDirectory();
    if (!folder || folder->empty() || folder->front() != '/')
        return;
    if (folder == lastFollowed)
        return;
    lastFollowed = *folder;
    if (*folder == list->current.get())
        return;
    list->go(*folder, Record::Yes);
}

void FilesPanelModel::openInTerminal(const std::string& path)
{
    const auto shown = tab.lock();
    if (!shown)
        return;
    const auto line = core::FilePaths::cdCommand(path, shown->shellRules());
    if (!line) {
        setStatus(platform::ShellQuote::hasControls(path) ? controlCharacters : unknownShell, true);
        return;
    }
    lastFollowed = path;
    if (shown->view().send)
        shown->view().send(line->str() + "\r");
    const auto split = shown->activeSplit.lock();
    (split ? split : shown)->view().focus();
}

void FilesPanelModel::shutDown()
{
    m_timer.cancel();
    m_timer = {};
    stopCopying();
    if (const auto fileSystem = list->fs.get())
        offMain([fileSystem] { fileSystem->close(); });
}

void FilesPanelModel::stopCopying()
{
    if (m_running)
        m_running->cancel.cancel();
}

void FilesPanelModel::run(std::shared_ptr<RemoteFs> from, std::vector<RemoteFileEntry> items,
                          std::shared_ptr<RemoteFs> to, std::string target)
{
    if (!list->fs.get() || m_running)
        return;
    auto copy = std::make_shared<Copy>();
    m_running = copy;
    busy.set(true);
    const std::weak_ptr<FilesPanelModel> weak = weak_from_this();
    const auto conflict = [](const std::string& name) {
        return platform::MainQueue::call([&name] { return askToReplace(name); });
    };
    const auto progress = [weak, copy](const TransferProgress& report) {
        {
            std::lock_guard lock(copy->mutex);
            copy->latest = report;
        }
        if (copy->pending.exchange(true))
            return;
        platform::MainQueue::post([weak, copy] {
            copy->pending = false;
            auto self = weak.lock();
            if (!self || !self->busy.get() || self->m_running != copy)
                return;
            std::string text;
            {
                std::lock_guard lock(copy->mutex);
                text = copy->latest.text();
            }
            self->setStatus(std::move(text), false);
        });
    };
    offMain([weak, copy, transfers = m_transfers, from, items = std::move(items), to, target = std::move(target),
             conflict, progress] {
        std::pair<int, int> counts{0, 0};
        std::exception_ptr failure;
        try {
            counts = transfers->copy(*from, items, *to, target, conflict, progress, copy->cancel.token());
        } catch (...) {
            failure = std::current_exception();
        }
        // Stopped after its last chunk: still a stop, as the person asked.
        if (!failure && copy->cancel.isCancelled())
            failure = std::make_exception_ptr(CancelledError("The copy was stopped."));
        platform::MainQueue::post([weak, copy, failure, counts] {
            if (auto self = weak.lock())
                self->finish(copy, failure, counts);
        });
    });
}

void FilesPanelModel::finish(const std::shared_ptr<Copy>& copy, std::exception_ptr failure, std::pair<int, int> counts)
{
    if (m_running != copy)
        return;
    busy.set(false);
    m_running.reset();
    if (failure && !isCancellation(failure)) {
        setStatus("The copy stopped: " + describe(failure), true);
        return;
    }
    const std::string ending = failure ? cancelledText(failure, cancelled) : Transfers::summary(counts.first, counts.second);
    list->go(list->current.get(), Record::No, [ending](FileListModel& shown) {
        shown.status.set(ending);
        shown.statusIsError.set(false);
    });
}

void FilesPanelModel::upload(const std::vector<std::string>& localPaths)
{
    const auto target = list->fs.get();
    if (!target || localPaths.empty())
        return;
    run(RemoteFs::local(), Transfers::localItems(localPaths), target, list->current.get());
}

void FilesPanelModel::chooseUpload()
{
    if (!list->fs.get())
        return;
    FilePanels::OpenManyRequest request;
    request.title = "Upload to " + label();
    const auto chosen = FilePanels::openMany(request);
    std::vector<std::string> paths;
    for (const auto& path : chosen)
        paths.push_back(path.string());
    upload(paths);
}

void FilesPanelModel::download(const std::vector<RemoteFileEntry>& entries)
{
    const auto source = list->fs.get();
    if (!source)
        return;
    if (entries.empty()) {
        setStatus(nothingSelected, false);
        return;
    }
    FilePanels::FolderRequest request;
    request.title = "Download to";
    request.button = "Download";
    const auto folder = FilePanels::folder(request);
    if (!folder || folder->empty())
        return;
    run(source, entries, RemoteFs::local(), folder->string());
}

void FilesPanelModel::edit(const RemoteFileEntry& entry)
{
    const auto fileSystem = list->fs.get();
    if (!fileSystem)
        return;
    if (entry.size > RemoteFs::editLimit) {
        setStatus(tooBig, false);
        return;
    }
    const auto state = app.lock();
    const std::weak_ptr<core::Workspace> weakWorkspace = state ? state->workspace.get() : nullptr;
    const std::string place = label();
    offMain([weak = weak_from_this(), fileSystem, entry, weakWorkspace, place] {
        std::string text;
        std::optional<RemoteFileEntry> baseline;
        std::exception_ptr failure;
        try {
            text = fileSystem->readText(entry.fullPath);
            try {
                baseline = fileSystem->stat(entry.fullPath);
            } catch (const std::exception&) {
                baseline.reset();   // only the check before saving is lost
            }
        } catch (...) {
            failure = std::current_exception();
        }
        platform::MainQueue::post([weak, fileSystem, entry, weakWorkspace, place, text = std::move(text), baseline, failure] {
            auto self = weak.lock();
            if (!self)
                return;
            if (failure) {
                self->setStatus("Couldn't open the file: " + describe(failure), true);
                return;
            }
            if (!self->openEditor)
                return;
            EditorOpening opening;
            opening.title = place + ":" + entry.fullPath;
            opening.text = text;
            opening.fs = fileSystem;
            opening.path = entry.fullPath;
            opening.baseline = baseline;
            if (!fileSystem->canManage())
                opening.readOnlyNote = readOnlyNote;
            opening.saved = [weakWorkspace, place, path = entry.fullPath] {
                if (const auto workspace = weakWorkspace.lock())
                    workspace->audit("files", "files.edit", place, data::JSONValue::obj({{"path", data::JSONValue(path)}}));
            };
            self->openEditor(std::move(opening));
        });
    });
}

std::vector<FileMenuEntry> FilesPanelModel::menu(const RemoteFileEntry& entry)
{
    std::vector<FileMenuEntry> out;
    const std::weak_ptr<FilesPanelModel> weak = weak_from_this();
    if (entry.isDirectory)
        out.push_back({"Open", [weak, entry] {
                           if (auto self = weak.lock())
                               self->list->open(entry);
                       }});
    else
        out.push_back({"Edit", [weak, entry] {
                           if (auto self = weak.lock())
                               self->edit(entry);
                       }});
    if (isLocal())
        out.push_back({"Show in file manager", [weak, path = entry.fullPath] {
                           if (auto self = weak.lock(); self && self->reveal)
                               self->reveal(path);
                       }});
    else
        out.push_back({"Download", [weak, entry] {
                           if (auto self = weak.lock())
                               self->download(self->list->targets(entry));
                       }});
    if (hasTab() && entry.isDirectory)
        out.push_back({"Open in terminal", [weak, path = entry.fullPath] {
                           if (auto self = weak.lock())
                               self->openInTerminal(path);
                       }});
    return out;
}

FileDragItem FilesPanelModel::dragItem(const RemoteFileEntry& entry)
{
    FileDragItem item;
    item.name = entry.name;
    item.size = entry.size;
    if (isLocal()) {
        item.localPath = entry.fullPath;
        return item;
    }
    const auto fileSystem = list->fs.get();
    if (!fileSystem)
        return item;
    // Runs on a worker once the drop target asks; uses only what was taken now.
    item.fetch = [fileSystem, entry, transfers = m_transfers](const std::function<void(int64_t)>& progress,
                                                               const platform::CancelToken& cancel) {
        const auto folder = DragFolders::make();
        const int64_t total = std::max<int64_t>(entry.size, 1);
        transfers->copy(
            *fileSystem, {entry}, *RemoteFs::local(), folder.string(),
            [](const std::string&) { return TransferConflict::overwrite; },
            [&](const TransferProgress& report) { progress(std::min(report.done, total)); }, cancel);
        cancel.throwIfCancelled();
        // Where the copy wrote it: under the server's own bytes when they are not UTF-8.
        return (folder / Transfers::targetName(entry)).string();
    };
    return item;
}

} // namespace ostrel::app
