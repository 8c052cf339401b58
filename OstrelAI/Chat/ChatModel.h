#pragma once
// The provider-neutral records of a conversation with a model: messages, tools offered, tool
// calls asked for, whole answers with their token counts, the opaque per-provider data that
// travels back with the next request, and the pieces of a streamed answer with the fold that
// turns them into a whole answer. No record knows any provider's format. Plain values.

#include "OstrelAI/Json/JSON.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::ai {

enum class ChatRole { System, User, Assistant, Tool };

std::string_view toString(ChatRole role);
// Exactly "system", "user", "assistant" or "tool".
std::optional<ChatRole> parseChatRole(std::string_view text);

struct ToolCall {
    std::string id;
    std::string name;
    JSONObject args;
    // The provider sent arguments that are not one JSON object: `args` is empty, and the call is
    // refused to the model rather than run with nothing.
    bool malformed = false;
    bool operator==(const ToolCall&) const = default;
};

namespace Json {
    // Arguments as a provider sends them: an object as it is, the JSON text of one parsed, and
    // none (nothing, null or blank text) as an empty object; anything else is malformed.
    std::optional<JSONObject> toolArguments(JSONView arguments);
    std::optional<JSONObject> toolArguments(std::string_view text);
    // A call read by that rule: malformed ones carry an empty object and are marked.
    ToolCall toolCall(std::string id, std::string name, JSONView arguments);
    // What a streamed piece of arguments adds to its call's text: text as it is, any other value
    // but null as its JSON text, so that the fold reads the whole by the same rule (an array sent
    // in place of text stays an array, not nothing).
    std::optional<std::string> toolArgumentsFragment(JSONView arguments);
} // namespace Json

struct ToolSpec {
    std::string name;
    std::string description;
    JSONObject parameters;
    bool operator==(const ToolSpec&) const = default;
};

struct Usage {
    int64_t tokensIn = 0;
    int64_t tokensOut = 0;
    bool operator==(const Usage&) const = default;
};

// Field by field; a sum past the 64-bit range stays at the range's end.
Usage operator+(const Usage& a, const Usage& b);

// Data one provider's format needs sent back unchanged; only an adapter of `wire` reads raw.
struct ProviderState {
    std::string wire;
    JSON raw;
    bool operator==(const ProviderState&) const = default;
};

struct ChatMessage {
    ChatRole role = ChatRole::User;
    std::string content;
    std::vector<ToolCall> toolCalls;
    std::optional<std::string> toolCallId;     // on a tool message: the call it answers
    std::optional<std::string> name;           // on a tool message: the tool
    std::optional<ProviderState> providerState;

    static ChatMessage system(std::string content);
    static ChatMessage user(std::string content);
    static ChatMessage assistant(std::string content, std::vector<ToolCall> calls = {},
                                 std::optional<ProviderState> state = std::nullopt);
    static ChatMessage tool(std::string callId, std::string name, std::string content);

    bool operator==(const ChatMessage&) const = default;
};

struct ChatResult {
    std::string text;
    std::vector<ToolCall> toolCalls;
    Usage usage;
    std::optional<double> costUsd;
    std::optional<ProviderState> providerState;

    // The assistant message that records this answer in the conversation.
    ChatMessage toMessage() const;
    bool operator==(const ChatResult&) const = default;
};

struct ToolCallDelta {
    int64_t index = 0;                 // which call of the answer, as the provider numbers them
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> argumentsFragment;
    bool operator==(const ToolCallDelta&) const = default;
};

struct ChatDelta {
    std::optional<std::string> text;
    std::optional<ToolCallDelta> toolCall;
    std::optional<Usage> usage;
    std::optional<double> costUsd;
    std::optional<ProviderState> providerState;
    bool operator==(const ChatDelta&) const = default;
};

// The fold of one streamed answer, owned by the stream's one consumer.
class ChatAccumulator {
public:
    void add(const ChatDelta& delta);
    const std::string& text() const { return m_text; }
    // Calls in ascending index order; nameless ones dropped, a missing id drawn afresh each
    // time, arguments that are not one JSON object marked malformed.
    ChatResult toResult() const;

private:
    struct Call {
        std::optional<std::string> id;
        std::optional<std::string> name;
        std::string args;
    };
    std::string m_text;
    std::map<int64_t, Call> m_calls;
    Usage m_usage;
    std::optional<double> m_cost;
    std::optional<ProviderState> m_state;
};

namespace Json {
    // One {"name", "description", "parameters"} object per tool, in order.
    std::vector<JSON> toolSchema(const std::optional<std::vector<ToolSpec>>& tools);
    std::vector<JSON> toolSchema(const std::vector<ToolSpec>& tools);
} // namespace Json

} // namespace ostrel::ai
