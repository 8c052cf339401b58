#include "OstrelPairing/IPAddr.h"

#include <gtest/gtest.h>

namespace ostrel::pairing {
namespace {

TEST(PrivateNetwork, AllowsHomeOfficeAndVpnRangesOnly)
{
    struct Case {
        const char* address;
        bool allowed;
        bool withLoopback;
    };
    const Case cases[] = {
        {"10.1.2.3", true, true},         {"100.63.255.255", false, false}, {"100.64.0.0", true, true},
        {"100.127.255.255", true, true},  {"100.128.0.0", false, false},    {"172.15.255.255", false, false},
        {"172.16.0.0", true, true},       {"172.31.255.255", true, true},   {"172.32.0.0", false, false},
        {"169.254.1.1", true, true},      {"169.253.1.1", false, false},    {"192.168.0.1", true, true},
        {"192.169.0.1", false, false},    {"127.0.0.1", false, true},       {"127.255.255.254", false, true},
        {"::1", false, true},             {"0.0.0.0", false, false},        {"255.255.255.255", false, false},
        {"::ffff:192.168.1.5", true, true}, {"::ffff:8.8.8.8", false, false}, {"::ffff:127.0.0.1", false, true},
        {"fc00::1", true, true},          {"fd12:3456::1", true, true},     {"fe80::1", true, true},
        {"febf::1", true, true},          {"fec0::1", false, false},        {"2001:db8::1", false, false},
        {"::", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const auto address = IPAddr::parse(c.address);
        ASSERT_TRUE(address);
        EXPECT_EQ(PrivateNetwork::isAllowed(*address, false), c.allowed);
        EXPECT_EQ(PrivateNetwork::isAllowed(*address, true), c.withLoopback);
        EXPECT_EQ(PrivateNetwork::isAllowed(std::string_view(c.address), false), c.allowed);
    }
    EXPECT_FALSE(PrivateNetwork::isAllowed(std::string_view("localhost"), true));
    EXPECT_TRUE(PrivateNetwork::isAllowed(std::string_view("192.168.1.1"), false));
}

TEST(IPAddr, MappedFormIsItsOwnValueButPrintsAsIPv4)
{
    const auto mapped = IPAddr::parse("::ffff:10.0.0.1");
    const auto plain = IPAddr::parse("10.0.0.1");
    ASSERT_TRUE(mapped && plain);
    EXPECT_EQ(mapped->bytes().size(), 16u);
    EXPECT_FALSE(mapped->isIPv4());
    EXPECT_EQ(mapped->text(), "10.0.0.1");
    EXPECT_NE(*mapped, *plain);
    EXPECT_EQ(mapped->unmapped(), *plain);
    EXPECT_NE(IPAddrHash{}(*mapped), IPAddrHash{}(*plain));
    EXPECT_EQ(IPAddr::parse("2001:db8:0:0:0:0:0:1")->text(), "2001:db8::1");
}

TEST(IPAddr, RefusesWhatIsNotABareLiteral)
{
    for (const char* text : {"[fe80::1]", "10.0.0.1:47731", "fe80::1%eth0", "10.0.0", "", "host", " 10.0.0.1"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(IPAddr::parse(text));
    }
    EXPECT_FALSE(IPAddr::fromBytes(Bytes(5, 1)));
    EXPECT_TRUE(IPAddr::fromBytes(Bytes(16, 1)));
}

} // namespace
} // namespace ostrel::pairing
