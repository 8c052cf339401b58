#include "OstrelSessions/Net/ProxyClient.h"

#include "testsupport/ProxyServer.h"

#include <gtest/gtest.h>

#include <functional>

#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ostrel::platform::Clock;
using ostrel::sessions::Net;
using ostrel::sessions::NetError;
using ostrel::sessions::ProxyClient;
using ostrel::sessions::ProxyLogin;
using ostrel::sessions::ProxyRefusedError;
using ostrel::testsupport::ProxyKind;
using ostrel::testsupport::ProxyServer;
using ostrel::testsupport::ProxyServerOptions;
using ostrel::testsupport::TcpServer;
namespace Socket = ostrel::testsupport::Socket;

namespace {

using Exchange = void (*)(int, const ProxyLogin&, const std::string&, int, ostrel::platform::Deadline,
                          const ostrel::platform::CancelToken&);

Exchange exchangeFor(ProxyKind kind)
{
    switch (kind) {
    case ProxyKind::Socks4: return &ProxyClient::socks4;
    case ProxyKind::Socks5: return &ProxyClient::socks5;
    case ProxyKind::Http: return &ProxyClient::http;
    }
    return nullptr;
}

// The far end of every tunnel: it speaks first, as an SSH server does, then echoes.
TcpServer::Handler greetingEcho()
{
    return [](int fd) {
        Socket::sendAll(fd, "SSH-2.0-target\r\n");
        TcpServer::echo()(fd);
    };
}

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct ProxiedSocket {
    ProxyServer proxy;
    int fd;
    explicit ProxiedSocket(ProxyServerOptions options) : proxy(std::move(options))
    {
        fd = Net::connect("127.0.0.1", proxy.port(), Clock::now() + 10s);
    }
    ~ProxiedSocket() { ::close(fd); }
    void exchange(ProxyKind kind, const ProxyLogin& login, const std::string& host, int port)
    {
        exchangeFor(kind)(fd, login, host, port, Clock::now() + 10s, {});
    }
    std::string handshake()
    {
        EXPECT_TRUE(proxy.waitForRequests(1, 10s));
        auto requests = proxy.requests();
        return requests.empty() ? std::string() : requests[0].handshake;
    }
};

// A proxy that answers whatever the test scripts, after reading `expect` bytes.
struct ScriptedProxy {
    explicit ScriptedProxy(size_t expect, std::string answer)
        : server([expect, answer](int fd) {
              Socket::readExact(fd, expect);
              Socket::sendAll(fd, answer);
              Socket::readAll(fd, 2s);
          })
    {
    }
    TcpServer server;
};

} // namespace

TEST(ProxyClient, SendsExactlyTheBytesOfEachProtocolAndOpensTheTunnel)
{
    TcpServer target(greetingEcho());
    struct Case {
        const char* name;
        ProxyKind kind;
        ProxyLogin login;
        std::optional<std::string> proxyUser, proxyPassword;   // what the proxy asks for
        std::string host;
        std::string handshake;                                  // hex
    };
    const std::string httpLogin = "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n";   // "user:pass"
    const Case cases[] = {
        {"socks4 IPv4", ProxyKind::Socks4, {}, {}, {}, "127.0.0.1", "04010016" "7f000001" "00"},
        {"socks4 user", ProxyKind::Socks4, {"bob", "unused"}, {}, {}, "127.0.0.1", "04010016" "7f000001" "626f62" "00"},
        {"socks4a name", ProxyKind::Socks4, {}, {}, {}, "target.test", "04010016" "00000001" "00" + hex("target.test") + "00"},
        {"socks4a IPv6 literal", ProxyKind::Socks4, {}, {}, {}, "::1", "04010016" "00000001" "00" + hex("::1") + "00"},
        {"socks5 no login", ProxyKind::Socks5, {}, {}, {}, "127.0.0.1", "050100" "050100017f0000010016"},
        {"socks5 login", ProxyKind::Socks5, {"user", "pass"}, "user", "pass", "127.0.0.1",
         "05020002" "0104" + hex("user") + "04" + hex("pass") + "050100017f0000010016"},
        {"socks5 login offered, none chosen", ProxyKind::Socks5, {"user", "pass"}, {}, {}, "127.0.0.1",
         "05020002" "050100017f0000010016"},
        {"socks5 empty user name offers no login", ProxyKind::Socks5, {"", "pass"}, {}, {}, "127.0.0.1", "050100" "050100017f0000010016"},
        {"socks5 IPv6", ProxyKind::Socks5, {}, {}, {}, "::1", "050100" "05010004" "00000000000000000000000000000001" "0016"},
        {"socks5 name", ProxyKind::Socks5, {}, {}, {}, "target.test", "050100" "05010003" "0b" + hex("target.test") + "0016"},
        {"http", ProxyKind::Http, {}, {}, {}, "target.test", hex("CONNECT target.test:22 HTTP/1.1\r\nHost: target.test:22\r\n\r\n")},
        {"http IPv6", ProxyKind::Http, {}, {}, {}, "::1", hex("CONNECT [::1]:22 HTTP/1.1\r\nHost: [::1]:22\r\n\r\n")},
        {"http login", ProxyKind::Http, {"user", "pass"}, "user", "pass", "target.test",
         hex("CONNECT target.test:22 HTTP/1.1\r\nHost: target.test:22\r\n" + httpLogin + "\r\n")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyServerOptions options;
        options.kind = c.kind;
        options.tunnelTo = target.port();
        options.username = c.proxyUser;
        options.password = c.proxyPassword;
        ProxiedSocket run(options);
        ASSERT_NO_THROW(run.exchange(c.kind, c.login, c.host, 22));
        EXPECT_EQ(hex(run.handshake()), c.handshake);
        EXPECT_EQ(run.proxy.requests()[0].host, c.host);
        EXPECT_EQ(run.proxy.requests()[0].port, 22);
        // The tunnel carries the target's greeting, then both ways.
        const uint8_t crlf[] = {'\r', '\n'};
        EXPECT_EQ(ostrel::toString(Net::readUntil(run.fd, crlf, 100, Clock::now() + 10s)), "SSH-2.0-target\r\n");
        Net::writeAll(run.fd, ostrel::asBytes("hello"), Clock::now() + 10s);
        EXPECT_EQ(ostrel::toString(Net::readExact(run.fd, 5, Clock::now() + 10s)), "hello");
    }
}

TEST(ProxyClient, LeavesTheTargetsFirstBytesInTheSocket)
{
    TcpServer target(TcpServer::echo());
    for (const auto kind : {ProxyKind::Socks4, ProxyKind::Socks5, ProxyKind::Http}) {
        SCOPED_TRACE(int(kind));
        ProxyServerOptions options;
        options.kind = kind;
        options.tunnelTo = target.port();
        options.sentRightAfterAnswer = "SSH-2.0-early\r\n";   // same write as the proxy's answer
        ProxiedSocket run(options);
        run.exchange(kind, {}, "127.0.0.1", 22);
        EXPECT_EQ(ostrel::toString(Net::readExact(run.fd, 15, Clock::now() + 10s)), "SSH-2.0-early\r\n");
    }
}

TEST(ProxyClient, ReportsRefusalsInTheProxysWords)
{
    TcpServer target(TcpServer::echo());
    struct Case {
        const char* name;
        ProxyKind kind;
        std::optional<int> refuseWith;
        std::optional<std::string> proxyUser, proxyPassword;
        ProxyLogin login;
        std::string message;
    };
    const Case cases[] = {
        {"socks4 rejected", ProxyKind::Socks4, 0x5B, {}, {}, {}, "request rejected or failed"},
        {"socks4 other code", ProxyKind::Socks4, 0x5C, {}, {}, {}, "the proxy refused (code 92)"},
        {"socks5 refused", ProxyKind::Socks5, 5, {}, {}, {}, "connection refused"},
        {"socks5 rules", ProxyKind::Socks5, 2, {}, {}, {}, "the proxy's rules do not allow this connection"},
        {"socks5 unknown code", ProxyKind::Socks5, 9, {}, {}, {}, "the proxy refused (code 9)"},
        {"socks5 wants login none given", ProxyKind::Socks5, {}, "user", "pass", {},
         "the proxy accepts none of the sign-in methods offered"},
        {"socks5 wrong password", ProxyKind::Socks5, {}, "user", "pass", {"user", "nope"},
         "the proxy did not accept the user name and password"},
        {"http forbidden", ProxyKind::Http, 403, {}, {}, {}, "the proxy answered 403 Forbidden"},
        {"http wants login", ProxyKind::Http, {}, "user", "pass", {}, "the proxy wants a user name and password (407)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyServerOptions options;
        options.kind = c.kind;
        options.tunnelTo = target.port();
        options.refuseWith = c.refuseWith;
        options.username = c.proxyUser;
        options.password = c.proxyPassword;
        ProxiedSocket run(options);
        try {
            run.exchange(c.kind, c.login, "127.0.0.1", 22);
            ADD_FAILURE() << "no refusal";
        } catch (const ProxyRefusedError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

TEST(ProxyClient, JudgesAnswersThatAreNotWhatTheProtocolSays)
{
    struct Case {
        const char* name;
        ProxyKind kind;
        size_t requestBytes;        // what the scripted proxy reads before it answers
        std::string answer;
        std::optional<std::string> refusal;   // none: success
    };
    const Case cases[] = {
        {"socks5 chooses login none offered", ProxyKind::Socks5, 3, std::string("\x05\x02", 2), "the proxy wants a user name and password"},
        {"not socks5", ProxyKind::Socks5, 3, "HT", "it is not a SOCKS5 proxy"},
        {"socks5 odd address type", ProxyKind::Socks5, 3, std::string("\x05\x00\x05\x00\x00\x07", 6), "the proxy sent an answer that makes no sense"},
        {"http 1.0 success", ProxyKind::Http, 1, "HTTP/1.0 200 OK\r\n\r\n", std::nullopt},
        {"not http", ProxyKind::Http, 1, "SSH-2.0-x\r\n\r\n", "it is not an HTTP proxy"},
        {"http code not a number", ProxyKind::Http, 1, "HTTP/1.1 2OO OK\r\n\r\n", "it is not an HTTP proxy"},
        {"http reason with spaces", ProxyKind::Http, 1, "HTTP/1.1 502 Bad  Gateway\r\nServer: x\r\n\r\n", "the proxy answered 502 Bad  Gateway"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedProxy proxy(c.requestBytes, c.answer);
        const int fd = Net::connect("127.0.0.1", proxy.server.port(), Clock::now() + 10s);
        try {
            exchangeFor(c.kind)(fd, {}, "127.0.0.1", 22, Clock::now() + 10s, {});
            EXPECT_FALSE(c.refusal) << "accepted";
        } catch (const ProxyRefusedError& error) {
            EXPECT_EQ(std::optional<std::string>(error.message()), c.refusal);
        }
        ::close(fd);
    }
}

TEST(ProxyClient, RefusesTargetsItCannotSendBeforeSendingAnything)
{
    TcpServer target(TcpServer::echo());
    struct Case { const char* name; ProxyKind kind; std::string host; std::string message; };
    const Case cases[] = {
        {"socks5 name of 256 bytes", ProxyKind::Socks5, std::string(256, 'a'), "the host name is too long for SOCKS5"},
        {"http line break", ProxyKind::Http, "evil.test HTTP/1.1\r\nX-Injected: 1", "the host name cannot be sent to an HTTP proxy"},
        {"http space", ProxyKind::Http, "a b", "the host name cannot be sent to an HTTP proxy"},
        {"http control character", ProxyKind::Http, std::string("a\x01") + "b", "the host name cannot be sent to an HTTP proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyServerOptions options;
        options.kind = c.kind;
        options.tunnelTo = target.port();
        ProxiedSocket run(options);
        try {
            run.exchange(c.kind, {}, c.host, 22);
            ADD_FAILURE() << "sent";
        } catch (const ProxyRefusedError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
        ::shutdown(run.fd, SHUT_WR);
        EXPECT_EQ(run.handshake(), "");
    }
    // A name of exactly 255 bytes still goes.
    ProxyServerOptions options;
    options.tunnelTo = target.port();
    ProxiedSocket run(options);
    EXPECT_NO_THROW(run.exchange(ProxyKind::Socks5, {}, std::string(255, 'a'), 22));
}

TEST(ProxyClient, NetworkFailuresStayNetErrors)
{
    ScriptedProxy silent(3, "");   // reads the greeting and never answers
    const int fd = Net::connect("127.0.0.1", silent.server.port(), Clock::now() + 10s);
    try {
        ProxyClient::socks5(fd, {}, "127.0.0.1", 22, Clock::now() + 100ms);
        ADD_FAILURE() << "no error";
    } catch (const NetError& error) {
        EXPECT_TRUE(error.timedOut());
        EXPECT_EQ(error.message(), "it did not answer in time");
    }
    ::close(fd);
}

// Every reply code of RFC 1928, section 6, as a proxy sends it in its reply's REP field.
TEST(ProxyClient, Socks5RefusalsFollowTheRfcReplyCodes)
{
    TcpServer target(TcpServer::echo());
    const struct {
        int rep;
        const char* rfc;        // the RFC's name for the code
        const char* sentence;   // what the person reads
    } replies[] = {
        {0x01, "general SOCKS server failure", "general failure"},
        {0x02, "connection not allowed by ruleset", "the proxy's rules do not allow this connection"},
        {0x03, "Network unreachable", "network unreachable"},
        {0x04, "Host unreachable", "host unreachable"},
        {0x05, "Connection refused", "connection refused"},
        {0x06, "TTL expired", "the connection timed out"},
        {0x07, "Command not supported", "the proxy does not support this command"},
        {0x08, "Address type not supported", "the proxy does not support this kind of address"},
        {0x09, "unassigned", "the proxy refused (code 9)"},
        {0xFF, "unassigned", "the proxy refused (code 255)"},
    };
    for (const auto& reply : replies) {
        SCOPED_TRACE(reply.rfc);
        ProxyServerOptions options;
        options.kind = ProxyKind::Socks5;
        options.tunnelTo = target.port();
        options.refuseWith = reply.rep;
        ProxiedSocket run(options);
        try {
            run.exchange(ProxyKind::Socks5, {}, "127.0.0.1", 22);
            ADD_FAILURE() << "no refusal";
        } catch (const ProxyRefusedError& error) {
            EXPECT_EQ(error.message(), reply.sentence);
        }
    }
}
