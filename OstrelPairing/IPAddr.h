#pragma once
// An IPv4 or IPv6 address as its network-order bytes, and the one rule that confines a vault
// copy to home, office and VPN networks. The IPv4-mapped IPv6 form of an address and its 4-byte
// form are different values; the rule judges the mapped form as IPv4.

#include "OstrelPlatform/Bytes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::pairing {

class IPAddr {
public:
    // Nothing unless 4 or 16 bytes.
    static std::optional<IPAddr> fromBytes(ByteView bytes);
    // A dotted quad, else IPv6 text as inet_pton reads it (no brackets, port or zone).
    static std::optional<IPAddr> parse(std::string_view text);

    const Bytes& bytes() const { return m_bytes; }
    bool isIPv4() const { return m_bytes.size() == 4; }
    // a.b.c.d for ::ffff:a.b.c.d, else the address itself.
    IPAddr unmapped() const;
    // The printable form of unmapped(), as inet_ntop writes it.
    std::string text() const;

    bool operator==(const IPAddr&) const = default;

private:
    explicit IPAddr(Bytes bytes) : m_bytes(std::move(bytes)) {}
    Bytes m_bytes;
};

struct IPAddrHash {
    size_t operator()(const IPAddr& address) const;
};

namespace PrivateNetwork {
    // 10/8, 100.64/10, 169.254/16, 172.16/12, 192.168/16, fc00::/7 and fe80::/10; 127/8 and ::1
    // only with allowLoopback.
    bool isAllowed(const IPAddr& address, bool allowLoopback);
    // False for anything but an address literal: no name is resolved.
    bool isAllowed(std::string_view text, bool allowLoopback);
} // namespace PrivateNetwork

} // namespace ostrel::pairing
