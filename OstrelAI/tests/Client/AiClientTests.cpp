#include "OstrelAI/Client/AiClient.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"
#include "OstrelAI/tests/Support/EventStreamEncoder.h"

#include "testsupport/HostileAnswers.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <thread>

using namespace ostrel::ai;
using namespace ostrel::ai::testing;
using namespace std::chrono_literals;
using ostrel::testsupport::ProviderFixture;
using ostrel::testsupport::ProviderServer;

namespace {

void expectRefusal(const std::function<void()>& work, const std::string& message)
{
    try {
        work();
        ADD_FAILURE() << "not refused";
    } catch (const AiError& error) {
        EXPECT_EQ(error, AiError(message, AiErrorKind::Config));
    }
}

} // namespace

TEST(AiClient, RefusalsComeBeforeAnyTraffic)
{
    struct Case { const char* name; ProviderEntry entry; std::string message; };
    const Case cases[] = {
        {"plan, with a model", entryFor("anthropic_subscription", "", {}, "opus"),
         "Subscriptions run through the plan's own program, not the API client"},
        {"plan, without a model", entryFor("openai_subscription", "", {}, ""),
         "Subscriptions run through the plan's own program, not the API client"},
        {"no model", entryFor("openai", "", {{"apiKey", "k"}}, ""), "Choose a model"},
        {"Azure without a deployment", entryFor("azure_ai", "", {{"endpoint", "https://r"}, {"apiKey", "k"}}, ""),
         "Missing: Deployment name"},
        {"no key", entryFor("anthropic", "", {}), "Missing: API key"},
        {"several missing", entryFor("bedrock", "", {}, ""),
         "Missing: Region, Access key ID, Secret access key, Model ID or inference profile"},
        {"own server without address", entryFor("openai_compatible", "", {}), "Missing: Address"},
        {"unknown kind", entryFor("ollama", "", {}), "Unknown provider"},
    };
    auto transport = std::make_shared<RecordingTransport>();
    AiClient client(transport);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefusal([&] { client.chat(c.entry, {ChatMessage::user("hi")}, std::nullopt, {}); }, c.message);
        expectRefusal([&] { folded(client.stream(c.entry, {ChatMessage::user("hi")}, std::nullopt)); }, c.message);
    }
    EXPECT_TRUE(transport->requests().empty());
}

TEST(AiClient, ErrorsLoseTheEntrysSecrets)
{
    ProviderServer server;
    server.route("/v1/chat/completions",
                 ProviderFixture::json(400, R"({"error":{"message":"bad key my-own-secret-value and code 12345"}})"));
    LoopbackMode loopback;
    AiClient client(std::make_shared<URLSessionTransport>());
    // A key that no redaction rule would recognise is still taken out as a literal.
    auto entry = entryFor("openai_compatible", server.url() + "/v1", {{"apiKey", "my-own-secret-value"}});
    try {
        client.chat(entry, {ChatMessage::user("hi")}, std::nullopt, {});
        FAIL();
    } catch (const AiError& error) {
        EXPECT_EQ(error, AiError("HTTP 400: bad key [removed] and code 12345", AiErrorKind::Bad));
    }
    // A secret of five characters or fewer is not a literal to remove.
    entry.fields["apiKey"] = "12345";
    server.route("/v1/chat/completions", ProviderFixture::json(400, R"({"error":{"message":"code 12345"}})"));
    try {
        client.chat(entry, {ChatMessage::user("hi")}, std::nullopt, {});
        FAIL();
    } catch (const AiError& error) {
        EXPECT_EQ(error.message(), "HTTP 400: code 12345");
    }
    ostrel::platform::CancelSource cancel;
    cancel.cancel();
    EXPECT_THROW(client.chat(entry, {ChatMessage::user("hi")}, std::nullopt, cancel.token()), ostrel::CancelledError);
}

TEST(AiClient, StoppingAStreamEndsItsRequest)
{
    ProviderServer server;
    server.route("/v1/chat/completions",
                 ProviderFixture::parse("HTTP 200\nContent-Type: text/event-stream\n\n"
                                        "data: {\"choices\":[{\"delta\":{\"content\":\"one\"}}]}\n\n"
                                        "<<<pause 60000>>>data: {\"choices\":[{\"delta\":{\"content\":\"two\"}}]}\n\n"));
    LoopbackMode loopback;
    AiClient client(std::make_shared<URLSessionTransport>());
    const auto entry = entryFor("openai", server.url() + "/v1", {{"apiKey", "k"}});
    {
        auto stream = client.stream(entry, {ChatMessage::user("hi")}, std::nullopt);
        EXPECT_EQ(stream.next(), (ChatDelta{.text = "one"}));
    }
    EXPECT_TRUE(server.waitForAbandoned(1, 10s));
}

TEST(AiClient, CallsAtOnceDoNotMix)
{
    ProviderServer server;
    for (const char* name : {"a", "b", "c", "d"})
        server.route(std::string("/") + name + "/chat/completions",
                     ProviderFixture::parse(std::string("HTTP 200\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"") + name +
                                            "1\"}}]}\n\n<<<pause 10>>>data: {\"choices\":[{\"delta\":{\"content\":\"" + name +
                                            "2\"}}]}\n\ndata: [DONE]\n\n"));
    LoopbackMode loopback;
    AiClient client(std::make_shared<URLSessionTransport>());
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (const std::string name : {"a", "b", "c", "d"})
        threads.emplace_back([&, name] {
            const auto entry = entryFor("openai", server.url() + "/" + name, {{"apiKey", "k"}});
            right += folded(client.stream(entry, {ChatMessage::user(name)}, std::nullopt)).text == name + "1" + name + "2";
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(right, 4);
}

TEST(AiClient, GuardedClientRefusesMetadataAddresses)
{
    LoopbackMode loopback;
    auto client = AiClient::guarded();
    const auto entry = entryFor("openai_compatible", "http://169.254.169.254/v1", {});
    try {
        client->chat(entry, {ChatMessage::user("hi")}, std::nullopt, {});
        FAIL();
    } catch (const AiError& error) {
        EXPECT_EQ(error.kind(), AiErrorKind::Config);
        EXPECT_EQ(error.message(), "That address is a cloud metadata service, which Ostrel does not send requests to.");
    }
}

// One event as long as a stream's event may be comes out of every wire's stream at a few times its
// size: the body's line is the buffer that gathered it, the event's data is that line, and the
// data is let go once its JSON tree is made, so at most two of them are held at once.
TEST(AiClient, OneLongEventCostsAFewTimesItsSizeOnEveryWire)
{
    const size_t size = ChunkReader::MaxRead - (64u << 10);
    std::string text;
    text.reserve(size);
    while (text.size() + 10 <= size)
        text += "disk full ";
    const std::string quoted = JSON(text).text();
    const auto sse = [](const std::string& events) {
        return ProviderFixture::parse("HTTP 200\nContent-Type: text/event-stream\n\n" + events);
    };
    const std::vector<std::string> hosts = {"bedrock-runtime.us-east-1.amazonaws.com"};
    ProviderServer server;
    ProviderServer aws(ProviderServer::Scheme::Https, hosts);
    struct Case {
        const char* wire;
        ProviderEntry entry;
        ProviderServer* server;
        std::string path;
        ProviderFixture answer;
    };
    Case cases[] = {
        {"OpenAI", entryFor("openai_compatible", server.url() + "/v1", {}), &server, "/v1/chat/completions",
         sse("data: {\"choices\":[{\"delta\":{\"content\":" + quoted + "}}]}\n\ndata: [DONE]\n\n")},
        {"Anthropic", entryFor("anthropic", server.url() + "/v1", {{"apiKey", "k"}}), &server, "/v1/messages",
         sse("event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
             "{\"type\":\"text\",\"text\":\"\"}}\n\nevent: content_block_delta\ndata: {\"type\":\"content_block_delta\","
             "\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":" + quoted + "}}\n\n"
             "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")},
        {"Gemini", entryFor("gemini", server.url() + "/v1beta", {{"apiKey", "k"}}, "m"), &server,
         "/v1beta/models/m:streamGenerateContent",
         sse("data: {\"candidates\":[{\"content\":{\"role\":\"model\",\"parts\":[{\"text\":" + quoted + "}]}}]}\n\n")},
        {"Cohere", entryFor("cohere", server.url(), {{"apiKey", "k"}}), &server, "/v2/chat",
         sse("event: content-delta\ndata: {\"type\":\"content-delta\",\"index\":0,\"delta\":{\"message\":"
             "{\"content\":{\"text\":" + quoted + "}}}}\n\n")},
        {"Bedrock",
         entryFor("bedrock", "", {{"region", "us-east-1"}, {"accessKeyId", "AKIATEST"}, {"secretAccessKey", "s"}}, "m"), &aws,
         "/model/m/converse-stream", ProviderFixture{}},
    };
    {
        const ostrel::Bytes frame = converseEvent("contentBlockDelta", "{\"contentBlockIndex\":0,\"delta\":{\"text\":" + quoted + "}}");
        cases[4].answer.headers = {{"Content-Type", "application/vnd.amazon.eventstream"}};
        cases[4].answer.body = {{{}, std::string(frame.begin(), frame.end())}};
    }
    // The provider server's copy of the answer and the transport's queue, in this process too,
    // come to about twice its size.
    const uint64_t bound = 6 * uint64_t{size} + (5u << 20);
    for (auto& c : cases) {
        SCOPED_TRACE(c.wire);
        c.server->route(c.path, std::move(c.answer));
        c.answer = {};
        LoopbackMode loopback(c.server, c.server == &aws ? hosts : std::vector<std::string>{});
        AiClient client(std::make_shared<URLSessionTransport>());
        // What the wire before let go goes back to the system, so this one's peak is its own.
        malloc_trim(0);
        const ostrel::testsupport::PeakMemory peak;
        size_t received = 0;
        {
            Channel<ChatDelta> pieces = client.stream(c.entry, {ChatMessage::user("?")}, std::nullopt);
            while (auto delta = pieces.next())
                received += delta->text ? delta->text->size() : 0;
        }
        EXPECT_EQ(received, text.size());
        EXPECT_LT(peak.riseBytes(), bound) << "an event of " << size << " bytes";
    }
}

// An answer comes out of the stream byte for byte, in events on both sides of every length at
// which its road changes how it holds a text (the JSON reader's moved text, the body reader's
// kept room), through lines and through frames.
TEST(AiClient, AnswersAroundEveryHoldingLengthComeThroughByteForByte)
{
    const size_t kib64 = 64u << 10;
    const size_t mib = 1u << 20;
    const size_t lengths[] = {kib64 - 1, kib64, kib64 + 1, 10, mib - 1, mib, mib + 1, 3, mib + 64};
    static const std::string_view parts[] = {"disk full\n", "caf\xC3\xA9 ", "\"quoted\" ", "back\\slash ",
                                              "\xF0\x9F\x98\x80", "\r\n", "\t"};
    std::vector<std::string> events;
    std::string whole;
    for (size_t n = 0; n < std::size(lengths); ++n) {
        std::string text;
        for (size_t i = n; text.size() < lengths[n]; ++i)
            text += parts[i % std::size(parts)];
        // Whole characters only: each event's text is valid UTF-8.
        size_t cut = lengths[n];
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
        whole += text;
        events.push_back(std::move(text));
    }
    std::string sse;
    for (const auto& text : events)
        sse += "data: {\"choices\":[{\"delta\":{\"content\":" + JSON(text).text() + "}}]}\r\n\r\n";
    sse += "data: [DONE]\n\n";
    ostrel::Bytes frames;
    for (const auto& text : events) {
        const ostrel::Bytes frame = converseEvent("contentBlockDelta", "{\"contentBlockIndex\":0,\"delta\":{\"text\":" +
                                                                           JSON(text).text() + "}}");
        frames.insert(frames.end(), frame.begin(), frame.end());
    }
    const std::vector<std::string> hosts = {"bedrock-runtime.us-east-1.amazonaws.com"};
    ProviderServer server;
    ProviderServer aws(ProviderServer::Scheme::Https, hosts);
    server.route("/v1/chat/completions", ProviderFixture::parse("HTTP 200\nContent-Type: text/event-stream\n\n" + sse));
    ProviderFixture bedrock;
    bedrock.headers = {{"Content-Type", "application/vnd.amazon.eventstream"}};
    bedrock.body = {{{}, std::string(frames.begin(), frames.end())}};
    aws.route("/model/m/converse-stream", std::move(bedrock));
    struct Case {
        const char* wire;
        ProviderEntry entry;
        ProviderServer* server;
    };
    const Case cases[] = {
        {"OpenAI", entryFor("openai_compatible", server.url() + "/v1", {}), &server},
        {"Bedrock",
         entryFor("bedrock", "", {{"region", "us-east-1"}, {"accessKeyId", "AKIATEST"}, {"secretAccessKey", "s"}}, "m"), &aws},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        LoopbackMode loopback(c.server, c.server == &aws ? hosts : std::vector<std::string>{});
        AiClient client(std::make_shared<URLSessionTransport>());
        Channel<ChatDelta> pieces = client.stream(c.entry, {ChatMessage::user("?")}, std::nullopt);
        std::string received;
        while (auto delta = pieces.next())
            if (delta->text)
                received += *delta->text;
        EXPECT_EQ(received.size(), whole.size());
        EXPECT_TRUE(received == whole);
    }
}
