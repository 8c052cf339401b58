#include "OstrelSessions/Net/Net.h"

#include "OstrelSessions/SystemError.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stop_token>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {

using platform::CancelToken;
using platform::Clock;

namespace {

constexpr const char* ConnectTimedOut = "the connection timed out";
constexpr const char* AnswerTimedOut = "it did not answer in time";
constexpr const char* ConnectionClosed = "the connection was closed";

// Waits on one socket in slices of at most a second. A cancellable token gets an eventfd that
// its stop callback signals, so a cancel ends the wait at once instead of at the next slice.
class SocketWait {
public:
    explicit SocketWait(const CancelToken& cancel) : m_cancel(cancel)
    {
        if (!cancel.stopToken().stop_possible())
            return;
        m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_wake >= 0)
            m_callback.emplace(cancel.stopToken(), Wake{m_wake});
    }
    ~SocketWait()
    {
        m_callback.reset();         // no signal can arrive once the descriptor is gone
        if (m_wake >= 0)
            ::close(m_wake);
    }
    SocketWait(const SocketWait&) = delete;
    SocketWait& operator=(const SocketWait&) = delete;

    // Returns once `fd` reports ready (or poll fails otherwise); false when the deadline passed.
    bool wait(int fd, short events, platform::Deadline until)
    {
        for (;;) {
            m_cancel.throwIfCancelled();
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero())
                return false;
            const auto slice = std::min<Clock::duration>(left, std::chrono::seconds(1));
            const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1;
            pollfd fds[2] = {{fd, events, 0}, {m_wake, POLLIN, 0}};
            const int ready = ::poll(fds, m_wake >= 0 ? 2 : 1, ms);
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
            if (ready > 0 && fds[0].revents == 0)
                continue;           // only the wake-up fired: the check above throws
            return true;
        }
    }

private:
    struct Wake {
        int fd;
        void operator()() const noexcept
        {
            const uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
        }
    };
    const CancelToken& m_cancel;
    int m_wake = -1;
    std::optional<std::stop_callback<Wake>> m_callback;
};

using AddressList = std::shared_ptr<addrinfo>;

struct Resolved {
    int status = 0;
    int error = 0;                  // errno for EAI_SYSTEM
    AddressList list;
};

Resolved resolve(const std::string& host, const std::string& service, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* list = nullptr;
    Resolved result;
    result.status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    result.error = errno;
    if (result.status == 0)
        result.list = AddressList(list, ::freeaddrinfo);
    return result;
}

std::string resolverText(const Resolved& resolved)
{
    if (resolved.status == EAI_SYSTEM)
        return systemErrorText(resolved.error);
    return ::gai_strerror(resolved.status);
}

// Name lookup cannot be interrupted, so it runs on a worker and the deadline ends the wait for
// it; a lookup still running then finishes on its own and frees its result.
Resolved resolveBefore(const std::string& host, int port, platform::Deadline until, const CancelToken& cancel)
{
    try {
        return platform::withTimeout(until - Clock::now(), cancel, [host, port](CancelToken) {
            return resolve(host, std::to_string(port), 0);
        });
    } catch (const TimeoutError&) {
        throw NetError(ConnectTimedOut, true);
    }
}

void readInto(int fd, uint8_t* buffer, size_t count, Deadline until, SocketWait& waiter)
{
    size_t filled = 0;
    while (filled < count) {
        const ssize_t n = ::recv(fd, buffer + filled, count - filled, 0);
        if (n > 0) {
            filled += size_t(n);
            continue;
        }
        if (n == 0)
            throw NetError(ConnectionClosed);
        if (errno != EAGAIN && errno != EINTR)
            throw NetError(systemErrorText(errno));
        if (!waiter.wait(fd, POLLIN, until))
            throw NetError(AnswerTimedOut, true);
    }
}

} // namespace

int Net::connect(const std::string& host, int port, Deadline until, const CancelToken& cancel)
{
    cancel.throwIfCancelled();
    const Resolved resolved = resolveBefore(host, port, until, cancel);
    if (resolved.status != 0)
        throw NetError(resolverText(resolved), false, resolved.status == EAI_SYSTEM ? resolved.error : 0);
    if (!resolved.list)
        throw NetError("no address found");
    std::string lastError = "no address found";
    int lastErrno = 0;
    SocketWait waiter(cancel);
    for (const addrinfo* address = resolved.list.get(); address; address = address->ai_next) {
        const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                                address->ai_protocol);
        if (fd < 0) {
            lastErrno = errno;
            lastError = systemErrorText(lastErrno);
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0)
            return fd;
        if (errno != EINPROGRESS) {
            lastErrno = errno;
            lastError = systemErrorText(lastErrno);
            ::close(fd);
            continue;
        }
        bool ready;
        try {
            ready = waiter.wait(fd, POLLOUT, until);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (!ready) {
            ::close(fd);
            throw NetError(ConnectTimedOut, true);
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
            error = errno;
        if (error == 0)
            return fd;
        lastErrno = error;
        lastError = systemErrorText(error);
        ::close(fd);
    }
    throw NetError(lastError, false, lastErrno);
}

ListeningSocket Net::listen(const std::string& host, int port)
{
    const std::string portText = std::to_string(port);
    const Resolved resolved = resolve(host, portText, AI_PASSIVE | AI_NUMERICSERV);
    if (resolved.status != 0 || !resolved.list)
        throw NetError("'" + host + "' is not an address this computer can listen on.");
    const addrinfo* address = resolved.list.get();
    const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw NetError(systemErrorText(errno));
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, address->ai_addr, address->ai_addrlen) < 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE)
            throw NetError("Port " + portText + " on " + host + " is already in use.");
        throw NetError("Cannot listen on " + host + ":" + portText + ": " + systemErrorText(error) + ".");
    }
    if (::listen(fd, 64) < 0) {
        const int error = errno;
        ::close(fd);
        throw NetError(systemErrorText(error));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    int boundPort = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0) {
        if (bound.ss_family == AF_INET)
            boundPort = ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
        else if (bound.ss_family == AF_INET6)
            boundPort = ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
    }
    return {fd, boundPort};
}

void Net::writeAll(int fd, ByteView bytes, Deadline until, const CancelToken& cancel)
{
    if (bytes.empty())
        return;
    SocketWait waiter(cancel);
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n == 0)
            throw NetError(ConnectionClosed);
        if (errno != EAGAIN && errno != EINTR)
            throw NetError(systemErrorText(errno));
        if (!waiter.wait(fd, POLLOUT, until))
            throw NetError(AnswerTimedOut, true);
    }
}

Bytes Net::readExact(int fd, size_t count, Deadline until, const CancelToken& cancel)
{
    Bytes buffer(count);
    if (count == 0)
        return buffer;
    SocketWait waiter(cancel);
    readInto(fd, buffer.data(), count, until, waiter);
    return buffer;
}

Bytes Net::readUntil(int fd, ByteView terminator, size_t limit, Deadline until, const CancelToken& cancel)
{
    Bytes buffer;
    SocketWait waiter(cancel);
    for (;;) {
        if (buffer.size() >= terminator.size()
            && std::equal(terminator.begin(), terminator.end(), buffer.end() - ptrdiff_t(terminator.size())))
            return buffer;
        if (buffer.size() >= limit)
            throw NetError("it sent an answer that is too long");
        uint8_t byte;
        readInto(fd, &byte, 1, until, waiter);
        buffer.push_back(byte);
    }
}

std::optional<std::array<uint8_t, 4>> Net::ipv4Bytes(const std::string& text)
{
    std::array<uint8_t, 4> bytes;
    if (::inet_pton(AF_INET, text.c_str(), bytes.data()) != 1)
        return std::nullopt;
    return bytes;
}

std::optional<std::array<uint8_t, 16>> Net::ipv6Bytes(const std::string& text)
{
    std::array<uint8_t, 16> bytes;
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return std::nullopt;
    return bytes;
}

} // namespace ostrel::sessions
