#include "OstrelAI/Adapters/OpenAiAdapter.h"
#include "OstrelAI/Client/AiClient.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"

#include <gtest/gtest.h>

using namespace ostrel::ai;
using namespace ostrel::ai::testing;
using ostrel::testsupport::ProviderFixture;
using ostrel::testsupport::ProviderServer;

namespace {

const std::vector<ChatMessage> Conversation = {
    ChatMessage::system("Be brief."),
    ChatMessage::user("List files"),
    ChatMessage::assistant("", {ToolCall{"call_1", "run", {{"cmd", "ls"}}}}),
    ChatMessage{.role = ChatRole::Tool, .content = "a.txt", .name = "run"},
    ChatMessage::assistant(""),
};
const std::vector<ToolSpec> OneTool = {ToolSpec{"run", "Runs a command", {{"type", "object"}}}};

const std::string ConversationJson =
    R"([{"role":"system","content":"Be brief."},{"role":"user","content":"List files"},)"
    R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
    R"("function":{"name":"run","arguments":"{\"cmd\":\"ls\"}"}}]},)"
    R"({"role":"tool","tool_call_id":null,"content":"a.txt"},{"role":"assistant","content":""}])";
const std::string ToolsJson =
    R"([{"type":"function","function":{"name":"run","description":"Runs a command","parameters":{"type":"object"}}}])";

struct Sent {
    AiRequest request;
    std::string body;
};

// The request the client makes for this entry, answered with an empty reply.
Sent sentFor(const ProviderEntry& entry, bool streaming, AiClientOptions options = {})
{
    auto transport = std::make_shared<RecordingTransport>(nullptr, [](const AiRequest& request) {
        const bool events = request.header("Accept") == "text/event-stream";
        return AiResponse(200, {}, ostrel::toBytes(events ? R"(data: {"choices":[{"delta":{"content":"ok"}}]})"
                                                           : R"({"choices":[{"message":{"content":"ok"}}]})"));
    });
    AiClient client(transport, options);
    if (streaming)
        folded(client.stream(entry, Conversation, OneTool));
    else
        client.chat(entry, Conversation, OneTool, {});
    const auto request = transport->requests().at(0);
    return {request, ostrel::toString(*request.body)};
}

} // namespace

TEST(OpenAiAdapter, RequestsPerKind)
{
    struct Case {
        const char* name;
        ProviderEntry entry;
        bool streaming;
        std::optional<std::string> referer;
        std::string url;
        HeaderList headers;
        std::string body;
    };
    const std::string plainBody = R"({"model":"test-model","messages":)" + ConversationJson + R"(,"tools":)" + ToolsJson + "}";
    const Case cases[] = {
        {"plain", entryFor("openai", "https://api.openai.com/v1/", {{"apiKey", "sk-1"}}), false, std::nullopt,
         "https://api.openai.com/v1/chat/completions",
         {{"User-Agent", "Ostrel/1"}, {"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}}, plainBody},
        {"own server without a key", entryFor("openai_compatible", "http://127.0.0.1:8080/v1", {}), false, std::nullopt,
         "http://127.0.0.1:8080/v1/chat/completions", {{"User-Agent", "Ostrel/1"}, {"Content-Type", "application/json"}},
         plainBody},
        {"Azure", entryFor("azure_ai", "", {{"endpoint", "https://r.openai.azure.com//"}, {"apiKey", "az-key"}}, "my dep"),
         false, std::nullopt, "https://r.openai.azure.com/openai/deployments/my%20dep/chat/completions?api-version=2024-10-21",
         {{"User-Agent", "Ostrel/1"}, {"api-key", "az-key"}, {"Content-Type", "application/json"}},
         R"({"messages":)" + ConversationJson + R"(,"tools":)" + ToolsJson + "}"},
        {"OpenRouter with the product's site", entryFor("openrouter", "", {{"apiKey", "or-1"}}), false, "https://ostrel.invalid",
         "https://openrouter.ai/api/v1/chat/completions",
         {{"User-Agent", "Ostrel/1"}, {"Authorization", "Bearer or-1"}, {"HTTP-Referer", "https://ostrel.invalid"},
          {"X-Title", "Ostrel"}, {"Content-Type", "application/json"}},
         R"({"model":"test-model","messages":)" + ConversationJson + R"(,"tools":)" + ToolsJson + R"(,"usage":{"include":true}})"},
        {"OpenRouter without a site", entryFor("openrouter", "", {{"apiKey", "or-1"}}), false, std::nullopt,
         "https://openrouter.ai/api/v1/chat/completions",
         {{"User-Agent", "Ostrel/1"}, {"Authorization", "Bearer or-1"}, {"X-Title", "Ostrel"}, {"Content-Type", "application/json"}},
         R"({"model":"test-model","messages":)" + ConversationJson + R"(,"tools":)" + ToolsJson + R"(,"usage":{"include":true}})"},
        {"streaming", entryFor("deepseek", "", {{"apiKey", "k"}}), true, std::nullopt, "https://api.deepseek.com/v1/chat/completions",
         {{"User-Agent", "Ostrel/1"}, {"Authorization", "Bearer k"}, {"Accept", "text/event-stream"},
          {"Content-Type", "application/json"}},
         R"({"model":"test-model","messages":)" + ConversationJson + R"(,"tools":)" + ToolsJson +
             R"(,"stream":true,"stream_options":{"include_usage":true}})"},
        {"Mistral streaming", entryFor("mistral", "", {{"apiKey", "k"}}), true, std::nullopt, "https://api.mistral.ai/v1/chat/completions",
         {{"User-Agent", "Ostrel/1"}, {"Authorization", "Bearer k"}, {"Accept", "text/event-stream"},
          {"Content-Type", "application/json"}},
         R"({"model":"test-model","messages":)" + ConversationJson + R"(,"tools":)" + ToolsJson + R"(,"stream":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AiClientOptions options;
        options.referer = c.referer;
        const Sent sent = sentFor(c.entry, c.streaming, options);
        EXPECT_EQ(sent.request.method, "POST");
        EXPECT_EQ(sent.request.url, c.url);
        EXPECT_EQ(sent.request.headers, c.headers);
        EXPECT_EQ(sent.body, c.body);
    }
}

TEST(OpenAiAdapter, WholeReplies)
{
    struct Case { const char* name; std::string reply; ChatResult result; };
    const Case cases[] = {
        {"text parts and usage with a fractional cost",
         R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"}]}}],)"
         R"("usage":{"prompt_tokens":3,"completion_tokens":4.9,"cost":0.25}})",
         ChatResult{.text = "ab", .usage = {3, 4}, .costUsd = 0.25}},
        {"integer cost, cost as text",
         R"({"choices":[{"message":{"content":"x"}}],"usage":{"cost":2}})", ChatResult{.text = "x", .costUsd = 2.0}},
        {"cost given as text", R"({"choices":[{"message":{"content":"x"}}],"usage":{"cost":"2"}})", ChatResult{.text = "x"}},
        {"tool arguments of every shape",
         R"({"choices":[{"message":{"content":null,"tool_calls":[)"
         R"({"id":"a","function":{"name":"one","arguments":"{\"k\":1}"}},)"
         R"({"id":"b","function":{"name":"two","arguments":{"k":2}}},)"
         R"({"id":"c","function":{"name":"three","arguments":"not json"}},)"
         R"({"id":"d","function":{"name":"four","arguments":"[1]"}},)"
         R"({"id":"e","function":{"arguments":"{}"}},{"id":"f","function":{"name":""}},{"id":"g"},"junk"]}}]})",
         ChatResult{.toolCalls = {{"a", "one", {{"k", 1}}}, {"b", "two", {{"k", 2}}}, {"c", "three", {}, true}, {"d", "four", {}, true}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OpenAiAdapter::reply(*JSON::parse(c.reply)), c.result);
    }
    const auto drawn = OpenAiAdapter::reply(*JSON::parse(R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"x"}}]}}]})"));
    ASSERT_EQ(drawn.toolCalls.size(), 1u);
    EXPECT_EQ(drawn.toolCalls[0].id.size(), 8u);
    for (const char* empty : {R"({"choices":[]})", R"({})", R"({"choices":[{"index":0}]})"}) {
        try {
            OpenAiAdapter::reply(*JSON::parse(std::string_view(empty)));
            ADD_FAILURE() << empty;
        } catch (const AiError& error) {
            EXPECT_EQ(error, AiError("The provider sent an empty answer", AiErrorKind::Bad));
        }
    }
}

TEST(OpenAiAdapter, StreamsThroughTheRealTransport)
{
    ProviderServer server;
    server.route("/v1/chat/completions", fixture("openai-stream.txt"));
    server.route("/indexed/chat/completions", fixture("openai-stream-indexed.txt"));
    LoopbackMode loopback;
    AiClient client(std::make_shared<URLSessionTransport>());
    const auto entry = entryFor("openai", server.url() + "/v1", {{"apiKey", "sk-test"}});
    std::vector<ChatDelta> seen;
    const ChatResult result = folded(client.stream(entry, {ChatMessage::user("hi")}, std::nullopt), &seen);
    EXPECT_EQ(result, (ChatResult{.text = "Hello",
                                  .toolCalls = {{"call_a", "run", {{"cmd", "ls"}}}, {"call_b", "read", {{"path", "/x"}}}},
                                  .usage = {12, 7},
                                  .costUsd = 0.0042}));
    EXPECT_EQ(seen.back(), (ChatDelta{.usage = Usage{12, 7}, .costUsd = 0.0042}));

    const auto indexed = entryFor("openai", server.url() + "/indexed", {{"apiKey", "sk-test"}});
    seen.clear();
    EXPECT_EQ(folded(client.stream(indexed, {ChatMessage::user("hi")}, std::nullopt), &seen),
              (ChatResult{.text = "done", .toolCalls = {{"c3", "three", {{"a", 1}}}, {"c4", "four", {}}}}));
    EXPECT_EQ(seen[1].toolCall->index, 3);       // a continuation of call 3
    EXPECT_EQ(seen[3].toolCall, (ToolCallDelta{4, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(seen.back(), (ChatDelta{.usage = Usage{0, 0}}));
}

TEST(OpenAiAdapter, StreamFailures)
{
    ProviderServer server;
    server.route("/err/chat/completions", fixture("openai-stream-error.txt"));
    server.route("/cut/chat/completions", fixture("openai-stream-cut.txt"));
    server.route("/none/chat/completions", ProviderFixture::parse("HTTP 200\n\ndata: {\"id\":1}\n\ndata: [DONE]\n\n"));
    server.route("/denied/chat/completions",
                 ProviderFixture::json(401, R"({"error":{"message":"Incorrect API key provided: sk-secret-1234"}})"));
    LoopbackMode loopback;
    AiClient client(std::make_shared<URLSessionTransport>());
    struct Case { const char* path; AiError error; };
    const Case cases[] = {
        {"/err", AiError("Slow down for key [key removed]", AiErrorKind::Limit)},
        {"/cut", AiError("Could not reach the provider: The network connection was lost.", AiErrorKind::Unavailable)},
        {"/none", AiError("The provider sent an empty answer", AiErrorKind::Bad)},
        {"/denied", AiError("HTTP 401: Incorrect API key provided: [removed]", AiErrorKind::Auth)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto entry = entryFor("openai", server.url() + c.path,
                                    {{"apiKey", std::string(c.path) == "/err" ? "sk-live-abcdefghijklmnopqrstuvwxyz012345"
                                                                             : "sk-secret-1234"}});
        auto stream = client.stream(entry, {ChatMessage::user("hi")}, std::nullopt);
        try {
            while (stream.next()) {
            }
            ADD_FAILURE() << "ended normally";
        } catch (const AiError& error) {
            EXPECT_EQ(error, c.error);
        }
    }
}
