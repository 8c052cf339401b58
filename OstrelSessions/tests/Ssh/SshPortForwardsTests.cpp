// Port forwards and jump hosts on the test sshd, driven by curl and plain sockets.

#include "OstrelSessions/Ssh/SshPortForwards.h"

#include "SshTestOptions.h"
#include "testsupport/StallingRelay.h"

#include "testsupport/Command.h"
#include "testsupport/OddSshServer.h"
#include "testsupport/HttpServer.h"
#include "testsupport/TcpServer.h"
#include "testsupport/Waits.h"

#include "OstrelSessions/Net/Net.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <libssh2.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {
namespace {

using test::sshdOptions;
using testsupport::Sshd;
using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    return platform::MainQueue::runUntil(done, limit);
}

// Waits until `done`, or until `count` has not grown for `still`: a copy that stopped fails at
// its stop, not at the end of the bound (120 s) long enough for a whole copy on a busy machine.
bool waitWhileMoving(const std::function<bool()>& done, const std::function<size_t()>& count,
                     std::chrono::milliseconds still = 15s)
{
    return testsupport::waitWhileMoving(platform::MainQueue::runUntil, done, [&] { return uint64_t(count()); }, still,
                                        120s) == testsupport::Waited::Done;
}

std::shared_ptr<SshConnection> connected(SshOptions options)
{
    auto connection = SshConnection::create(std::move(options));
    connection->connect();
    return connection;
}

PortForwardSpec spec(PortForwardKind kind, int64_t bindPort, std::optional<std::string> host = std::nullopt,
                     int64_t port = 0)
{
    return PortForwardSpec{kind, "127.0.0.1", bindPort, std::move(host), port};
}

testsupport::CommandResult curl(const std::string& arguments)
{
    return testsupport::runCommand("curl -sS --max-time 20 " + arguments + " 2>&1");
}

bool refusesConnections(int port)
{
    const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(port));
    if (fd >= 0)
        ::close(fd);
    return fd < 0;
}

// A port with nobody listening on it.
int closedPort()
{
    const ListeningSocket socket = Net::listen("127.0.0.1", 0);
    ::close(socket.fd);
    return socket.port;
}

TEST(SshPortForwards, LocalForwardCarriesAnHttpDownload)
{
    const std::string body(3 * 1024 * 1024 + 17, 'x');
    testsupport::HttpServer http([&](const testsupport::HttpExchange& exchange) {
        testsupport::HttpReply reply;
        reply.body = exchange.path == "/big" ? body : "hello from " + exchange.path;
        return reply;
    });
    auto connection = connected(sshdOptions(Sshd::shared()));
    auto forwards = connection->forwards();
    EXPECT_EQ(forwards, connection->forwards());
    const PortForwardInfo info = forwards->start(spec(PortForwardKind::Local, 0, "127.0.0.1", http.port()));
    EXPECT_TRUE(info.isActive);
    EXPECT_GT(info.boundPort, 0);
    EXPECT_FALSE(info.lastError);
    EXPECT_EQ(forwards->list(), std::vector{info});

    const std::string base = "http://127.0.0.1:" + std::to_string(info.boundPort);
    const auto small = curl(base + "/one");
    EXPECT_EQ(small.exitCode, 0);
    EXPECT_EQ(small.output, "hello from /one");
    const auto big = curl(base + "/big");
    EXPECT_EQ(big.exitCode, 0);
    EXPECT_TRUE(big.output == body) << big.output.size();

    // Two clients together are both served.
    auto first = std::async(std::launch::async, [&] { return curl(base + "/a").output; });
    auto second = std::async(std::launch::async, [&] { return curl(base + "/b").output; });
    EXPECT_EQ(first.get(), "hello from /a");
    EXPECT_EQ(second.get(), "hello from /b");
    connection->close();
}

TEST(SshPortForwards, ReportsUnreachableTargetsAndTakenPortsWithoutStopping)
{
    auto connection = connected(sshdOptions(Sshd::shared()));
    auto forwards = connection->forwards();
    std::mutex mutex;
    std::vector<PortForwardInfo> faults;
    forwards->setFaulted([&](const PortForwardInfo& info) {
        std::lock_guard lock(mutex);
        faults.push_back(info);
    });
    const int deadPort = closedPort();
    const PortForwardInfo info = forwards->start(spec(PortForwardKind::Local, 0, "127.0.0.1", deadPort));
    EXPECT_NE(curl("http://127.0.0.1:" + std::to_string(info.boundPort) + "/").exitCode, 0);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !faults.empty();
    }));
    const auto listed = forwards->list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].isActive);
    ASSERT_TRUE(listed[0].lastError);
    const std::string prefix = "Could not reach 127.0.0.1:" + std::to_string(deadPort) + ": ";
    EXPECT_EQ(listed[0].lastError->rfind(prefix, 0), 0u) << *listed[0].lastError;
    EXPECT_GT(listed[0].lastError->size(), prefix.size());

    // A taken port, a forward without a target, a port out of range: nothing is added.
    try {
        forwards->start(spec(PortForwardKind::Local, info.boundPort, "127.0.0.1", 80));
        ADD_FAILURE() << "listened twice on one port";
    } catch (const NetError& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("Port ", 0), 0u) << text;
        EXPECT_NE(text.find(" is already in use."), std::string::npos) << text;
    }
    try {
        forwards->start(spec(PortForwardKind::Remote, 0, ""));
        ADD_FAILURE() << "a remote forward without a target started";
    } catch (const SshError& error) {
        EXPECT_STREQ(error.what(), "Local and remote forwards need a destination host.");
    }
    EXPECT_THROW(forwards->start(spec(PortForwardKind::Local, 70000, "127.0.0.1", 80)), SshError);
    EXPECT_EQ(forwards->list().size(), 1u);

    EXPECT_FALSE(forwards->stop(PortForwardId{}));
    EXPECT_TRUE(forwards->stop(info.id));
    EXPECT_TRUE(forwards->list().empty());
    EXPECT_TRUE(waitFor([&] { return refusesConnections(static_cast<int>(info.boundPort)); }));
    connection->close();
}

TEST(SshPortForwards, DynamicForwardServesSocksClients)
{
    testsupport::HttpServer http([](const testsupport::HttpExchange& exchange) {
        testsupport::HttpReply reply;
        reply.body = "socks reached " + exchange.path;
        return reply;
    });
    auto connection = connected(sshdOptions(Sshd::shared()));
    auto forwards = connection->forwards();
    const PortForwardInfo info = forwards->start(spec(PortForwardKind::Dynamic, 0));
    const std::string socks = "127.0.0.1:" + std::to_string(info.boundPort);
    for (const char* option : {"--socks5-hostname", "--socks5", "--socks4a"}) {
        SCOPED_TRACE(option);
        const auto result = curl(std::string(option) + " " + socks + " http://localhost:" +
                                 std::to_string(http.port()) + "/page");
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, "socks reached /page");
    }
    // A target the server cannot reach gets SOCKS5's refusal, and the forward records it.
    const int deadPort = closedPort();
    const auto refused = curl("--socks5-hostname " + socks + " http://127.0.0.1:" + std::to_string(deadPort) + "/");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.output.find("SOCKS5"), std::string::npos) << refused.output;
    ASSERT_TRUE(waitFor([&] { return forwards->list().at(0).lastError.has_value(); }));
    EXPECT_EQ(forwards->list().at(0).lastError->rfind("Could not reach 127.0.0.1:" + std::to_string(deadPort), 0), 0u);

    // A client that says nothing is dropped after the request's 10 seconds, without a fault.
    std::atomic<int> faults{0};
    forwards->setFaulted([&](const PortForwardInfo&) { ++faults; });
    const int silent = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
    ASSERT_GE(silent, 0);
    const timeval limit{30, 0};         // a forward that never drops it fails instead of hanging
    ::setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);      // the forward's end closed
    ::close(silent);
    EXPECT_EQ(faults.load(), 0);
    EXPECT_TRUE(forwards->list().at(0).isActive);
    connection->close();
}

TEST(SshPortForwards, RemoteForwardIsReachedFromTheServerSide)
{
    testsupport::TcpServer echo(testsupport::TcpServer::echo());
    auto connection = connected(sshdOptions(Sshd::shared()));
    auto forwards = connection->forwards();
    const PortForwardInfo info = forwards->start(spec(PortForwardKind::Remote, 0, "127.0.0.1", echo.port()));
    ASSERT_GT(info.boundPort, 0);
    for (int round = 0; round < 2; ++round) {
        // The server listens on this machine's loopback, so the test stands on its side.
        const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
        ASSERT_GE(fd, 0);
        const std::string message = "through the server " + std::to_string(round);
        ASSERT_TRUE(testsupport::Socket::sendAll(fd, message));
        EXPECT_EQ(testsupport::Socket::readExact(fd, message.size()), message);
        ::close(fd);
    }
    EXPECT_TRUE(forwards->stop(info.id));
    EXPECT_TRUE(waitFor([&] { return refusesConnections(static_cast<int>(info.boundPort)); }));
    connection->close();
}

TEST(SshPortForwards, ASlowReaderPausesTheSenderAndLosesNothing)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<size_t> received{0};
    std::atomic<bool> intact{true};
    testsupport::TcpServer target([&](int fd) {
        released.wait();
        char buffer[65536];
        size_t at = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i, ++at)
                if (static_cast<uint8_t>(buffer[i]) != static_cast<uint8_t>(at % 251))
                    intact = false;
            received += static_cast<size_t>(n);
        }
    });
    auto connection = connected(sshdOptions(Sshd::shared()));
    const PortForwardInfo info =
        connection->forwards()->start(spec(PortForwardKind::Local, 0, "127.0.0.1", target.port()));
    const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
    ASSERT_GE(fd, 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);

    // Send until the whole path stays full for two seconds.
    constexpr size_t Limit = 256u * 1024 * 1024;
    std::vector<uint8_t> chunk(65536);
    size_t sent = 0;
    for (;;) {
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<uint8_t>((sent + i) % 251);
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            ASSERT_LT(sent, Limit) << "nothing held the sender back";
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 2000) == 0)
            break;
    }
    // In flight at most the socket buffers, the channel window and one bridge buffer.
    EXPECT_LT(sent, 64u * 1024 * 1024);
    release.set_value();
    ::shutdown(fd, SHUT_WR);
    EXPECT_TRUE(waitFor([&] { return received == sent; }, 30s)) << received << " of " << sent;
    EXPECT_TRUE(intact);
    ::close(fd);
    connection->close();
}

// The other way: a download through the forward, fast enough that the socket is written on a
// thread of its own, to a reader that stops part way. The path fills and holds, nothing is lost
// or reordered, the end of the stream comes only after the last byte, and a reader that hangs
// up part way ends its bridge without taking the forward with it.
TEST(SshPortForwards, ADownloadToASlowReaderArrivesWholeAndInOrder)
{
    constexpr size_t Size = 96u * 1024 * 1024;
    std::atomic<size_t> served{0};
    testsupport::TcpServer source([&](int fd) {
        std::vector<uint8_t> chunk(1 << 20);
        for (size_t at = 0; at < Size;) {
            for (size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = static_cast<uint8_t>((at + i) % 251);
            const size_t count = std::min(chunk.size(), Size - at);
            if (!testsupport::Socket::sendAll(fd, std::string(reinterpret_cast<const char*>(chunk.data()), count)))
                return;
            at += count;
            served = at;
        }
        ::shutdown(fd, SHUT_WR);
    });
    auto connection = connected(sshdOptions(Sshd::shared()));
    const PortForwardInfo info =
        connection->forwards()->start(spec(PortForwardKind::Local, 0, "127.0.0.1", source.port()));
    const auto readSome = [](int fd, size_t most, size_t& at, bool& intact) {
        std::vector<uint8_t> buffer(256 * 1024);
        while (most > 0) {
            const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), most), 0);
            if (n <= 0)
                return false;
            for (ssize_t i = 0; i < n; ++i, ++at)
                if (buffer[size_t(i)] != static_cast<uint8_t>(at % 251))
                    intact = false;
            most -= size_t(n);
        }
        return true;
    };
    {
        const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
        ASSERT_GE(fd, 0);
        size_t at = 0;
        bool intact = true;
        // Not read for a while, until the source makes no progress for a second: then once
        // the path is full, and again when the source has sent everything and ended, with the
        // last bytes still on their way.
        const auto pause = [&] {
            size_t before = served;
            for (int quiet = 0; quiet < 2;) {
                std::this_thread::sleep_for(500ms);
                const size_t now = served;
                quiet = now == before ? quiet + 1 : 0;
                before = now;
            }
        };
        ASSERT_TRUE(readSome(fd, 16u << 20, at, intact));
        pause();
        EXPECT_LT(served - at, size_t(64) << 20) << "nothing held the source back";
        ASSERT_TRUE(readSome(fd, Size - (4u << 20) - at, at, intact));
        pause();
        ASSERT_TRUE(readSome(fd, Size - at, at, intact)) << "lost from " << at;
        EXPECT_TRUE(intact);
        char extra;
        EXPECT_EQ(::recv(fd, &extra, 1, 0), 0) << "the end of the stream, after the last byte";
        ::close(fd);
    }
    {
        const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
        ASSERT_GE(fd, 0);
        size_t at = 0;
        bool intact = true;
        ASSERT_TRUE(readSome(fd, 8u << 20, at, intact));
        ::close(fd);
    }
    const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
    ASSERT_GE(fd, 0);
    size_t at = 0;
    bool intact = true;
    EXPECT_TRUE(readSome(fd, Size, at, intact)) << "the forward goes on after a reader hung up";
    EXPECT_TRUE(intact);
    ::close(fd);
    connection->close();
}

// The connection's next send refused once armed, as a full socket would: a window adjustment
// then waits, unsent, for the next read of its channel.
std::atomic<bool> refusingSends{false};
std::atomic<int> refusedSends{0};
ssize_t sendUnlessRefusing(libssh2_socket_t fd, const void* data, size_t size, int flags, void**)
{
    if (refusingSends.exchange(false)) {
        ++refusedSends;
        return -EAGAIN;
    }
    const ssize_t sent = ::send(fd, data, size, flags);
    return sent < 0 ? -errno : sent;
}

// A window adjustment the connection's socket would not take at once, during a download
// through a forward: the server's window must stay the one the library believes it has, or
// the library cuts what the server then sends.
TEST(SshPortForwards, AWindowAdjustmentThatWaitedForTheSocketLosesNothing)
{
    constexpr size_t Size = 16u * 1024 * 1024;
    testsupport::TcpServer source([&](int fd) {
        std::string chunk(1 << 20, 0);
        for (size_t at = 0; at < Size; at += chunk.size()) {
            for (size_t i = 0; i < chunk.size(); ++i)
                chunk[i] = static_cast<char>((at + i) % 251);
            if (!testsupport::Socket::sendAll(fd, chunk))
                return;
        }
        ::shutdown(fd, SHUT_WR);
    });
    auto connection = connected(sshdOptions(Sshd::shared()));
    connection->perform([&] {
        libssh2_session_callback_set(connection->session(), LIBSSH2_CALLBACK_SEND,
                                     reinterpret_cast<void*>(&sendUnlessRefusing));
    });
    std::mutex lossLock;
    std::string loss;
    connection->onConnectionLost([&](const std::string& message) {
        std::lock_guard lock(lossLock);
        loss = message;
    });
    const auto info = connection->forwards()->start(spec(PortForwardKind::Local, 0, "127.0.0.1", source.port()));
    const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
    ASSERT_GE(fd, 0);
    std::string got = testsupport::Socket::readExact(fd, 4u << 20);
    ASSERT_EQ(got.size(), size_t(4) << 20);
    refusedSends = 0;
    refusingSends = true;
    std::thread reader([&] {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            got.append(buffer.data(), size_t(n));
        }
    });
    EXPECT_TRUE(waitFor([] { return refusedSends > 0; }));
    reader.join();
    {
        std::lock_guard lock(lossLock);
        EXPECT_EQ(got.size(), Size) << loss;
    }
    size_t wrong = 0;
    for (size_t i = 0; i < got.size(); ++i)
        wrong += got[i] != static_cast<char>(i % 251);
    EXPECT_EQ(wrong, 0u);
    ::close(fd);
    connection->close();
}

std::chrono::microseconds cpuTime()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// Reads every connection to its end and checks the pattern each was sent with.
struct PatternSink {
    std::atomic<size_t> received{0};
    std::atomic<bool> intact{true};
    testsupport::TcpServer server{[this](int fd) {
        char buffer[65536];
        for (size_t at = 0;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i, ++at)
                if (static_cast<uint8_t>(buffer[i]) != static_cast<uint8_t>(at % 251))
                    intact = false;
            received += static_cast<size_t>(n);
        }
    }};
};

bool sendPattern(int fd, size_t size, std::atomic<size_t>& sent)
{
    std::vector<uint8_t> chunk(65536);
    while (sent < size) {
        const size_t count = std::min(chunk.size(), size - sent);
        for (size_t i = 0; i < count; ++i)
            chunk[i] = static_cast<uint8_t>((sent + i) % 251);
        const ssize_t n = ::send(fd, chunk.data(), count, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// An upload through a forward into a server that stops reading its socket for a few seconds,
// while keep-alives come due and a second forwarded connection writes: the connection holds
// on, the local writer is held back rather than buffered without end, the stalled connection
// does not spin, and everything arrives in order once the server reads again.
TEST(SshPortForwards, AnUploadIntoAServerThatStopsReadingWaitsAndLosesNothing)
{
    constexpr size_t Size = 48u * 1024 * 1024;
    PatternSink sink;
    testsupport::StallingRelay relay(static_cast<uint16_t>(Sshd::shared().port()));
    auto options = sshdOptions(Sshd::shared());
    options.port = relay.port();
    options.keepAliveSeconds = 1;
    auto connection = connected(options);
    connection->perform([&] {
        const int small = 1;
        ::setsockopt(connection->socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
    std::mutex lossLock;
    std::string loss;
    connection->onConnectionLost([&](const std::string& message) {
        std::lock_guard lock(lossLock);
        loss = message;
    });
    const auto info = connection->forwards()->start(spec(PortForwardKind::Local, 0, "127.0.0.1", sink.server.port()));
    const int upload = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
    const int second = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
    ASSERT_GE(upload, 0);
    ASSERT_GE(second, 0);
    std::atomic<size_t> sent{0};
    std::thread writer([&] { sendPattern(upload, Size, sent); });
    ASSERT_TRUE(waitFor([&] { return sent > (1u << 20); }, 30s));

    relay.stall();
    const auto cpuBefore = cpuTime();
    std::atomic<size_t> secondSent{0};
    std::thread typer([&] {
        for (size_t piece = 0; piece < 30 && !::testing::Test::HasFailure(); ++piece) {
            std::vector<uint8_t> bytes(100);
            for (size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<uint8_t>((secondSent + i) % 251);
            if (::send(second, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
                return;
            secondSent += bytes.size();
            std::this_thread::sleep_for(100ms);     // a person typing
        }
    });
    // Three keep-alive intervals: a bounded look for a loss.
    EXPECT_FALSE(waitFor([&] {
        std::lock_guard lock(lossLock);
        return !loss.empty();
    }, 3500ms)) << loss;
    const auto stalledCpu = cpuTime() - cpuBefore;
    const size_t sentWhileStalled = sent;
    typer.join();
    relay.resume();

    // A spinning connection would take about the whole stall.
    EXPECT_LT(stalledCpu, 1000ms) << "CPU while stalled: " << stalledCpu.count() << " us";
    EXPECT_LT(sentWhileStalled, Size) << "nothing held the local writer back";
    // A forward that stopped taking the upload fails here instead of holding the writer forever.
    const bool uploaded = waitWhileMoving([&] { return sent == Size; }, [&] { return size_t(sent); });
    if (!uploaded)
        ::shutdown(upload, SHUT_RDWR);
    writer.join();
    EXPECT_TRUE(uploaded) << sent << " of " << Size << " taken after the resume; " << loss;
    ::shutdown(upload, SHUT_WR);
    ::shutdown(second, SHUT_WR);
    // What was not all taken cannot all arrive.
    EXPECT_TRUE(uploaded && waitWhileMoving([&] { return sink.received == Size + secondSent; },
                                            [&] { return size_t(sink.received); }))
        << sink.received << " of " << Size + secondSent << "; " << loss;
    EXPECT_TRUE(sink.intact);
    EXPECT_TRUE(connection->isConnected());
    ::close(upload);
    ::close(second);
    connection->close();
}

// The same into a server that offers a window of 1 GiB: only the connection's own limit holds the
// local writer back, or the whole upload would wait in memory for the server.
TEST(SshPortForwards, AnUploadIntoAStalledServerWithAHugeWindowIsHeldBack)
{
    constexpr size_t Size = 64u * 1024 * 1024;
    testsupport::OddSshServer server;
    testsupport::StallingRelay relay(static_cast<uint16_t>(server.port()));
    auto options = sshdOptions(Sshd::shared());
    options.port = relay.port();
    auto connection = connected(options);
    connection->perform([&] {
        const int small = 1;
        ::setsockopt(connection->socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    });
    // Port 10: the server reads the stream itself and answers with its length and digest.
    const auto info = connection->forwards()->start(spec(PortForwardKind::Local, 0, "127.0.0.1", 10));
    const int upload = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
    ASSERT_GE(upload, 0);
    std::atomic<size_t> sent{0};
    std::thread writer([&] { sendPattern(upload, Size, sent); });
    // The channel is open once the upload reaches the server.
    ASSERT_TRUE(waitFor([&] { return relay.forwarded() > (4 << 20); }, 30s));
    relay.stall();
    // Until the local writer is held: its count stays the same for a second.
    size_t before = 0;
    while (waitFor([&] { return sent != before; }, 1s))
        before = sent;
    const size_t held = sent - size_t(relay.forwarded());
    relay.resume();
    writer.join();
    ::shutdown(upload, SHUT_WR);
    // In flight at most the local socket's buffers, the bridge's buffer and the connection's.
    EXPECT_LT(held, 24u << 20) << "the upload went on into memory while the server did not read";
    std::vector<uint8_t> pattern(Size);
    for (size_t i = 0; i < Size; ++i)
        pattern[i] = static_cast<uint8_t>(i % 251);
    const std::string expected =
        std::to_string(Size) + " " + platform::Crypto::hexLower(platform::Crypto::sha256(pattern));
    EXPECT_EQ(testsupport::Socket::readAll(upload, 60s), expected) << server.log();
    EXPECT_TRUE(connection->isConnected());
    ::close(upload);
    connection->close();
}

// Stopping a forward while the server says nothing (its session process stopped) in the middle
// of a download through it: the forward's own port closes at once and the connection's queue is
// free; once the server is back the connection forwards again.
TEST(SshPortForwards, StoppingAForwardOnAStoppedServerClosesItsPort)
{
    testsupport::TcpServer endless([](int fd) {
        const std::string chunk(65536, 'y');
        while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    Sshd server;
    auto connection = connected(sshdOptions(server));
    auto forwards = connection->forwards();
    const auto info = forwards->start(spec(PortForwardKind::Local, 0, "127.0.0.1", endless.port()));
    const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
    ASSERT_GE(fd, 0);
    EXPECT_EQ(testsupport::Socket::readExact(fd, 1 << 20).size(), size_t(1) << 20);
    server.signalSessions(SIGSTOP);
    EXPECT_TRUE(forwards->stop(info.id));
    EXPECT_TRUE(forwards->list().empty());
    EXPECT_TRUE(waitFor([&] { return refusesConnections(static_cast<int>(info.boundPort)); }));
    std::promise<void> queueRan;
    connection->queue().async([&] { queueRan.set_value(); });
    EXPECT_EQ(queueRan.get_future().wait_for(30s), std::future_status::ready) << "the stop held the connection's queue";
    server.signalSessions(SIGCONT);
    ::close(fd);
    const auto again = forwards->start(spec(PortForwardKind::Local, 0, "127.0.0.1", endless.port()));
    const int second = testsupport::Socket::connectLoopback(static_cast<uint16_t>(again.boundPort));
    ASSERT_GE(second, 0);
    EXPECT_EQ(testsupport::Socket::readExact(second, 1000).size(), 1000u);
    ::close(second);
    connection->close();
}

// A download the lost connection cut off: its reader gets a reset, never an end of stream
// after a part that could pass for the whole.
TEST(SshPortForwards, ADownloadCutOffByTheConnectionsEndEndsInAReset)
{
    // Lost (the server's session killed) or closed here while the data still came: either way
    // the local reader must not take what it got for the whole stream.
    for (const bool lost : {true, false}) {
        SCOPED_TRACE(lost ? "the connection lost" : "the connection closed here");
        testsupport::TcpServer endless([](int fd) {
            const std::string chunk(65536, 'y');
            while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
            }
        });
        Sshd server;
        auto connection = connected(sshdOptions(server));
        const auto info = connection->forwards()->start(spec(PortForwardKind::Local, 0, "127.0.0.1", endless.port()));
        const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(info.boundPort));
        ASSERT_GE(fd, 0);
        EXPECT_EQ(testsupport::Socket::readExact(fd, 1 << 20).size(), size_t(1) << 20);
        std::thread closer;
        if (lost)
            server.signalSessions(SIGKILL);
        else
            closer = std::thread([&] { connection->close(); });
        std::vector<char> buffer(1 << 16);
        ssize_t n;
        int error = 0;
        do {
            n = ::recv(fd, buffer.data(), buffer.size(), 0);
            error = n < 0 ? errno : 0;
        } while (n > 0 || error == EINTR);
        if (closer.joinable())
            closer.join();
        EXPECT_EQ(n, -1) << "the cut stream ended as if it were whole";
        EXPECT_EQ(error, ECONNRESET);
        ::close(fd);
        connection->close();
    }
}

TEST(SshPortForwards, ClosingTheConnectionClosesEveryListener)
{
    auto connection = connected(sshdOptions(Sshd::shared()));
    auto forwards = connection->forwards();
    const auto local = forwards->start(spec(PortForwardKind::Local, 0, "127.0.0.1", 9));
    const auto dynamic = forwards->start(spec(PortForwardKind::Dynamic, 0));
    const auto remote = forwards->start(spec(PortForwardKind::Remote, 0, "127.0.0.1", 9));
    EXPECT_EQ(forwards->list().size(), 3u);
    connection->close();
    EXPECT_TRUE(forwards->list().empty());
    for (const auto& info : {local, dynamic, remote}) {
        SCOPED_TRACE(info.spec.description());
        EXPECT_TRUE(waitFor([&] { return refusesConnections(static_cast<int>(info.boundPort)); }));
    }
    EXPECT_THROW(forwards->start(spec(PortForwardKind::Dynamic, 0)), SshError);
}

// --- jump hosts ---

TEST(SshJump, ConnectsThroughTwoJumpHosts)
{
    Sshd& sshd = Sshd::shared();
    auto calls = std::make_shared<std::atomic<int>>(0);
    SshOptions inner = sshdOptions(sshd);
    inner.hostKeyVerifier = nullptr;            // takes the outer verifier
    SshOptions middle = inner.jumping(inner);
    SshOptions outer = sshdOptions(sshd, calls).jumping(middle);
    auto connection = connected(outer);
    EXPECT_EQ(*calls, 3);
    const ExecResult result = connection->run("echo through two", 20);
    EXPECT_EQ(result.stdOut, "through two\n");
    auto session = connection->forwards();      // the outer connection serves forwards as usual
    EXPECT_TRUE(session->list().empty());
    connection->close();
    EXPECT_FALSE(connection->isConnected());
}

TEST(SshJump, TheLossOfTheJumpHostIsTheLossOfTheConnection)
{
    Sshd jumpServer;
    auto connection = connected(sshdOptions(Sshd::shared()).jumping(sshdOptions(jumpServer)));
    std::atomic<bool> lost{false};
    connection->onConnectionLost([&](const std::string&) { lost = true; });
    EXPECT_EQ(connection->run("echo up", 20).stdOut, "up\n");
    jumpServer.kill();
    EXPECT_TRUE(waitFor([&] { return lost.load(); }, 20s));
    EXPECT_FALSE(connection->isConnected());
}

TEST(SshJump, ReportsTheJumpHostsOwnFailures)
{
    Sshd& sshd = Sshd::shared();
    // A target the jump host cannot reach.
    SshOptions outer = sshdOptions(sshd);
    outer.port = closedPort();
    outer = outer.jumping(sshdOptions(sshd));
    auto connection = SshConnection::create(outer);
    try {
        connection->connect();
        ADD_FAILURE() << "connected to a closed port";
    } catch (const SshConnectError& error) {
        const std::string prefix = "Cannot connect to 127.0.0.1:" + std::to_string(outer.port) +
                                   " through the jump host 127.0.0.1:" + std::to_string(sshd.port()) + ": ";
        EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
        EXPECT_GT(std::string(error.what()).size(), prefix.size());
    }
    EXPECT_EQ(connection->phase(), SshConnection::Phase::Closed);

    if (!sshd.password())
        GTEST_SKIP() << "password sign-in needs the test account, which only root can create";
    SshOptions wrong = sshdOptions(sshd);
    wrong.auth = {PasswordAuth{"not the password"}};
    std::string direct;
    try {
        connected(wrong);
    } catch (const std::exception& error) {
        direct = error.what();
    }
    ASSERT_FALSE(direct.empty());
    // A wrong password at the jump host named neither it nor its port.
    auto jumping = SshConnection::create(sshdOptions(sshd).jumping(wrong));
    try {
        jumping->connect();
        ADD_FAILURE() << "signed in with a wrong password";
    } catch (const SshConnectError& error) {
        const std::string hop = "127.0.0.1:" + std::to_string(sshd.port());
        EXPECT_EQ(error.kind(), SshFailureKind::AuthenticationFailed);
        EXPECT_EQ(error.jumpHost(), hop);
        EXPECT_EQ(error.detail(), direct);
        EXPECT_EQ(std::string(error.what()), "At the jump host " + hop + ": " + direct);
    }
}

} // namespace
} // namespace ostrel::sessions
