#include "OstrelSessions/Net/Net.h"

#include "OstrelSessions/SystemError.h"

#include "OstrelPlatform/PollWait.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {

using platform::CancelToken;
using platform::Clock;

namespace {

constexpr const char* ConnectTimedOut = "the connection timed out";
constexpr const char* AnswerTimedOut = "it did not answer in time";
constexpr const char* ConnectionClosed = "the connection was closed";

// True once `fd` reports ready; false when the deadline passed first. CancelledError when
// the waiter's token is cancelled, which wakes the wait at once.
bool ready(platform::PollWait& waiter, int fd, short events, platform::Deadline until)
{
    switch (waiter.wait(fd, events, until)) {
    case platform::WaitEnd::Ready: return true;
    case platform::WaitEnd::TimedOut: return false;
    case platform::WaitEnd::Cancelled: break;
    }
    throw CancelledError("The operation was cancelled.");
}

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

void readInto(int fd, uint8_t* buffer, size_t count, Deadline until, platform::PollWait& waiter)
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
        if (!ready(waiter, fd, POLLIN, until))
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
    platform::PollWait waiter(cancel);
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
        bool connected;
        try {
            connected = ready(waiter, fd, POLLOUT, until);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (!connected) {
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
    platform::PollWait waiter(cancel);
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
        if (!ready(waiter, fd, POLLOUT, until))
            throw NetError(AnswerTimedOut, true);
    }
}

Bytes Net::readExact(int fd, size_t count, Deadline until, const CancelToken& cancel)
{
    Bytes buffer(count);
    if (count == 0)
        return buffer;
    platform::PollWait waiter(cancel);
    readInto(fd, buffer.data(), count, until, waiter);
    return buffer;
}

Bytes Net::readUntil(int fd, ByteView terminator, size_t limit, Deadline until, const CancelToken& cancel)
{
    Bytes buffer;
    platform::PollWait waiter(cancel);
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
