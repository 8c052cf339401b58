#include "OstrelPairing/TcpListener.h"

#include "OstrelPairing/SocketTools.h"
#include "OstrelPairing/TransferError.h"
#include "OstrelPlatform/PollWait.h"
#include "OstrelPlatform/SerialQueue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <system_error>
#include <vector>

namespace ostrel::pairing {

namespace {

constexpr int Backlog = 8;

// One attempt for a family and a port: the listening descriptor and its port, or -1.
std::pair<int, int> tryBind(int family, int port, bool loopbackOnly)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {-1, 0};
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound;
    if (family == AF_INET6) {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_any;
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(loopbackOnly ? INADDR_LOOPBACK : INADDR_ANY);
        bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(fd, Backlog) != 0) {
        ::close(fd);
        return {-1, 0};
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    int actual = 0;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        actual = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    return {fd, actual};
}

} // namespace

TcpListener::TcpListener(int fd, int port) : m_fd(fd), m_port(port) {}

std::shared_ptr<TcpListener> TcpListener::bind(int port, bool loopbackOnly)
{
    std::vector<std::pair<int, int>> attempts;   // (family, port), in order
    if (!loopbackOnly)
        attempts.emplace_back(AF_INET6, port);
    attempts.emplace_back(AF_INET, port);
    if (port != 0) {
        if (!loopbackOnly)
            attempts.emplace_back(AF_INET6, 0);
        attempts.emplace_back(AF_INET, 0);
    }
    for (const auto& [family, tryPort] : attempts) {
        const auto [fd, bound] = tryBind(family, tryPort, loopbackOnly);
        if (fd >= 0)
            return std::make_shared<TcpListener>(fd, bound);
    }
    throw TransferException(TransferError::unreachable, std::string(Words::couldNotListen));
}

TcpListener::~TcpListener()
{
    stop();
    // The thread holds the listener, so this runs either on it (its last hold ending) or
    // after it has let go and is finishing.
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
}

void TcpListener::run(Accept accept)
{
    std::lock_guard lock(m_mutex);
    if (m_stop.isCancelled() || m_thread.joinable())
        return;
    m_thread = std::thread([self = shared_from_this(), accept = std::move(accept)]() mutable {
        pthread_setname_np(pthread_self(), platform::threadNameFor("ostrel.pairing.accept").c_str());
        self->loop(accept);
        accept = nullptr;
        self.reset();
    });
}

void TcpListener::loop(const Accept& accept)
{
    // stop() cancels before it closes the socket, so no wait outlasts it, not even one on a
    // number the system has given to another descriptor meanwhile.
    platform::PollWait waiter(m_stop.token());
    for (;;) {
        try {
            if (waiter.wait(m_fd, POLLIN, platform::Deadline::max()) == platform::WaitEnd::Cancelled)
                return;
        } catch (const std::system_error&) {
            return;     // the system cannot poll at all: nothing more is taken in
        }
        int client = -1;
        std::optional<IPAddr> peer, local;
        {
            std::lock_guard lock(m_mutex);
            if (m_stop.isCancelled())
                return;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            client = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
            if (client >= 0) {
                peer = SocketTools::addressOf(reinterpret_cast<sockaddr*>(&from));
                sockaddr_storage mine{};
                length = sizeof mine;
                if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) == 0)
                    local = SocketTools::addressOf(reinterpret_cast<sockaddr*>(&mine));
            }
        }
        if (client < 0)
            continue;   // failures of accept, EAGAIN included, are ignored
        if (peer && local)
            accept(std::make_shared<SocketStream>(client), *peer, *local);
        else
            ::close(client);
    }
}

void TcpListener::stop()
{
    std::lock_guard lock(m_mutex);
    if (m_stop.isCancelled())
        return;
    m_stop.cancel();
    // A poll in progress on the accept thread still holds the socket after close(); shutting
    // it down first stops the listening at once, so no late connection is taken in.
    ::shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
}

} // namespace ostrel::pairing
