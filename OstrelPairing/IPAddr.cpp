#include "OstrelPairing/IPAddr.h"

#include <algorithm>
#include <arpa/inet.h>

namespace ostrel::pairing {

std::optional<IPAddr> IPAddr::fromBytes(ByteView bytes)
{
    if (bytes.size() != 4 && bytes.size() != 16)
        return std::nullopt;
    return IPAddr(Bytes(bytes.begin(), bytes.end()));
}

std::optional<IPAddr> IPAddr::parse(std::string_view text)
{
    const std::string terminated(text);
    if (terminated.size() != text.size() || terminated.find('\0') != std::string::npos)
        return std::nullopt;
    uint8_t buffer[16];
    if (::inet_pton(AF_INET, terminated.c_str(), buffer) == 1)
        return IPAddr(Bytes(buffer, buffer + 4));
    if (::inet_pton(AF_INET6, terminated.c_str(), buffer) == 1)
        return IPAddr(Bytes(buffer, buffer + 16));
    return std::nullopt;
}

IPAddr IPAddr::unmapped() const
{
    if (m_bytes.size() == 16 && std::all_of(m_bytes.begin(), m_bytes.begin() + 10, [](uint8_t b) { return b == 0; })
        && m_bytes[10] == 0xFF && m_bytes[11] == 0xFF)
        return IPAddr(Bytes(m_bytes.begin() + 12, m_bytes.end()));
    return *this;
}

std::string IPAddr::text() const
{
    const IPAddr plain = unmapped();
    char buffer[64] = {};
    if (!::inet_ntop(plain.isIPv4() ? AF_INET : AF_INET6, plain.m_bytes.data(), buffer, sizeof buffer))
        return {};
    return buffer;
}

size_t IPAddrHash::operator()(const IPAddr& address) const
{
    size_t hash = address.bytes().size();
    for (uint8_t byte : address.bytes())
        hash = hash * 131 + byte;
    return hash;
}

namespace PrivateNetwork {

bool isAllowed(const IPAddr& address, bool allowLoopback)
{
    const IPAddr plain = address.unmapped();
    const Bytes& b = plain.bytes();
    if (plain.isIPv4()) {
        switch (b[0]) {
        case 10: return true;
        case 100: return b[1] >= 64 && b[1] <= 127;
        case 127: return allowLoopback;
        case 169: return b[1] == 254;
        case 172: return b[1] >= 16 && b[1] <= 31;
        case 192: return b[1] == 168;
        default: return false;
        }
    }
    const bool loopback = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
    if (loopback)
        return allowLoopback;
    if (b[0] == 0xFC || b[0] == 0xFD)
        return true;
    return b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF;
}

bool isAllowed(std::string_view text, bool allowLoopback)
{
    const auto address = IPAddr::parse(text);
    return address && isAllowed(*address, allowLoopback);
}

} // namespace PrivateNetwork

} // namespace ostrel::pairing
