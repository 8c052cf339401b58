#include "OstrelSessions/Net/Net.h"

#include "testsupport/TcpServer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ostrel::Bytes;
using ostrel::CancelledError;
using ostrel::platform::CancelSource;
using ostrel::platform::Clock;
using ostrel::sessions::Net;
using ostrel::sessions::NetError;
using ostrel::testsupport::SilentListener;
using ostrel::testsupport::TcpServer;
namespace Socket = ostrel::testsupport::Socket;

namespace {

// A loopback port where nothing listens (it was bound a moment ago and released).
int closedPort()
{
    const auto listening = Net::listen("127.0.0.1", 0);
    ::close(listening.fd);
    return listening.port;
}

// Runs `op` expecting a NetError and returns it.
template <class F> NetError netErrorOf(F op)
{
    try {
        op();
    } catch (const NetError& error) {
        return error;
    }
    ADD_FAILURE() << "no NetError";
    return NetError("none");
}

// A connected pair: the server side is held by the handler until `release`.
struct Pair {
    std::promise<int> serverSide;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    TcpServer server{[this](int fd) {
        serverSide.set_value(fd);
        released.wait();
    }};
    int client = Net::connect("127.0.0.1", server.port(), Clock::now() + 10s);
    int peer = serverSide.get_future().get();
    ~Pair()
    {
        release.set_value();
        ::close(client);
    }
};

} // namespace

TEST(Net, ConnectsWithTheSocketOptionsCallersRelyOn)
{
    TcpServer echo(TcpServer::echo());
    const int fd = Net::connect("127.0.0.1", echo.port(), Clock::now() + 10s);
    EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &length);
    EXPECT_TRUE(noDelay);
    Net::writeAll(fd, ostrel::asBytes("ping"), Clock::now() + 10s);
    EXPECT_EQ(ostrel::toString(Net::readExact(fd, 4, Clock::now() + 10s)), "ping");
    ::close(fd);
}

TEST(Net, ConnectFailuresCarryTheSystemsText)
{
    const int port = closedPort();
    auto refused = netErrorOf([&] { Net::connect("127.0.0.1", port, Clock::now() + 10s); });
    EXPECT_EQ(refused.message(), std::strerror(ECONNREFUSED));
    EXPECT_FALSE(refused.timedOut());
    // An empty name fails in the resolver, without asking any name server.
    auto unresolved = netErrorOf([&] { Net::connect("", port, Clock::now() + 10s); });
    EXPECT_EQ(unresolved.message(), "Name or service not known");
    EXPECT_FALSE(unresolved.timedOut());
}

TEST(Net, ConnectStopsAtTheDeadline)
{
    SilentListener silent;
    const auto started = Clock::now();
    auto error = netErrorOf([&] { Net::connect("127.0.0.1", silent.port(), started + 300ms); });
    EXPECT_EQ(error.message(), "the connection timed out");
    EXPECT_TRUE(error.timedOut());
    EXPECT_GE(Clock::now() - started, 300ms);
    // A deadline already past fails the same way.
    auto past = netErrorOf([&] { Net::connect("127.0.0.1", silent.port(), Clock::now() - 1s); });
    EXPECT_TRUE(past.timedOut());
}

TEST(Net, CancelEndsAConnectInProgress)
{
    SilentListener silent;
    CancelSource cancel;
    auto connecting = std::async(std::launch::async, [&] {
        Net::connect("127.0.0.1", silent.port(), Clock::now() + 60s, cancel.token());
    });
    EXPECT_EQ(connecting.wait_for(100ms), std::future_status::timeout);   // still waiting
    cancel.cancel();
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(connecting.get(), CancelledError);
}

TEST(Net, ListenReportsTheBoundPortAndAPortInUse)
{
    const auto first = Net::listen("127.0.0.1", 0);
    EXPECT_GT(first.port, 0);
    EXPECT_TRUE(::fcntl(first.fd, F_GETFL) & O_NONBLOCK);
    const int client = Socket::connectLoopback(uint16_t(first.port));
    EXPECT_GE(client, 0);
    auto taken = netErrorOf([&] { Net::listen("127.0.0.1", first.port); });
    EXPECT_EQ(taken.message(), "Port " + std::to_string(first.port) + " on 127.0.0.1 is already in use.");
    auto nowhere = netErrorOf([&] { Net::listen("", 0); });
    EXPECT_EQ(nowhere.message(), "'' is not an address this computer can listen on.");
    ::close(client);
    ::close(first.fd);
}

TEST(Net, ReadsAndWritesWithinTheDeadline)
{
    Pair pair;
    EXPECT_TRUE(Net::readExact(pair.client, 0, Clock::now() - 1s).empty());   // never touches the socket
    Net::writeAll(pair.client, {}, Clock::now() - 1s);
    auto silent = netErrorOf([&] { Net::readExact(pair.client, 1, Clock::now() + 50ms); });
    EXPECT_EQ(silent.message(), "it did not answer in time");
    EXPECT_TRUE(silent.timedOut());

    // 32 MiB through a peer that reads nothing: the send buffer fills and the deadline ends it.
    const Bytes big(32 << 20, 'x');
    auto stuck = netErrorOf([&] { Net::writeAll(pair.client, big, Clock::now() + 200ms); });
    EXPECT_EQ(stuck.message(), "it did not answer in time");
    EXPECT_TRUE(stuck.timedOut());

    ::shutdown(pair.peer, SHUT_WR);
    auto closed = netErrorOf([&] { Net::readExact(pair.client, 1, Clock::now() + 10s); });
    EXPECT_EQ(closed.message(), "the connection was closed");
    EXPECT_FALSE(closed.timedOut());
}

TEST(Net, ReadUntilStopsAtTheTerminatorAndTheLimit)
{
    const Bytes terminator = {'\r', '\n'};
    {
        Pair pair;
        // The terminator ends exactly at the limit; what follows stays in the socket.
        Socket::sendAll(pair.peer, "abc\r\nrest");
        EXPECT_EQ(ostrel::toString(Net::readUntil(pair.client, terminator, 5, Clock::now() + 10s)), "abc\r\n");
        EXPECT_EQ(ostrel::toString(Net::readExact(pair.client, 4, Clock::now() + 10s)), "rest");
    }
    {
        Pair pair;
        Socket::sendAll(pair.peer, "abcd\r\n");
        auto error = netErrorOf([&] { Net::readUntil(pair.client, terminator, 5, Clock::now() + 10s); });
        EXPECT_EQ(error.message(), "it sent an answer that is too long");
        EXPECT_FALSE(error.timedOut());
    }
}

TEST(Net, ParsesAddressLiterals)
{
    EXPECT_EQ(Net::ipv4Bytes("192.0.2.7"), (std::array<uint8_t, 4>{192, 0, 2, 7}));
    EXPECT_FALSE(Net::ipv4Bytes("192.0.2"));
    EXPECT_FALSE(Net::ipv4Bytes("example.org"));
    EXPECT_FALSE(Net::ipv4Bytes("::1"));
    const auto v6 = Net::ipv6Bytes("2001:db8::1");
    ASSERT_TRUE(v6);
    EXPECT_EQ((*v6)[0], 0x20);
    EXPECT_EQ((*v6)[15], 0x01);
    EXPECT_FALSE(Net::ipv6Bytes("[::1]"));
    EXPECT_FALSE(Net::ipv6Bytes("192.0.2.7"));
}
