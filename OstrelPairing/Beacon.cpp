#include "OstrelPairing/Beacon.h"

#include "OstrelPairing/SocketTools.h"
#include "OstrelPairing/Wire.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cstdlib>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::pairing {

namespace Beacon {

Bytes encode(std::string_view name, int port, ByteView tag)
{
    if (tag.size() != tagBytes)
        std::abort();
    const Bytes nameBytes = Wire::nameBytes(std::string(name));
    Bytes out(magic.begin(), magic.end());
    out.push_back(1);
    out.insert(out.end(), tag.begin(), tag.end());
    out.push_back(static_cast<uint8_t>(port >> 8));
    out.push_back(static_cast<uint8_t>(port));
    out.push_back(static_cast<uint8_t>(nameBytes.size()));
    out.insert(out.end(), nameBytes.begin(), nameBytes.end());
    return out;
}

std::optional<BeaconInfo> parse(ByteView d)
{
    if (d.size() < 16 || !std::equal(magic.begin(), magic.end(), d.begin()) || d[4] != 1 || d[15] > Wire::maxNameBytes
        || d.size() != 16u + d[15])
        return std::nullopt;
    const int port = d[13] << 8 | d[14];
    const std::string name = toString(d.subspan(16));
    if (port == 0 || !platform::Text::isValidUtf8(name))
        return std::nullopt;
    return BeaconInfo{name, port, Bytes(d.begin() + 5, d.begin() + 13)};
}

} // namespace Beacon

UdpBroadcastSender::UdpBroadcastSender(int port, std::optional<std::pair<IPAddr, int>> target)
    : m_fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), m_port(port), m_target(std::move(target))
{
    if (m_fd >= 0) {
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
}

UdpBroadcastSender::~UdpBroadcastSender()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void UdpBroadcastSender::send(ByteView datagram)
{
    if (m_fd < 0)
        return;
    auto sendTo = [&](const IPAddr& address, int port) {
        SocketTools::withSockaddr(address, port, [&](const sockaddr* to, socklen_t length) {
            return ::sendto(m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, to, length);
        });
    };
    if (m_target) {
        sendTo(m_target->first, m_target->second);
        return;
    }
    for (const IPAddr& address : targets())
        sendTo(address, m_port);
}

std::vector<IPAddr> UdpBroadcastSender::targets()
{
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) != 0)
        return {*IPAddr::parse("255.255.255.255")};
    std::vector<IPAddr> out = targetsFrom(interfaces);
    ::freeifaddrs(interfaces);
    return out;
}

std::vector<IPAddr> UdpBroadcastSender::targetsFrom(const ifaddrs* interfaces)
{
    std::vector<IPAddr> out{*IPAddr::parse("255.255.255.255")};
    for (const ifaddrs* entry = interfaces; entry; entry = entry->ifa_next) {
        const unsigned flags = entry->ifa_flags;
        if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK) || !entry->ifa_addr
            || !entry->ifa_netmask || entry->ifa_addr->sa_family != AF_INET || entry->ifa_netmask->sa_family != AF_INET)
            continue;
        const auto address = SocketTools::addressOf(entry->ifa_addr);
        const auto mask = SocketTools::addressOf(entry->ifa_netmask);
        if (!address || !mask || !PrivateNetwork::isAllowed(*address, false))
            continue;
        Bytes broadcast(4);
        for (size_t i = 0; i < 4; ++i)
            broadcast[i] = static_cast<uint8_t>(address->bytes()[i] | ~mask->bytes()[i]);
        const IPAddr directed = *IPAddr::fromBytes(broadcast);
        if (std::find(out.begin(), out.end(), directed) == out.end())
            out.push_back(directed);
    }
    return out;
}

} // namespace ostrel::pairing
