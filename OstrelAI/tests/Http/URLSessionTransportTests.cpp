#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Http/ChunkReader.h"
#include "OstrelAI/Http/URLSessionTransport.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

using namespace ostrel::ai;
using ostrel::Bytes;
using ostrel::toBytes;
using ostrel::toString;
using namespace std::chrono_literals;
using ostrel::testsupport::HttpExchange;
using ostrel::testsupport::HttpReply;
using ostrel::testsupport::HttpServer;
using ostrel::testsupport::ProviderFixture;
using ostrel::testsupport::ProviderServer;
using ostrel::ai::testing::LoopbackMode;

namespace {

AiRequest get(const std::string& url, HeaderList headers = {})
{
    return AiRequest{"GET", url, std::move(headers), std::nullopt};
}

std::string readAll(AiResponse& response)
{
    std::string text;
    while (auto chunk = response.body.next())
        text += toString(*chunk);
    return text;
}

} // namespace

TEST(URLSessionTransport, HeadComesBeforeTheBodyAndLettingGoEndsTheTransfer)
{
    ProviderServer server;
    server.route("/slow", ProviderFixture::parse("HTTP 200\nContent-Type: text/plain\nX-Mixed-Case: yes\n\n"
                                                 "first<<<pause 60000>>>never sent"));
    LoopbackMode loopback;
    URLSessionTransport transport;
    AiResponse response = transport.send(get(server.url() + "/slow"), {});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers["x-mixed-case"], "yes");
    EXPECT_EQ(response.headers["content-type"], "text/plain");
    EXPECT_EQ(response.body.next(), toBytes("first"));
    response.body.close();
    EXPECT_TRUE(server.waitForAbandoned(1, 10s));
}

TEST(URLSessionTransport, ChunksArriveAsTheyWereSent)
{
    std::latch firstRead(1);
    HttpServer server([&](const HttpExchange&) {
        HttpReply reply;
        reply.stream = [&](ostrel::testsupport::ChunkWriter& writer) {
            writer.write("data: one\n\n");
            firstRead.wait();
            writer.write("data: two\n\n");
        };
        return reply;
    });
    LoopbackMode loopback;
    URLSessionTransport transport;
    AiResponse response = transport.send(get(server.url() + "/"), {});
    EXPECT_EQ(response.body.next(), toBytes("data: one\n\n"));
    firstRead.count_down();
    EXPECT_EQ(response.body.next(), toBytes("data: two\n\n"));
    EXPECT_EQ(response.body.next(), std::nullopt);
}

TEST(URLSessionTransport, StatusesAreAnswersNotFailures)
{
    ProviderServer server;
    server.route("/moved", ProviderFixture::parse("HTTP 302\nLocation: /elsewhere\n\nmoved"));
    server.route("/broken", ProviderFixture::parse("HTTP 500\nContent-Type: text/plain\n\noops<<<cut>>> and more"));
    LoopbackMode loopback;
    URLSessionTransport transport;
    AiResponse moved = transport.send(get(server.url() + "/moved"), {});
    EXPECT_EQ(moved.status, 302);
    EXPECT_EQ(moved.headers["location"], "/elsewhere");
    EXPECT_EQ(readAll(moved), "moved");
    AiResponse broken = transport.send(get(server.url() + "/broken"), {});
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(readAll(broken), "oops and more");
    ASSERT_EQ(server.requestCount(), 2u);     // the redirect was not followed
}

TEST(URLSessionTransport, FailuresBeforeTheHead)
{
    ProviderServer server;
    server.route("/drop", ProviderFixture::parse("DROP\n"));
    LoopbackMode loopback({}, {"api.openai.com"});
    URLSessionTransport transport;
    struct Case { const char* name; std::string url; std::string message; };
    const Case cases[] = {
        {"empty address", "", "The address isn't valid."},
        {"closed without answering", server.url() + "/drop", "The server closed the connection without answering."},
        {"a name the test mode does not map", "https://example.invalid/v1", "The test transport reaches only the loopback servers it was given."},
        {"nobody listening", "http://127.0.0.1:1/", "Could not connect to the server."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            transport.send(get(c.url), {});
            ADD_FAILURE() << "answered";
        } catch (const TransportError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(URLSessionTransport, CancellingWhileWaitingForTheHead)
{
    // A handler that holds its head back until the server stops.
    HttpServer* self = nullptr;
    HttpServer silent([&](const HttpExchange&) {
        self->waitForStop(60s);
        return HttpReply::json(200, "{}");
    });
    self = &silent;
    LoopbackMode loopback;
    URLSessionTransport transport;
    ostrel::platform::CancelSource cancel;
    std::thread canceller([&] {
        silent.waitForRequests(1, 10s);
        cancel.cancel();
    });
    EXPECT_THROW(transport.send(get(silent.url() + "/"), cancel.token()), ostrel::CancelledError);
    canceller.join();
}

TEST(URLSessionTransport, HeadersReplaceRatherThanAdd)
{
    ProviderServer server;
    server.route("/", ProviderFixture::json(200, "{}"));
    LoopbackMode loopback;
    URLSessionTransport transport;
    AiRequest request{"POST", server.url() + "/", {{"X-Token", "first"}, {"x-token", "second"}, {"Accept", "a/b"}},
                      toBytes("{}")};
    transport.send(request, {});
    ASSERT_EQ(server.requestCount(), 1u);
    const HttpExchange seen = server.requests()[0];
    int tokens = 0;
    for (const auto& [name, value] : seen.headers)
        tokens += name == "X-Token" || name == "x-token";
    EXPECT_EQ(tokens, 1);
    EXPECT_EQ(seen.header("x-token"), "second");
    EXPECT_FALSE(seen.header("Expect"));
    EXPECT_EQ(seen.body, "{}");
    EXPECT_EQ(request.header("X-TOKEN"), "first");
    EXPECT_FALSE(request.header("missing"));
}

TEST(URLSessionTransport, ConcurrentRequestsOverHttpsToAMappedProviderName)
{
    ProviderServer server(ProviderServer::Scheme::Https, {"api.openai.com"});
    for (int i = 0; i < 8; ++i)
        server.route("/r" + std::to_string(i), ProviderFixture::parse("HTTP 200\n\nanswer " + std::to_string(i) +
                                                                      "<<<pause 20>>> done"));
    LoopbackMode loopback(&server, {"api.openai.com"});
    URLSessionTransport transport;
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            AiResponse response = transport.send(get(server.urlFor("api.openai.com") + "/r" + std::to_string(i)), {});
            right += readAll(response) == "answer " + std::to_string(i) + " done";
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(right, 8);
}

TEST(URLSessionTransport, ALaggingReaderGetsEveryByteOfALargeBody)
{
    constexpr size_t Total = 48u << 20;
    std::atomic<size_t> written{0};
    HttpServer server([&](const HttpExchange&) {
        HttpReply reply;
        reply.stream = [&](ostrel::testsupport::ChunkWriter& writer) {
            const std::string piece(1 << 20, 'z');
            while (written < Total && writer.write(piece))
                written += piece.size();
        };
        return reply;
    });
    LoopbackMode loopback;
    URLSessionTransport transport;
    AiResponse response = transport.send(get(server.url() + "/"), {});
    // Let the producer run into its pause before reading anything.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (written < URLSessionTransport::PauseAbove && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    size_t received = 0;
    while (auto chunk = response.body.next())
        received += chunk->size();
    EXPECT_EQ(received, Total);
}

TEST(URLSessionTransport, ARefusedConnectionSendsNothing)
{
    ProviderServer server;
    server.route("/", ProviderFixture::json(200, "{}"));
    URLSessionTransport::Options options;
    options.loopbackHosts = std::vector<std::string>{};
    options.allowsAddress = [](ostrel::ByteView address) { return !(address.size() == 4 && address[0] == 127); };
    options.refusal = "Refused for the test.";
    URLSessionTransport transport(options);
    try {
        transport.send(get(server.url() + "/"), {});
        FAIL();
    } catch (const AiError& error) {
        EXPECT_EQ(error, AiError("Refused for the test.", AiErrorKind::Config));
    }
    EXPECT_EQ(server.requestCount(), 0u);
}
