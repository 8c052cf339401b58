#include "testsupport/TcpServer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

bool waitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()) + 1);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

uint16_t boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

int listenLoopback(int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0
        || ::listen(fd, backlog) < 0)
        throw std::runtime_error("test listener could not be set up");
    return fd;
}

} // namespace

namespace Socket {

bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(size_t(sent));
    }
    return true;
}

std::string readExact(int fd, size_t count, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::string out;
    while (out.size() < count && waitReadable(fd, deadline)) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0)
            out.append(buffer, size_t(n));
        else if (errno != EAGAIN && errno != EINTR)
            break;
    }
    return out;
}

std::string readUntil(int fd, std::string_view terminator, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::string out;
    while (!(out.size() >= terminator.size() && out.compare(out.size() - terminator.size(), terminator.size(), terminator) == 0)) {
        if (!waitReadable(fd, deadline))
            break;
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0)
            out.push_back(c);
        else if (errno != EAGAIN && errno != EINTR)
            break;
    }
    return out;
}

std::string readAll(int fd, std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    std::string out;
    while (waitReadable(fd, deadline)) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0)
            out.append(buffer, size_t(n));
        else if (errno != EAGAIN && errno != EINTR)
            break;
    }
    return out;
}

int connectLoopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = loopback(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace Socket

struct TcpServer::Impl {
    Handler handler;
    int listener = -1;
    uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mutex;       // guards connections, workers, accepted, stopped
    mutable std::condition_variable changed;
    std::vector<int> connections;
    std::vector<std::thread> workers;
    size_t accepted = 0;
    bool stopped = false;

    void acceptLoop()
    {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;             // the listener was shut down
            }
            std::lock_guard lock(mutex);
            if (stopped) {
                ::close(fd);
                return;
            }
            connections.push_back(fd);
            ++accepted;
            workers.emplace_back([this, fd] { handler(fd); });
            changed.notify_all();
        }
    }
};

TcpServer::TcpServer(Handler handler) : m_impl(std::make_shared<Impl>())
{
    m_impl->handler = std::move(handler);
    m_impl->listener = listenLoopback(64);
    m_impl->port = boundPort(m_impl->listener);
    m_impl->acceptor = std::thread([impl = m_impl.get()] { impl->acceptLoop(); });
}

TcpServer::~TcpServer()
{
    stop();
}

uint16_t TcpServer::port() const
{
    return m_impl->port;
}

size_t TcpServer::connectionCount() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->accepted;
}

bool TcpServer::waitForConnections(size_t count, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(m_impl->mutex);
    return m_impl->changed.wait_for(lock, limit, [&] { return m_impl->accepted >= count; });
}

void TcpServer::stop()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_impl->mutex);
        if (m_impl->stopped)
            return;
        m_impl->stopped = true;
        ::shutdown(m_impl->listener, SHUT_RDWR);
        for (const int fd : m_impl->connections)
            ::shutdown(fd, SHUT_RDWR);  // wakes handlers blocked on the connection
        workers.swap(m_impl->workers);
    }
    m_impl->acceptor.join();
    for (auto& worker : workers)
        worker.join();
    ::close(m_impl->listener);
    for (const int fd : m_impl->connections)
        ::close(fd);
}

TcpServer::Handler TcpServer::echo()
{
    return [](int fd) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || !Socket::sendAll(fd, std::string_view(buffer, size_t(n))))
                return;
        }
    };
}

SilentListener::SilentListener()
{
    // With a backlog of 0 the accept queue holds one connection; once it is full the kernel
    // drops further handshakes, so a connect stays in progress until its deadline.
    m_listener = listenLoopback(0);
    m_port = boundPort(m_listener);
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const auto address = loopback(m_port);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        m_fillers.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) == 0)
            return;                 // this one hangs: the backlog is full
    }
}

SilentListener::~SilentListener()
{
    for (const int fd : m_fillers)
        ::close(fd);
    ::close(m_listener);
}

} // namespace ostrel::testsupport
