#pragma once
// What the fuzz targets share: the input as text, and a socket whose peer has already sent the
// input and closed its side, for readers that take a socket.

#include "OstrelPlatform/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::fuzz {

inline std::string_view text(const uint8_t* data, size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

// One end of a socket pair (the caller closes it) from which the input can be read to its end;
// what the reader writes back lands in the other end's buffer, which is dropped. Inputs are
// kept below the socket buffer by libFuzzer's length limit.
class FedSocket {
public:
    FedSocket(const uint8_t* data, size_t size)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0)
            __builtin_trap();
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(m_fds[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        ::shutdown(m_fds[1], SHUT_WR);
    }
    ~FedSocket()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    FedSocket(const FedSocket&) = delete;
    FedSocket& operator=(const FedSocket&) = delete;
    int fd() const { return m_fds[0]; }

private:
    int m_fds[2] = {-1, -1};
};

} // namespace ostrel::fuzz
