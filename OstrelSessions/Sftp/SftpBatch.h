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
#include "OstrelSessions/Sftp/SftpRange.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sessions {

class SftpClient;

// One file of a batch that other connections help to move: the batch moves it from its start
// up, each helper takes ranges from the far end of what the batch has not yet asked for (so the
// batch's end moves down), and all write into the one file the batch made, which the batch puts
// in place only once every helper is done. A helper's failure fails the file; a failed or
// cancelled file stops the helpers, and its file is let go only once none is left at work.
class SharedFile {
public:
    explicit SharedFile(int64_t length) : m_end(length) {}
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

    // The helpers' side. `join` waits until the batch has the file open; false when there is
    // nothing left worth taking or the file ended. Each helper that joined leaves once, with
    // its failure or none when every range it took is in.
    bool join(const CancelToken& cancel);
    std::optional<SftpRange::Range> take();
    void leave(std::exception_ptr failure);
    // What the helpers write into, once joined: the file on the server, or the local one.
    const std::string& remotePath() const { return m_remotePath; }
    ReplacingFileSink* sink() const { return m_sink; }
    // Called on `stop()`, from the batch's thread: the helpers' cancel.
    std::function<void()> onStop;

    // The batch's side.
    void opened(std::string remotePath, ReplacingFileSink* sink);
    // How much of its next `most` bytes the batch may move; 0 once it met the helpers' ranges.
    int64_t claim(int64_t most);
    // No helper is at work and none can join.
    bool helpersDone();
    std::optional<std::string> failure();
    // No one joins or takes any more, and the helpers are cancelled (onStop).
    void stop();
    void waitForHelpers();

private:
    std::mutex m_lock;      // guards everything below
    std::condition_variable_any m_changed;
    int64_t m_front = 0;    // the batch asked for everything below
    int64_t m_end;          // the helpers took everything from here on
    bool m_open = false;
    bool m_closed = false;  // the batch's part is in, or the file stopped: no one joins any more
    bool m_stopped = false;
    int m_helpers = 0;
    std::optional<std::string> m_failure;
    std::string m_remotePath;
    ReplacingFileSink* m_sink = nullptr;
};

struct BatchFile {
    std::string from;                       // the source's path (on this computer for an upload)
    std::string to;                         // the target's path
    std::optional<int64_t> size;            // a download's listed size, which bounds its reads
    std::optional<RemoteFileEntry> old;     // an upload's target as it stands, never a link
    SharedFile* shared = nullptr;           // other connections help, from the far end
    std::optional<uint32_t> mode;           // a download's listed permission bits (ByteStreams.h)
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
