#include "OstrelPairing/SocketTools.h"

namespace ostrel::pairing::SocketTools {

platform::TaskPool& queue()
{
    // Never destroyed, as the shared pool: work still blocked at exit does not hold it up.
    static platform::TaskPool* pool = new platform::TaskPool(64, "ostrel.pairing.io");
    return *pool;
}

std::optional<IPAddr> addressOf(const sockaddr* address)
{
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return IPAddr::fromBytes(ByteView(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IPAddr::fromBytes(ByteView(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16));
    }
    return std::nullopt;
}

uint32_t scopeOf(const sockaddr* address)
{
    if (address->sa_family != AF_INET6)
        return 0;
    return reinterpret_cast<const sockaddr_in6*>(address)->sin6_scope_id;
}

} // namespace ostrel::pairing::SocketTools
