#pragma once
// The destination's list of computers that offer a vault: a thread "ostrel.pairing.discovery"
// receives beacons on UDP 47732 and keeps, per sender address and port, the latest one from a
// private-network sender; current() lists those heard in the last 4 seconds, by name. Any host
// on the network can send beacons from new ports, so stored entries older than `fresh` are
// dropped, one address keeps at most 4 (its own oldest out first, so a flood from one sender
// never pushes out another) and at most 256 are kept in all (oldest out first). Never reports
// an error: a socket that cannot be opened leaves the list empty.

#include "OstrelPairing/IPAddr.h"
#include "OstrelPairing/MonotonicClock.h"

#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ostrel::pairing {

struct FoundPc {
    std::string name;
    IPAddr address;   // unmapped
    int port = 0;
    Bytes tag;
    int64_t seenAt = 0;   // the discovery clock's reading when its latest beacon was taken
    bool operator==(const FoundPc&) const = default;
};

class PcDiscovery final : public std::enable_shared_from_this<PcDiscovery> {
public:
    static constexpr int64_t fresh = 4000;
    static constexpr size_t maxEntries = 256;
    static constexpr size_t maxPerAddress = 4;

    // The application's: the system clock, loopback refused, port 47732, 0.0.0.0.
    static std::shared_ptr<PcDiscovery> make(std::shared_ptr<const MonotonicClock> clock, bool allowLoopback, int port,
                                             IPAddr bindTo);
    ~PcDiscovery();

    // Opens the socket and starts the thread, which keeps the object alive until stop(); does
    // nothing when already listening. Set onChanged before.
    void start();
    void stop();
    std::vector<FoundPc> current() const;
    // One datagram and its sender, handled as the thread handles a received one.
    void feed(ByteView datagram, const IPAddr& from);
    // The UDP port the socket is bound to (0 while not listening): for a test that binds 0.
    int localPort() const;

    // Called after every accepted beacon, on the thread that took it, outside the lock.
    std::function<void()> onChanged;

    PcDiscovery(std::shared_ptr<const MonotonicClock> clock, bool allowLoopback, int port, IPAddr bindTo);

private:
    void loop(const platform::CancelToken& stop);

    const std::shared_ptr<const MonotonicClock> m_clock;
    const bool m_allowLoopback;
    const int m_port;
    const IPAddr m_bindTo;
    mutable std::mutex m_mutex;   // guards m_found, m_fd and m_stop; held around recvfrom
    std::map<std::string, FoundPc> m_found;
    int m_fd = -1;
    platform::CancelSource m_stop;   // a new one for each start(), so an old thread never reads on
};

} // namespace ostrel::pairing
