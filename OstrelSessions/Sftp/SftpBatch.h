#pragma once
// Many files copied at once between this computer and a server on the client's own SFTP channel
// (SftpPipeline): while one file's open waits for its answer, others are written or read,
// closed and renamed, within a bound on the files and the bytes in flight. Each file keeps the
// rules of a single copy: an upload is written under a temporary name beside its target (in
// place only where its folder takes no new file) and renamed over it in one step once whole,
// with the old file's mode and owner; a download goes through ReplacingFileSink. A file that
// fails or is cancelled keeps its old target and has what it wrote removed, or named in the
// sentence when the server can no longer be asked. A failure lets the files in flight finish
// and starts no new one; then the first failure is thrown, in CopyFailure's words.
//
// Runs on the caller's thread; the channel's work is done on the connection's queue in short
// slices, so the connection's other channels keep going meanwhile.

#include "OstrelSessions/Sftp/ByteStreams.h"
#include "OstrelSessions/Sftp/RemoteFile.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sessions {

class SftpClient;

struct BatchFile {
    std::string from;                       // the source's path (on this computer for an upload)
    std::string to;                         // the target's path
    std::optional<int64_t> size;            // a download's listed size, which bounds its reads
    std::optional<RemoteFileEntry> old;     // an upload's target as it stands, never a link
};

// File `index` of the batch has `done` bytes in place; `finished` once it is whole and in place.
// Called on the caller's thread.
using BatchProgress = std::function<void(size_t index, int64_t done, bool finished)>;

namespace SftpBatch {
    enum class Way : uint8_t { Upload, Download };
    // The most files in flight at once.
    constexpr size_t MaxFiles = 64;

    void run(SftpClient& client, Way way, const std::vector<BatchFile>& files, const BatchProgress& progress,
             const CancelToken& cancel);
    // The entries themselves of many remote paths, asked all at once (SftpClient::lstatAll).
    std::vector<std::optional<RemoteFileEntry>> lstatAll(SftpClient& client, const std::vector<std::string>& paths,
                                                         const CancelToken& cancel);
} // namespace SftpBatch

} // namespace ostrel::sessions
