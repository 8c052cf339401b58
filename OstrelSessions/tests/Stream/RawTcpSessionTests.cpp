#include "OstrelSessions/Stream/RawTcpSession.h"

#include "OstrelSessions/Net/Net.h"

#include "SessionProbe.h"

#include "OstrelPlatform/MainQueue.h"
#include "testsupport/TcpServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace ostrel::sessions;
using ostrel::sessions::test::SessionProbe;
using ostrel::testsupport::SilentListener;
using ostrel::testsupport::TcpServer;
namespace Socket = ostrel::testsupport::Socket;

namespace {

std::shared_ptr<RawTcpSession> sessionTo(int port, Seconds timeout = Seconds(15))
{
    RawTcpOptions options{"127.0.0.1", port, timeout};
    return std::make_shared<RawTcpSession>(options);
}

std::string connectError(TerminalSession& session)
{
    try {
        session.connect();
    } catch (const SessionError& error) {
        return error.what();
    }
    return "(connected)";
}

int unusedPort()
{
    TcpServer server([](int) {});
    const int port = server.port();
    server.stop();
    return port;
}

// True once the session's connect has begun (its state says so) before the deadline.
bool connectBegun(const TerminalSession& session)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (session.state() != SessionState::Connecting) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

TEST(RawTcpSession, EchoesTextAndDeliversOutputOffTheMainThread)
{
    TcpServer echo(TcpServer::echo());
    auto session = sessionTo(echo.port());
    SessionProbe probe;
    probe.attach(*session);
    session->write("too early");                 // before connect: dropped
    session->resize(100, 40);                    // ignored in every state
    session->connect();
    EXPECT_EQ(session->state(), SessionState::Connected);
    session->write("");
    session->write("héllo");
    ASSERT_TRUE(probe.waitForOutput("héllo"));
    EXPECT_EQ(probe.output(), "héllo");
    for (const auto& id : probe.outputThreads())
        EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(connectError(*session), ConnectOnceMessage);   // the first connection carries on
    session->write("again");
    ASSERT_TRUE(probe.waitForOutput("again"));
    session->close();
    session->close();
    const auto events = probe.closedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], SessionClosed{CloseReason::UserClosed});
    EXPECT_EQ(probe.closedThreads()[0], std::this_thread::get_id());   // raised within close()
    EXPECT_EQ(session->state(), SessionState::Closed);
    session->write("after the end");             // dropped, nothing fails
}

TEST(RawTcpSession, CloseBeforeConnectEndsItWithoutAnEvent)
{
    TcpServer echo(TcpServer::echo());
    auto session = sessionTo(echo.port());
    SessionProbe probe;
    probe.attach(*session);
    session->close();
    EXPECT_EQ(session->state(), SessionState::Closed);
    EXPECT_EQ(connectError(*session), ConnectOnceMessage);
    EXPECT_TRUE(probe.closedEvents().empty());
    EXPECT_EQ(echo.connectionCount(), 0u);
}

TEST(RawTcpSession, ConnectFailuresAreSentencesAndRaiseNoEvent)
{
    const int port = unusedPort();
    auto refused = sessionTo(port);
    SessionProbe probe;
    probe.attach(*refused);
    EXPECT_EQ(connectError(*refused),
              "Cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(ECONNREFUSED));
    EXPECT_EQ(refused->state(), SessionState::Closed);
    refused->close();
    EXPECT_TRUE(probe.closedEvents().empty());

    SilentListener silent;
    auto slow = sessionTo(silent.port(), Seconds(1.5));   // the fraction is dropped in the text
    EXPECT_EQ(connectError(*slow), "Connecting to 127.0.0.1:" + std::to_string(silent.port()) + " timed out after 1 s.");
    EXPECT_EQ(slow->state(), SessionState::Closed);
}

TEST(RawTcpSession, CancelledConnectPassesTheCancellationThrough)
{
    SilentListener silent;
    auto session = sessionTo(silent.port());
    ostrel::platform::CancelSource cancel;
    cancel.cancel();
    EXPECT_THROW(session->connect(cancel.token()), ostrel::CancelledError);
    EXPECT_EQ(session->state(), SessionState::Closed);

    auto waiting = sessionTo(silent.port(), Seconds(60));
    ostrel::platform::CancelSource later;
    auto connecting = std::async(std::launch::async, [&] { waiting->connect(later.token()); });
    ASSERT_TRUE(connectBegun(*waiting));
    EXPECT_EQ(connecting.wait_for(0ms), std::future_status::timeout);
    later.cancel();
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(connecting.get(), ostrel::CancelledError);
    EXPECT_EQ(waiting->state(), SessionState::Closed);
}

TEST(RawTcpSession, CloseWhileOpeningReportsAtOnceAndConnectReturnsQuietly)
{
    SilentListener silent;
    auto session = sessionTo(silent.port(), Seconds(60));
    SessionProbe probe;
    probe.attach(*session);
    auto connecting = std::async(std::launch::async, [&] { session->connect(); });
    ASSERT_TRUE(connectBegun(*session));
    EXPECT_EQ(connecting.wait_for(0ms), std::future_status::timeout);
    session->close();
    ASSERT_EQ(probe.closedEvents().size(), 1u);
    EXPECT_EQ(probe.closedEvents()[0].reason, CloseReason::UserClosed);
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_NO_THROW(connecting.get());
    EXPECT_EQ(session->state(), SessionState::Closed);
    EXPECT_EQ(probe.closedEvents().size(), 1u);
}

TEST(RawTcpSession, PeerThatSaysByeAndClosesEndsAsExitedAfterItsOutput)
{
    // The last character is cut: it still shows, as U+FFFD.
    TcpServer server([](int fd) { Socket::sendAll(fd, "bye\xE2\x82"); ::shutdown(fd, SHUT_WR); });
    auto session = sessionTo(server.port());
    SessionProbe probe;
    probe.attach(*session);
    session->connect();
    ASSERT_TRUE(probe.waitForClosed());
    EXPECT_EQ(probe.outputAtClose(), "bye\xEF\xBF\xBD");
    ASSERT_EQ(probe.closedEvents().size(), 1u);
    EXPECT_EQ(probe.closedEvents()[0], SessionClosed{CloseReason::Exited});
    EXPECT_EQ(session->state(), SessionState::Closed);
}

TEST(RawTcpSession, LargeWritesArriveWholeAndInOrder)
{
    std::promise<std::string> received;
    const size_t total = (1u << 20) + 3 * 7;
    TcpServer server([&](int fd) {
        // A slow reader: it takes small bites, so the session's writes block and resume.
        std::string all;
        while (all.size() < total) {
            std::string bite = Socket::readExact(fd, std::min<size_t>(1000, total - all.size()), 10s);
            if (bite.empty())
                break;
            all += bite;
        }
        received.set_value(all);
    });
    auto session = sessionTo(server.port());
    session->connect();
    std::string big;
    for (size_t i = 0; big.size() < (1u << 20); ++i)
        big += char('a' + i % 26);
    session->write(big);
    for (int i = 0; i < 3; ++i)
        session->write("tail-" + std::to_string(i) + "\n");
    auto future = received.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), big + "tail-0\ntail-1\ntail-2\n");
    session->close();
}

TEST(RawTcpSession, ACloseDuringABlockedWriteStopsItWithOneEvent)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    TcpServer server([&](int) { released.wait(); });   // never reads
    auto session = sessionTo(server.port());
    SessionProbe probe;
    probe.attach(*session);
    session->connect();
    session->write(std::string(64 << 20, 'x'));       // far more than the socket buffers hold
    session->close();
    session->write("more");
    release.set_value();
    EXPECT_EQ(probe.closedEvents().size(), 1u);
    session.reset();                                   // the write loop stops at its next wait
}

TEST(RawTcpSession, ResetByThePeerIsAConnectionLostWithTheSystemsText)
{
    const auto listening = Net::listen("127.0.0.1", 0);
    auto session = sessionTo(listening.port);
    SessionProbe probe;
    probe.attach(*session);
    session->connect();                                // completes in the backlog
    int peer = -1;
    for (int tries = 0; peer < 0 && tries < 1000; ++tries) {
        pollfd ready{listening.fd, POLLIN, 0};
        ::poll(&ready, 1, 10);
        peer = ::accept(listening.fd, nullptr, nullptr);
    }
    ASSERT_GE(peer, 0);
    linger hard{1, 0};                                 // closing now sends a reset
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer);
    ASSERT_TRUE(probe.waitForClosed());
    EXPECT_EQ(probe.closedEvents()[0],
              (SessionClosed{CloseReason::ConnectionLost, std::nullopt, std::string(std::strerror(ECONNRESET))}));
    ::close(listening.fd);
}
