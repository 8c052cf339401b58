// Connections between two network namespaces, where loopback is not allowed and the addresses
// are private ones that exist only inside them.

#include "NetNamespaces.h"

#include "OstrelPairing/TcpListener.h"

#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <regex>

namespace ostrel::pairing {
namespace {

using namespace std::chrono_literals;

// The first line of a helper's log that starts with `prefix`, waited for.
std::string lineOf(const testsupport::ChildProcess& child, const std::string& prefix)
{
    const auto log = child.waitForLog([&](const std::string& text) { return text.find(prefix) != std::string::npos; }, 10s);
    if (!log)
        return "(nothing; log: " + child.log() + ")";
    const size_t at = log->find(prefix);
    return log->substr(at, log->find('\n', at) - at);
}

class BetweenNamespaces : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = testing::NetNamespaces::unavailable())
            GTEST_SKIP() << *reason;
        m_spaces = std::make_unique<testing::NetNamespaces>();
        m_listener = std::make_unique<testsupport::ChildProcess>(spaces().inside(spaces().a(), {OSTREL_PAIRING_PEER, "listen"}));
        const std::string line = lineOf(*m_listener, "port ");
        ASSERT_TRUE(line.starts_with("port ")) << line;
        m_port = line.substr(5);
    }

    // What the connecting side in namespace b printed.
    std::string connectFromB(const std::string& host)
    {
        testsupport::ChildProcess client(spaces().inside(spaces().b(), {OSTREL_PAIRING_PEER, "connect", host, m_port}));
        const auto log = client.waitForLog([](const std::string& text) {
            return text.find("reached ") != std::string::npos || text.find("error ") != std::string::npos;
        }, 15s);
        return log ? log->substr(0, log->find('\n')) : "(nothing; log: " + client.log() + ")";
    }

    const testing::NetNamespaces& spaces() const { return *m_spaces; }

private:
    std::unique_ptr<testing::NetNamespaces> m_spaces;
    std::unique_ptr<testsupport::ChildProcess> m_listener;
    std::string m_port;
};

TEST_F(BetweenNamespaces, ConnectsToAPrivateAddressWithoutLoopback)
{
    EXPECT_EQ(connectFromB("10.77.0.1"), "reached 10.77.0.1 peer=10.77.0.2 local=10.77.0.1");
    EXPECT_EQ(connectFromB("fd77::1"), "reached fd77::1 peer=fd77::2 local=fd77::1");
}

TEST_F(BetweenNamespaces, LinkLocalNeedsItsInterface)
{
    const std::string zone = spaces().b().interface;
    EXPECT_EQ(connectFromB("fe80::1%" + zone), "reached fe80::1 peer=fe80::2 local=fe80::1");
    EXPECT_EQ(connectFromB("fe80::1"), "error 100");   // unreachable: no interface to send it on
}

TEST_F(BetweenNamespaces, ANameIsTriedOverIPv4FirstWhateverTheResolverPrefers)
{
    // This resolver ranks unique-local IPv6 above IPv4, so it lists fd77::1 first.
    spaces().etcFile(spaces().b(), "hosts", "fd77::1 origin.test\n10.77.0.1 origin.test\n");
    spaces().etcFile(spaces().b(), "gai.conf",
                     "precedence ::1/128 50\nprecedence fc00::/7 45\nprecedence ::/0 40\nprecedence ::ffff:0:0/96 10\n");
    testsupport::ChildProcess lookup(spaces().inside(spaces().b(), {"/usr/bin/getent", "ahosts", "origin.test"}));
    ASSERT_TRUE(lineOf(lookup, "fd77::1").starts_with("fd77::1")) << lookup.log();
    ASSERT_LT(lookup.log().find("fd77::1"), lookup.log().find("10.77.0.1")) << lookup.log();
    EXPECT_EQ(connectFromB("origin.test"), "reached 10.77.0.1 peer=10.77.0.2 local=10.77.0.1");
}

TEST(SocketStream, AVanishedPeerIsALostConnectionNotASignal)
{
    // The helper keeps SIGPIPE at its default, as a program that never ignored it would.
    const auto closing = TcpListener::bind(0, true);
    closing->run([](std::shared_ptr<SocketStream> stream, IPAddr, IPAddr) { stream->close(); });
    testsupport::ChildProcess writer({OSTREL_PAIRING_PEER, "vanish", std::to_string(closing->port())});
    EXPECT_EQ(lineOf(writer, "lost"), "lost");
    closing->stop();
}

} // namespace
} // namespace ostrel::pairing
