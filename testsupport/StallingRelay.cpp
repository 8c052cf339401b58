#include "testsupport/StallingRelay.h"

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::testsupport {

namespace {

// Small, so that a stalled relay fills the path soon, but many segments wide: at the kernel's
// minimum the receive window shrinks below the sender's segment size, and the sender then
// moves nothing but its zero-window probes, about 2 KB a second, long after a resume.
void shrinkBuffers(int fd)
{
    const int small = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

int connectTo(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One direction's bytes in flight.
struct Direction {
    std::vector<char> buffer = std::vector<char>(16384);
    size_t begin = 0, end = 0;
    bool empty() const { return begin == end; }
};

// Each false once its side has ended.
bool fill(int from, Direction& d)
{
    const ssize_t n = ::recv(from, d.buffer.data(), d.buffer.size(), MSG_DONTWAIT);
    if (n > 0) {
        d.begin = 0;
        d.end = size_t(n);
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

bool flush(int to, Direction& d, size_t& moved)
{
    const ssize_t n = ::send(to, d.buffer.data() + d.begin, d.end - d.begin, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
        d.begin += size_t(n);
        moved = size_t(n);
        return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

} // namespace

StallingRelay::StallingRelay(uint16_t targetPort) : m_target(targetPort)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen(), so the accepted socket advertises the small window from the start.
    shrinkBuffers(m_listener);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || ::listen(m_listener, 4) < 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) < 0)
        throw std::runtime_error("The relay could not listen.");
    m_port = ntohs(address.sin_port);
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_thread = std::thread([this] { run(); });
}

StallingRelay::~StallingRelay()
{
    m_stop = true;
    wake();
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake);
}

void StallingRelay::stall()
{
    m_stalled = true;
    wake();
}

void StallingRelay::resume()
{
    m_stalled = false;
    wake();
}

void StallingRelay::wake()
{
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
}

void StallingRelay::run()
{
    while (!m_stop) {
        pollfd waits[2] = {{m_listener, POLLIN, 0}, {m_wake, POLLIN, 0}};
        ::poll(waits, 2, -1);
        if (waits[1].revents) {
            uint64_t count;
            [[maybe_unused]] const auto taken = ::read(m_wake, &count, sizeof count);
        }
        if (!(waits[0].revents & POLLIN))
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            relay(client);
    }
}

void StallingRelay::relay(int client)
{
    const int server = connectTo(m_target);
    if (server < 0) {
        ::close(client);
        return;
    }
    shrinkBuffers(client);
    Direction up, down;     // client to server, server to client
    bool open = true;
    while (open && !m_stop) {
        const bool stalled = m_stalled;
        pollfd waits[3] = {
            {client, short((up.empty() && !stalled ? POLLIN : 0) | (down.empty() ? 0 : POLLOUT)), 0},
            {server, short((down.empty() ? POLLIN : 0) | (up.empty() ? 0 : POLLOUT)), 0},
            {m_wake, POLLIN, 0},
        };
        ::poll(waits, 3, -1);
        if (waits[2].revents) {
            uint64_t count;
            [[maybe_unused]] const auto taken = ::read(m_wake, &count, sizeof count);
        }
        size_t moved = 0;
        if (waits[0].revents & (POLLIN | POLLHUP | POLLERR) && up.empty() && !m_stalled)
            open &= fill(client, up);
        if (waits[1].revents & POLLOUT && !up.empty()) {
            open &= flush(server, up, moved);
            m_forwarded += int64_t(moved);
        }
        if (waits[1].revents & (POLLIN | POLLHUP | POLLERR) && down.empty())
            open &= fill(server, down);
        if (waits[0].revents & POLLOUT && !down.empty()) {
            moved = 0;
            open &= flush(client, down, moved);
            m_returned += int64_t(moved);
        }
    }
    ::close(client);
    ::close(server);
}

} // namespace ostrel::testsupport
