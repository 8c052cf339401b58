#pragma once
// What the transfer's sockets share: the I/O queue "ostrel.pairing.io" and socket addresses.
//
// The queue is a pool of threads that grows while its tasks block, so a read and a write of
// one stream can block at once on two of its threads. The module's own blocking work runs
// there: the origin's sessions and their watch, name resolution, and a destination's run when
// the receiving model starts it.

#include "OstrelPairing/IPAddr.h"
#include "OstrelPlatform/TaskPool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

namespace ostrel::pairing {

namespace SocketTools {
    platform::TaskPool& queue();

    // The address of a socket address of family AF_INET or AF_INET6; nothing for others.
    std::optional<IPAddr> addressOf(const sockaddr* address);
    // The scope id of an IPv6 socket address, 0 for every other one.
    uint32_t scopeOf(const sockaddr* address);

    // Calls body(sockaddr*, socklen_t) with the socket address of `address` and `port`; a
    // 16-byte address gets flow information 0 and the given scope (0 unless a link-local
    // address came with one from resolution). A port outside 0 to 65535 is a fault.
    template <class F> auto withSockaddr(const IPAddr& address, int port, F body, uint32_t scope = 0)
    {
        if (port < 0 || port > 65535)
            std::abort();
        if (address.isIPv4()) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            in.sin_port = htons(static_cast<uint16_t>(port));
            std::memcpy(&in.sin_addr, address.bytes().data(), 4);
            return body(reinterpret_cast<const sockaddr*>(&in), static_cast<socklen_t>(sizeof in));
        }
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        in6.sin6_scope_id = scope;
        std::memcpy(&in6.sin6_addr, address.bytes().data(), 16);
        return body(reinterpret_cast<const sockaddr*>(&in6), static_cast<socklen_t>(sizeof in6));
    }
} // namespace SocketTools

} // namespace ostrel::pairing
