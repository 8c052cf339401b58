#pragma once
// Copies a selection of files and folders from one file system to a folder of another: all
// destination folders are made first, then file by file with a question for every file that
// already exists (or that an earlier file of the same copy goes to: a listing may name one
// entry twice), progress per chunk, cancellation between chunks and one audit entry.

#include "OstrelAppCore/Files/RemoteFs.h"

#include "OstrelData/JSONValue.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {

class Workspace;

// Where finished copies are recorded: the workspace's audit chain (forWorkspace), or any
// other recorder. Called on the main thread.
class FilesAudit {
public:
    virtual ~FilesAudit() = default;
    virtual void audit(std::string kind, std::string event, std::optional<std::string> target,
                       std::optional<data::JSONValue> detail) = 0;
    static std::shared_ptr<FilesAudit> forWorkspace(std::shared_ptr<Workspace> workspace);
};

enum class TransferConflict { overwrite, skip };

struct TransferProgress {
    std::string file;
    int64_t done = 0;
    int64_t total = 0;
    int fileIndex = 0;
    int fileCount = 0;

    std::string text() const;
    bool operator==(const TransferProgress&) const = default;
};

class Transfers final {
public:
    // Blocks until the person has answered; called once for every existing file.
    using ConflictHandler = std::function<TransferConflict(const std::string& fileName)>;
    using ProgressHandler = std::function<void(const TransferProgress&)>;

    explicit Transfers(std::shared_ptr<FilesAudit> workspace = nullptr) : m_workspace(std::move(workspace)) {}

    // (copied, skipped). Any failure ends the copy; what was copied stays.
    std::pair<int, int> copy(const RemoteFs& from, const std::vector<RemoteFileEntry>& items, const RemoteFs& to,
                             const std::string& targetDir, const ConflictHandler& onConflict,
                             const ProgressHandler& progress, const CancelToken& cancel = {}) const;

    // Throws RemoteFileError, before anything is made, when a copied folder would land in
    // itself or one of its own folders on the same file system (RemoteFs::sameSystem), links
    // resolved on each side. Every road into a copy asks this; it may ask the servers.
    static void refuseIntoItself(const RemoteFs& from, const RemoteFs& to, const std::vector<RemoteFileEntry>& items,
                                 const std::string& targetDir);

    // Throws RemoteFileError, before anything is made, when a selected file or folder would
    // land on itself in `targetDir` (the same file system, by its path or through a link). For
    // the roads that copy a selection without walking it (the direct host-to-host copy); copy()
    // asks the same of every file it walks.
    static void refuseOntoItself(const RemoteFs& from, const RemoteFs& to, const std::vector<RemoteFileEntry>& items,
                                 const std::string& targetDir);

    // The name a copy writes an entry under: its listed name, or where that was made readable (a
    // name not in UTF-8) the name's own bytes, which the last part of its path keeps.
    static std::string targetName(const RemoteFileEntry& entry);

    static std::string summary(int copied, int skipped);
    static std::vector<RemoteFileEntry> localItems(const std::vector<std::string>& paths);

private:
    std::shared_ptr<FilesAudit> m_workspace;
};

} // namespace ostrel::core
