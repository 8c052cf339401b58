#include "OstrelAI/Chat/ChatModel.h"

#include <gtest/gtest.h>

#include <limits>

using namespace ostrel::ai;

namespace {

ChatDelta piece(int64_t index, std::optional<std::string> id, std::optional<std::string> name,
                std::optional<std::string> fragment)
{
    return ChatDelta{.toolCall = ToolCallDelta{index, std::move(id), std::move(name), std::move(fragment)}};
}

bool isHex8(const std::string& id)
{
    return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

TEST(ChatAccumulator, TextOnly)
{
    ChatAccumulator fold;
    fold.add(ChatDelta{.text = "Hel"});
    fold.add(ChatDelta{.text = "lo"});
    EXPECT_EQ(fold.text(), "Hello");
    EXPECT_EQ(fold.toResult(), ChatResult{.text = "Hello"});
}

TEST(ChatAccumulator, FoldsPiecesByIndexInAscendingOrder)
{
    ChatAccumulator fold;
    fold.add(piece(1, "b", "two", "{\"y\":"));
    fold.add(piece(0, "a", "one", "{}"));
    fold.add(piece(1, std::nullopt, std::nullopt, "2}"));
    const auto result = fold.toResult();
    ASSERT_EQ(result.toolCalls.size(), 2u);
    EXPECT_EQ(result.toolCalls[0], (ToolCall{.id = "a", .name = "one", .args = {}}));
    EXPECT_EQ(result.toolCalls[1], (ToolCall{.id = "b", .name = "two", .args = {{"y", 2}}}));
}

TEST(ChatAccumulator, EmptyPiecesNeverClearAnIdOrName)
{
    ChatAccumulator fold;
    fold.add(piece(0, "a", "first", std::nullopt));
    fold.add(piece(0, "", "", std::nullopt));
    fold.add(piece(0, std::nullopt, "other", std::nullopt));
    const auto result = fold.toResult();
    ASSERT_EQ(result.toolCalls.size(), 1u);
    EXPECT_EQ(result.toolCalls[0].id, "a");
    EXPECT_EQ(result.toolCalls[0].name, "other");
}

TEST(ChatAccumulator, DropsNamelessCallsAndDrawsMissingIds)
{
    ChatAccumulator fold;
    fold.add(piece(0, "x", std::nullopt, "{}"));
    fold.add(piece(1, "y", "", "{}"));
    fold.add(piece(2, std::nullopt, "run", "{}"));
    fold.add(piece(5, std::nullopt, std::nullopt, std::nullopt));
    const auto first = fold.toResult();
    ASSERT_EQ(first.toolCalls.size(), 1u);
    EXPECT_EQ(first.toolCalls[0].name, "run");
    EXPECT_TRUE(isHex8(first.toolCalls[0].id));
    const auto second = fold.toResult();
    EXPECT_TRUE(isHex8(second.toolCalls[0].id));
    EXPECT_NE(first.toolCalls[0].id, second.toolCalls[0].id);
}

// Arguments that are not one JSON object are marked, so the call is refused rather than run with
// nothing; no arguments at all (or null) are an empty object.
TEST(ChatAccumulator, ArgumentsThatAreNotOneObjectAreMalformed)
{
    struct Case { const char* args; bool malformed; };
    const Case cases[] = {{"", false}, {" ", false}, {"null", false}, {"{\"a\":", true}, {"[1,2]", true},
                          {"{\"a\":1} trailing", true}, {"3", true}, {"\"text\"", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ChatAccumulator fold;
        fold.add(piece(0, "id", "tool", c.args));
        const auto result = fold.toResult();
        ASSERT_EQ(result.toolCalls.size(), 1u);
        EXPECT_TRUE(result.toolCalls[0].args.isEmpty());
        EXPECT_EQ(result.toolCalls[0].malformed, c.malformed);
    }
}

TEST(ChatAccumulator, LatestUsageCostAndStateWin)
{
    ChatAccumulator fold;
    fold.add(ChatDelta{.usage = Usage{10, 0}, .costUsd = 0.5});
    fold.add(ChatDelta{.usage = Usage{10, 25}, .providerState = ProviderState{"anthropic", JSON::array({1})}});
    fold.add(ChatDelta{.text = ""});
    const auto result = fold.toResult();
    EXPECT_EQ(result.usage, (Usage{10, 25}));
    EXPECT_EQ(result.costUsd, 0.5);
    EXPECT_EQ(result.providerState, (ProviderState{"anthropic", JSON::array({1})}));
}

TEST(ChatModel, MakersAndConversions)
{
    const ChatResult result{.text = "hi",
                            .toolCalls = {{"c1", "a", {}}, {"c2", "b", {{"k", "v"}}}},
                            .usage = {1, 2},
                            .costUsd = 0.1,
                            .providerState = ProviderState{"anthropic", JSON::array({})}};
    EXPECT_EQ(result.toMessage(), ChatMessage::assistant("hi", result.toolCalls, result.providerState));
    EXPECT_FALSE(result.toMessage().toolCallId);
    const auto tool = ChatMessage::tool("call_1", "run", "done");
    EXPECT_EQ(tool.role, ChatRole::Tool);
    EXPECT_EQ(tool.toolCallId, "call_1");
    EXPECT_EQ(tool.name, "run");
    EXPECT_EQ(tool.content, "done");
    EXPECT_EQ(parseChatRole("tool"), ChatRole::Tool);
    EXPECT_FALSE(parseChatRole("Tool"));
    auto a = ChatMessage::assistant("x", {}, ProviderState{"anthropic", JSON::array({1})});
    auto b = ChatMessage::assistant("x", {}, ProviderState{"anthropic", JSON::array({2})});
    EXPECT_NE(a, b);
}

TEST(ChatModel, ToolSchemaKeepsNameDescriptionParametersOrder)
{
    EXPECT_TRUE(Json::toolSchema(std::nullopt).empty());
    const auto schema = Json::toolSchema(std::vector<ToolSpec>{{"x", "y", {}}});
    ASSERT_EQ(schema.size(), 1u);
    EXPECT_EQ(schema[0].text(), R"({"name":"x","description":"y","parameters":{}})");
}

TEST(ChatModel, UsageSumsSaturate)
{
    constexpr auto Max = std::numeric_limits<int64_t>::max();
    constexpr auto Min = std::numeric_limits<int64_t>::min();
    EXPECT_EQ(Usage(3, 4) + Usage(5, 6), Usage(8, 10));
    EXPECT_EQ(Usage(Max, Min) + Usage(1, -1), Usage(Max, Min));
}
