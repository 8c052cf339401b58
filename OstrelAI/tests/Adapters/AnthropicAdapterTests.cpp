#include "OstrelAI/Adapters/AnthropicAdapter.h"
#include "OstrelAI/Client/AiClient.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

using namespace ostrel::ai;
using namespace ostrel::ai::testing;
using ostrel::testsupport::ProviderFixture;
using ostrel::testsupport::ProviderServer;

// Bytes taken in blocks of a kilobyte or more by this thread while counting is on: the copies a
// growing text makes. Replacing the global allocation functions reaches the whole test program;
// they only forward to malloc and count nothing unless a test turns counting on.
namespace {
thread_local bool countingLargeBlocks = false;
thread_local size_t largeBlockBytes = 0;
} // namespace

// Kept out of line, so the compiler does not pair a free() with a new expression's block.
[[gnu::noinline]] void* operator new(std::size_t bytes)
{
    if (countingLargeBlocks && bytes >= 1024)
        largeBlockBytes += bytes;
    if (void* block = std::malloc(bytes ? bytes : 1))
        return block;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* block) noexcept
{
    std::free(block);
}

[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}

namespace {

const ProviderEntry Entry = entryFor("anthropic", "", {{"apiKey", "sk-ant-key"}}, "claude-test");

std::string bodyText(const std::vector<ChatMessage>& messages, const Tools& tools = std::nullopt)
{
    return JSON(AnthropicAdapter::body(Entry, messages, tools, 16000)).text();
}

} // namespace

TEST(AnthropicAdapter, RequestBodies)
{
    const ProviderState state{"anthropic", *JSON::parse(std::string_view(
                                               R"([{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"kept"}])"))};
    struct Case { const char* name; std::vector<ChatMessage> messages; Tools tools; std::string body; };
    const Case cases[] = {
        {"system texts lifted and joined, one user turn",
         {ChatMessage::system("A"), ChatMessage::user("q"), ChatMessage::system("B")}, std::nullopt,
         R"({"model":"claude-test","max_tokens":16000,"messages":[{"role":"user","content":"q"}],"system":"A\n\nB"})"},
        {"empty texts, no system",
         {ChatMessage::user(""), ChatMessage::assistant("")}, std::vector<ToolSpec>{},
         R"J({"model":"claude-test","max_tokens":16000,"messages":[{"role":"user","content":"(empty)"},)J"
         R"J({"role":"assistant","content":"(empty)"}]})J"},
        {"tool calls, then tool results merged into one user turn",
         {ChatMessage::user("go"), ChatMessage::assistant("", {{"t1", "run", {{"cmd", "ls"}}}, {"t2", "stat", {}}}),
          ChatMessage::tool("t1", "run", "a b"), ChatMessage{.role = ChatRole::Tool, .content = ""},
          ChatMessage::assistant("Here", {{"t3", "run", {}}}), ChatMessage::user("next"), ChatMessage::tool("t3", "run", "x")},
         std::vector<ToolSpec>{{"run", "Runs", {{"type", "object"}}}},
         R"({"model":"claude-test","max_tokens":16000,"messages":[{"role":"user","content":"go"},)"
         R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"run","input":{"cmd":"ls"}},)"
         R"({"type":"tool_use","id":"t2","name":"stat","input":{}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"a b"},)"
         R"({"type":"tool_result","tool_use_id":null,"content":""}]},)"
         R"({"role":"assistant","content":[{"type":"text","text":"Here"},{"type":"tool_use","id":"t3","name":"run","input":{}}]},)"
         R"({"role":"user","content":"next"},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t3","content":"x"}]}],)"
         R"("tools":[{"name":"run","description":"Runs","input_schema":{"type":"object"}}]})"},
        {"provider state sent back as received",
         {ChatMessage::assistant("ignored", {{"t9", "x", {}}}, state),
          ChatMessage::assistant("rebuilt", {}, ProviderState{"cohere", JSON::array({1})}),
          ChatMessage::assistant("also rebuilt", {}, ProviderState{"anthropic", JSON::array({})})},
         std::nullopt,
         R"({"model":"claude-test","max_tokens":16000,"messages":[)"
         R"({"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"},{"type":"text","text":"kept"}]},)"
         R"({"role":"assistant","content":"rebuilt"},{"role":"assistant","content":"also rebuilt"}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bodyText(c.messages, c.tools), c.body);
    }
}

TEST(AnthropicAdapter, WholeAnswers)
{
    const auto answer = *JSON::parse(std::string_view(
        R"({"content":[{"type":"text","text":"a"},{"type":"thinking","thinking":"t"},{"type":"text","text":"b"},)"
        R"({"type":"tool_use","name":"run","input":"{\"k\":1}"},{"type":"tool_use","id":"u2","name":"x","input":[1]}],)"
        R"("stop_reason":"tool_use","usage":{"input_tokens":5,"output_tokens":6}})"));
    const ChatResult result = AnthropicAdapter::reply(answer);
    EXPECT_EQ(result.text, "ab");
    ASSERT_EQ(result.toolCalls.size(), 2u);
    EXPECT_EQ(result.toolCalls[0].id.size(), 8u);
    EXPECT_EQ(result.toolCalls[0].args, (JSONObject{{"k", 1}}));
    EXPECT_EQ(result.toolCalls[1], (ToolCall{"u2", "x", {}, true}));   // an array is no object
    EXPECT_EQ(result.usage, (Usage{5, 6}));
    EXPECT_EQ(result.providerState, (ProviderState{"anthropic", *answer["content"]}));

    struct Refusal { std::string json; std::optional<std::string> message; };
    const Refusal refusals[] = {
        {R"({"content":[],"stop_reason":"refusal","stop_details":{"category":"cyber"}})", "The model declined this request (cyber)"},
        {R"({"stop_reason":"refusal","stop_details":{"category":""}})", "The model declined this request"},
        {R"({"content":[{"type":"text","text":"partial"}],"stop_reason":"refusal"})", std::nullopt},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.json);
        try {
            const auto kept = AnthropicAdapter::reply(*JSON::parse(r.json));
            EXPECT_FALSE(r.message);
            EXPECT_EQ(kept.text, "partial");
        } catch (const AiError& error) {
            EXPECT_EQ(error, AiError(r.message.value_or("(none)"), AiErrorKind::Bad));
        }
    }
}

TEST(AnthropicAdapter, StreamFoldsEveryBlockIntoTheProviderState)
{
    ProviderServer server;
    server.route("/v1/messages", fixture("anthropic-stream.txt"));
    server.route("/refuse/messages", fixture("anthropic-stream-refusal.txt"));
    LoopbackMode loopback;
    AiClient client(std::make_shared<URLSessionTransport>());
    const auto entry = entryFor("anthropic", server.url() + "/v1", {{"apiKey", "sk-ant-key"}}, "claude-test");
    std::vector<ChatDelta> seen;
    const ChatResult result = folded(client.stream(entry, {ChatMessage::user("ls")}, std::nullopt), &seen);
    EXPECT_EQ(result.text, "Listing now.");
    EXPECT_EQ(result.toolCalls, (std::vector<ToolCall>{{"toolu_1", "run", {{"cmd", "ls"}}}, {"toolu_2", "noop", {}}}));
    EXPECT_EQ(result.usage, (Usage{25, 40}));
    const auto blocks = JSON::parse(std::string_view(
        R"([{"type":"thinking","thinking":"Let me look.","signature":"c2ln"},{"type":"text","text":"Listing now."},)"
        R"({"type":"tool_use","id":"toolu_1","name":"run","input":{"cmd":"ls"}},)"
        R"({"type":"tool_use","id":"toolu_2","name":"noop","input":{}}])"));
    ASSERT_TRUE(result.providerState);
    EXPECT_EQ(result.providerState->raw.text(), blocks->text());
    int toolZero = 0;
    for (const auto& delta : seen)
        toolZero += delta.toolCall && delta.toolCall->index == 0;
    EXPECT_EQ(toolZero, 4);     // the opening piece and three fragments
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("x-api-key"), "sk-ant-key");
    EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
    EXPECT_TRUE(request.body.ends_with(R"(,"stream":true})"));

    const auto refusing = entryFor("anthropic", server.url() + "/refuse", {{"apiKey", "k"}}, "m");
    try {
        folded(client.stream(refusing, {ChatMessage::user("?")}, std::nullopt));
        FAIL();
    } catch (const AiError& error) {
        EXPECT_EQ(error, AiError("The model declined this request (cyber)", AiErrorKind::Bad));
    }
}

TEST(AnthropicAdapter, TwoTurnsSendTheFirstAnswersBlocksBack)
{
    ProviderServer server;
    server.route("/v1/messages", fixture("anthropic-stream.txt"));
    LoopbackMode loopback;
    AiClient client(std::make_shared<URLSessionTransport>());
    const auto entry = entryFor("anthropic", server.url() + "/v1", {{"apiKey", "k"}}, "claude-test");
    std::vector<ChatMessage> conversation = {ChatMessage::user("ls")};
    const ChatResult first = folded(client.stream(entry, conversation, std::nullopt));
    conversation.push_back(first.toMessage());
    conversation.push_back(ChatMessage::tool("toolu_1", "run", "a.txt"));
    conversation.push_back(ChatMessage::tool("toolu_2", "noop", ""));
    folded(client.stream(entry, conversation, std::nullopt));
    ASSERT_EQ(server.requestCount(), 2u);
    const auto second = JSON::parse(server.requests()[1].body);
    ASSERT_TRUE(second);
    const JSONView turns = (*second)["messages"];
    ASSERT_EQ(turns.items().size(), 3u);
    EXPECT_EQ(turns[1]["content"]->text(), first.providerState->raw.text());
    EXPECT_EQ(turns[2]["content"]->text(),
              R"([{"type":"tool_result","tool_use_id":"toolu_1","content":"a.txt"},)"
              R"({"type":"tool_result","tool_use_id":"toolu_2","content":""}])");
}

TEST(AnthropicAdapter, StreamEdgeCases)
{
    const auto event = [](const std::string& json) { return "data: " + json + "\n\n"; };
    const std::string start = event(R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":1}}})");
    const std::string text = event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
                             event(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})");
    const std::string tool = event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"u","name":"n"}})") +
                             event(R"({"type":"content_block_stop","index":0})");
    const std::string refusal = event(R"({"type":"message_delta","delta":{"stop_reason":"refusal"}})");
    struct Case { const char* name; std::string body; Usage usage; std::optional<std::string> state; };
    const Case cases[] = {
        {"a closing delta without usage keeps the start's figures", start + text + event(R"({"type":"message_delta","delta":{}})"),
         {5, 1}, R"([{"type":"text","text":"x"}])"},
        {"no usage and no blocks at all", event(R"({"type":"ping"})"), {0, 0}, std::nullopt},
        {"a refusal after text is no error", start + text + refusal, {5, 1}, R"([{"type":"text","text":"x"}])"},
        {"a refusal after a tool opened is no error; input without fragments is empty", tool + refusal, {0, 0},
         R"([{"type":"tool_use","id":"u","name":"n","input":{}}])"},
        {"data that is no object, and events without a kind, are skipped",
         "data: [1]\n\ndata: {\"index\":0}\n\n" + event(R"({"type":"content_block_delta","index":7,"delta":{"type":"text_delta","text":"y"}})"),
         {0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<RecordingTransport>(nullptr, [body = c.body](const AiRequest&) {
            return AiResponse(200, {}, ostrel::toBytes(body));
        });
        AiClient client(transport);
        std::vector<ChatDelta> seen;
        const ChatResult result = folded(client.stream(Entry, {ChatMessage::user("?")}, std::nullopt), &seen);
        EXPECT_EQ(seen.back().usage, c.usage);
        EXPECT_EQ(result.providerState ? std::optional(result.providerState->raw.text()) : std::nullopt, c.state);
    }
}

// A provider streaming a block in thousands of one-character pieces: each piece must be added in
// place, so the copies stay in proportion to the stream, whatever kind of block it is (thinking,
// its signature, text, or a tool's arguments stopped again after every piece).
TEST(AnthropicAdapter, ManyTinyPiecesCostTheStreamsLengthNotItsSquare)
{
    constexpr int Pieces = 12000;
    constexpr int ToolPieces = 2000;   // each stop once read all the arguments so far
    const auto event = [](const std::string& json) { return "data: " + json + "\n\n"; };
    const auto delta = [&](int index, const std::string& piece) {
        return event(R"({"type":"content_block_delta","index":)" + std::to_string(index) + R"(,"delta":)" + piece + "}");
    };
    std::string body = event(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
    for (int i = 0; i < Pieces; ++i)
        body += delta(0, R"({"type":"thinking_delta","thinking":"t"})");
    for (int i = 0; i < Pieces; ++i)
        body += delta(0, R"({"type":"signature_delta","signature":"s"})");
    body += event(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
    for (int i = 0; i < Pieces; ++i)
        body += delta(1, R"({"type":"text_delta","text":"x"})");
    body += event(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"u","name":"run"}})");
    body += delta(2, R"({"type":"input_json_delta","partial_json":"{\"k\":["})");
    const std::string stop = event(R"({"type":"content_block_stop","index":2})");
    for (int i = 0; i < ToolPieces; ++i)
        body += delta(2, R"({"type":"input_json_delta","partial_json":"1,"})") + stop;
    body += delta(2, R"({"type":"input_json_delta","partial_json":"0]}"})") + stop;

    auto transport = std::make_shared<RecordingTransport>(nullptr, [&body](const AiRequest&) {
        return AiResponse(200, {}, ostrel::toBytes(body));
    });
    AiClient client(transport);
    countingLargeBlocks = true;
    largeBlockBytes = 0;
    const ChatResult result = folded(client.stream(Entry, {ChatMessage::user("?")}, std::nullopt));
    countingLargeBlocks = false;

    // Adding each piece by copying the whole text so far took some hundred times the stream.
    EXPECT_LT(largeBlockBytes, 4 * body.size()) << "stream of " << body.size() << " bytes";
    ASSERT_TRUE(result.providerState);
    const JSONView blocks = result.providerState->raw;
    EXPECT_EQ(blocks[0]["thinking"].str(), std::string(Pieces, 't'));
    EXPECT_EQ(blocks[0]["signature"].str(), std::string(Pieces, 's'));
    EXPECT_EQ(blocks[1]["text"].str(), std::string(Pieces, 'x'));
    EXPECT_EQ(result.text, std::string(Pieces, 'x'));
    EXPECT_EQ(blocks[2]["input"]["k"].items().size(), size_t(ToolPieces + 1));
    ASSERT_EQ(result.toolCalls.size(), 1u);
    EXPECT_EQ(result.toolCalls[0].args["k"].items().size(), size_t(ToolPieces + 1));
}
