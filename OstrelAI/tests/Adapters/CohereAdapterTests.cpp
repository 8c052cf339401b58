#include "OstrelAI/Adapters/CohereAdapter.h"
#include "OstrelAI/Client/AiClient.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"

#include <gtest/gtest.h>

using namespace ostrel::ai;
using namespace ostrel::ai::testing;
using ostrel::testsupport::ProviderFixture;
using ostrel::testsupport::ProviderServer;

TEST(CohereAdapter, RequestBody)
{
    const auto entry = entryFor("cohere", "", {{"apiKey", "co-key"}}, "command-x");
    const std::vector<ChatMessage> messages = {
        ChatMessage::user(""), ChatMessage::system("mid"), ChatMessage::assistant("", {{"c1", "run", {}}}),
        ChatMessage{.role = ChatRole::Tool, .content = "out"}, ChatMessage::assistant("Plan", {{"c2", "x", {{"a", 1}}}}),
        ChatMessage::assistant("plain")};
    EXPECT_EQ(JSON(CohereAdapter::body(entry, messages, std::vector<ToolSpec>{})).text(),
              R"({"model":"command-x","messages":[{"role":"user","content":""},{"role":"system","content":"mid"},)"
              R"({"role":"assistant","tool_plan":"Checking.","tool_calls":[{"id":"c1","type":"function",)"
              R"("function":{"name":"run","arguments":"{}"}}]},)"
              R"({"role":"tool","tool_call_id":null,"content":"out"},)"
              R"({"role":"assistant","tool_plan":"Plan","tool_calls":[{"id":"c2","type":"function",)"
              R"("function":{"name":"x","arguments":"{\"a\":1}"}}]},{"role":"assistant","content":"plain"}]})");
    const Tools tools = std::vector<ToolSpec>{{"run", "d", {}}};
    EXPECT_EQ(JSON(CohereAdapter::body(entry, {}, tools)).text(),
              R"({"model":"command-x","messages":[],"tools":[{"type":"function","function":)"
              R"({"name":"run","description":"d","parameters":{}}}]})");
}

TEST(CohereAdapter, WholeAnswer)
{
    const auto result = CohereAdapter::reply(*JSON::parse(std::string_view(
        R"({"message":{"content":[{"type":"text","text":"a"},{"type":"text","text":5},{"type":"text","text":"b"}],)"
        R"("tool_calls":[{"id":"1","function":{"name":"run","arguments":"{\"k\":2}"}},{"function":{"name":"obj","arguments":{"o":1}}},)"
        R"({"id":"3","function":{"name":"","arguments":"{}"}}]},"usage":{"tokens":{"input_tokens":7}}})")));
    EXPECT_EQ(result.text, "ab");
    ASSERT_EQ(result.toolCalls.size(), 2u);
    EXPECT_EQ(result.toolCalls[0], (ToolCall{"1", "run", {{"k", 2}}}));
    EXPECT_EQ(result.toolCalls[1].id.size(), 8u);
    EXPECT_EQ(result.toolCalls[1].args, (JSONObject{{"o", 1}}));
    EXPECT_EQ(result.usage, (Usage{7, 0}));
    EXPECT_EQ(CohereAdapter::reply(JSON()), ChatResult{});
}

TEST(CohereAdapter, Streams)
{
    ProviderServer server;
    server.route("/v2/chat", fixture("cohere-stream.txt"));
    server.route("/bad/v2/chat",
                 ProviderFixture::parse("HTTP 200\n\ndata: {\"type\":\"content-delta\",\"delta\":{\"message\":{\"content\":"
                                        "{\"text\":\"x\"}}}}\n\ndata: {\"type\":\"message-end\",\"delta\":{\"error\":"
                                        "\"quota exceeded\"}}\n\n"));
    server.route("/plain/v2/chat", ProviderFixture::parse("HTTP 200\n\nevent: content-delta\ndata: {\"delta\":{\"message\":"
                                                          "{\"content\":{\"text\":\"y\"}}}}\n\n"));
    LoopbackMode loopback;
    AiClient client(std::make_shared<URLSessionTransport>());
    std::vector<ChatDelta> seen;
    const auto result = folded(client.stream(entryFor("cohere", server.url(), {{"apiKey", "k"}}), {ChatMessage::user("?")},
                                             std::nullopt),
                               &seen);
    EXPECT_EQ(result, (ChatResult{.text = "Hi", .toolCalls = {{"tc_1", "run", {{"cmd", "ls"}}}, {"tc_2", "read", {{"p", 1}}}},
                                  .usage = {9, 4}}));
    EXPECT_EQ(seen[1].toolCall, (ToolCallDelta{0, "tc_1", "run", std::nullopt}));   // no empty first fragment
    EXPECT_EQ(seen[4].toolCall, (ToolCallDelta{1, "tc_2", "read", "{\"p\":1}"}));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.header("Authorization"), "Bearer k");
    EXPECT_TRUE(request.body.ends_with(R"(,"stream":true})"));

    try {
        folded(client.stream(entryFor("cohere", server.url() + "/bad", {{"apiKey", "k"}}), {}, std::nullopt));
        FAIL();
    } catch (const AiError& error) {
        EXPECT_EQ(error, AiError("quota exceeded", AiErrorKind::Limit));
    }
    // Named by the event line, ended without a closing event: usage 0 and 0.
    EXPECT_EQ(folded(client.stream(entryFor("cohere", server.url() + "/plain", {{"apiKey", "k"}}), {}, std::nullopt)),
              (ChatResult{.text = "y"}));
}
