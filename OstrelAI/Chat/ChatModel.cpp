#include "OstrelAI/Chat/ChatModel.h"

#include "OstrelPlatform/Text.h"

#include <limits>

namespace ostrel::ai {

namespace {

int64_t saturatingAdd(int64_t a, int64_t b)
{
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool isFilled(const std::optional<std::string>& text)
{
    return text && !text->empty();
}

} // namespace

std::string_view toString(ChatRole role)
{
    switch (role) {
    case ChatRole::System:
        return "system";
    case ChatRole::User:
        return "user";
    case ChatRole::Assistant:
        return "assistant";
    case ChatRole::Tool:
        return "tool";
    }
    return "user";
}

std::optional<ChatRole> parseChatRole(std::string_view text)
{
    for (const ChatRole role : {ChatRole::System, ChatRole::User, ChatRole::Assistant, ChatRole::Tool})
        if (toString(role) == text)
            return role;
    return std::nullopt;
}

Usage operator+(const Usage& a, const Usage& b)
{
    return Usage{saturatingAdd(a.tokensIn, b.tokensIn), saturatingAdd(a.tokensOut, b.tokensOut)};
}

ChatMessage ChatMessage::system(std::string content)
{
    return ChatMessage{.role = ChatRole::System, .content = std::move(content)};
}

ChatMessage ChatMessage::user(std::string content)
{
    return ChatMessage{.role = ChatRole::User, .content = std::move(content)};
}

ChatMessage ChatMessage::assistant(std::string content, std::vector<ToolCall> calls, std::optional<ProviderState> state)
{
    return ChatMessage{.role = ChatRole::Assistant,
                       .content = std::move(content),
                       .toolCalls = std::move(calls),
                       .providerState = std::move(state)};
}

ChatMessage ChatMessage::tool(std::string callId, std::string name, std::string content)
{
    return ChatMessage{.role = ChatRole::Tool,
                       .content = std::move(content),
                       .toolCallId = std::move(callId),
                       .name = std::move(name)};
}

ChatMessage ChatResult::toMessage() const
{
    return ChatMessage::assistant(text, toolCalls, providerState);
}

void ChatAccumulator::add(const ChatDelta& delta)
{
    if (delta.text)
        m_text += *delta.text;
    if (delta.toolCall) {
        const ToolCallDelta& piece = *delta.toolCall;
        Call& call = m_calls[piece.index];
        if (isFilled(piece.id))
            call.id = piece.id;
        if (isFilled(piece.name))
            call.name = piece.name;
        if (piece.argumentsFragment)
            call.args += *piece.argumentsFragment;
    }
    if (delta.usage)
        m_usage = *delta.usage;
    if (delta.costUsd)
        m_cost = delta.costUsd;
    if (delta.providerState)
        m_state = delta.providerState;
}

ChatResult ChatAccumulator::toResult() const
{
    ChatResult result{.text = m_text, .usage = m_usage, .costUsd = m_cost, .providerState = m_state};
    for (const auto& [index, call] : m_calls) {
        if (!isFilled(call.name))
            continue;
        std::optional<JSONObject> args = Json::toolArguments(std::string_view(call.args));
        result.toolCalls.push_back(ToolCall{.id = isFilled(call.id) ? *call.id : Json::randomHex(4),
                                            .name = *call.name,
                                            .args = args.value_or(JSONObject()),
                                            .malformed = !args});
    }
    return result;
}

namespace Json {

std::optional<JSONObject> toolArguments(std::string_view text)
{
    if (platform::Text::trimWhitespaceAndNewlines(text).empty())
        return JSONObject();
    const auto parsed = JSON::parse(text);
    if (parsed && parsed->objectValue())
        return *parsed->objectValue();
    if (parsed && parsed->isNull())
        return JSONObject();
    return std::nullopt;
}

std::optional<JSONObject> toolArguments(JSONView arguments)
{
    if (!arguments.isPresent() || arguments.isNull())
        return JSONObject();
    if (const JSONObject* object = arguments.objectValue())
        return *object;
    if (const std::string* text = arguments.stringPointer())
        return toolArguments(std::string_view(*text));
    return std::nullopt;
}

ToolCall toolCall(std::string id, std::string name, JSONView arguments)
{
    std::optional<JSONObject> args = toolArguments(arguments);
    const bool malformed = !args;
    return ToolCall{.id = std::move(id), .name = std::move(name), .args = std::move(args).value_or(JSONObject()), .malformed = malformed};
}

std::optional<std::string> toolArgumentsFragment(JSONView arguments)
{
    if (!arguments.isPresent() || arguments.isNull())
        return std::nullopt;
    if (const std::string* text = arguments.stringPointer())
        return *text;
    return arguments->text();
}

std::vector<JSON> toolSchema(const std::vector<ToolSpec>& tools)
{
    std::vector<JSON> schema;
    schema.reserve(tools.size());
    for (const auto& tool : tools)
        schema.push_back(JSON{{"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}});
    return schema;
}

std::vector<JSON> toolSchema(const std::optional<std::vector<ToolSpec>>& tools)
{
    return tools ? toolSchema(*tools) : std::vector<JSON>{};
}

} // namespace Json

} // namespace ostrel::ai
