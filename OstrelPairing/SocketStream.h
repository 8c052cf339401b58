#pragma once
// A connected TCP socket as a ByteStream. Every wait is a poll of at most 100 ms followed by
// the closed and cancelled checks, so close() and cancellation take effect within 100 ms
// without signals or extra descriptors; a closed stream wins over a cancelled read. close()
// shuts the socket down; the descriptor itself lives until the object goes.

#include "OstrelPairing/ByteStream.h"

#include <mutex>

namespace ostrel::pairing {

class SocketStream final : public ByteStream {
public:
    // Takes a connected socket: made non-blocking, TCP_NODELAY. Writes pass MSG_NOSIGNAL, so
    // a vanished peer gives connectionLost rather than SIGPIPE.
    explicit SocketStream(int fd);
    ~SocketStream() override;
    SocketStream(const SocketStream&) = delete;
    SocketStream& operator=(const SocketStream&) = delete;

    Bytes read(size_t count, const platform::CancelToken& cancel = {}) override;
    void write(ByteView bytes, const platform::CancelToken& cancel = {}) override;
    void close() override;

private:
    // Throws connectionLost once closed, CancelledError once cancelled.
    void check(const platform::CancelToken& cancel);
    // One poll of at most 100 ms, then the checks; true when the socket is ready.
    bool wait(short events, const platform::CancelToken& cancel);

    const int m_fd;
    std::mutex m_mutex;   // guards m_closed
    bool m_closed = false;
};

} // namespace ostrel::pairing
