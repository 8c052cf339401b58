#include "Ostrel/Files/FileListModel.h"

#include "Ostrel/Files/VisibleText.h"
#include "Ostrel/UI/Pasteboard.h"
#include "Ostrel/UI/Prompts.h"

#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

namespace ostrel::app {

namespace FileListing = core::FileListing;
namespace FilePaths = core::FilePaths;

std::string describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Something went wrong.";
    }
}

void afterThisEvent(std::weak_ptr<FileListModel> model, std::function<void(FileListModel&)> act)
{
    platform::MainQueue::post([model = std::move(model), act = std::move(act)] {
        if (auto alive = model.lock())
            act(*alive);
    });
}

bool isCancellation(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CancelledError&) {
        return true;
    } catch (...) {
        return false;
    }
}

std::string cancelledText(const std::exception_ptr& failure, std::string text)
{
    try {
        if (failure)
            std::rethrow_exception(failure);
    } catch (const sessions::CopyCancelledError& cancelled) {
        text += " " + cancelled.leftBehind();
    } catch (...) {
    }
    return text;
}

FileListModel::FileListModel()
{
    background = [](std::function<void()> work) { platform::TaskPool::shared().post(std::move(work)); };
    // The observers die with the values, which die with the model.
    sort.observe([this] { arrange(); });
    ascending.observe([this] { arrange(); });
    showHidden.observe([this] { arrange(); });
}

std::string FileListModel::countText(size_t count)
{
    return std::to_string(count) + (count == 1 ? " item" : " items");
}

std::vector<RemoteFileEntry> FileListModel::selection() const
{
    std::vector<RemoteFileEntry> out;
    for (const auto& entry : entries.get())
        if (selected->count(entry.fullPath))
            out.push_back(entry);
    return out;
}

void FileListModel::arrange()
{
    entries.set(FileListing::arrange(raw, sort.get(), ascending.get(), showHidden.get()));
    if (selected->empty())
        return;
    // One pass over the listing with a hashed selection: a folder may hold a million entries.
    const std::unordered_set<std::string_view> chosen(selected->begin(), selected->end());
    std::set<std::string> kept;
    for (const auto& entry : entries.get())
        if (chosen.count(entry.fullPath))
            kept.insert(entry.fullPath);
    if (kept.size() != selected->size())
        selected.set(std::move(kept));
}

void FileListModel::setStatus(std::string text, bool isError)
{
    status.set(std::move(text));
    statusIsError.set(isError);
}

void FileListModel::changed()
{
    if (selectionChanged)
        selectionChanged();
}

void FileListModel::offMain(std::function<void()> work, std::function<void(FileListModel&, std::exception_ptr)> done)
{
    background([weak = weak_from_this(), work = std::move(work), done = std::move(done)] {
        std::exception_ptr failure;
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        platform::MainQueue::post([weak, done, failure] {
            if (auto self = weak.lock())
                done(*self, failure);
        });
    });
}

void FileListModel::attach(std::shared_ptr<core::RemoteFs> fileSystem, std::optional<std::string> start)
{
    fs.set(fileSystem);
    history.set({});
    if (fileSystem)
        go(start.value_or(fileSystem->home()), Record::No);
}

void FileListModel::go(const std::string& path, Record record, std::function<void(FileListModel&)> then)
{
    const auto fileSystem = fs.get();
    if (!fileSystem || path.empty())
        return;
    const int64_t request = ++loadCount;
    loading.set(true);
    setStatus("Loading\u2026", false);
    auto listing = std::make_shared<std::vector<RemoteFileEntry>>();
    offMain([fileSystem, path, listing] { *listing = fileSystem->list(path); },
            [request, path, record, listing, fileSystem, then](FileListModel& self, std::exception_ptr failure) {
                if (request != self.loadCount)
                    return;
                self.loading.set(false);
                if (failure) {
                    if (!isCancellation(failure))
                        self.setStatus("Couldn't open that folder: " + describe(failure), true);
                    if (then)
                        then(self);
                    return;
                }
                if (record == Record::Yes && !self.current->empty() && self.current.get() != path) {
                    auto past = self.history.get();
                    past.push_back(self.current.get());
                    if (past.size() > HistoryLimit)
                        past.erase(past.begin(), past.end() - HistoryLimit);
                    self.history.set(std::move(past));
                }
                self.raw = std::move(*listing);
                self.anchor.reset();
                self.selected.set({});
                self.current.set(path);
                self.pathText.set(path);
                self.arrange();
                self.setStatus(countText(self.entries->size()) + (fileSystem->canManage() ? "" : fallbackSuffix),
                               false);
                self.changed();
                if (then)
                    then(self);
            });
}

void FileListModel::up()
{
    if (!fs.get())
        return;
    if (const auto parent = FilePaths::parent(current.get()))
        go(*parent, Record::Yes);
}

void FileListModel::home()
{
    if (const auto fileSystem = fs.get())
        go(fileSystem->home(), Record::Yes);
}

void FileListModel::back()
{
    auto past = history.get();
    if (past.empty())
        return;
    const std::string last = past.back();
    past.pop_back();
    history.set(std::move(past));
    go(last, Record::No);
}

void FileListModel::refresh()
{
    go(current.get(), Record::No);
}

void FileListModel::submitPath()
{
    std::string text = pathText.get();
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    go(text, Record::Yes);
}

void FileListModel::sortBy(FileSort key)
{
    if (sort.get() == key) {
        ascending.set(!ascending.get());
        return;
    }
    // Both change before one arrangement is shown: the direction first, quietly ordered.
    ascending.set(true);
    sort.set(key);
}

void FileListModel::selectMatching(const std::string& pattern)
{
    std::set<std::string> matching;
    anchor.reset();
    for (const auto& entry : entries.get())
        if (!entry.isDirectory && FilePaths::matches(entry.name, pattern)) {
            matching.insert(entry.fullPath);
            if (!anchor)
                anchor = entry.fullPath;
        }
    const size_t count = matching.size();
    selected.set(std::move(matching));
    setStatus(countText(entries->size()) + "  \u00B7  " + std::to_string(count) + " selected", false);
    changed();
}

void FileListModel::open(const RemoteFileEntry& entry)
{
    if (entry.isDirectory) {
        go(entry.fullPath, Record::Yes);
        return;
    }
    const auto fileSystem = fs.get();
    if (entry.isLink && fileSystem) {
        auto target = std::make_shared<std::optional<RemoteFileEntry>>();
        offMain([fileSystem, path = entry.fullPath, target] { *target = fileSystem->stat(path); },
                [entry, target](FileListModel& self, std::exception_ptr failure) {
                    if (!failure && *target && (*target)->isDirectory)
                        self.go(entry.fullPath, Record::Yes);
                    else if (self.opened)
                        self.opened(entry);
                });
        return;
    }
    if (opened)
        opened(entry);
}

void FileListModel::click(const RemoteFileEntry& entry, ClickKeys keys)
{
    const auto& list = entries.get();
    if (keys.range && anchor) {
        const auto from = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.fullPath == *anchor; });
        const auto to = std::find(list.begin(), list.end(), entry);
        if (from != list.end() && to != list.end()) {
            const auto [low, high] = std::minmax(from, to);
            std::set<std::string> range;
            for (auto it = low; it <= high; ++it)
                range.insert(it->fullPath);
            selected.set(std::move(range));
            changed();
            return;
        }
    }
    if (keys.toggle) {
        auto now = selected.get();
        if (!now.erase(entry.fullPath))
            now.insert(entry.fullPath);
        anchor = entry.fullPath;
        selected.set(std::move(now));
    } else {
        anchor = entry.fullPath;
        selected.set({entry.fullPath});
    }
    changed();
}

void FileListModel::selectAll()
{
    std::set<std::string> all;
    for (const auto& entry : entries.get())
        all.insert(entry.fullPath);
    selected.set(std::move(all));
    changed();
}

void FileListModel::move(int delta, Extend extend)
{
    const auto& list = entries.get();
    if (list.empty())
        return;
    const int count = static_cast<int>(list.size());
    int start = delta > 0 ? -1 : count;
    if (anchor) {
        const auto found = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.fullPath == *anchor; });
        if (found != list.end())
            start = static_cast<int>(found - list.begin());
    }
    const auto& target = list[size_t(std::clamp(start + delta, 0, count - 1))];
    if (extend == Extend::Yes) {
        auto now = selected.get();
        now.insert(target.fullPath);
        anchor = target.fullPath;
        selected.set(std::move(now));
    } else {
        anchor = target.fullPath;
        selected.set({target.fullPath});
    }
    changed();
}

void FileListModel::change(std::function<void(const core::RemoteFs&)> work)
{
    const auto fileSystem = fs.get();
    offMain([fileSystem, work = std::move(work)] { work(*fileSystem); },
            [](FileListModel& self, std::exception_ptr failure) {
                if (!failure)
                    self.refresh();
                else if (!isCancellation(failure))
                    self.setStatus(describe(failure), true);
            });
}

void FileListModel::newFolder()
{
    if (!fs.get())
        return;
    const auto name = Prompts::text("New folder", "Folder name", "Create", "");
    if (!name || !fs.get())
        return;
    if (!FilePaths::isSafeName(*name)) {
        setStatus(badName, true);
        return;
    }
    const std::string path = FilePaths::combine(current.get(), *name);
    change([path](const core::RemoteFs& fileSystem) { fileSystem.createDirectory(path); });
}

void FileListModel::rename(const RemoteFileEntry& entry)
{
    if (!fs.get())
        return;
    const auto name = Prompts::text("Rename", "New name", "Rename", entry.name);
    if (!name || *name == entry.name || !fs.get())
        return;
    if (!FilePaths::isSafeName(*name)) {
        setStatus(badName, true);
        return;
    }
    const std::string to = FilePaths::combine(current.get(), *name);
    change([from = entry.fullPath, to](const core::RemoteFs& fileSystem) { fileSystem.rename(from, to); });
}

void FileListModel::permissions(const RemoteFileEntry& entry)
{
    if (!fs.get())
        return;
    const auto typed = Prompts::text("Permissions for " + VisibleText::quoted(entry.name), "Mode (octal, for example 644 or 755)", "Apply",
                                     FileListing::modeText(entry.permissions & 07777));
    if (!typed || !fs.get())
        return;
    const auto mode = FileListing::parseMode(*typed);
    if (!mode) {
        setStatus(badMode, true);
        return;
    }
    change([path = entry.fullPath, octal = *mode](const core::RemoteFs& fileSystem) { fileSystem.chmod(path, octal); });
}

std::vector<RemoteFileEntry> FileListModel::targets(const RemoteFileEntry& entry) const
{
    auto chosen = selection();
    if (chosen.size() >= 2 && selected->count(entry.fullPath))
        return chosen;
    return {entry};
}

void FileListModel::remove(const RemoteFileEntry& entry)
{
    const auto fileSystem = fs.get();
    if (!fileSystem)
        return;
    const auto doomed = targets(entry);
    const std::string label = doomed.size() == 1
        ? VisibleText::quoted(entry.name) + (entry.isDirectory ? " and everything inside it" : "")
        : std::to_string(doomed.size()) + " items";
    if (!Prompts::confirm("Delete", "Delete " + label + " from " + fileSystem->name() + "? This can't be undone.",
                          "Delete", Destructive::Yes))
        return;
    change([doomed](const core::RemoteFs& on) {
        for (const auto& target : doomed)
            on.remove(target);
    });
}

void FileListModel::copyPath(const RemoteFileEntry& entry)
{
    Pasteboard::copy(entry.fullPath);
    setStatus("Copied " + entry.fullPath, false);
}

} // namespace ostrel::app
