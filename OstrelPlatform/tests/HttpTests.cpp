#include "OstrelPlatform/Http.h"

#include "testsupport/HostileAnswers.h"
#include "testsupport/HttpServer.h"
#include "testsupport/TlsFront.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ostrel::platform;
using ostrel::testsupport::ChunkWriter;
using ostrel::testsupport::HttpExchange;
using ostrel::testsupport::HttpReply;
using ostrel::testsupport::HttpServer;
using ostrel::ByteView;
using namespace std::chrono_literals;

namespace {

HttpReply echo(const HttpExchange& request)
{
    HttpReply reply;
    reply.status = 201;
    reply.headers = {{"X-Method", request.method}, {"X-Target", request.target}};
    reply.body = request.body;
    return reply;
}

HttpError::Kind failureKind(const std::function<void()>& call)
{
    try {
        call();
    } catch (const HttpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no HttpError";
    return HttpError::Kind::Network;
}

// A bound port that nobody listens on: connecting to it is refused, and while the socket
// stays open no other test can take the port.
struct ClosedPort {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    uint16_t port = 0;
    ClosedPort()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd); }
};

} // namespace

TEST(Http, SendsMethodTargetHeadersAndBodyAsGiven)
{
    HttpServer server(echo);
    Http http(Http::Options{.defaultHeaders = {{"User-Agent", "Ostrel/0.1"}, {"X-Default", "d"}}});
    struct Case { const char* method; std::optional<std::string> body; };
    const Case cases[] = {
        {"GET", std::nullopt}, {"POST", "{\"a\":1}"}, {"POST", std::nullopt}, {"PUT", "x"},
        {"PATCH", "{}"}, {"DELETE", std::nullopt}, {"DELETE", "[1]"},
    };
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.body ? " with body" : " without body"));
        HttpRequest request;
        request.method = c.method;
        request.url = server.url() + "/rest/v1/t?select=*&a=eq.1";
        request.headers = {{"X-Default", "overridden"}, {"apikey", "k"}};
        if (c.body)
            request.body = ostrel::toBytes(*c.body);
        const auto response = http.send(request);
        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.header("x-method"), c.method);
        EXPECT_EQ(response.text(), c.body.value_or(""));

        ASSERT_EQ(server.requestCount(), ++index);
        const auto seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, "/rest/v1/t?select=*&a=eq.1");
        EXPECT_EQ(seen.header("User-Agent"), "Ostrel/0.1");
        EXPECT_EQ(seen.header("X-Default"), "overridden");
        EXPECT_EQ(seen.header("apikey"), "k");
        // No content type or 100-continue is made up for the caller.
        EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
        EXPECT_EQ(seen.header("Expect"), std::nullopt);
        EXPECT_EQ(seen.body, c.body.value_or(""));
    }
}

TEST(Http, AnyStatusIsAnAnswer)
{
    HttpServer server([](const HttpExchange& request) {
        if (request.path == "/empty")
            return HttpReply{.status = 204};
        return HttpReply::json(502, "<html>bad gateway</html>");
    });
    Http http;
    const auto refused = http.send({.url = server.url() + "/x"});
    EXPECT_EQ(refused.status, 502);
    EXPECT_EQ(refused.text(), "<html>bad gateway</html>");
    EXPECT_EQ(refused.header("content-type"), "application/json");
    const auto empty = http.send({.url = server.url() + "/empty"});
    EXPECT_EQ(empty.status, 204);
    EXPECT_TRUE(empty.body.empty());
}

TEST(Http, RefusesAddressesThatAreNotHttp)
{
    const char* const bad[] = {"", "not a url", "ftp://127.0.0.1/file", "file:///etc/passwd", "http://",
                               "http://exa mple.com/", "127.0.0.1:80/path"};
    Http http;
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(Http::isValidUrl(url));
        EXPECT_EQ(failureKind([&] { http.send({.url = url}); }), HttpError::Kind::InvalidUrl);
    }
    EXPECT_TRUE(Http::isValidUrl("https://project.example.co/auth/v1/token?grant_type=password"));
    EXPECT_TRUE(Http::isValidUrl("http://[::1]:8080/"));
}

// The certificate is checked: trusted only when the client names it.
TEST(Http, HttpsVerifiesTheServerCertificate)
{
    HttpServer server(echo);
    ostrel::testsupport::TlsFront front(server.port());
    Http::Options options;
    options.trustedCertificates = front.caFile().string();
    Http trusting(options);
    const auto response = trusting.send({.method = "POST", .url = front.url() + "/x", .body = ostrel::toBytes("hi")});
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.text(), "hi");

    Http plain;
    EXPECT_EQ(failureKind([&] { plain.send({.url = front.url() + "/x"}); }), HttpError::Kind::Network);
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(Http, RefusedConnectionIsANetworkFailure)
{
    ClosedPort closed;
    Http http;
    try {
        http.send({.url = "http://127.0.0.1:" + std::to_string(closed.port) + "/"});
        FAIL() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Network);
        EXPECT_STREQ(e.what(), "Could not connect to the server.");
        EXPECT_FALSE(e.detail().empty());
    }
}

TEST(Http, TimeLimitEndsAnAnswerThatNeverComes)
{
    HttpServer server([&](const HttpExchange&) {
        HttpReply reply;
        reply.dropConnection = true;
        return reply;
    });
    HttpServer stalled([&stalled](const HttpExchange&) {
        stalled.waitForStop(60s);
        return HttpReply{};
    });
    Http http;
    EXPECT_EQ(failureKind([&] { http.send({.url = stalled.url() + "/", .timeout = 300ms}); }),
              HttpError::Kind::Timeout);
    // A peer that hangs up without a word is a lost connection, not a time-out.
    EXPECT_EQ(failureKind([&] { http.send({.url = server.url() + "/"}); }), HttpError::Kind::Network);
}

TEST(Http, CancelStopsAWaitingRequest)
{
    HttpServer stalled([&stalled](const HttpExchange&) {
        stalled.waitForStop(60s);
        return HttpReply{};
    });
    Http http;
    CancelSource source;
    std::thread canceller([&] {
        stalled.waitForRequests(1, 10s);
        source.cancel();
    });
    const auto started = Clock::now();
    EXPECT_EQ(failureKind([&] { http.send({.url = stalled.url() + "/"}, source.token()); }),
              HttpError::Kind::Cancelled);
    canceller.join();
    // Well inside the 30-second default: the cancel, not the time limit, ended it.
    EXPECT_LT(Clock::now() - started, 20s);
}

TEST(Http, StreamsTheBodyPieceByPieceAfterTheHead)
{
    std::atomic<int> received = 0;
    HttpServer server([&](const HttpExchange&) {
        HttpReply reply;
        reply.headers = {{"Content-Type", "text/event-stream"}};
        reply.stream = [&](ChunkWriter& out) {
            for (int i = 0; i < 3; ++i) {
                out.write("data: " + std::to_string(i) + "\n\n");
                // The next piece goes only once the client has seen this one.
                const auto deadline = Clock::now() + 10s;
                while (received.load() <= i && Clock::now() < deadline)
                    std::this_thread::yield();
            }
        };
        return reply;
    });
    Http http;
    std::vector<std::string> events;
    int headStatus = 0;
    const auto head = http.stream(
        {.url = server.url() + "/events"},
        [&](const HttpResponse& response) {
            EXPECT_TRUE(events.empty());
            headStatus = response.status;
            EXPECT_EQ(response.header("Content-Type"), "text/event-stream");
        },
        [&](ByteView piece) {
            events.push_back(ostrel::toString(piece));
            ++received;
            return true;
        });
    EXPECT_EQ(headStatus, 200);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    std::string all;
    for (const auto& e : events)
        all += e;
    EXPECT_EQ(all, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
    EXPECT_GE(events.size(), 3u);
}

TEST(Http, StreamStopsOnRequestOrWhenIdleTooLong)
{
    HttpServer server([&server](const HttpExchange& request) {
        HttpReply reply;
        reply.stream = [&server, path = request.path](ChunkWriter& out) {
            out.write("first");
            if (path == "/many")
                while (out.write("more") && !server.waitForStop(1ms)) {}
            else
                server.waitForStop(60s);
        };
        return reply;
    });
    Http http;
    std::string got;
    EXPECT_EQ(failureKind([&] {
                  http.stream({.url = server.url() + "/stall", .idleTimeout = 300ms}, {},
                              [&](ByteView piece) { got += ostrel::toString(piece); return true; });
              }),
              HttpError::Kind::Timeout);
    EXPECT_EQ(got, "first");
    int pieces = 0;
    EXPECT_EQ(failureKind([&] {
                  http.stream({.url = server.url() + "/many"}, {}, [&](ByteView) { return ++pieces < 3; });
              }),
              HttpError::Kind::Cancelled);
    EXPECT_EQ(pieces, 3);
}

TEST(Http, ConcurrentRequestsOnOneClientEachGetTheirOwnAnswer)
{
    HttpServer server(echo);
    Http http;
    constexpr int Callers = 12;
    std::vector<std::string> answers(Callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < Callers; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                const auto body = "caller " + std::to_string(i) + " round " + std::to_string(round);
                answers[i] = http.send({.method = "POST", .url = server.url() + "/echo", .body = ostrel::toBytes(body)}).text();
                if (answers[i] != body)
                    return;
            }
        });
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < Callers; ++i)
        EXPECT_EQ(answers[i], "caller " + std::to_string(i) + " round 4");
    EXPECT_EQ(server.requestCount(), size_t(Callers * 5));
}

// A server decides how much it sends: every body is cut at its bound as it arrives, whether the
// server announces its length, streams without one, or sends a small coded body that inflates.
TEST(Http, AnAnswerPastItsBoundEndsTheCallUnread)
{
    constexpr size_t Bound = 64 << 10;
    // 256 KiB of "0" in 290 bytes of gzip.
    const std::string inflating = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xed\xc1\x31\x01\x00\x00\x00"
                                              "\xc2\xa0\x4a\xeb\x9f\xce\xdb\x0e\x40\x01", 27)
        + std::string(253, '\0') + std::string("\xbc\x01\x3f\x05\x3f\xaa\x00\x00\x04\x00", 10);
    ostrel::testsupport::EndlessAnswer endless;
    HttpServer server([&](const HttpExchange& request) {
        if (request.path == "/endless")
            return endless.reply();
        if (request.path == "/inflating")
            return HttpReply{.headers = {{"Content-Encoding", "gzip"}}, .body = inflating};
        return HttpReply{.body = std::string(request.path == "/fits" ? Bound : Bound + 1, 'x')};
    });
    Http http(Http::Options{.maxBodyBytes = Bound});
    EXPECT_EQ(http.send({.url = server.url() + "/fits"}).body.size(), Bound);
    for (const char* path : {"/announced", "/endless", "/inflating"}) {
        SCOPED_TRACE(path);
        try {
            http.send({.url = server.url() + path});
            ADD_FAILURE() << "no error";
        } catch (const HttpError& error) {
            EXPECT_EQ(error.kind(), HttpError::Kind::TooLarge);
            EXPECT_STREQ(error.what(), "The server's answer was too large.");
        }
    }
    // The client stopped reading: what went out is what the sockets between them hold, not the
    // answer's 64 MiB.
    EXPECT_LT(endless.sent->count.load(), uint64_t{16} << 20);

    // A request's own bound holds over the client's, for a streamed answer too, and no piece
    // past it reaches the caller.
    EXPECT_EQ(http.send({.url = server.url() + "/announced", .maxBodyBytes = Bound + 1}).body.size(), Bound + 1);
    size_t streamed = 0;
    EXPECT_EQ(failureKind([&] {
                  http.stream({.url = server.url() + "/endless", .maxBodyBytes = Bound}, {}, [&](ByteView piece) {
                      streamed += piece.size();
                      return true;
                  });
              }),
              HttpError::Kind::TooLarge);
    EXPECT_LE(streamed, Bound);
    // Without a bound of its own a stream reads what it is given.
    streamed = 0;
    http.stream({.url = server.url() + "/inflating"}, {}, [&](ByteView piece) {
        streamed += piece.size();
        return true;
    });
    EXPECT_EQ(streamed, size_t{256} << 10);
}

TEST(Http, AHeadPastItsBoundEndsTheCall)
{
    HttpServer server([](const HttpExchange&) {
        HttpReply reply;
        for (size_t sent = 0; sent <= Http::MaxHeadBytes; sent += 1000)
            reply.headers.emplace_back("X-Filler-" + std::to_string(sent), std::string(1000, 'h'));
        return reply;
    });
    Http http;
    EXPECT_EQ(failureKind([&] { http.send({.url = server.url() + "/"}); }), HttpError::Kind::TooLarge);
}
