#pragma once
// One large file copied between this computer and a server over several SSH connections of the
// same sign-in at once. The library moves one stream on one core (its ciphers work a block at a
// time), so more connections move more. The file is cut into ranges handed out in turn; each
// connection reads its ranges at their offsets and writes them at the same offsets into one
// temporary file beside the target, which replaces the target once every range is in; the
// copy reports one running total. A failed or cancelled copy leaves the target as it was.
//
// The extra connections sign in only as the first one did without asking anyone: its keys,
// agent and passwords, and exactly the host keys it and its jump host accepted. One that cannot
// (refused, it would have to ask, the server limits sessions) ends the opening: the copy runs on
// the connections it has, at least the first. A failure of any connection fails the whole copy
// with the first error.

#include "OstrelSessions/Sftp/ByteStreams.h"
#include "OstrelSessions/Ssh/SshOptions.h"

#include <cstdint>
#include <memory>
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
    // Before anything was measured: one connection's bytes per second, and what opening the
    // extra ones costs (three key exchanges and sign-ins side by side).
    static constexpr double AssumedThroughput = 100e6;
    static constexpr double AssumedOpening = 0.3;

    // Whether opening extra connections pays for a file of `size` bytes that one connection
    // moves at `throughput` bytes per second: the time they save, counted cautiously as half of
    // it, must be more than twice what opening them costs. Once open they serve every file of
    // at least MinimumSize.
    static bool worthOpening(int64_t size, double throughput, double openingSeconds = AssumedOpening);

    // The options of one more connection like `connection` that asks no one anything; nothing
    // when it has no such way to sign in.
    static std::optional<SshOptions> quietOptions(SshConnection& connection);

    // Opens up to connections - 1 more connections beside `primary`'s, stopping at the first
    // that fails; `cancel` ends the opening (and throws).
    ParallelCopy(std::shared_ptr<SftpClient> primary, int connections, const CancelToken& cancel = {});
    ~ParallelCopy();   // closes the extra connections
    ParallelCopy(const ParallelCopy&) = delete;
    ParallelCopy& operator=(const ParallelCopy&) = delete;

    // The first connection and the extra ones that opened.
    size_t connectionCount() const { return m_clients.size(); }

    // `size` is the length of the file being read, as opened; the written file ends up exactly
    // that long. Progress gets the running total, about every 100 ms and at the end.
    void download(const std::string& remotePath, const std::string& localPath, int64_t size,
                  const ProgressCallback& progress = {}, const CancelToken& cancel = {});
    void upload(const std::string& localPath, const std::string& remotePath, int64_t size,
                const ProgressCallback& progress = {}, const CancelToken& cancel = {});

private:
    struct Run;
    void runRanges(Run& run, const ProgressCallback& progress, const CancelToken& cancel);
    void closeExtra() noexcept;

    std::vector<std::shared_ptr<SftpClient>> m_clients;     // the first is the primary's
    std::vector<std::shared_ptr<SshConnection>> m_extra;
};

} // namespace ostrel::sessions
