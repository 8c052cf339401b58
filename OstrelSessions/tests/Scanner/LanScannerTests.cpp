// The scanner's pure rules: scope and port reading, banner lines, system guesses, key types and
// number texts. Nothing here touches the network.

#include "OstrelSessions/Scanner/LanScanner.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace ostrel::sessions {
namespace {

using Kind = LanScanError::Kind;

std::string dotted(const std::vector<ScanAddress>& list)
{
    std::string text;
    for (const auto& a : list)
        text += (text.empty() ? "" : " ") + a.description();
    return text;
}

ScanAddress at(const char* text)
{
    return *ScanAddress::parse(text);
}

TEST(ScanAddressTest, ParsesDottedQuadsAndOrdersNumerically)
{
    EXPECT_EQ(at("192.168.1.20").value, 3232235796u);
    EXPECT_EQ(at("192.168.001.010").description(), "192.168.1.10");
    for (const char* bad : {"192.168.1", "192.168.1.256", "192.168.1.1.1", "1234.1.1.1", "1.2.3.", ".1.2.3", "1.2.3.-4",
                            "1.2.3.+4", "a.b.c.d", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ScanAddress::parse(bad));
    }
    EXPECT_LT(at("192.168.1.9"), at("192.168.1.10"));
}

TEST(LanScannerExpand, CoversNetworksRangesAndSingles)
{
    struct Case {
        const char* scope;
        size_t count;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"192.168.1.0/24", 254, "192.168.1.1", "192.168.1.254"},
        {"192.168.1.77/24", 254, "192.168.1.1", "192.168.1.254"},
        {"10.0.0.0/31", 2, "10.0.0.0", "10.0.0.1"},
        {"10.0.0.5/32", 1, "10.0.0.5", "10.0.0.5"},
        {"10.0.0.0/30", 2, "10.0.0.1", "10.0.0.2"},
        {"10.0.0.0/19", 8190, "10.0.0.1", "10.0.31.254"},
        {"192.168.1.10-50", 41, "192.168.1.10", "192.168.1.50"},
        {"192.168.1.250-192.168.2.5", 12, "192.168.1.250", "192.168.2.5"},
        {"127.0.0.1", 1, "127.0.0.1", "127.0.0.1"},
        {"169.254.10.20", 1, "169.254.10.20", "169.254.10.20"},
        {"100.127.0.1", 1, "100.127.0.1", "100.127.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        const auto list = LanScanner::expand(c.scope);
        ASSERT_EQ(list.size(), c.count);
        EXPECT_EQ(list.front().description(), c.first);
        EXPECT_EQ(list.back().description(), c.last);
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    }
}

TEST(LanScannerExpand, KeepsFirstOccurrencesAcrossSeparators)
{
    EXPECT_EQ(dotted(LanScanner::expand("192.168.1.1, 192.168.1.1 192.168.1.0/30")), "192.168.1.1 192.168.1.2");
    EXPECT_EQ(dotted(LanScanner::expand("10.0.0.9\n10.0.0.3\t10.0.0.4;10.0.0.3\r\n10.0.0.5")),
              "10.0.0.9 10.0.0.3 10.0.0.4 10.0.0.5");
    // A pasted no-break space separates too.
    EXPECT_EQ(dotted(LanScanner::expand("10.0.0.1\xC2\xA0" "10.0.0.2")), "10.0.0.1 10.0.0.2");
}

TEST(LanScannerExpand, RefusesWithTheFirstFaultyItemsSentence)
{
    struct Case {
        const char* scope;
        Kind kind;
        const char* sentence;
    };
    const Case cases[] = {
        {"192.168.1.0/33", Kind::Format, "\"192.168.1.0/33\" isn't a network like 192.168.1.0/24."},
        {"192.168.1.0/", Kind::Format, "\"192.168.1.0/\" isn't a network like 192.168.1.0/24."},
        {"192.168.1.0/24/8", Kind::Format, "\"192.168.1.0/24/8\" isn't a network like 192.168.1.0/24."},
        {"192.168.1.50-10", Kind::Format, "\"192.168.1.50-10\" runs backwards."},
        {"192.168.1.10-300", Kind::Format, "\"192.168.1.10-300\" isn't a range like 192.168.1.10-192.168.1.50."},
        {"192.168.1.10-", Kind::Format, "\"192.168.1.10-\" isn't a range like 192.168.1.10-192.168.1.50."},
        {"192.168.1-5", Kind::Format, "\"192.168.1-5\" isn't a range like 192.168.1.10-192.168.1.50."},
        {"router", Kind::Format, "\"router\" isn't an IPv4 address."},
        {"10.0.0.0/18", Kind::Format,
         "That is 16,382 addresses; one scan covers at most 8,192. Use a smaller range."},
        {"192.168.0.0/16", Kind::Format,
         "That is 65,534 addresses; one scan covers at most 8,192. Use a smaller range."},
        {"10.0.0.0/19 10.0.32.0/19", Kind::Format, "One scan covers at most 8,192 addresses. Use a smaller range."},
        {"8.8.8.0/24", Kind::NotPrivate,
         "8.8.8.1 isn't on a private network. Ostrel only scans your own network (10.x, 172.16-31.x, 192.168.x, "
         "Tailscale 100.64-127.x)."},
        {"172.15.255.250-172.16.0.3", Kind::NotPrivate,
         "172.15.255.250 isn't on a private network. Ostrel only scans your own network (10.x, 172.16-31.x, "
         "192.168.x, Tailscale 100.64-127.x)."},
        // The first faulty item decides, even when a later one is faulty too.
        {"10.0.0.1 nonsense 8.8.8.8", Kind::Format, "\"nonsense\" isn't an IPv4 address."},
        {"", Kind::Format, "Nothing to scan. Type a network such as 192.168.1.0/24."},
        {" \n\t, ;", Kind::Format, "Nothing to scan. Type a network such as 192.168.1.0/24."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scope);
        try {
            LanScanner::expand(c.scope);
            ADD_FAILURE() << "accepted";
        } catch (const LanScanError& error) {
            EXPECT_EQ(error, LanScanError(c.kind, c.sentence)) << error.what();
        }
    }
}

TEST(LanScannerPorts, ReadsPortsAndRanges)
{
    EXPECT_EQ(LanScanner::parsePorts("22"), std::vector<int>{22});
    EXPECT_EQ(LanScanner::parsePorts("2222, 22"), (std::vector<int>{22, 2222}));
    EXPECT_EQ(LanScanner::parsePorts("22; 22 ,22"), std::vector<int>{22});
    EXPECT_EQ(LanScanner::parsePorts("2200-2264").size(), 65u);
    EXPECT_EQ(LanScanner::parsePorts("65535,1").front(), 1);

    struct Case {
        const char* text;
        const char* sentence;
    };
    const Case refused[] = {
        {"2200-2265", "A port range can cover at most 65 ports."},
        {"0", "\"0\" isn't a port or port range."},
        {"65536", "\"65536\" isn't a port or port range."},
        {"22-", "\"22-\" isn't a port or port range."},
        {"-22", "\"-22\" isn't a port or port range."},
        {"30-20", "\"30-20\" isn't a port or port range."},
        {"1-2-3", "\"1-2-3\" isn't a port or port range."},
        {"ssh", "\"ssh\" isn't a port or port range."},
        {"22\t2222", "\"22\t2222\" isn't a port or port range."},
        {"99999999999999999999", "\"99999999999999999999\" isn't a port or port range."},
        {"", "Type at least one port, usually 22."},
        {" ,; ", "Type at least one port, usually 22."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        try {
            LanScanner::parsePorts(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const LanScanError& error) {
            EXPECT_EQ(error, LanScanError(Kind::Format, c.sentence)) << error.what();
        }
    }
}

TEST(LanScannerNetwork, ProposesPrivateNetworksNarrowedOrDropped)
{
    struct Case {
        const char* address;
        int prefix;
        std::optional<std::string> network;
    };
    const Case cases[] = {
        {"10.1.2.3", 16, "10.1.2.0/24"},
        {"10.1.2.3", 8, "10.1.2.0/24"},
        {"10.1.2.3", 22, "10.1.0.0/22"},
        {"192.168.5.77", 24, "192.168.5.0/24"},
        {"172.20.9.9", 30, "172.20.9.8/30"},
        {"172.20.9.9", 31, std::nullopt},
        {"100.100.1.1", 0, "100.100.1.0/24"},       // outside 1 to 32 counts as 24
        {"100.100.1.1", 40, "100.100.1.0/24"},
        {"127.0.0.1", 8, std::nullopt},
        {"169.254.3.4", 16, std::nullopt},
        {"8.8.8.8", 24, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + std::to_string(c.prefix));
        EXPECT_EQ(LanScanner::network(at(c.address), c.prefix), c.network);
    }
    EXPECT_TRUE(LanScanner::isPrivate(at("127.0.0.1")));
    EXPECT_FALSE(LanScanner::isPrivate(at("100.128.0.1")));
    EXPECT_FALSE(LanScanner::isPrivate(at("172.32.0.1")));
}

TEST(LanScannerBanner, FindsTheFirstSshLine)
{
    struct Case {
        const char* text;
        bool ended;
        std::optional<std::string> line;
    };
    const Case cases[] = {
        {"SSH-2.0-OpenSSH_9.6p1 Ubuntu-3ubuntu13\r\n", false, "SSH-2.0-OpenSSH_9.6p1 Ubuntu-3ubuntu13"},
        {"Welcome\r\nSSH-2.0-X \r\n", false, "SSH-2.0-X"},
        {"SSH-2.0-Partial", false, std::nullopt},
        {"SSH-2.0-Partial", true, "SSH-2.0-Partial"},
        {"  SSH-2.0-Indented\n", false, std::nullopt},
        {"HTTP/1.1 400 Bad Request\r\n\r\n", true, std::nullopt},
        {"", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LanScanner::bannerLine(c.text, c.ended), c.line);
    }
}

TEST(LanScannerSystem, GuessesInRuleOrder)
{
    struct Case {
        const char* banner;
        const char* system;
    };
    const Case cases[] = {
        {"SSH-2.0-OpenSSH_9.6p1 Ubuntu-3ubuntu13", "Ubuntu"},
        {"SSH-2.0-OpenSSH_for_Windows_8.1", "Windows"},
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", "Debian"},
        {"SSH-2.0-OpenSSH_7.4p1 Raspbian-10+deb9u7", "Raspberry Pi OS"},
        {"SSH-2.0-dropbear_2022.83", "Embedded Linux (Dropbear)"},
        {"SSH-2.0-ROSSSH", "MikroTik"},
        {"SSH-2.0-Go", "Go SSH server"},
        {"SSH-2.0-Cisco-1.25", "Cisco"},
        {"SSH-2.0-paramiko_3.4.0", "Python (Paramiko)"},
        {"SSH-2.0-SSHD-CORE-2.9.2", "Apache MINA"},
        {"SSH-2.0-mpSSH_0.2.1 for iLO", "HP iLO"},
        {"SSH-2.0-OpenSSH_9.6", "OpenSSH (Linux, macOS or similar)"},
        {"SSH-2.0-Gogs", "Go SSH server"},          // "go" only where the software name begins
        {"SSH-2.0-Mongoose", ""},
        {"SSH-2.0-Silo", "HP iLO"},                 // fragments are plain substrings
        {"SSH-1.99-Unknown", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.banner);
        EXPECT_EQ(LanScanner::guessSystem(c.banner), c.system);
    }
}

TEST(LanScannerKeyType, ReadsTheLengthPrefixedName)
{
    const auto blob = [](std::initializer_list<uint8_t> bytes) { return Bytes(bytes); };
    EXPECT_EQ(LanScanner::keyType(blob({0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a', 1, 2})), "ssh-rsa");
    EXPECT_EQ(LanScanner::keyType(blob({0, 0, 0, 0, 's'})), "unknown");
    EXPECT_EQ(LanScanner::keyType(blob({0, 0, 0, 9, 's', 's', 'h'})), "unknown");
    EXPECT_EQ(LanScanner::keyType(blob({0xFF, 0xFF, 0xFF, 0xFF, 's'})), "unknown");
    EXPECT_EQ(LanScanner::keyType(blob({0, 0, 0})), "unknown");
    EXPECT_EQ(LanScanner::keyType(blob({0, 0, 0, 2, 'a', 0xFF})), "a\xEF\xBF\xBD");
}

TEST(LanScannerGrouped, GroupsThousandsWhateverTheLocale)
{
    EXPECT_EQ(LanScanner::grouped(0), "0");
    EXPECT_EQ(LanScanner::grouped(999), "999");
    EXPECT_EQ(LanScanner::grouped(8192), "8,192");
    EXPECT_EQ(LanScanner::grouped(65534), "65,534");
    EXPECT_EQ(LanScanner::grouped(1000000), "1,000,000");
    EXPECT_EQ(LanScanner::grouped(4294967294), "4,294,967,294");
}

TEST(LanScannerLimits, RaisesTheSoftLimitButNeverLowersIt)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    LanScanner::makeRoomForSockets(16);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_cur);
    if (before.rlim_cur < 1024 && before.rlim_max >= 1024) {
        LanScanner::makeRoomForSockets(1024);
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
        EXPECT_EQ(after.rlim_cur, 1024u);
        ::setrlimit(RLIMIT_NOFILE, &before);
    }
}

TEST(LanScannerScan, EmptyListsReportProgressOnceAndReturn)
{
    for (const bool noPorts : {false, true}) {
        std::vector<ScanProgress> reports;
        int hitCalls = 0;
        const std::vector<ScanAddress> addresses = noPorts ? std::vector{at("127.0.0.1")} : std::vector<ScanAddress>{};
        LanScanner::scan(addresses, noPorts ? std::vector<int>{} : std::vector<int>{22}, std::chrono::milliseconds(100), 8,
                         [&](std::vector<ScanHit>) { ++hitCalls; }, [&](ScanProgress p) { reports.push_back(p); });
        EXPECT_EQ(reports, std::vector<ScanProgress>{ScanProgress{}});
        EXPECT_EQ(hitCalls, 0);
    }
}

TEST(LanScannerScan, AlreadyCancelledProbesNothingAndThrows)
{
    platform::CancelSource source;
    source.cancel();
    std::vector<ScanProgress> reports;
    EXPECT_THROW(LanScanner::scan(LanScanner::expand("127.0.0.1-20"), {22, 2222}, std::chrono::milliseconds(100), 8,
                                  [](std::vector<ScanHit>) {}, [&](ScanProgress p) { reports.push_back(p); },
                                  source.token()),
                 CancelledError);
    EXPECT_EQ(reports, (std::vector<ScanProgress>{{0, 40, 0}}));
}

} // namespace
} // namespace ostrel::sessions
