#include "OstrelSessions/Stream/TelnetSession.h"

#include "OstrelSessions/Net/Net.h"
#include "SessionProbe.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/TcpServer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace ostrel::sessions;
using ostrel::sessions::test::SessionProbe;
using ostrel::testsupport::ChildProcess;
using ostrel::testsupport::TcpServer;
namespace Socket = ostrel::testsupport::Socket;

namespace {

std::string bytes(std::initializer_list<uint8_t> list)
{
    return std::string(list.begin(), list.end());
}

} // namespace

TEST(TelnetSession, AnswersTheServerAndDeliversOnlyTerminalData)
{
    std::promise<std::string> seen;
    TcpServer server([&](int fd) {
        // DO terminal type, DO window size, WILL echo, SEND terminal type, then text with an
        // escaped 255 inside.
        Socket::sendAll(fd, bytes({255, 253, 24, 255, 253, 31, 255, 251, 1, 255, 250, 24, 1, 255, 240})
                                + "hi" + bytes({255, 255}) + "!");
        std::string got = Socket::readExact(fd, 3 + 3 + 9 + 3 + 4 + 5 + 2);
        got += Socket::readExact(fd, 9);                 // the report after resize
        got += Socket::readExact(fd, 4);                 // "ls" CR NUL
        seen.set_value(got);
        Socket::readAll(fd, 10s);
    });
    TelnetOptions options{"127.0.0.1"};
    options.port = server.port();
    options.terminalType = "vt100";
    options.columns = 100;
    options.rows = 30;
    auto session = std::make_shared<TelnetSession>(options);
    SessionProbe probe;
    probe.attach(*session);
    session->connect();
    ASSERT_TRUE(probe.waitForOutput("hi\xEF\xBF\xBD!")) << probe.output();   // 255 is no UTF-8
    EXPECT_TRUE(session->serverEchoes());
    // The replies went out before the data of the same read was delivered, so before these.
    session->resize(120, 40);
    session->write("ls\r");
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(),
              bytes({255, 251, 24, 255, 251, 31, 255, 250, 31, 0, 100, 0, 30, 255, 240, 255, 253, 1})
                  + bytes({255, 250, 24, 0}) + "vt100" + bytes({255, 240})
                  + bytes({255, 250, 31, 0, 120, 0, 40, 255, 240}) + "ls" + bytes({13, 0}));
    session->close();
}

TEST(TelnetSession, RunsAShellOnARealTelnetServer)
{
    const auto probeSocket = Net::listen("127.0.0.1", 0);
    const int port = probeSocket.port;
    ::close(probeSocket.fd);
    ChildProcess telnetd({"/bin/busybox", "telnetd", "-F", "-p", std::to_string(port), "-b", "127.0.0.1", "-l", "/bin/sh"});
    // Wait until it listens.
    int ready = -1;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s; ready < 0 && std::chrono::steady_clock::now() < deadline;) {
        ready = Socket::connectLoopback(uint16_t(port));
        if (ready < 0) {
            ASSERT_TRUE(telnetd.isRunning()) << telnetd.log();
        }
    }
    ASSERT_GE(ready, 0) << telnetd.log();
    ::close(ready);

    TelnetOptions options{"127.0.0.1"};
    options.port = port;
    auto session = std::make_shared<TelnetSession>(options);
    SessionProbe probe;
    probe.attach(*session);
    session->connect();
    session->write("echo telnet-$((6 * 7))\r");
    ASSERT_TRUE(probe.waitForOutput("telnet-42")) << probe.output() << telnetd.log();
    session->write("stty size\r");
    session->resize(101, 33);
    session->write("stty size\r");
    EXPECT_TRUE(probe.waitForOutput("33 101")) << probe.output();
    session->write("exit\r");
    ASSERT_TRUE(probe.waitForClosed()) << probe.output();
    EXPECT_EQ(probe.closedEvents()[0], SessionClosed{CloseReason::Exited});
}

// A server that floods option requests and never reads the answers: the client stops reading
// once a bounded backlog of answers waits, instead of queuing them without end, and once the
// server reads again every answer and every byte of its text arrive, in order.
TEST(TelnetSession, APeerThatFloodsNegotiationAndNeverReadsIsMadeToWait)
{
    std::string chunk;
    while (chunk.size() < 60000)
        chunk += bytes({255, 251, 5});                // WILL status: refused with DONT every time
    constexpr int Chunks = 256;                       // 15 MiB of requests
    std::string expectedText;
    for (int c = 0; c < Chunks; ++c)
        expectedText += "line-" + std::to_string(c) + "\n";

    std::promise<void> readAgain;
    auto reading = readAgain.get_future().share();
    std::promise<size_t> answered;
    TcpServer server([&](int fd) {
        const int small = 64 * 1024;                  // small socket buffers: the flood fills them soon
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        std::thread reader([&, fd] {
            reading.wait();
            size_t got = 0;
            while (got < Chunks * chunk.size()) {
                const std::string part = Socket::readExact(fd, Chunks * chunk.size() - got, 30s);
                if (part.empty())
                    break;
                got += part.size();
            }
            answered.set_value(got);
        });
        for (int c = 0; c < Chunks; ++c)
            if (!Socket::sendAll(fd, chunk + "line-" + std::to_string(c) + "\n"))
                break;
        Socket::sendAll(fd, "END\n");
        reader.join();
    });
    TelnetOptions options{"127.0.0.1"};
    options.port = server.port();
    auto session = std::make_shared<TelnetSession>(options);
    SessionProbe probe;
    probe.attach(*session);
    session->connect();

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!session->isReadingHeldForBacklog() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(session->isReadingHeldForBacklog()) << "the answers never backed up";
    const size_t waiting = session->writeBacklog();
    EXPECT_GT(waiting, WriteBacklog::Max);
    EXPECT_LE(waiting, WriteBacklog::Max + 64 * 1024) << "at most one read's answers past the bound";
    EXPECT_FALSE(probe.waitForOutput("END\n", 200ms)) << "the rest of the flood waits with the server";

    readAgain.set_value();
    ASSERT_TRUE(probe.waitForOutput("END\n", 60s)) << probe.output().size();
    EXPECT_EQ(probe.output(), expectedText + "END\n");
    auto got = answered.get_future();
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(got.get(), Chunks * chunk.size()) << "every request was answered";
    EXPECT_FALSE(session->isReadingHeldForBacklog());
    session->close();
}
