#include "OstrelSessions/Net/SocksServer.h"

#include "LoopbackSocksProxy.h"

#include "testsupport/Command.h"
#include "testsupport/HttpServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::sessions;
using namespace std::chrono_literals;

namespace {

// A connected pair: the server end non-blocking, as Net expects; the client end blocking.
struct SocketPair {
    int server = -1;
    int client = -1;
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        server = fds[0];
        client = fds[1];
        ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);
    }
    ~SocketPair()
    {
        ::close(server);
        if (client >= 0)
            ::close(client);
    }
    void send(const Bytes& bytes) const { ASSERT_EQ(::write(client, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void closeClient() { ::close(client); client = -1; }
    // Everything the server wrote so far.
    Bytes written() const
    {
        ::fcntl(client, F_SETFL, ::fcntl(client, F_GETFL) | O_NONBLOCK);
        Bytes out;
        uint8_t buffer[256];
        ssize_t count;
        while ((count = ::read(client, buffer, sizeof buffer)) > 0)
            out.insert(out.end(), buffer, buffer + count);
        return out;
    }
};

Deadline soon(std::chrono::milliseconds limit = 5s)
{
    return std::chrono::steady_clock::now() + limit;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

const Bytes Accept5 = {0x05, 0x00};
const Bytes Refuse7 = {0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
const Bytes Refuse8 = {0x05, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0};

} // namespace

TEST(SocksServer, ReadsEveryRequestForm)
{
    Bytes ipv6 = {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x04};
    ipv6.insert(ipv6.end(), 15, 0x00);
    ipv6.insert(ipv6.end(), {0x01, 0x00, 0x16});
    struct Case { const char* name; Bytes sent; SocksRequest request; Bytes written; };
    const Case cases[] = {
        {"socks5 name, no sign-in among others",
         concat({{0x05, 0x02, 0x02, 0x00}, {0x05, 0x01, 0x00, 0x03, 11},
                 toBytes("example.org"), {0x01, 0xBB}}),
         {5, "example.org", 443}, Accept5},
        {"socks5 ipv4", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x01, 10, 0, 0, 7, 0xFF, 0xFF},
         {5, "10.0.0.7", 65535}, Accept5},
        {"socks5 ipv6", ipv6, {5, "::1", 22}, Accept5},
        {"socks5 empty name", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 0, 0x00, 0x50},
         {5, "", 80}, Accept5},
        {"socks5 name with invalid utf-8",
         {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x03, 2, 'a', 0xFF, 0x00, 0x50},
         {5, "a\xEF\xBF\xBD", 80}, Accept5},
        {"socks4", concat({{0x04, 0x01, 0x00, 0x50, 1, 2, 3, 4}, toBytes("bob"), {0}}),
         {4, "1.2.3.4", 80}, {}},
        {"socks4a", concat({{0x04, 0x01, 0x1F, 0x90, 0, 0, 0, 1, 0}, toBytes("db.internal"), {0}}),
         {4, "db.internal", 8080}, {}},
        {"socks4 to 0.0.0.0 is no 4a marker", {0x04, 0x01, 0x00, 0x16, 0, 0, 0, 0, 0},
         {4, "0.0.0.0", 22}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        pair.send(c.sent);
        EXPECT_EQ(SocksServer::readRequest(pair.server, soon()), c.request);
        EXPECT_EQ(pair.written(), c.written);
    }
}

TEST(SocksServer, RefusesWhatItCannotServe)
{
    const std::string connectOnly = "only SOCKS connect requests are supported";
    const std::string signIn =
        "the program insists on signing in to the SOCKS proxy, which is not needed here";
    struct Case { const char* name; Bytes sent; std::string message; Bytes written; };
    const Case cases[] = {
        {"not socks", toBytes("GET / HTTP/1.1\r\n"), "not a SOCKS request", {}},
        {"socks4 bind", {0x04, 0x02, 0x00, 0x50, 1, 2, 3, 4, 0}, connectOnly, {}},
        {"socks5 sign-in only", {0x05, 0x01, 0x02}, signIn, {0x05, 0xFF}},
        {"socks5 no methods", {0x05, 0x00}, signIn, {0x05, 0xFF}},
        {"socks5 bind", {0x05, 0x01, 0x00, 0x05, 0x02, 0x00, 0x01}, connectOnly,
         concat({Accept5, Refuse7})},
        {"socks5 udp", {0x05, 0x01, 0x00, 0x05, 0x03, 0x00, 0x01}, connectOnly,
         concat({Accept5, Refuse7})},
        {"socks5 wrong version", {0x05, 0x01, 0x00, 0x04, 0x01, 0x00, 0x01}, connectOnly,
         concat({Accept5, Refuse7})},
        {"socks5 address type", {0x05, 0x01, 0x00, 0x05, 0x01, 0x00, 0x05},
         "unknown SOCKS address type", concat({Accept5, Refuse8})},
        {"socks4 user id too long", concat({{0x04, 0x01, 0x00, 0x50, 1, 2, 3, 4}, Bytes(600, 'u')}),
         "it sent an answer that is too long", {}},
        {"socks4a name too long",
         concat({{0x04, 0x01, 0x00, 0x50, 0, 0, 0, 9, 0}, Bytes(513, 'n'), {0}}),
         "it sent an answer that is too long", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SocketPair pair;
        pair.send(c.sent);
        try {
            SocksServer::readRequest(pair.server, soon());
            ADD_FAILURE() << "accepted";
        } catch (const NetError& error) {
            EXPECT_EQ(error.message(), c.message);
            EXPECT_FALSE(error.timedOut());
        }
        EXPECT_EQ(pair.written(), c.written);
    }

    // A user id of 511 bytes and its terminator fit the limit of 512.
    SocketPair fits;
    fits.send(concat({{0x04, 0x01, 0x00, 0x50, 1, 2, 3, 4}, Bytes(511, 'u'), {0}}));
    EXPECT_EQ(SocksServer::readRequest(fits.server, soon()).host, "1.2.3.4");
}

TEST(SocksServer, StalledOrVanishedClients)
{
    SocketPair stalled;
    stalled.send({0x05, 0x01, 0x00});
    try {
        SocksServer::readRequest(stalled.server, soon(300ms));
        ADD_FAILURE() << "accepted";
    } catch (const NetError& error) {
        EXPECT_EQ(error.message(), "it did not answer in time");
        EXPECT_TRUE(error.timedOut());
    }

    SocketPair gone;
    gone.send({0x04, 0x01, 0x00});
    gone.closeClient();
    try {
        SocksServer::readRequest(gone.server, soon());
        ADD_FAILURE() << "accepted";
    } catch (const NetError& error) {
        EXPECT_EQ(error.message(), "the connection was closed");
        EXPECT_FALSE(error.timedOut());
    }
}

TEST(SocksServer, Replies)
{
    EXPECT_EQ(SocksServer::reply(4, true), (Bytes{0x00, 0x5A, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SocksServer::reply(4, false), (Bytes{0x00, 0x5B, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SocksServer::reply(5, true), (Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SocksServer::reply(5, false), (Bytes{0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(SocksServer::reply(7, true).size(), 10u);
}

TEST(SocksServer, CurlReachesAnHttpServerThroughIt)
{
    testsupport::HttpServer http([](const testsupport::HttpExchange& exchange) {
        testsupport::HttpReply reply;
        reply.body = "through " + exchange.path;
        return reply;
    });
    test::LoopbackSocksProxy proxy;
    const std::string socks = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string target = ":" + std::to_string(http.port());
    struct Case { const char* option; const char* host; SocksRequest seen; };
    const Case cases[] = {
        {"--socks5-hostname", "localhost", {5, "localhost", http.port()}},
        {"--socks5", "127.0.0.1", {5, "127.0.0.1", http.port()}},
        {"--socks4a", "localhost", {4, "localhost", http.port()}},
        {"--socks4", "127.0.0.1", {4, "127.0.0.1", http.port()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const testsupport::CommandResult result = testsupport::runCommand(
            std::string("curl -sS --max-time 20 ") + c.option + " " + socks + " http://" + c.host
            + target + "/" + (c.option + 2));
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, std::string("through /") + (c.option + 2));
        ASSERT_FALSE(proxy.requests().empty());
        EXPECT_EQ(proxy.requests().back(), c.seen);
    }

    // A target nobody listens on gets the refusal reply, which curl reports.
    const testsupport::CommandResult refused = testsupport::runCommand(
        "curl -sS --max-time 20 --socks5-hostname " + socks + " http://localhost:1/ 2>&1");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_TRUE(proxy.failures().empty());
}
