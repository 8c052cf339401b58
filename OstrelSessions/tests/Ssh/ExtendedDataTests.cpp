// Extended data of a type other than stderr, which a server may send on any channel and which
// nothing reads: from a small server of our own that sends it on a shell's, a command's and a
// forward's channel. Kept by the library for the channel, it hid the channel's end of file and
// held its window, so a shell never ended, a command ran into its time limit and a forward's
// client never saw the end of its stream.

#include "OstrelSessions/Ssh/SshPortForwards.h"
#include "OstrelSessions/Ssh/SshSession.h"

#include "SessionProbe.h"
#include "SshTestOptions.h"

#include "testsupport/OddSshServer.h"
#include "testsupport/TcpServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {
namespace {

using namespace std::chrono_literals;

SshOptions oddServerOptions(const testsupport::OddSshServer& server)
{
    auto options = test::sshdOptions(testsupport::Sshd::shared());
    options.port = server.port();
    return options;
}

// Everything until the peer's end of stream; nullopt when it has not ended within the limit.
std::optional<std::string> readToEnd(int fd, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd entry{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&entry, 1, int(left.count())) <= 0)
            return std::nullopt;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, size_t(n));
    }
}

TEST(ExtendedData, AShellShowsItsStderrDropsOtherTypesAndEnds)
{
    testsupport::OddSshServer server;
    auto session = std::make_shared<SshSession>(oddServerOptions(server));
    test::SessionProbe probe;
    probe.attach(*session);
    session->connect();
    ASSERT_TRUE(probe.waitForClosed(10s)) << probe.output() << server.log();
    // Standard output is read before standard error, as ever; the other type is not shown.
    const std::string output = probe.output();
    for (const char* line : {"before\r\n", "on stderr\r\n", "after\r\n"})
        EXPECT_NE(output.find(line), std::string::npos) << line;
    EXPECT_EQ(output.size(), std::string("before\r\non stderr\r\nafter\r\n").size()) << output.substr(0, 200);
    EXPECT_EQ(probe.closedEvents(), (std::vector{SessionClosed{CloseReason::Exited, 7}}));
    session->close();
    session->connection()->close();
}

TEST(ExtendedData, ACommandKeepsItsStderrAndEnds)
{
    testsupport::OddSshServer server;
    auto connection = SshConnection::create(oddServerOptions(server));
    connection->connect();
    const ExecResult result = connection->run("anything", 10);
    EXPECT_FALSE(result.timedOut) << server.log();
    EXPECT_EQ(result.stdOut, "out");
    EXPECT_EQ(result.stdErr, "err");
    EXPECT_EQ(result.exitCode, 3);
    connection->close();
}

TEST(ExtendedData, AForwardsClientGetsTheStreamAndItsEnd)
{
    testsupport::OddSshServer server;
    auto connection = SshConnection::create(oddServerOptions(server));
    connection->connect();
    // The server answers the forward itself, whatever its target.
    const auto info = connection->forwards()->start(
        PortForwardSpec{PortForwardKind::Local, "127.0.0.1", 0, "127.0.0.1", 9});
    const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readToEnd(fd, 10s), std::optional<std::string>("forwarded")) << server.log();
    ::close(fd);
    connection->close();
}

} // namespace
} // namespace ostrel::sessions
