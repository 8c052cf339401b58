#include "OstrelPairing/Beacon.h"
#include "OstrelPairing/PcDiscovery.h"
#include "OstrelPairing/Wire.h"
#include "OstrelPlatform/Crypto.h"

#include "ManualClock.h"
#include "testsupport/Blocked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <thread>

namespace ostrel::pairing {
namespace {

using namespace std::chrono_literals;

const Bytes Tag{1, 2, 3, 4, 5, 6, 7, 8};

IPAddr ip(const char* text)
{
    return *IPAddr::parse(text);
}

std::shared_ptr<PcDiscovery> discovery(std::shared_ptr<testing::ManualClock> clock, bool allowLoopback = false)
{
    return PcDiscovery::make(std::move(clock), allowLoopback, 0, ip("127.0.0.1"));
}

std::vector<std::string> names(const std::vector<FoundPc>& found)
{
    std::vector<std::string> out;
    for (const auto& pc : found)
        out.push_back(pc.name);
    return out;
}

TEST(Beacon, EncodesAndParsesTheDatagram)
{
    const Bytes beacon = Beacon::encode("Studio", 47731, Tag);
    EXPECT_EQ(platform::Crypto::hexLower(beacon), "4f53544201" "0102030405060708" "ba73" "06" "53747564696f");
    EXPECT_EQ(Beacon::parse(beacon), (BeaconInfo{"Studio", 47731, Tag}));
    EXPECT_EQ(Beacon::encode(std::string(70, 'x'), 1, Tag).size(), 16u + 64);
    EXPECT_EQ(Beacon::encode(std::string(62, 'x') + "\u20ac", 1, Tag).size(), 16u + 62);
    EXPECT_EQ(Beacon::parse(Beacon::encode("", 9, Tag)), (BeaconInfo{"", 9, Tag}));
}

TEST(Beacon, ParseRefusesAnythingButAWholeBeacon)
{
    const Bytes good = Beacon::encode("Desk", 47731, Tag);
    auto with = [&](size_t at, uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    Bytes longer = good;
    longer.push_back('x');
    Bytes badName = good;
    badName.back() = 0xFF;
    const std::pair<const char*, Bytes> cases[] = {
        {"15 bytes", Bytes(good.begin(), good.begin() + 15)},
        {"wrong magic", with(0, 'X')},
        {"version 2", with(4, 2)},
        {"name length 65", with(15, 65)},
        {"one byte longer", longer},
        {"one byte shorter", Bytes(good.begin(), good.end() - 1)},
        {"port 0", [&] { Bytes b = with(13, 0); b[14] = 0; return b; }()},
        {"invalid UTF-8", badName},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Beacon::parse(bytes), std::nullopt);
    }
}

TEST(PcDiscovery, KeepsPrivateSendersByAddressAndPort)
{
    auto clock = std::make_shared<testing::ManualClock>();
    auto found = discovery(clock);
    int changes = 0;
    found->onChanged = [&] { ++changes; };
    found->feed(Beacon::encode("Public", 47731, Tag), ip("8.8.8.8"));
    found->feed(Beacon::encode("Loop", 47731, Tag), ip("127.0.0.1"));
    found->feed(Bytes{1, 2, 3}, ip("192.168.1.20"));
    EXPECT_TRUE(found->current().empty());
    EXPECT_EQ(changes, 0);

    found->feed(Beacon::encode("Studio", 47731, Tag), ip("::ffff:192.168.1.20"));
    found->feed(Beacon::encode("Studio", 47800, Tag), ip("192.168.1.20"));
    found->feed(Beacon::encode("Renamed", 47731, Tag), ip("192.168.1.20"));
    const auto current = found->current();
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0], (FoundPc{"Renamed", ip("192.168.1.20"), 47731, Tag, clock->millis()}));
    EXPECT_EQ(current[1].port, 47800);
    EXPECT_EQ(changes, 3);

    auto loopback = discovery(clock, true);
    loopback->feed(Beacon::encode("Loop", 47731, Tag), ip("127.0.0.1"));
    EXPECT_EQ(names(loopback->current()), std::vector<std::string>{"Loop"});
}

TEST(PcDiscovery, ListsFreshEntriesByNameIgnoringCase)
{
    auto clock = std::make_shared<testing::ManualClock>();
    auto found = discovery(clock);
    found->feed(Beacon::encode("gamma", 1, Tag), ip("10.0.0.3"));
    found->feed(Beacon::encode("Beta", 1, Tag), ip("10.0.0.2"));
    clock->advance(1);
    found->feed(Beacon::encode("alpha", 1, Tag), ip("10.0.0.1"));
    EXPECT_EQ(names(found->current()), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
    clock->advance(3999);   // gamma and Beta were seen 4,000 ms ago
    EXPECT_EQ(names(found->current()), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
    clock->advance(1);
    EXPECT_EQ(names(found->current()), std::vector<std::string>{"alpha"});
}

TEST(PcDiscovery, StaysBoundedWhateverTheSendersDo)
{
    auto clock = std::make_shared<testing::ManualClock>();
    auto found = discovery(clock);
    for (int n = 1; n <= 300; ++n) {
        found->feed(Beacon::encode("pc" + std::to_string(n), n, Tag),
                    ip(("10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1)).c_str()));
        clock->advance(1);
    }
    auto current = found->current();
    ASSERT_EQ(current.size(), PcDiscovery::maxEntries);
    // The oldest went first.
    EXPECT_TRUE(std::none_of(current.begin(), current.end(), [](const FoundPc& pc) { return pc.port <= 44; }));
    // Storing drops what is no longer fresh, so a new sender finds room again.
    clock->advance(PcDiscovery::fresh + 1);
    found->feed(Beacon::encode("late", 1, Tag), ip("10.0.0.8"));
    EXPECT_EQ(names(found->current()), std::vector<std::string>{"late"});
}

// One sender on fresh ports as fast as it likes pushes out only its own entries: the real
// computer elsewhere on the network stays in the list.
TEST(PcDiscovery, AFloodFromOneAddressEvictsOnlyItsOwnEntries)
{
    auto clock = std::make_shared<testing::ManualClock>();
    auto found = discovery(clock);
    found->feed(Beacon::encode("Real desk", 47731, Tag), ip("192.168.1.20"));
    for (int port = 1; port <= 2000; ++port) {
        found->feed(Beacon::encode("flood", port, Tag), ip("192.168.1.66"));
        if (port % 100 == 0)
            clock->advance(1);
    }
    const auto current = found->current();
    EXPECT_EQ(std::count_if(current.begin(), current.end(), [](const FoundPc& pc) { return pc.name == "Real desk"; }), 1);
    const auto flooded = std::count_if(current.begin(), current.end(), [](const FoundPc& pc) { return pc.name == "flood"; });
    EXPECT_EQ(flooded, static_cast<long>(PcDiscovery::maxPerAddress));
}

TEST(PcDiscovery, ReceivesBeaconsOnItsSocket)
{
    auto found = PcDiscovery::make(std::make_shared<SystemMonotonicClock>(), true, 0, ip("127.0.0.1"));
    std::atomic<int> changes = 0;
    found->onChanged = [&] { ++changes; };
    found->start();
    const int port = found->localPort();
    ASSERT_NE(port, 0);
    found->start();   // already listening: the same socket
    EXPECT_EQ(found->localPort(), port);

    UdpBroadcastSender sender(port, std::pair{ip("127.0.0.1"), port});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (found->current().empty() && std::chrono::steady_clock::now() < deadline) {
        sender.send(Beacon::encode("Loopback PC", 47731, Tag));
        std::this_thread::sleep_for(20ms);   // the pace of a sender, not a wait for the result
    }
    ASSERT_EQ(names(found->current()), std::vector<std::string>{"Loopback PC"});
    EXPECT_EQ(found->current()[0].address, ip("127.0.0.1"));
    EXPECT_GE(changes.load(), 1);
    found->stop();
    found->stop();
    EXPECT_EQ(found->localPort(), 0);
    // The stop woke the receiving thread, which ended and let the list go.
    const std::weak_ptr<PcDiscovery> held = found;
    found.reset();
    EXPECT_TRUE(testsupport::waitUntilReleased(held));
}

// An interface list built by hand, for the broadcast-address rule on its own.
// Room is reserved up front, since the entries point into each other and into the addresses.
struct Interfaces {
    std::vector<ifaddrs> entries;
    std::vector<sockaddr_in> addresses;
    std::vector<std::string> names;

    Interfaces()
    {
        entries.reserve(16);
        addresses.reserve(32);
        names.reserve(16);
    }

    void add(unsigned flags, const char* address, const char* mask)
    {
        auto socketAddress = [&](const char* text) {
            sockaddr_in in{};
            in.sin_family = AF_INET;
            std::memcpy(&in.sin_addr, IPAddr::parse(text)->bytes().data(), 4);
            addresses.push_back(in);
            return reinterpret_cast<sockaddr*>(&addresses.back());
        };
        names.push_back("if" + std::to_string(names.size()));
        ifaddrs entry{};
        entry.ifa_name = names.back().data();
        entry.ifa_flags = flags;
        entry.ifa_addr = socketAddress(address);
        entry.ifa_netmask = socketAddress(mask);
        entries.push_back(entry);
        for (size_t i = 0; i + 1 < entries.size(); ++i)
            entries[i].ifa_next = &entries[i + 1];
    }
    const ifaddrs* list() const { return entries.empty() ? nullptr : entries.data(); }
};

TEST(UdpBroadcastSender, TargetsThePrivateNetworksDirectedBroadcasts)
{
    auto texts = [](const std::vector<IPAddr>& targets) {
        std::vector<std::string> out;
        for (const auto& t : targets)
            out.push_back(t.text());
        return out;
    };
    constexpr unsigned up = IFF_UP | IFF_BROADCAST;
    Interfaces home;
    home.add(up, "192.168.1.5", "255.255.255.0");
    EXPECT_EQ(texts(UdpBroadcastSender::targetsFrom(home.list())),
              (std::vector<std::string>{"255.255.255.255", "192.168.1.255"}));
    home.add(up, "10.0.0.5", "255.0.0.0");
    home.add(up, "192.168.1.9", "255.255.255.0");    // the same network twice
    home.add(up, "8.8.8.8", "255.255.255.0");        // public
    home.add(IFF_UP, "172.16.0.1", "255.255.0.0");   // cannot broadcast
    home.add(up | IFF_LOOPBACK, "10.1.0.1", "255.255.0.0");
    home.add(IFF_BROADCAST, "10.2.0.1", "255.255.0.0");   // down
    EXPECT_EQ(texts(UdpBroadcastSender::targetsFrom(home.list())),
              (std::vector<std::string>{"255.255.255.255", "192.168.1.255", "10.255.255.255"}));
    EXPECT_EQ(texts(UdpBroadcastSender::targetsFrom(nullptr)), std::vector<std::string>{"255.255.255.255"});
}

} // namespace
} // namespace ostrel::pairing
