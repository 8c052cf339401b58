// A server that sends a channel more than the client offered to take: one packet past the
// packet size, or data past the window. The library keeps what fits and drops the rest, so
// unless the connection says so, a command's output, a terminal's stream or a forward would
// end as if whole with bytes missing. Each must end as a loss, in words.

#include "OstrelSessions/Ssh/SshPortForwards.h"
#include "OstrelSessions/Ssh/SshSession.h"

#include "SessionProbe.h"
#include "SshTestOptions.h"

#include "testsupport/OddSshServer.h"
#include "testsupport/TcpServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {
namespace {

using namespace std::chrono_literals;

constexpr const char* Overrun = "The server sent more than the channel allowed, and the excess was lost; "
                                "the connection was closed so that no stream ends as if it were whole.";

SshOptions oddServerOptions(const testsupport::OddSshServer& server)
{
    auto options = test::sshdOptions(testsupport::Sshd::shared());
    options.port = server.port();
    return options;
}

TEST(ChannelOverrun, ACommandSentAPacketPastItsSizeFailsInsteadOfEndingShort)
{
    testsupport::OddSshServer server;
    auto connection = SshConnection::create(oddServerOptions(server));
    connection->connect();
    try {
        const ExecResult result = connection->run("oversize", 10);
        ADD_FAILURE() << "the command ended with " << result.stdOut.size() << " bytes of output, exit "
                      << result.exitCode.value_or(-1) << server.log();
    } catch (const SshError& error) {
        EXPECT_STREQ(error.what(), Overrun);
    }
    EXPECT_FALSE(connection->isConnected());
}

TEST(ChannelOverrun, ATerminalSentAPacketPastItsSizeIsLostNotEnded)
{
    testsupport::OddSshServer server;
    auto options = oddServerOptions(server);
    options.terminalType = "oversize";
    auto session = std::make_shared<SshSession>(options);
    test::SessionProbe probe;
    probe.attach(*session);
    session->connect();
    ASSERT_TRUE(probe.waitForClosed(10s)) << probe.output().substr(0, 200) << server.log();
    ASSERT_EQ(probe.closedEvents().size(), 1u);
    EXPECT_EQ(probe.closedEvents()[0].reason, CloseReason::ConnectionLost);
    EXPECT_EQ(probe.closedEvents()[0].error.value_or(""), Overrun);
    session->close();
    session->connection()->close();
}

// The forward's client stops reading, so the channel's window is not given back; the server
// sends on regardless. The client must see its stream broken (a reset), never a clean end of
// a stream with a hole in it.
TEST(ChannelOverrun, AForwardSentPastItsWindowIsResetAndTheConnectionLost)
{
    testsupport::OddSshServer server;
    auto connection = SshConnection::create(oddServerOptions(server));
    std::mutex lock;
    std::string reason;
    connection->onConnectionLost([&](const std::string& why) {
        std::lock_guard guard(lock);
        reason = why;
    });
    connection->connect();
    // Port 11: the server sends 64 MiB without waiting for the window.
    const auto info = connection->forwards()->start(
        PortForwardSpec{PortForwardKind::Local, "127.0.0.1", 0, "127.0.0.1", 11});
    const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Not read until the connection has gone, however long the server takes to overrun it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (connection->isConnected() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(connection->isConnected()) << server.log();
    size_t received = 0;
    bool reset = false;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0)
            break;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0)
            reset = errno == ECONNRESET;
        if (n <= 0)
            break;
        received += size_t(n);
    }
    ::close(fd);
    EXPECT_TRUE(reset) << "the forward's client got " << received << " bytes and a clean end of stream";
    EXPECT_LT(received, size_t(64) << 20);
    std::lock_guard guard(lock);
    EXPECT_EQ(reason, Overrun);
}

} // namespace
} // namespace ostrel::sessions
