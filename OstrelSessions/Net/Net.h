#pragma once
// Blocking socket operations that never wait past the caller's deadline: resolve and connect,
// listen, write a whole buffer, read an exact count or up to a terminator. Every wait is a
// poll on the one socket in slices of at most a second, so a deadline is noticed promptly;
// a CancelToken, where one is given, ends the wait at once with ostrel::CancelledError.
// Net keeps no descriptor: what connect and listen return belongs to the caller.
//
// Error texts are lower-case phrases without a full stop (callers put them into a sentence of
// their own), and the system's own texts pass unchanged, because callers compare them.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::sessions {

using platform::Deadline;

class NetError : public ostrel::Error {
public:
    explicit NetError(const std::string& message, bool timedOut = false, int systemError = 0)
        : Error(message), m_timedOut(timedOut), m_systemError(systemError) {}
    std::string message() const { return what(); }
    // True only when the caller's deadline passed while waiting.
    bool timedOut() const { return m_timedOut; }
    // The errno behind the message where there was one (0 otherwise), so a caller can tell
    // running out of descriptors from a refusal without comparing texts.
    int systemError() const { return m_systemError; }

private:
    bool m_timedOut;
    int m_systemError;
};

struct ListeningSocket {
    int fd;
    int port;                       // the port actually bound
};

struct Net {
    // A connected TCP socket: non-blocking, close-on-exec, TCP_NODELAY. Name lookup is bound by
    // the deadline too (a lookup that is still running then is left to finish on its own).
    static int connect(const std::string& host, int port, Deadline until,
                       const platform::CancelToken& cancel = {});
    // A listening socket (backlog 64, non-blocking, close-on-exec, SO_REUSEADDR); port 0 lets
    // the system choose.
    static ListeningSocket listen(const std::string& host, int port);

    static void writeAll(int fd, ByteView bytes, Deadline until,
                         const platform::CancelToken& cancel = {});
    static Bytes readExact(int fd, size_t count, Deadline until,
                           const platform::CancelToken& cancel = {});
    // Reads one byte at a time, so nothing after the terminator leaves the socket: it belongs
    // to whatever protocol follows on the same stream.
    static Bytes readUntil(int fd, ByteView terminator, size_t limit, Deadline until,
                           const platform::CancelToken& cancel = {});

    static std::optional<std::array<uint8_t, 4>> ipv4Bytes(const std::string& text);
    static std::optional<std::array<uint8_t, 16>> ipv6Bytes(const std::string& text);
};

} // namespace ostrel::sessions
