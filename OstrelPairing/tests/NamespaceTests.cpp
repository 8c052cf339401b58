// Connections between two network namespaces, where loopback is not allowed and the addresses
// are private ones that exist only inside them.

#include "NetNamespaces.h"

#include "OstrelPairing/TcpListener.h"
#include "OstrelPairing/TransferRecords.h"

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

// A copy between two processes in two namespaces, each side a helper of its own.
class CopyBetweenComputers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto reason = testing::NetNamespaces::unavailable())
            GTEST_SKIP() << *reason;
        m_spaces = std::make_unique<testing::NetNamespaces>();
    }

    // Starts the offering side in namespace a and returns its PIN and port line.
    std::string offer(std::vector<std::string> flags)
    {
        std::vector<std::string> argv{OSTREL_PAIRING_PEER, "offer", "--account", "Acct-1", "--name", "Sender"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        m_origin = std::make_unique<testsupport::ChildProcess>(m_spaces->inside(m_spaces->a(), argv));
        const std::string line = lineOf(*m_origin, "pin ");
        m_pin = line.size() > 12 ? line.substr(4, 8) : "";
        m_port = line.substr(line.rfind(' ') + 1);
        return line;
    }

    // Runs the receiving side in namespace b to its end and returns its log.
    std::string receive(std::vector<std::string> flags)
    {
        std::vector<std::string> argv{OSTREL_PAIRING_PEER, "receive", "--account", " acct-1 ", "--name", "Receiver"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        testsupport::ChildProcess receiver(m_spaces->inside(m_spaces->b(), argv));
        const auto log = receiver.waitForLog([](const std::string& t) {
            return t.find("error ") != std::string::npos || t.find("audit ") != std::string::npos;
        }, 30s);
        return log.value_or("(unfinished) " + receiver.log());
    }
    std::vector<std::string> typed(const std::string& pin) const
    {
        return {"--pin", pin, "--host", m_spaces->a().ipv4, "--port", m_port};
    }
    // The offering side's final outcome line.
    std::string outcome() { return lineOf(*m_origin, "outcome "); }
    std::string originLog() const { return m_origin->log(); }

    std::unique_ptr<testing::NetNamespaces> m_spaces;
    std::unique_ptr<testsupport::ChildProcess> m_origin;
    std::string m_pin, m_port;
};

std::string outcomeLine(OriginState state, TransferError error)
{
    return "outcome " + std::to_string(int(state)) + " " + std::to_string(int(error));
}

TEST_F(CopyBetweenComputers, TheReceiverFindsTheOriginByItsBeaconAndBothRecordTheCopy)
{
    testsupport::ChildProcess targets(m_spaces->inside(m_spaces->a(), {OSTREL_PAIRING_PEER, "targets"}));
    EXPECT_EQ(lineOf(targets, "target 10."), "target 10.77.0.255");
    EXPECT_EQ(lineOf(targets, "target "), "target 255.255.255.255");

    offer({"--bytes", "300000"});
    const std::string log = receive({"--pin", m_pin});
    EXPECT_NE(log.find("found Sender 10.77.0.1 " + m_port + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("received 300000 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("audit destination completed 10.77.0.1 1 Sender\n"), std::string::npos) << log;
    EXPECT_EQ(outcome(), outcomeLine(OriginState::done, TransferError::none)) << originLog();
    EXPECT_NE(originLog().find("audit origin completed 10.77.0.2 1 Receiver\n"), std::string::npos) << originLog();
}

TEST_F(CopyBetweenComputers, ThreeWrongPinsEndTheOffer)
{
    offer({});
    std::string wrong = m_pin;
    wrong[7] = wrong[7] == 'Z' ? 'Y' : 'Z';
    for (const char* expected : {"error 3\n", "error 3\n", "error 11\n"}) {
        const auto log = receive(typed(wrong));
        EXPECT_NE(log.find(expected), std::string::npos) << log << "\norigin:\n" << originLog();
    }
    EXPECT_EQ(outcome(), outcomeLine(OriginState::tooManyAttempts, TransferError::tooManyAttempts));
}

TEST_F(CopyBetweenComputers, EndsAsEachSideDecides)
{
    struct Case {
        const char* name;
        std::vector<std::string> offerFlags;
        bool cancelAtQuestion;
        std::string receiverError;
        std::string originOutcome;
    };
    const Case cases[] = {
        {"declined", {"--answer", "deny"}, false, "error 9\n", outcomeLine(OriginState::declined, TransferError::declined)},
        {"question timed out", {"--answer", "none", "--approval", "0.3"}, false, "error 9\n",
         outcomeLine(OriginState::declined, TransferError::declined)},
        {"receiver cancelled", {"--answer", "none"}, true, "error 10\n",
         outcomeLine(OriginState::declined, TransferError::declined)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offer(c.offerFlags);
        std::vector<std::string> flags = typed(m_pin);
        if (c.cancelAtQuestion)
            flags.push_back("--cancel-at-question");
        EXPECT_NE(receive(flags).find(c.receiverError), std::string::npos);
        EXPECT_EQ(outcome(), c.originOutcome) << originLog();
    }
}

TEST_F(CopyBetweenComputers, AnExpiredPinLeavesNothingToReach)
{
    offer({"--pin-life", "0.3"});
    EXPECT_EQ(outcome(), outcomeLine(OriginState::expired, TransferError::pinExpired));
    EXPECT_NE(receive(typed(m_pin)).find("error 100\n"), std::string::npos);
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
