#pragma once
// One large file copied between this computer and a server over several SSH connections of the
// same sign-in at once. The library moves one stream on one core (its ciphers work a block at a
// time), so more connections move more. The first connection moves the file from its start
// up, and each other one takes ranges from the far end of what it has not yet moved (without
// a channel of its own, the first takes ranges in turn like the others); every connection
// writes its bytes at their offsets into one temporary file beside the target, which replaces
// the target once every range is in; the copy reports one running total. A failed or
// cancelled copy leaves the target as it was.
//
// The extra connections sign in only as the first one did without asking anyone: its keys,
// agent and passwords, and exactly the host keys it and its jump host accepted. One that cannot
// (refused, it would have to ask, the server limits sessions) ends the opening: the copy runs on
// the connections it has, at least the first. A failure of any connection fails the whole copy
// with the first error.

#include "OstrelSessions/Sftp/ByteStreams.h"
#include "OstrelSessions/Sftp/SftpBatch.h"
#include "OstrelSessions/Ssh/SshOptions.h"

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sessions {

class SftpClient;
class SshConnection;

class ParallelCopy {
public:
    static constexpr int64_t MinimumSize = int64_t{64} << 20;
    static constexpr int DefaultConnections = 4;
    static constexpr int64_t RangeSize = int64_t{16} << 20;
    // What opening the extra connections costs before anything was measured: three key
    // exchanges and sign-ins side by side.
    static constexpr double AssumedOpening = 0.3;
    // A copy that may open more connections weighs it once this much of it moved after its
    // first bytes arrived.
    static constexpr int64_t ProbeSize = int64_t{16} << 20;

    // Whether opening the extra connections pays for the `left` bytes of a copy that has moved
    // at `throughput` bytes per second so far. They open while the copy goes on, so they cost
    // only the time until they join; what they gain is counted cautiously (four connections as
    // two), and it must beat their opening time once more, for the handshakes' own work.
    static bool worthOpening(int64_t left, double throughput, double openingSeconds = AssumedOpening);

    // The options of one more connection like `connection` that asks no one anything; nothing
    // when it has no such way to sign in.
    static std::optional<SshOptions> quietOptions(SshConnection& connection);

    // When the extra connections open: before the first copy; at once but without holding the
    // copy up, which starts on the first connection and takes the others in as they come up;
    // or during a copy once its first ProbeSize bytes say they pay (worthOpening), joining it
    // likewise.
    enum class Opening : uint8_t { Now, Alongside, WhenWorth };

    // Up to connections - 1 more connections beside `primary`'s, opened side by side; those
    // that fail are done without. `cancel` ends an opening made now (and throws).
    ParallelCopy(std::shared_ptr<SftpClient> primary, int connections, const CancelToken& cancel = {},
                 Opening opening = Opening::Now);
    ~ParallelCopy();   // closes the extra connections
    ParallelCopy(const ParallelCopy&) = delete;
    ParallelCopy& operator=(const ParallelCopy&) = delete;

    // The first connection and the extra ones that opened.
    size_t connectionCount() const;
    // Whether the extra connections were asked for, whether or not the server let them in.
    bool openingStarted() const;

    // `size` is the length of the file being read, as opened; the written file ends up exactly
    // that long. Progress gets the running total, about every 100 ms and at the end. Where the
    // first connection has its own SFTP channel, the copy runs on it as a batch of one file
    // (SftpBatch), which makes, fills and puts in place the file exactly as a small one, and
    // the other connections take ranges from the far end of what it has not yet moved.
    // `mode`: the remote file's permission bits, which the local file keeps (ByteStreams.h).
    void download(const std::string& remotePath, const std::string& localPath, int64_t size,
                  const ProgressCallback& progress = {}, const CancelToken& cancel = {},
                  std::optional<uint32_t> mode = std::nullopt);
    void upload(const std::string& localPath, const std::string& remotePath, int64_t size,
                const ProgressCallback& progress = {}, const CancelToken& cancel = {});

private:
    struct Run;
    struct Opened;
    void startOpening();
    // The connections that came up since the last look, now counted in.
    std::vector<std::shared_ptr<SftpClient>> takeOpened(bool wait);
    void runRanges(Run& run, const ProgressCallback& progress, const CancelToken& cancel);
    void runShared(SftpBatch::Way way, const BatchFile& file, int64_t size, const ProgressCallback& progress,
                   const CancelToken& cancel);
    void closeExtra() noexcept;

    int m_wanted = 1;
    std::optional<SshOptions> m_quiet;
    platform::CancelSource m_stopOpening;
    mutable std::mutex m_lock;      // guards the members below: copies may share the connections
    std::vector<std::shared_ptr<SftpClient>> m_clients;     // the first is the primary's
    std::vector<std::shared_ptr<SshConnection>> m_extra;
    std::vector<std::future<Opened>> m_opening;
    bool m_openingStarted = false;
};

} // namespace ostrel::sessions
