#include "OstrelAppCore/Files/Transfers.h"

#include "OstrelAppCore/Files/FilePaths.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include "OstrelSessions/Sftp/ParallelCopy.h"
#include "OstrelSessions/Sftp/SftpBatch.h"
#include "OstrelSessions/Sftp/SftpClient.h"

#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Text.h"

#include <fmt/format.h>

#include <chrono>
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <filesystem>

#include <sys/stat.h>

namespace ostrel::core {

namespace {

// The permission bits a downloaded file keeps: its own as listed, none for a link (its listing
// is the link's, not its target's) or a server that listed none.
std::optional<uint32_t> modeOf(const RemoteFileEntry& entry)
{
    if (entry.isLink || (entry.permissions & 0777) == 0)
        return std::nullopt;
    return uint32_t(entry.permissions & 0777);
}

// A link lists bits of its own (all of them); what is copied is the file it leads to, so that
// file's bits count (a certificate tool's "live" folder holds links to 0600 keys).
std::optional<uint32_t> copiedModeOf(const RemoteFs& from, const RemoteFileEntry& entry, const CancelToken& cancel)
{
    if (!entry.isLink)
        return modeOf(entry);
    if (from.isLocal()) {
        struct stat target {};
        if (::stat(entry.fullPath.c_str(), &target) != 0 || !S_ISREG(target.st_mode) || (target.st_mode & 0777) == 0)
            return std::nullopt;
        return uint32_t(target.st_mode & 0777);
    }
    try {
        const auto followed = from.stat(entry.fullPath, cancel);
        if (!followed || followed->isDirectory || (followed->permissions & 0777) == 0)
            return std::nullopt;
        return uint32_t(followed->permissions & 0777);
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;   // the copy itself says what is wrong with the link
    }
}

struct Job {
    RemoteFileEntry entry;
    std::string target;
};

// Names come from the other side's listing: one that could climb out of the target folder
// or address something else never becomes part of a path here.
std::string targetFor(const std::string& folder, const std::string& name, const std::string& root)
{
    if (!FilePaths::isSafeName(name))
        throw RemoteFileError("'" + name + "' is not a name Ostrel can copy to.");
    std::string target = FilePaths::combine(folder, name);
    const std::string prefix = FilePaths::combine(root, "");
    if (target.compare(0, prefix.size(), prefix) != 0)
        throw RemoteFileError("'" + name + "' is not a name Ostrel can copy to.");
    return target;
}

std::string ownName(const RemoteFileEntry& entry)
{
    return Transfers::targetName(entry);
}

// Whether a listed link leads to a folder. One that leads nowhere, or that the backend cannot
// follow, is copied as a file and says so if that fails.
bool linksToFolder(const RemoteFs& from, const RemoteFileEntry& entry, const CancelToken& cancel)
{
    if (!entry.isLink || from.isFallback())
        return false;
    try {
        const auto followed = from.stat(entry.fullPath, cancel);
        return followed && followed->isDirectory;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::pair<dev_t, ino_t>> folderIdentity(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// The target folder and every folder it is in, as this computer sees them (device and inode),
// when both sides are this computer; empty otherwise.
using FolderLine = std::set<std::pair<dev_t, ino_t>>;

// A link to a folder that was selected is copied as the folder it leads to: the person chose
// it. One met inside a copied folder is refused with a sentence, not followed: it may lead out
// of what was chosen (to keys, to a whole disk) or back into it without end. So is a folder
// inside that is the target, or a folder it is in, mounted a second time: the walk would meet
// the copy it is making.
void walk(const RemoteFs& from, const RemoteFs& to, const RemoteFileEntry& entry, const std::string& target,
          const std::string& root, std::vector<Job>& jobs, const CancelToken& cancel, bool selected,
          const FolderLine& targetLine)
{
    cancel.throwIfCancelled();
    const bool link = linksToFolder(from, entry, cancel);
    if (!link && (!entry.isDirectory || entry.isLink)) {
        jobs.push_back({entry, target});
        return;
    }
    if (link && !selected)
        throw RemoteFileError("'" + entry.fullPath + "' is a link to a folder, which a copy does not follow inside "
                              "another folder, so nothing more was copied. Copy the folder it leads to by itself.");
    if (!selected && !targetLine.empty())
        if (const auto identity = folderIdentity(entry.fullPath); identity && targetLine.contains(*identity))
            throw RemoteFileError("A folder can't be copied into itself: '" + entry.fullPath + "' is '" + root
                                  + "', or a folder it is in, mounted a second time, so nothing more was copied.");
    if (!to.exists(target, cancel))
        // The owner's own bits stay, so the copy can fill the folder it made.
        to.createDirectory(target, cancel,
                           to.isLocal() && (entry.permissions & 0777) != 0
                               ? std::optional<int64_t>((entry.permissions & 0777) | 0700)
                               : std::nullopt);
    for (const auto& child : from.list(entry.fullPath, cancel)) {
        if (child.name == "." || child.name == "..")
            continue;
        walk(from, to, child, targetFor(target, ownName(child), root), root, jobs, cancel, false, targetLine);
    }
}

bool sameLocalFile(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev
        && sa.st_ino == sb.st_ino;
}

std::string normalised(const std::string& path)
{
    std::string out;
    for (char c : path)
        if (!(c == '/' && !out.empty() && out.back() == '/'))
            out += c;
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

// A server's paths are resolved on it. One of this computer's own that cannot resolve them (the
// SCP fallback) has them resolved here, where they mean the same.
std::string resolvedOn(const RemoteFs& fs, const std::string& path, bool thisComputer);

// A file copied onto itself has nothing to become, and where its folder takes no new files it
// would be opened for writing in place and cut before it is read. `same` and `here` are the
// sides' sameSystem and whether both are this computer, whose files are compared as it sees
// them; on one server an existing target is resolved there, as a link may lead back.
bool isOwnSource(const RemoteFs& from, const RemoteFs& to, const std::string& source, const std::string& target,
                 bool same, bool here)
{
    if (!same)
        return false;
    if (normalised(source) == normalised(target))
        return true;
    if (here)
        return sameLocalFile(source, target);
    return to.exists(target) && resolvedOn(from, source, false) == resolvedOn(to, target, false);
}

std::string resolvedOn(const RemoteFs& fs, const std::string& path, bool thisComputer)
{
    try {
        if (auto real = fs.realPath(path))
            return normalised(*real);
    } catch (const std::exception&) {
    }
    std::error_code error;
    if (thisComputer && !fs.isLocal())
        if (const auto real = std::filesystem::canonical(path, error); !error)
            return normalised(real.string());
    return normalised(path);
}

bool inside(const std::string& path, const std::string& folder)
{
    return path == folder || path.starts_with(folder == "/" ? folder : folder + "/");
}

// Whether `path` is `folder` or inside it as this computer sees them, by device and inode: a
// folder mounted a second time elsewhere (a bind mount) has two paths no resolution joins.
bool insideHere(const std::string& path, const std::string& folder)
{
    const auto wanted = folderIdentity(folder);
    if (!wanted)
        return false;
    for (std::optional<std::string> at = path; at; at = FilePaths::parent(*at))
        if (folderIdentity(*at) == wanted)
            return true;
    return false;
}

RemoteFileError ontoItself(const RemoteFileEntry& entry)
{
    return RemoteFileError("'" + entry.name + "' would be copied onto itself, so it was not copied.");
}

bool existsForConflict(const RemoteFs& to, const std::string& target, const CancelToken& cancel)
{
    if (to.isFallback())
        return false;
    if (to.sftp())
        return to.exists(target, cancel);
    struct stat st {};
    return ::stat(target.c_str(), &st) == 0;
}

// The exact length of what was opened, when it matters enough to ask: for a link, which lists
// its own size, not its target's. A listed file is copied to its real end, with no round trip
// spent on asking.
std::optional<int64_t> exactLength(const RemoteFs& from, const RemoteFileEntry& entry, const ByteSource& source,
                                   const CancelToken& cancel)
{
    if (auto length = source.openedLength())
        return *length;
    if (from.sftp() && entry.isLink)
        return from.stat(entry.fullPath, cancel)->size;
    if (from.sftp())
        return std::nullopt;
    return entry.size;
}

int64_t localLength(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw RemoteFileError("Cannot open '" + path + "' for reading.");
    return int64_t(st.st_size);
}

// Files are counted by where they went: an entry a server listed twice, copied over the first,
// is still one file.
struct Tally {
    int copied = 0;
    int skipped = 0;
    int64_t bytes = 0;
    std::set<std::string> written;
    void wrote(const std::string& target, int64_t done)
    {
        bytes += done;
        if (written.insert(target).second)
            ++copied;
    }
};

// Which jobs go where an earlier one of the same copy goes (a listing that names an entry twice):
// each of them is asked about as a file already there, since by its turn it will be.
std::vector<bool> repeatedTargets(const std::vector<Job>& jobs)
{
    std::vector<bool> out(jobs.size());
    std::set<std::string> seen;
    for (size_t i = 0; i < jobs.size(); ++i)
        out[i] = !seen.insert(jobs[i].target).second;
    return out;
}

// Between this computer and an SFTP server: the targets are looked up all at once and the
// existing ones asked about in order; then the files go many at once (SftpBatch), each
// reported as it finishes. A file that `plain` picks (it goes over several connections, or its
// target is a link or a folder) is copied by `copyOne` in its turn, between batches.
void copyMany(const RemoteFs& to, const std::vector<Job>& jobs, sessions::SftpBatch::Way way,
              sessions::SftpClient& client, const Transfers::ConflictHandler& onConflict,
              const Transfers::ProgressHandler& progress, const CancelToken& cancel,
              const std::function<bool(size_t index, const std::optional<RemoteFileEntry>& old)>& plain,
              const std::function<void(size_t index, int position)>& copyOne, Tally& tally)
{
    const bool upload = way == sessions::SftpBatch::Way::Upload;
    std::vector<std::optional<RemoteFileEntry>> existing(jobs.size());
    if (upload) {
        std::vector<std::string> targets;
        for (const auto& job : jobs)
            targets.push_back(job.target);
        existing = client.lstatAll(targets, cancel);
    } else {
        for (size_t i = 0; i < jobs.size(); ++i)
            if (existsForConflict(to, jobs[i].target, cancel))
                existing[i] = RemoteFileEntry{};
    }
    // A target an earlier job writes is asked about too, and goes after that job's batch.
    const std::vector<bool> repeated = repeatedTargets(jobs);
    for (size_t i = 0; i < jobs.size(); ++i)
        if (repeated[i] && !existing[i])
            existing[i] = RemoteFileEntry{};
    const int count = int(jobs.size());
    int position = 0;   // files copied or skipped so far
    std::vector<size_t> pending;
    const auto flush = [&] {
        if (pending.empty())
            return;
        std::vector<sessions::BatchFile> files;
        for (const size_t i : pending) {
            const auto& entry = jobs[i].entry;
            files.push_back({entry.fullPath, jobs[i].target, upload ? std::nullopt : std::optional(entry.size),
                             upload ? existing[i] : std::nullopt, nullptr, upload ? std::nullopt : modeOf(entry)});
        }
        sessions::SftpBatch::run(client, way, files, [&](size_t k, int64_t done, bool finished) {
            const auto& entry = jobs[pending[k]].entry;
            if (finished) {
                ++position;
                tally.wrote(jobs[pending[k]].target, done);
            }
            if (progress)
                progress(TransferProgress{entry.name, done, entry.size, finished ? position : position + 1, count});
        }, cancel);
        pending.clear();
    };
    for (size_t i = 0; i < jobs.size(); ++i) {
        cancel.throwIfCancelled();
        if (existing[i] && onConflict(jobs[i].entry.name) == TransferConflict::skip) {
            ++tally.skipped;
            ++position;
            continue;
        }
        if (!repeated[i] && !plain(i, existing[i])) {
            pending.push_back(i);
            continue;
        }
        flush();
        copyOne(i, ++position);
    }
    flush();
}

class WorkspaceAudit final : public FilesAudit {
public:
    explicit WorkspaceAudit(std::shared_ptr<Workspace> workspace) : m_workspace(std::move(workspace)) {}
    void audit(std::string kind, std::string event, std::optional<std::string> target,
               std::optional<data::JSONValue> detail) override
    {
        m_workspace->audit(std::move(kind), std::move(event), std::move(target), std::move(detail));
    }

private:
    std::shared_ptr<Workspace> m_workspace;
};

} // namespace

std::shared_ptr<FilesAudit> FilesAudit::forWorkspace(std::shared_ptr<Workspace> workspace)
{
    if (!workspace)
        return nullptr;
    return std::make_shared<WorkspaceAudit>(std::move(workspace));
}

std::string TransferProgress::text() const
{
    std::string out = fmt::format("Copying {}  ({} of {})", file, fileIndex, fileCount);
    if (total > 0)
        out += fmt::format("  {}%", done * 100 / total);
    return out;
}

std::pair<int, int> Transfers::copy(const RemoteFs& from, const std::vector<RemoteFileEntry>& items,
                                    const RemoteFs& to, const std::string& targetDir, const ConflictHandler& onConflict,
                                    const ProgressHandler& progress, const CancelToken& cancel) const
{
    refuseIntoItself(from, to, items, targetDir);
    const bool same = from.sameSystem(to);
    const bool here = same && from.isThisComputer() && to.isThisComputer();
    FolderLine targetLine;
    if (here)
        for (std::optional<std::string> at = resolvedOn(to, targetDir, true); at; at = FilePaths::parent(*at))
            if (const auto identity = folderIdentity(*at))
                targetLine.insert(*identity);
    std::vector<Job> jobs;
    for (const auto& item : items)
        walk(from, to, item, targetFor(targetDir, ownName(item), targetDir), targetDir, jobs, cancel, true, targetLine);
    // Before anything is copied, on every road: the batch road would put a new file in its place.
    for (const auto& [entry, target] : jobs)
        if (isOwnSource(from, to, entry.fullPath, target, same, here))
            throw ontoItself(entry);

    const int count = int(jobs.size());
    Tally tally;
    // Large files between this computer and an SFTP server may go over several connections. The
    // connections a session kept from an earlier copy are free, so every large file uses them;
    // otherwise a copy starts on one connection and opens the others at the same moment, taking
    // them in as they come up. Opening them only once the copy's first megabytes said they pay
    // left a 64 MiB copy on one connection with the weighing's cost on top, and those that
    // opened then came too late to help (bench/TransferCopyBench.cpp). Once asked for, they are
    // kept with the session, even when the server let none in, so it is not asked again.
    const bool upload = from.isLocal() && to.sftp();
    const bool download = to.isLocal() && from.sftp();
    const auto client = upload || download
                          ? std::dynamic_pointer_cast<sessions::SftpClient>(upload ? to.sftp() : from.sftp())
                          : nullptr;
    const auto mayGoWide = [&](int64_t length) {
        if (!client || length < sessions::ParallelCopy::MinimumSize)
            return false;
        if (const auto kept = client->keptParallel())
            return kept->connectionCount() > 1;
        return sessions::ParallelCopy::quietOptions(*client->connection()).has_value();
    };
    const auto wideFor = [&](int64_t length) -> std::shared_ptr<sessions::ParallelCopy> {
        if (!mayGoWide(length))
            return nullptr;
        if (auto kept = client->keptParallel())
            return kept;
        return std::make_shared<sessions::ParallelCopy>(client, sessions::ParallelCopy::DefaultConnections, cancel,
                                                        sessions::ParallelCopy::Opening::Alongside);
    };
    // One file, the plain way: opened, written (over several connections when that pays) and
    // closed. `position` is what its progress says it is.
    const auto copyOne = [&](size_t i, int position) {
        const auto& [entry, target] = jobs[i];
        int64_t written = 0;
        const auto reportDone = [&](int64_t done) {
            written = done;
            if (progress)
                progress(TransferProgress{entry.name, done, entry.size, position, count});
        };
        // Over several connections each opens its own ranges: no source is opened here, only
        // the exact length asked for, which cuts the ranges.
        if (!entry.isLink && mayGoWide(entry.size)) {
            const int64_t length = upload ? localLength(entry.fullPath) : from.stat(entry.fullPath, cancel)->size;
            if (const auto wide = wideFor(length)) {
                const auto keep = [&] {
                    if (wide->openingStarted() && !client->keptParallel())
                        client->keepParallel(wide);
                };
                try {
                    if (upload)
                        wide->upload(entry.fullPath, target, length, reportDone, cancel);
                    else
                        wide->download(entry.fullPath, target, length, reportDone, cancel, modeOf(entry));
                } catch (...) {
                    keep();
                    throw;
                }
                keep();
                tally.wrote(target, written);
                return;
            }
        }
        // A link lists its own size, not its target's: no bound for it.
        auto source = from.openRead(entry.fullPath, cancel,
                                    entry.isLink ? std::nullopt : std::optional<int64_t>(entry.size));
        try {
            const auto mode = to.isLocal() ? copiedModeOf(from, entry, cancel) : std::nullopt;
            to.write(target, *source, exactLength(from, entry, *source, cancel), reportDone, cancel,
                     mode ? std::optional<int64_t>(*mode) : std::nullopt);
        } catch (...) {
            source->close();
            throw;
        }
        source->close();
        tally.wrote(target, written);
    };

    const auto way = upload ? sessions::SftpBatch::Way::Upload : sessions::SftpBatch::Way::Download;
    if (client && client->batches(way, cancel)) {
        // The plain way for a link downloaded (its size is its own, not its target's), a target
        // that is a link or a folder, and a file large enough for several connections.
        const auto plain = [&](size_t i, const std::optional<RemoteFileEntry>& old) {
            const auto& entry = jobs[i].entry;
            if ((download && entry.isLink) || (old && (old->isLink || old->isDirectory)))
                return true;
            return mayGoWide(entry.size);
        };
        copyMany(to, jobs, way, *client, onConflict, progress, cancel, plain, copyOne, tally);
    } else {
        const std::vector<bool> repeated = repeatedTargets(jobs);
        for (int i = 0; i < count; ++i) {
            const auto& [entry, target] = jobs[size_t(i)];
            cancel.throwIfCancelled();
            if ((repeated[size_t(i)] || existsForConflict(to, target, cancel))
                && onConflict(entry.name) == TransferConflict::skip) {
                ++tally.skipped;
                continue;
            }
            copyOne(size_t(i), i + 1);
        }
    }

    if (m_workspace) {
        const std::string event = from.isLocal() ? "files.upload" : to.isLocal() ? "files.download" : "files.transfer";
        const std::string target = from.name() + " \u2192 " + to.name();
        auto detail = data::JSONValue::obj({{"files", data::JSONValue(tally.copied)},
                                            {"bytes", data::JSONValue(tally.bytes)},
                                            {"to", data::JSONValue(targetDir)}});
        auto record = [&] { m_workspace->audit("files", event, target, detail); };
        if (platform::MainQueue::isMainThread())
            record();
        else
            platform::MainQueue::call(record);
    }
    return {tally.copied, tally.skipped};
}

// A folder copied into itself, or into one of its own folders, would copy itself again at
// every level until the path is too long. Both sides are resolved where they are (on the
// server, for a server), so a link to the folder is no way round.
void Transfers::refuseIntoItself(const RemoteFs& from, const RemoteFs& to, const std::vector<RemoteFileEntry>& items,
                                 const std::string& targetDir)
{
    const auto folderLike = [](const RemoteFileEntry& item) { return item.isDirectory || item.isLink; };
    if (!from.sameSystem(to) || std::none_of(items.begin(), items.end(), folderLike))
        return;
    // Paths of this computer, or of its own server, are also compared as this computer sees them.
    const bool here = from.isThisComputer() && to.isThisComputer();
    const std::string target = resolvedOn(to, targetDir, here);
    for (const auto& item : items) {
        if (!folderLike(item))
            continue;
        if (inside(normalised(targetDir), normalised(item.fullPath)))
            throw RemoteFileError("A folder can't be copied into itself.");
        const std::string folder = resolvedOn(from, item.fullPath, here);
        if (inside(target, folder))
            throw RemoteFileError("A folder can't be copied into itself: '" + targetDir + "' is inside '"
                                  + item.fullPath + "' through a link.");
        if (here && insideHere(target, folder))
            throw RemoteFileError("A folder can't be copied into itself: '" + targetDir + "' is inside '"
                                  + item.fullPath + "' through a second mount of it.");
    }
}

void Transfers::refuseOntoItself(const RemoteFs& from, const RemoteFs& to, const std::vector<RemoteFileEntry>& items,
                                 const std::string& targetDir)
{
    if (!from.sameSystem(to))
        return;
    const bool here = from.isThisComputer() && to.isThisComputer();
    for (const auto& item : items)
        if (isOwnSource(from, to, item.fullPath, FilePaths::combine(targetDir, ownName(item)), true, here))
            throw ontoItself(item);
}

std::string Transfers::targetName(const RemoteFileEntry& entry)
{
    const size_t slash = entry.fullPath.find_last_of('/');
    const std::string last = slash == std::string::npos ? entry.fullPath : entry.fullPath.substr(slash + 1);
    return last != entry.name && platform::Text::repairUtf8(last) == entry.name ? last : entry.name;
}

std::string Transfers::summary(int copied, int skipped)
{
    std::string out = fmt::format("Copied {} file{}", copied, copied == 1 ? "" : "s");
    if (skipped > 0)
        out += fmt::format(", skipped {}", skipped);
    return out + ".";
}

std::vector<RemoteFileEntry> Transfers::localItems(const std::vector<std::string>& paths)
{
    std::vector<RemoteFileEntry> entries;
    for (std::string path : paths) {
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        entries.push_back(RemoteFs::localEntry(path));
    }
    return entries;
}

} // namespace ostrel::core
