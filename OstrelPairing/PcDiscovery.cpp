#include "OstrelPairing/PcDiscovery.h"

#include "OstrelPairing/Beacon.h"
#include "OstrelPairing/SocketTools.h"
#include "OstrelPlatform/PollWait.h"
#include "OstrelPlatform/SerialQueue.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace ostrel::pairing {

std::shared_ptr<PcDiscovery> PcDiscovery::make(std::shared_ptr<const MonotonicClock> clock, bool allowLoopback, int port,
                                               IPAddr bindTo)
{
    return std::make_shared<PcDiscovery>(std::move(clock), allowLoopback, port, std::move(bindTo));
}

PcDiscovery::PcDiscovery(std::shared_ptr<const MonotonicClock> clock, bool allowLoopback, int port, IPAddr bindTo)
    : m_clock(std::move(clock)), m_allowLoopback(allowLoopback), m_port(port), m_bindTo(std::move(bindTo))
{
}

PcDiscovery::~PcDiscovery()
{
    stop();
}

void PcDiscovery::start()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_fd >= 0)
            return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    const int bound = SocketTools::withSockaddr(m_bindTo.unmapped(), m_port,
                                                [&](const sockaddr* address, socklen_t length) { return ::bind(fd, address, length); });
    if (bound != 0) {
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    platform::CancelToken stopped;
    {
        std::lock_guard lock(m_mutex);
        if (m_fd >= 0) {   // another start() won meanwhile
            ::close(fd);
            return;
        }
        m_fd = fd;
        m_stop = platform::CancelSource();
        stopped = m_stop.token();
    }
    std::thread([self = shared_from_this(), stopped] {
        pthread_setname_np(pthread_self(), platform::threadNameFor("ostrel.pairing.discovery").c_str());
        self->loop(stopped);
    }).detach();
}

void PcDiscovery::loop(const platform::CancelToken& stop)
{
    // stop() cancels before it closes the socket, so no wait outlasts it.
    platform::PollWait waiter(stop);
    uint8_t buffer[2048];
    for (;;) {
        int fd;
        {
            std::lock_guard lock(m_mutex);
            if (stop.isCancelled() || m_fd < 0)
                return;
            fd = m_fd;
        }
        try {
            if (waiter.wait(fd, POLLIN, platform::Deadline::max()) == platform::WaitEnd::Cancelled)
                return;
        } catch (const std::system_error&) {
            return;     // the system cannot poll at all: the list stays as it is
        }
        ssize_t got = -1;
        std::optional<IPAddr> sender;
        {
            std::lock_guard lock(m_mutex);
            if (stop.isCancelled())
                return;
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            got = ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got > 0)
                sender = SocketTools::addressOf(reinterpret_cast<sockaddr*>(&from));
        }
        if (got > 0 && sender)
            feed(ByteView(buffer, static_cast<size_t>(got)), *sender);
    }
}

void PcDiscovery::stop()
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0 || m_stop.isCancelled())
        return;
    m_stop.cancel();
    ::close(m_fd);
    m_fd = -1;
}

void PcDiscovery::feed(ByteView datagram, const IPAddr& from)
{
    if (!PrivateNetwork::isAllowed(from, m_allowLoopback))
        return;
    auto beacon = Beacon::parse(datagram);
    if (!beacon)
        return;
    const IPAddr address = from.unmapped();
    const std::string key = address.text() + "|" + std::to_string(beacon->port);
    std::function<void()> changed;
    {
        std::lock_guard lock(m_mutex);
        const int64_t now = m_clock->millis();
        std::erase_if(m_found, [&](const auto& entry) { return now - entry.second.seenAt > fresh; });
        m_found.insert_or_assign(key, FoundPc{std::move(beacon->name), address, beacon->port, std::move(beacon->tag), now});
        const auto older = [](const auto& a, const auto& b) { return a->second.seenAt < b->second.seenAt; };
        std::vector<std::map<std::string, FoundPc>::iterator> sameSender;
        for (auto it = m_found.begin(); it != m_found.end(); ++it)
            if (it->second.address == address)
                sameSender.push_back(it);
        while (sameSender.size() > maxPerAddress) {
            const auto oldest = std::min_element(sameSender.begin(), sameSender.end(), older);
            m_found.erase(*oldest);
            sameSender.erase(oldest);
        }
        while (m_found.size() > maxEntries) {
            const auto oldest = std::min_element(m_found.begin(), m_found.end(), [](const auto& a, const auto& b) {
                return a.second.seenAt < b.second.seenAt;
            });
            m_found.erase(oldest);
        }
        changed = onChanged;
    }
    if (changed)
        changed();
}

std::vector<FoundPc> PcDiscovery::current() const
{
    std::vector<FoundPc> out;
    {
        std::lock_guard lock(m_mutex);
        const int64_t now = m_clock->millis();
        for (const auto& [key, pc] : m_found)
            if (now - pc.seenAt <= fresh)
                out.push_back(pc);
    }
    std::stable_sort(out.begin(), out.end(), [](const FoundPc& a, const FoundPc& b) {
        return platform::Text::compareCaseInsensitive(a.name, b.name) < 0;
    });
    return out;
}

int PcDiscovery::localPort() const
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0)
        return 0;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

} // namespace ostrel::pairing
