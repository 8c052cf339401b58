#pragma once
// Local stream sockets, served and reached the one way every part of the system uses them:
// private file modes, a stale socket file replaced but a live server left alone, time-outs,
// a byte limit on request lines, and no SIGPIPE (writes use MSG_NOSIGNAL). Stateless; every
// returned descriptor belongs to the caller.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <sys/types.h>
#include <sys/un.h>

namespace ostrel::git {

namespace UnixSocket {
    class SocketError : public ostrel::Error {
    public:
        using Error::Error;
    };

    // Linux's sun_path holds 108 bytes including the closing zero.
    inline constexpr size_t MaxPathBytes = sizeof(sockaddr_un::sun_path) - 1;

    // The application's data folder (not created here).
    std::string defaultFolder();
    sockaddr_un address(const std::string& path);
    // Throws SocketError(inUse) when another live process serves `path`.
    int listen(const std::string& path, const std::string& inUse);
    std::optional<int> connect(const std::string& path, double timeoutSeconds);
    bool peerIsMe(int fd);

    // The process at the other end of a connection, as the kernel noted it at connect. Its
    // details are read by its number; stillThere() tells afterwards that the number still
    // names that very process, not one started since with the same number (where the kernel
    // keeps a handle on the peer; else whether a process of that number is there).
    class Peer {
    public:
        explicit Peer(int fd);
        ~Peer();
        Peer(const Peer&) = delete;
        Peer& operator=(const Peer&) = delete;
        std::optional<pid_t> pid() const { return m_pid; }
        bool stillThere() const;
        // Its executable, and its parent's, as the kernel tells them; none once it has ended.
        std::optional<std::string> executable() const;
        std::optional<std::string> parentExecutable() const;

    private:
        std::optional<pid_t> m_pid;
        int m_pidfd = -1;
    };
    // A token cancelled once the peer hangs up (or `also` is cancelled), for a wait on the
    // person made while the connection stays open. The connection is watched on a thread of
    // its own for its end only: what the peer may still send is left unread for its reader.
    class HangUpWatch {
    public:
        HangUpWatch(int fd, const platform::CancelToken& also);
        ~HangUpWatch();
        HangUpWatch(const HangUpWatch&) = delete;
        HangUpWatch& operator=(const HangUpWatch&) = delete;
        platform::CancelToken token() const { return m_source.token(); }

    private:
        platform::CancelSource m_source;
        int m_stop = -1;            // an eventfd that ends the watch
        std::thread m_thread;
        std::optional<std::stop_callback<std::function<void()>>> m_also;
    };

    // Linux has no per-socket switch: writeAll sends with MSG_NOSIGNAL instead.
    bool noSigPipe(int fd);
    void setTimeouts(int fd, double seconds);
    // One line without its line feed, at most limit - 1 bytes; invalid UTF-8 repaired.
    std::optional<std::string> readLine(int fd, long limit);
    bool writeAll(int fd, ByteView bytes);
    std::optional<Bytes> readExactly(int fd, size_t count);

    // The same for a server, where a peer must not hold a thread: one `deadline` for the whole
    // of a request (a peer dripping a byte at a time gains nothing), not a time-out per byte.
    // Nothing at end of input, on error or once the deadline has passed; cancelling `cancel`
    // ends the wait at once with CancelledError. readLine reads in chunks and drops what
    // follows the line feed; a line longer than `limit` bytes, or cut off by the end of input
    // before its line feed, is nothing.
    std::optional<std::string> readLine(int fd, size_t limit, platform::Deadline deadline,
                                        const platform::CancelToken& cancel);
    // The same, telling a line past `limit` (found out once that many bytes are in, the rest
    // left unread) from one that never came.
    struct LineRead {
        enum class Outcome : uint8_t { Line, Missing, TooLong };
        Outcome outcome = Outcome::Missing;
        std::string line;           // with Line only
    };
    LineRead readBoundedLine(int fd, size_t limit, platform::Deadline deadline, const platform::CancelToken& cancel);
    std::optional<Bytes> readExactly(int fd, size_t count, platform::Deadline deadline,
                                     const platform::CancelToken& cancel);
    bool writeAll(int fd, ByteView bytes, platform::Deadline deadline);

} // namespace UnixSocket

} // namespace ostrel::git
