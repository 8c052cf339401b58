#pragma once
// Discovery beacons. While its PIN is live the origin broadcasts a small UDP datagram about
// once a second: "OSTB", version 1, its 8-byte session tag, its TCP port and its name. A beacon
// is only a hint, with nothing secret in it: what the destination may copy is decided by the
// PIN-keyed exchange. Beacons go to 255.255.255.255 and to the directed broadcast address of
// each private IPv4 network of this computer; discovery is IPv4 only.

#include "OstrelPairing/DatagramSender.h"
#include "OstrelPairing/IPAddr.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ifaddrs;

namespace ostrel::pairing {

struct BeaconInfo {
    std::string name;
    int port = 0;
    Bytes tag;   // 8 bytes
    bool operator==(const BeaconInfo&) const = default;
};

namespace Beacon {
    inline constexpr std::string_view magic = "OSTB";
    inline constexpr size_t tagBytes = 8;

    // 16 + n bytes; the name cut to 64 bytes on a character boundary. A tag of another length
    // is a programming error.
    Bytes encode(std::string_view name, int port, ByteView tag);
    // Nothing unless the whole datagram is a valid beacon (valid UTF-8 name, port not 0).
    std::optional<BeaconInfo> parse(ByteView datagram);
} // namespace Beacon

// Broadcasts from an IPv4 UDP socket, or sends to one fixed address when given a target.
// Failures are dropped; with no socket every send does nothing. Holds no lock.
class UdpBroadcastSender final : public DatagramSender {
public:
    explicit UdpBroadcastSender(int port, std::optional<std::pair<IPAddr, int>> target = std::nullopt);
    ~UdpBroadcastSender() override;
    UdpBroadcastSender(const UdpBroadcastSender&) = delete;
    UdpBroadcastSender& operator=(const UdpBroadcastSender&) = delete;

    void send(ByteView datagram) override;

    // 255.255.255.255 first, then the directed broadcast address of each interface that is up,
    // can broadcast, is no loopback and has a private IPv4 address; computed afresh each call.
    static std::vector<IPAddr> targets();
    // The same from an interface list, for the rule on its own.
    static std::vector<IPAddr> targetsFrom(const ifaddrs* interfaces);

private:
    int m_fd;
    int m_port;
    std::optional<std::pair<IPAddr, int>> m_target;
};

} // namespace ostrel::pairing
