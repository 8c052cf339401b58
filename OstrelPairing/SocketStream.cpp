#include "OstrelPairing/SocketStream.h"

#include "OstrelPairing/TransferError.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::pairing {

namespace {

constexpr int PollSliceMs = 100;

[[noreturn]] void lost()
{
    throw TransferException(TransferError::connectionLost);
}

} // namespace

SocketStream::SocketStream(int fd) : m_fd(fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

SocketStream::~SocketStream()
{
    ::close(m_fd);
}

void SocketStream::check(const platform::CancelToken& cancel)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            lost();
    }
    cancel.throwIfCancelled();
}

bool SocketStream::wait(short events, const platform::CancelToken& cancel)
{
    pollfd entry{m_fd, events, 0};
    const int ready = ::poll(&entry, 1, PollSliceMs);
    const int error = errno;
    check(cancel);
    if (ready >= 0)
        return ready > 0;
    if (error == EINTR)
        return false;
    lost();
}

// The flags are checked before each system call as well as after each poll, so once the
// stream is closed or the caller cancelled nothing more moves, even with data ready. Trying
// the call before polling saves a poll per frame when the bytes are already there.
Bytes SocketStream::read(size_t count, const platform::CancelToken& cancel)
{
    if (count == 0)
        return {};
    Bytes bytes(count);
    size_t total = 0;
    bool ready = true;
    while (total < count) {
        if (!ready) {
            ready = wait(POLLIN, cancel);
            continue;
        }
        check(cancel);
        const ssize_t got = ::recv(m_fd, bytes.data() + total, count - total, 0);
        if (got > 0) {
            total += static_cast<size_t>(got);
        } else if (got == 0) {
            lost();   // the peer finished sending before the count was reached
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            ready = false;
        } else {
            lost();
        }
    }
    return bytes;
}

void SocketStream::write(ByteView bytes, const platform::CancelToken& cancel)
{
    bool ready = true;
    while (!bytes.empty()) {
        if (!ready) {
            ready = wait(POLLOUT, cancel);
            continue;
        }
        check(cancel);
        const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0)
            bytes = bytes.subspan(static_cast<size_t>(sent));
        else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            ready = false;
        else
            lost();
    }
}

void SocketStream::close()
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return;
    m_closed = true;
    ::shutdown(m_fd, SHUT_RDWR);
}

} // namespace ostrel::pairing
