// SshSession: interactive shells on the test sshd.

#include "OstrelSessions/Ssh/SshSession.h"

#include "OstrelSessions/Sftp/Sftp.h"

#include "SessionProbe.h"
#include "SshTestOptions.h"
#include "testsupport/OddSshServer.h"
#include "testsupport/StallingRelay.h"

#include "testsupport/TempHome.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include <sys/socket.h>

namespace ostrel::sessions {
namespace {

using test::SessionProbe;
using test::sshdOptions;
using testsupport::Sshd;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    return platform::MainQueue::runUntil(done, limit);
}

struct Shell {
    std::shared_ptr<SshSession> session;
    SessionProbe probe;

    explicit Shell(SshOptions options) : session(std::make_shared<SshSession>(std::move(options)))
    {
        probe.attach(*session);
    }
    Shell(std::shared_ptr<SshConnection> connection, SshSession::Connection ownership)
        : session(std::make_shared<SshSession>(std::move(connection), ownership))
    {
        probe.attach(*session);
    }
    ~Shell()
    {
        // The end step runs on the connection's queue and reports to the probe. An owned
        // connection then closes from a pool worker: wait for its teardown, or the process
        // may exit while that still calls into libssh2 and OpenSSL.
        session->close();
        const auto& connection = session->connection();
        connection->queue().sync([] {});
        if (session->ownsConnection() && connection->phase() != SshConnection::Phase::Idle) {
            EXPECT_TRUE(waitFor([&] { return connection->phase() == SshConnection::Phase::Closed; }));
            connection->queue().sync([] {});
        }
    }
};

TEST(SshSession, ResizesTheTerminalDecodesSplitCharactersAndReportsTheExitStatus)
{
    auto options = sshdOptions(Sshd::shared());
    options.columns = 0;            // sent as 1
    options.rows = 30;
    Shell shell(options);
    shell.session->connect();
    EXPECT_EQ(shell.session->state(), SessionState::Connected);
    EXPECT_TRUE(shell.session->ownsConnection());

    shell.session->write("stty size; echo TERM=$TERM\n");
    EXPECT_TRUE(shell.probe.waitForOutput("30 1\r\n")) << shell.probe.output();
    EXPECT_TRUE(shell.probe.waitForOutput("TERM=xterm-256color")) << shell.probe.output();

    shell.session->resize(132, 43);
    shell.session->write("stty size\n");
    EXPECT_TRUE(shell.probe.waitForOutput("43 132\r\n")) << shell.probe.output();

    // The euro sign's first two bytes, a pause that puts the third into another read.
    shell.session->write("printf '<\\342\\202'; sleep 0.5; printf '\\254>\\n'; exit 3\n");
    ASSERT_TRUE(shell.probe.waitForClosed(20s)) << shell.probe.output();
    EXPECT_NE(shell.probe.output().find("<\xE2\x82\xAC>"), std::string::npos) << shell.probe.output();
    EXPECT_EQ(shell.probe.output().find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(shell.probe.closedEvents(), (std::vector{SessionClosed{CloseReason::Exited, 3}}));
    EXPECT_EQ(shell.session->state(), SessionState::Closed);
    // An owned connection ends with the shell.
    EXPECT_TRUE(waitFor([&] { return !shell.session->connection()->isConnected(); }));
}

TEST(SshSession, KeepsWhatIsTypedWhileTheShellStarts)
{
    Shell shell(sshdOptions(Sshd::shared()));
    shell.session->write("echo too-early$((1+1))\n");     // before connect(): nothing to keep it for
    auto connecting = std::async(std::launch::async, [&] { shell.session->connect(); });
    ASSERT_TRUE(waitFor([&] { return shell.session->state() != SessionState::Created; }));
    // What the emulator answers while the shell starts.
    shell.session->write("echo started$((40+2))\n");
    connecting.get();
    EXPECT_TRUE(shell.probe.waitForOutput("started42")) << shell.probe.output();
    shell.session->write("echo after$((1+2))\n");
    EXPECT_TRUE(shell.probe.waitForOutput("after3")) << shell.probe.output();
    EXPECT_EQ(shell.probe.output().find("too-early"), std::string::npos);
}

// While the screen is behind, the server's output must wait with the server: a flood the
// connection kept taking would pile up unread in memory and keep its thread busy.
TEST(SshSession, APausedShellHoldsTheServersOutputBack)
{
    // Made by the server's account, which removes it too.
    const std::filesystem::path done = testsupport::sharedTempPath("ostrel-paused");
    Shell shell(sshdOptions(Sshd::shared()));
    shell.session->connect();
    shell.session->write("echo ready$((1+1))\n");
    ASSERT_TRUE(shell.probe.waitForOutput("ready2")) << shell.probe.output();

    shell.session->pauseReading();
    // Eight times the channel's window: the writer cannot finish unless something reads.
    shell.session->write("head -c 16000000 /dev/zero | tr '\\0' x; touch " + done.string() + "\n");
    // A bounded look for something that must not happen.
    EXPECT_FALSE(waitFor([&] { return std::filesystem::exists(done); }, 3s))
        << "the whole flood was taken while paused";

    shell.session->resumeReading();
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(done); }, 30s));
    shell.session->write("rm -f " + done.string() + "\n");
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(done); }));
}

// The connection's own socket buffer as small as the kernel allows, so that a server that stops
// reading fills it after a few kilobytes.
void shrinkSendBuffer(SshConnection& connection)
{
    connection.perform([&] {
        const int small = 1;
        ::setsockopt(connection.socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
}

// A server that stops reading for a few seconds in the middle of a paste, while keep-alives
// come due and the person types on: the library holds one half-sent packet at a time and
// refused every other send meanwhile, which failed the whole connection.
TEST(SshSession, AServerThatStopsReadingOnlySlowsAPasteDown)
{
    testsupport::StallingRelay relay(static_cast<uint16_t>(Sshd::shared().port()));
    auto options = sshdOptions(Sshd::shared());
    options.port = relay.port();
    options.keepAliveSeconds = 1;
    Shell shell(options);
    shell.session->connect();
    shrinkSendBuffer(*shell.session->connection());
    // Raw, so that the terminal takes lines of any length as they stand.
    shell.session->write("stty raw -echo; echo ready$((1+1)); head -c 1048606 | sha256sum; stty sane\n");
    ASSERT_TRUE(shell.probe.waitForOutput("ready2")) << shell.probe.output();

    std::string paste(1 << 20, 0);
    for (size_t i = 0; i < paste.size(); ++i)
        paste[i] = static_cast<char>('!' + (i * 7 + i / 4093) % 94);
    const std::string typed = "typed in order";
    relay.stall();
    shell.session->write(paste);
    for (const char key : typed)
        shell.session->write(std::string(1, key));
    // The server stays away for three keep-alive intervals: a bounded look for a loss.
    EXPECT_FALSE(shell.probe.waitForClosed(3500ms)) << shell.probe.closedEvents()[0].error.value_or("");
    const int64_t stalledAt = relay.forwarded();
    relay.resume();
    const std::string whole = paste + typed + std::string(30 - typed.size(), '.');
    shell.session->write(whole.substr(paste.size() + typed.size()));
    const std::string digest =
        platform::Crypto::hexLower(platform::Crypto::sha256(ByteView(reinterpret_cast<const uint8_t*>(whole.data()),
                                                                       whole.size())));
    EXPECT_TRUE(shell.probe.waitForOutput(digest, 30s)) << shell.probe.output().substr(0, 400);
    EXPECT_TRUE(shell.probe.closedEvents().empty());
    EXPECT_LT(stalledAt, int64_t(paste.size()));    // the stall did hold the paste back
    EXPECT_TRUE(shell.session->connection()->isConnected());
}

// A server that is gone for good in the middle of a paste (it neither reads nor answers): once
// the connection's own backlog holds what the socket refused, every keep-alive counts as sent, so
// nothing named the connection lost. It must be, once several keep-alive intervals pass with
// none of what waits taken.
TEST(SshSession, AServerThatNeverReadsAgainIsNamedLost)
{
    testsupport::StallingRelay relay(static_cast<uint16_t>(Sshd::shared().port()));
    auto options = sshdOptions(Sshd::shared());
    options.port = relay.port();
    options.keepAliveSeconds = 1;
    Shell shell(options);
    shell.session->connect();
    shrinkSendBuffer(*shell.session->connection());
    shell.session->write("stty raw -echo; echo ready$((1+1)); cat > /dev/null\n");
    ASSERT_TRUE(shell.probe.waitForOutput("ready2")) << shell.probe.output();
    relay.stall();
    shell.session->write(std::string(1 << 20, 'x'));
    ASSERT_TRUE(shell.probe.waitForClosed(30s)) << "still connected with nothing taken for 30 keep-alive intervals";
    const auto closed = shell.probe.closedEvents();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].reason, CloseReason::ConnectionLost);
    EXPECT_EQ(closed[0].error.value_or(""), "The server did not answer in time.");
    EXPECT_FALSE(shell.session->connection()->isConnected());
}

// A server that offers a window of 1 GiB and stops reading for a while, fed a paste larger than
// the connection's send backlog may hold: the library takes all of it at once, since it
// believes each packet sent, so the terminal has to hold back while much waits, as a forward's
// client does.
TEST(SshSession, APasteLargerThanTheBacklogWaitsForAStalledServerWithAHugeWindow)
{
    constexpr size_t Size = 80u << 20;
    std::string data(Size, 0);
    for (size_t i = 0; i < Size; ++i)
        data[i] = static_cast<char>('!' + (i * 7 + i / 4093) % 94);
    const std::string expected =
        std::to_string(Size) + " " +
        platform::Crypto::hexLower(platform::Crypto::sha256(ByteView(reinterpret_cast<const uint8_t*>(data.data()), Size)));
    testsupport::OddSshServer server;
    testsupport::StallingRelay relay(static_cast<uint16_t>(server.port()));
    auto options = sshdOptions(Sshd::shared());
    options.port = relay.port();
    options.terminalType = "sink";      // the server's shell then reads up to a byte 0x04
    Shell shell(options);
    shell.session->connect();
    shrinkSendBuffer(*shell.session->connection());
    relay.stall();
    shell.session->write(data + "\x04");
    // A bounded look for the loss that a backlog past its limit is.
    EXPECT_FALSE(shell.probe.waitForClosed(2s)) << shell.probe.closedEvents()[0].error.value_or("");
    relay.resume();
    EXPECT_TRUE(shell.probe.waitForOutput(expected, 60s)) << shell.probe.output().substr(0, 400) << server.log();
    // The server's shell ends once it has answered, and the session with it (a look at the
    // connection right after the answer raced that end): an end, not a loss.
    ASSERT_TRUE(shell.probe.waitForClosed(10s));
    EXPECT_EQ(shell.probe.closedEvents(), (std::vector{SessionClosed{CloseReason::Exited, 0}}));
}

TEST(SshSession, ConnectsOnceAndRaisesOneClosedEvent)
{
    Shell shell(sshdOptions(Sshd::shared()));
    shell.session->connect();
    try {
        shell.session->connect();
        ADD_FAILURE() << "a second connect succeeded";
    } catch (const SessionError& error) {
        EXPECT_STREQ(error.what(), ConnectOnceMessage);
    }
    EXPECT_EQ(shell.session->state(), SessionState::Connected);
    shell.session->write("echo still$((2+3))\n");
    EXPECT_TRUE(shell.probe.waitForOutput("still5"));

    shell.session->close();
    shell.session->close();
    ASSERT_TRUE(shell.probe.waitForClosed());
    EXPECT_TRUE(waitFor([&] { return !shell.session->connection()->isConnected(); }));
    EXPECT_EQ(shell.probe.closedEvents(), (std::vector{SessionClosed{CloseReason::UserClosed}}));
    const std::string before = shell.probe.output();
    shell.session->write("echo gone\n");
    shell.session->resize(10, 10);
    EXPECT_TRUE(shell.session->connection()->queue().sync([] { return true; }));
    EXPECT_EQ(shell.probe.output(), before);
}

TEST(SshSession, LeavesASharedConnectionOpen)
{
    auto connection = SshConnection::create(sshdOptions(Sshd::shared()));
    connection->connect();
    {
        Shell never(connection, SshSession::Connection::Shared);
        never.session->close();             // never connected: no event, connection untouched
        EXPECT_TRUE(never.probe.closedEvents().empty());
    }
    Shell shell(connection, SshSession::Connection::Shared);
    shell.session->connect();
    shell.session->write("exit 0\n");
    ASSERT_TRUE(shell.probe.waitForClosed());
    EXPECT_EQ(shell.probe.closedEvents(), (std::vector{SessionClosed{CloseReason::Exited, 0}}));
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(shell.session->run("echo reused", 10).stdOut, "reused\n");
    EXPECT_FALSE(shell.session->openSftp()->homeDirectory().empty());

    // A shell killed by a signal has no exit code.
    Shell killed(connection, SshSession::Connection::Shared);
    killed.session->connect();
    killed.session->write("kill -9 $$\n");
    ASSERT_TRUE(killed.probe.waitForClosed());
    EXPECT_EQ(killed.probe.closedEvents(), (std::vector{SessionClosed{CloseReason::Exited}}));
    connection->close();

    // Once the shared connection is gone, a new shell on it says so instead of reconnecting.
    Shell late(connection, SshSession::Connection::Shared);
    try {
        late.session->connect();
        ADD_FAILURE();
    } catch (const SshError& error) {
        EXPECT_STREQ(error.what(), "The SSH connection is not open.");
    }
    EXPECT_TRUE(late.probe.closedEvents().empty());
}

TEST(SshSession, ReportsALostConnectionOnce)
{
    Sshd sshd;
    Shell shell(sshdOptions(sshd));
    shell.session->connect();
    shell.session->write("echo up$((3+4))\n");
    ASSERT_TRUE(shell.probe.waitForOutput("up7"));
    sshd.kill();
    ASSERT_TRUE(shell.probe.waitForClosed(20s));
    const auto events = shell.probe.closedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].reason, CloseReason::ConnectionLost);
    ASSERT_TRUE(events[0].error);
    EXPECT_FALSE(events[0].error->empty());
    shell.session->close();
    EXPECT_TRUE(shell.session->connection()->queue().sync([] { return true; }));
    EXPECT_EQ(shell.probe.closedEvents().size(), 1u);
}

TEST(SshSession, AFailedConnectClosesTheOwnedConnectionWithoutAnEvent)
{
    auto options = sshdOptions(Sshd::shared());
    options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)> done) { done(false); };
    Shell shell(options);
    try {
        shell.session->connect();
        ADD_FAILURE() << "connected although the host key was refused";
    } catch (const SshConnectError& error) {
        EXPECT_EQ(error.kind(), SshFailureKind::HostKeyRejected) << error.what();
    }
    EXPECT_EQ(shell.session->state(), SessionState::Closed);
    EXPECT_EQ(shell.session->connection()->phase(), SshConnection::Phase::Closed);
    shell.session->close();
    EXPECT_TRUE(shell.probe.closedEvents().empty());
}

TEST(SshSession, AStartThatFinishesAfterCloseEndsAtOnce)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        auto connection = SshConnection::create(sshdOptions(Sshd::shared()));
        connection->connect();
        Shell shell(connection, SshSession::Connection::Shared);
        auto connecting = std::async(std::launch::async, [&] { shell.session->connect(); });
        ASSERT_TRUE(waitFor([&] { return shell.session->state() != SessionState::Created; }));
        shell.session->close();
        connecting.get();
        ASSERT_TRUE(shell.probe.waitForClosed());
        EXPECT_EQ(shell.session->state(), SessionState::Closed);
        // Nothing of the late shell arrives after the closed event.
        EXPECT_EQ(connection->run("true", 10).exitCode, 0);
        EXPECT_TRUE(connection->queue().sync([] { return true; }));
        EXPECT_EQ(shell.probe.output(), shell.probe.outputAtClose());
        EXPECT_EQ(shell.probe.closedEvents(), (std::vector{SessionClosed{CloseReason::UserClosed}}));
        connection->close();
    }
}

} // namespace
} // namespace ostrel::sessions
