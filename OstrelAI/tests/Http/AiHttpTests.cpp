#include "OstrelAI/Http/AiHttp.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"

#include "testsupport/HostileAnswers.h"

#include <gtest/gtest.h>

using namespace ostrel::ai;
using ostrel::Bytes;
using ostrel::toBytes;
using ostrel::toString;
using namespace std::chrono_literals;
using ostrel::ai::testing::bodyOf;
using ostrel::ai::testing::LoopbackMode;
using ostrel::ai::testing::RecordingTransport;
using ostrel::testsupport::ProviderFixture;
using ostrel::testsupport::ProviderServer;

namespace {

AiHttp realHttp(double timeout = 120)
{
    AiClientOptions options;
    options.timeout = timeout;
    return AiHttp(std::make_shared<URLSessionTransport>(), options);
}

// Serves these chunks as a 200 text/event-stream answer, without any network.
std::shared_ptr<RecordingTransport> canned(std::vector<std::string> chunks, int64_t status = 200)
{
    return std::make_shared<RecordingTransport>(nullptr, [chunks, status](const AiRequest&) {
        return AiResponse(status, {}, bodyOf(chunks));
    });
}

std::vector<SseEvent> eventsOf(Channel<SseEvent> stream)
{
    std::vector<SseEvent> events;
    while (auto event = stream.next())
        events.push_back(*event);
    return events;
}

void expectAiError(const std::function<void()>& work, const AiError& expected)
{
    try {
        work();
        ADD_FAILURE() << "no error";
    } catch (const AiError& error) {
        EXPECT_EQ(error, expected);
    }
}

} // namespace

TEST(AiHttp, HeadersAreBuiltInTheirOrder)
{
    const AiHttp http(nullptr, AiClientOptions{});
    const HeaderList caller = {{"Host", "evil"}, {"content-type", "text/x"}, {"X-Other", "1"}, {"CONTENT-TYPE", "a/b"}};
    EXPECT_EQ(http.requestHeaders(caller, true),
              (HeaderList{{"User-Agent", "Ostrel/1"}, {"X-Other", "1"}, {"Content-Type", "a/b"}}));
    EXPECT_EQ(http.requestHeaders(caller, false), (HeaderList{{"User-Agent", "Ostrel/1"}, {"X-Other", "1"}}));
    EXPECT_EQ(http.requestHeaders({}, true), (HeaderList{{"User-Agent", "Ostrel/1"}, {"Content-Type", "application/json"}}));
}

TEST(AiHttp, AddressesThatAreNotWebAddressesSendNothing)
{
    auto transport = canned({"{}"});
    const AiHttp http(transport, AiClientOptions{});
    for (const char* url : {"ftp://files.example/x", "api.example/v1", "", "https://"}) {
        SCOPED_TRACE(url);
        expectAiError([&] { http.sendJson("GET", url, std::nullopt, {}, {}); },
                      AiError("The address must start with http:// or https://", AiErrorKind::Config));
    }
    EXPECT_TRUE(transport->requests().empty());
    EXPECT_NO_THROW(http.sendJson("GET", "HTTPS://API.EXAMPLE/v1", std::nullopt, {}, {}));
    EXPECT_EQ(transport->requests().size(), 1u);
}

TEST(AiHttp, JsonExchangeBodies)
{
    ProviderServer server;
    server.route("/empty", ProviderFixture::parse("HTTP 200\n\n"));
    server.route("/blank", ProviderFixture::parse("HTTP 200\n\n  \n\r\n"));
    server.route("/object", ProviderFixture::parse("HTTP 200\n\n{\"a\":<<<cut>>>1}"));
    server.route("/garbage", ProviderFixture::parse("HTTP 200\n\n<html>"));
    server.route("/quota", ProviderFixture::json(400, R"({"error":{"message":"You ran out of credit","code":7}})"));
    LoopbackMode loopback;
    const AiHttp http = realHttp();
    EXPECT_EQ(http.sendJson("GET", server.url() + "/empty", std::nullopt, {}, {}), JSON(JSONObject()));
    EXPECT_EQ(http.sendJson("GET", server.url() + "/blank", std::nullopt, {}, {}), JSON(JSONObject()));
    EXPECT_EQ(http.sendJson("POST", server.url() + "/object", toBytes("{}"), {}, {}), (JSON{{"a", 1}}));
    expectAiError([&] { http.sendJson("GET", server.url() + "/garbage", std::nullopt, {}, {}); },
                  AiError("Could not reach the provider: it sent an unreadable answer", AiErrorKind::Unavailable));
    expectAiError([&] { http.sendJson("GET", server.url() + "/quota", std::nullopt, {}, {}); },
                  AiError("HTTP 400: You ran out of credit", AiErrorKind::Limit));
    // The request as the server saw it.
    const auto posted = server.requests()[2];
    EXPECT_EQ(posted.header("User-Agent"), "Ostrel/1");
    EXPECT_EQ(posted.header("Content-Type"), "application/json");
    EXPECT_EQ(server.requests()[0].header("Content-Type"), std::nullopt);
}

TEST(AiHttp, TimeLimitsAndTransportFailures)
{
    ProviderServer server;
    server.route("/stall", ProviderFixture::parse("HTTP 200\n\n{<<<pause 60000>>>}"));
    LoopbackMode loopback;
    const AiHttp http = realHttp(0.2);
    expectAiError([&] { http.sendJson("GET", server.url() + "/stall", std::nullopt, {}, {}); },
                  AiError("Could not reach the provider: it took too long to answer", AiErrorKind::Unavailable));
    expectAiError([&] { http.sendJson("GET", "http://127.0.0.1:1/", std::nullopt, {}, {}); },
                  AiError("Could not reach the provider: Could not connect to the server.", AiErrorKind::Unavailable));
    ostrel::platform::CancelSource cancel;
    cancel.cancel();
    EXPECT_THROW(http.sendJson("GET", server.url() + "/stall", std::nullopt, {}, cancel.token()), ostrel::CancelledError);
}

TEST(AiHttp, ErrorForCutsRedactsAndKinds)
{
    const std::string longJson = "{\"error\":{\"message\":\"" + std::string(5000, 'x') + "\"}}";
    struct Case { const char* name; int64_t status; std::string body; std::string message; AiErrorKind kind; };
    const Case cases[] = {
        {"empty 500", 500, "", "HTTP 500: ", AiErrorKind::Unavailable},
        {"401", 401, R"({"error":"bad key"})", "HTTP 401: bad key", AiErrorKind::Auth},
        {"403", 403, "{}", "HTTP 403: {}", AiErrorKind::Auth},
        {"402", 402, "pay", "HTTP 402: pay", AiErrorKind::Limit},
        {"429", 429, R"({"message":"slow down"})", "HTTP 429: slow down", AiErrorKind::Limit},
        {"400 naming credit", 400, R"({"error":{"message":"no credit left"}})", "HTTP 400: no credit left", AiErrorKind::Limit},
        {"503 naming a rate limit", 503, "Rate-Limit reached", "HTTP 503: Rate-Limit reached", AiErrorKind::Limit},
        {"400 with only a code", 400, R"({"error":{"code":42}})", R"(HTTP 400: {"code":42})", AiErrorKind::Bad},
        {"404 plain text", 404, "not here", "HTTP 404: not here", AiErrorKind::Unavailable},
        {"408", 408, "", "HTTP 408: ", AiErrorKind::Unavailable},
        {"302 here", 302, "", "HTTP 302: ", AiErrorKind::Bad},
        {"detail object", 422, R"({"detail":"field missing"})", "HTTP 422: field missing", AiErrorKind::Bad},
        {"array body", 400, R"([{"error":{"message":"first"}},{"message":"second"}])", "HTTP 400: first", AiErrorKind::Bad},
        {"cut before parsing", 400, longJson, "HTTP 400: " + longJson.substr(0, 400), AiErrorKind::Bad},
        {"secret echoed", 400, R"({"error":{"message":"key sk-proj-abcdefghijklmnopqrstuvwxyz0123456789 is wrong"}})",
         "", AiErrorKind::Bad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AiError error = AiHttp::errorFor(c.status, c.body);
        EXPECT_EQ(error.kind(), c.kind);
        if (!c.message.empty())
            EXPECT_EQ(error.message(), c.message);
        else
            EXPECT_EQ(error.message().find("sk-proj-abcdefghij"), std::string::npos) << error.message();
    }
}

TEST(AiHttp, StreamErrorKinds)
{
    struct Case { const char* name; std::optional<std::string> json; std::string message; AiErrorKind kind; };
    const Case cases[] = {
        {"absent", std::nullopt, "The provider stopped the answer", AiErrorKind::Unavailable},
        {"exhausted", R"({"error":{"status":"RESOURCE_EXHAUSTED","message":"Quota gone"}})", "Quota gone", AiErrorKind::Limit},
        {"overloaded", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", "Overloaded",
         AiErrorKind::Unavailable},
        {"auth code", R"({"error":{"code":"authentication_failed","message":"no"}})", "no", AiErrorKind::Auth},
        {"non-text type skipped", R"({"error":{"type":5,"code":"invalid_request","message":"bad"}})", "bad", AiErrorKind::Bad},
        {"limit words", R"({"message":"billing problem"})", "billing problem", AiErrorKind::Limit},
        {"rate limit code", R"({"error":{"type":"rate_limit_error","message":"later"}})", "later", AiErrorKind::Limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = c.json ? JSON::parse(*c.json) : std::nullopt;
        const AiError error = AiHttp::streamError(value ? JSONView(*value) : JSONView());
        EXPECT_EQ(error, AiError(c.message, c.kind));
    }
}

TEST(AiHttp, ServerSentEventsParse)
{
    struct Case { const char* name; std::vector<std::string> chunks; std::vector<SseEvent> events; };
    const Case cases[] = {
        {"fields, one blank removed", {"event: a\ndata: x\ndata:  y\n\n"}, {{"a", "x\n y"}}},
        {"comments and unknown fields", {": ping\nid: 3\nretry: 10\ndata: z\n\n"}, {{std::nullopt, "z"}}},
        {"last event without a blank line", {"data: one\n\ndata: tail"}, {{std::nullopt, "one"}, {std::nullopt, "tail"}}},
        {"bare data line", {"data\n\n"}, {{std::nullopt, ""}}},
        {"event without data is forgotten", {"event: lost\n\ndata: d\n\n"}, {{std::nullopt, "d"}}},
        {"empty event name stays present", {"event:\ndata: e\n\n"}, {{"", "e"}}},
        {"split mid-line and CRLF", {"da", "ta: {\"a\"", ":1}\r\n\r", "\n"}, {{std::nullopt, "{\"a\":1}"}}},
        {"value with colons", {"data: a: b\n\n"}, {{std::nullopt, "a: b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AiHttp http(canned(c.chunks), AiClientOptions{});
        EXPECT_EQ(eventsOf(http.sendSse("POST", "https://api.example/v1", toBytes("{}"), {})), c.events);
    }
    // The request asks for an event stream.
    auto transport = canned({});
    const AiHttp http(transport, AiClientOptions{});
    eventsOf(http.sendSse("POST", "https://api.example/v1", toBytes("{}"), {{"X-Key", "k"}}));
    ASSERT_EQ(transport->requests().size(), 1u);
    EXPECT_EQ(transport->requests()[0].headers,
              (HeaderList{{"User-Agent", "Ostrel/1"}, {"X-Key", "k"}, {"Accept", "text/event-stream"},
                          {"Content-Type", "application/json"}}));
}

TEST(AiHttp, EventStreamsThroughTheRealTransport)
{
    ProviderServer server;
    server.route("/sse", ProviderFixture::parse("HTTP 200\nContent-Type: text/event-stream\n\n"
                                                "data: {\"n\":1}\n\nda<<<pause 20>>>ta: {\"n\":2}\n<<<cut>>>\n"));
    server.route("/limit", ProviderFixture::json(429, R"({"error":{"message":"too many"}})"));
    LoopbackMode loopback;
    const AiHttp http = realHttp();
    EXPECT_EQ(eventsOf(http.sendSse("POST", server.url() + "/sse", toBytes("{}"), {})),
              (std::vector<SseEvent>{{std::nullopt, "{\"n\":1}"}, {std::nullopt, "{\"n\":2}"}}));
    auto failing = http.sendSse("POST", server.url() + "/limit", toBytes("{}"), {});
    expectAiError([&] { failing.next(); }, AiError("HTTP 429: too many", AiErrorKind::Limit));
}

TEST(AiHttp, EscapedDataString)
{
    EXPECT_EQ(escapedDataString(""), "");
    EXPECT_EQ(escapedDataString("a b/c\xC3\xA9-_.~Z9"), "a%20b%2Fc%C3%A9-_.~Z9");
    EXPECT_EQ(escapedDataString("?&=+%"), "%3F%26%3D%2B%25");
}

// A provider decides how much it sends; what is read whole, or as one line of a stream, is cut at
// the bound as it arrives, before any of it is parsed.
TEST(AiHttp, AnAnswerPastTheBoundIsRefusedAsItArrives)
{
    const ostrel::testsupport::EndlessAnswer twentyMegabytes{.most = 20'000'000};
    const ostrel::testsupport::EndlessAnswer endlessLine{.opening = "data: "};
    // One event of data lines without the blank line that would end it.
    const ostrel::testsupport::EndlessAnswer endlessEvent{.opening = ": start\n", .piece = "data: " + std::string(57, ' ') + "\n"};
    // Whole events without end, each small: what an adapter gathers from them (a tool call's
    // arguments, a model's thinking) has no bound of its own, so the stream has one.
    const ostrel::testsupport::EndlessAnswer endlessEvents{
        .opening = ": start\n", .piece = "data: " + std::string(4089, 'x') + "\n\n", .most = ChunkReader::MaxStream * 2};
    ostrel::testsupport::HttpServer server([&](const ostrel::testsupport::HttpExchange& request) {
        if (request.path == "/models")
            return twentyMegabytes.reply();
        if (request.path == "/events-forever")
            return endlessEvents.reply();
        return request.path == "/event" ? endlessEvent.reply() : endlessLine.reply();
    });
    LoopbackMode loopback;
    const AiHttp http = realHttp();
    const AiError tooLarge("Could not reach the provider: it sent an answer too large to read", AiErrorKind::Unavailable);
    const ostrel::testsupport::PeakMemory peak;
    expectAiError([&] { http.sendJson("GET", server.url() + "/models", std::nullopt, {}, {}); }, tooLarge);
    auto events = http.sendSse("POST", server.url() + "/events", toBytes("{}"), {});
    expectAiError([&] { events.next(); }, tooLarge);
    auto event = http.sendSse("POST", server.url() + "/event", toBytes("{}"), {});
    expectAiError([&] { event.next(); }, tooLarge);
    auto forever = http.sendSse("POST", server.url() + "/events-forever", toBytes("{}"), {});
    expectAiError([&] {
        while (forever.next()) {
        }
    }, tooLarge);
    EXPECT_LT(peak.riseBytes(), uint64_t{64} << 20);
}
