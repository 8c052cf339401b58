#include "OstrelAI/Adapters/AnthropicAdapter.h"

#include "OstrelAI/Core/TimeLimits.h"
#include "OstrelAI/Providers/ProviderCatalog.h"
#include "OstrelAI/Providers/ProviderEntries.h"

#include <algorithm>
#include <map>

namespace ostrel::ai {

namespace {

constexpr std::string_view ApiVersion = "2023-06-01";

std::string orEmpty(const std::string& text)
{
    return text.empty() ? "(empty)" : text;
}

// One outgoing message: a plain text, or a list of content blocks.
struct Turn {
    std::string role;
    std::optional<std::string> text;
    JSON::Array blocks;
};

bool endsWithToolResults(const Turn& turn)
{
    return turn.role == "user" && !turn.text && !turn.blocks.empty() && turn.blocks.back().isObject()
        && turn.blocks.back()["type"].str() == "tool_result";
}

std::vector<Turn> turnsOf(const std::vector<ChatMessage>& messages)
{
    std::vector<Turn> turns;
    for (const auto& message : messages) {
        switch (message.role) {
        case ChatRole::System:
            break;
        case ChatRole::User:
            turns.push_back({"user", orEmpty(message.content), {}});
            break;
        case ChatRole::Assistant: {
            const auto& state = message.providerState;
            if (state && state->wire == Wire::Anthropic && !state->raw.items().empty()) {
                turns.push_back({"assistant", std::nullopt, state->raw.items()});
            } else if (!message.toolCalls.empty()) {
                JSON::Array blocks;
                if (!message.content.empty())
                    blocks.push_back(JSON{{"type", "text"}, {"text", message.content}});
                for (const auto& call : message.toolCalls)
                    blocks.push_back(JSON{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.args}});
                turns.push_back({"assistant", std::nullopt, std::move(blocks)});
            } else {
                turns.push_back({"assistant", orEmpty(message.content), {}});
            }
            break;
        }
        case ChatRole::Tool: {
            JSON block{{"type", "tool_result"}, {"tool_use_id", JSON(message.toolCallId)}, {"content", message.content}};
            if (!turns.empty() && endsWithToolResults(turns.back()))
                turns.back().blocks.push_back(std::move(block));
            else
                turns.push_back({"user", std::nullopt, {std::move(block)}});
            break;
        }
        }
    }
    return turns;
}

std::string textOr(JSONView value)
{
    return value.str().value_or("");
}

// What one stream has seen so far; owned by its producer.
class StreamState {
public:
    void handle(const JSON& event, const std::optional<std::string>& eventName, const Emit<ChatDelta>& emit)
    {
        m_emit = &emit;
        const auto kind = event["type"].isString() ? event["type"].str() : eventName;
        if (!kind)
            return;
        const int64_t index = event["index"].longValue();
        if (*kind == "message_start") {
            const JSONView usage = event["message"]["usage"];
            m_tokensIn = usage["input_tokens"].longValue();
            m_tokensOut = usage["output_tokens"].longValue();
        } else if (*kind == "content_block_start") {
            blockStarted(index, event["content_block"]);
        } else if (*kind == "content_block_delta") {
            blockDelta(index, event["delta"]);
        } else if (*kind == "content_block_stop") {
            // The arguments are read once, at the end, as they stood at the block's last stop:
            // reading them at every stop would let repeated stops cost the square of their length.
            const auto buffer = m_arguments.find(index);
            const auto block = m_blocks.find(index);
            if (buffer != m_arguments.end() && block != m_blocks.end())
                block->second.stoppedAt = buffer->second.size();
        } else if (*kind == "message_delta") {
            const JSONView usage = event["usage"];
            if (usage["input_tokens"])
                m_tokensIn = usage["input_tokens"].longValue();
            if (usage["output_tokens"])
                m_tokensOut = usage["output_tokens"].longValue();
            if (event["delta"]["stop_reason"].str() == "refusal" && !m_textSeen && m_toolNumbers.empty())
                throw AnthropicAdapter::refused(event["delta"]["stop_details"]);
        } else if (*kind == "error") {
            throw AiHttp::streamError(event);
        }
    }

    ChatDelta closing() const
    {
        ChatDelta last{.usage = Usage{m_tokensIn, m_tokensOut}};
        if (!m_blocks.empty()) {
            JSON::Array blocks;
            for (const auto& [index, block] : m_blocks) {
                JSONObject whole = block.start;
                for (const auto& [member, text] : block.texts)
                    whole.set(member, JSON(text));
                if (block.stoppedAt) {
                    const auto parsed = JSON::parse(std::string_view(m_arguments.at(index)).substr(0, *block.stoppedAt));
                    const JSONObject* input = parsed ? parsed->objectValue() : nullptr;
                    whole.set("input", JSON(input ? *input : JSONObject()));
                }
                blocks.push_back(JSON(std::move(whole)));
            }
            last.providerState = ProviderState{std::string(Wire::Anthropic), JSON(std::move(blocks))};
        }
        return last;
    }

private:
    void blockStarted(int64_t index, JSONView block)
    {
        if (!block.isObject())
            return;
        m_blocks[index] = Block{*block.objectValue(), {}, std::nullopt};
        if (block["type"].str() != "tool_use")
            return;
        const auto number = static_cast<int64_t>(m_toolNumbers.size());
        m_toolNumbers[index] = number;
        m_arguments[index].clear();
        (*m_emit)(ChatDelta{.toolCall = ToolCallDelta{number, block["id"].str(), block["name"].str(), std::nullopt}});
    }

    // Each piece is added in place: a stream of many tiny pieces costs its length, not its square.
    void appendTo(int64_t index, const char* member, const std::string& more)
    {
        auto found = m_blocks.find(index);
        if (found == m_blocks.end())
            return;
        auto& texts = found->second.texts;
        auto text = std::find_if(texts.begin(), texts.end(), [member](const auto& held) { return held.first == member; });
        if (text == texts.end())
            text = texts.insert(texts.end(), {member, textOr(found->second.start[member])});
        text->second += more;
    }

    void blockDelta(int64_t index, JSONView delta)
    {
        const auto type = delta["type"].str();
        if (type == "text_delta") {
            const std::string* text = delta["text"].stringPointer();
            if (!text)
                return;
            appendTo(index, "text", *text);
            if (!text->empty()) {
                (*m_emit)(ChatDelta{.text = *text});
                m_textSeen = true;
            }
        } else if (type == "input_json_delta") {
            const auto fragment = Json::toolArgumentsFragment(delta["partial_json"]);
            if (!fragment)
                return;
            if (auto buffer = m_arguments.find(index); buffer != m_arguments.end())
                buffer->second += *fragment;
            if (auto number = m_toolNumbers.find(index); number != m_toolNumbers.end() && !fragment->empty())
                (*m_emit)(ChatDelta{.toolCall = ToolCallDelta{number->second, std::nullopt, std::nullopt, *fragment}});
        } else if (type == "thinking_delta") {
            appendTo(index, "thinking", textOr(delta["thinking"]));
        } else if (type == "signature_delta") {
            appendTo(index, "signature", textOr(delta["signature"]));
        }
    }

    // A content block as it started, the texts its pieces have built so far (in the order they
    // began), and how much of its arguments had come at its last stop.
    struct Block {
        JSONObject start;
        std::vector<std::pair<std::string, std::string>> texts;
        std::optional<size_t> stoppedAt;
    };

    const Emit<ChatDelta>* m_emit = nullptr;    // the reader's, for the event being handled
    std::map<int64_t, Block> m_blocks;
    std::map<int64_t, int64_t> m_toolNumbers;
    std::map<int64_t, std::string> m_arguments;
    int64_t m_tokensIn = 0;
    int64_t m_tokensOut = 0;
    bool m_textSeen = false;
};

} // namespace

JSONObject AnthropicAdapter::body(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                  const Tools& tools, int64_t maxTokens)
{
    std::string system;
    for (const auto& message : messages)
        if (message.role == ChatRole::System)
            system += (system.empty() ? "" : "\n\n") + message.content;
    JSON::Array turns;
    for (auto& turn : turnsOf(messages))
        turns.push_back(JSON{{"role", turn.role}, {"content", turn.text ? JSON(*turn.text) : JSON(std::move(turn.blocks))}});
    JSONObject out{{"model", entry.model}, {"max_tokens", maxTokens}, {"messages", std::move(turns)}};
    if (!system.empty())
        out.set("system", JSON(system));
    if (tools && !tools->empty()) {
        JSON::Array specs;
        for (const auto& tool : *tools)
            specs.push_back(JSON{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.parameters}});
        out.set("tools", JSON(std::move(specs)));
    }
    return out;
}

AiError AnthropicAdapter::refused(JSONView details)
{
    std::string message = "The model declined this request";
    if (const auto category = details["category"].str(); category && !category->empty())
        message += " (" + *category + ")";
    return AiError(message, AiErrorKind::Bad);
}

ChatResult AnthropicAdapter::reply(JSONView answer)
{
    const JSONView content = answer["content"].isArray() ? answer["content"] : JSONView();
    ChatResult result;
    for (const auto& item : content.items()) {
        const auto type = item["type"].str();
        if (type == "text") {
            result.text += textOr(item["text"]);
        } else if (type == "tool_use") {
            result.toolCalls.push_back(
                Json::toolCall(item["id"].str().value_or(Json::randomHex(4)), textOr(item["name"]), item["input"]));
        }
    }
    if (answer["stop_reason"].str() == "refusal" && result.text.empty() && result.toolCalls.empty())
        throw refused(answer["stop_details"]);
    const JSONView usage = answer["usage"];
    result.usage = Usage{usage["input_tokens"].longValue(), usage["output_tokens"].longValue()};
    if (!content.items().empty())
        result.providerState = ProviderState{std::string(Wire::Anthropic), *content};
    return result;
}

HeaderList AnthropicAdapter::headers(const ProviderEntry& entry) const
{
    return {{"x-api-key", entry.field("apiKey")}, {"anthropic-version", std::string(ApiVersion)}};
}

ChatResult AnthropicAdapter::chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                  const Tools& tools, const CancelToken& cancel) const
{
    const JSON request(body(entry, messages, tools, m_http->options().maxOutputTokens));
    const JSON answer = m_http->sendJson("POST", ProviderEntries::baseUrl(entry) + "/messages", request.data(),
                                         headers(entry), cancel, m_http->options().timeout);
    return reply(answer);
}

Channel<ChatDelta> AnthropicAdapter::stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                            const Tools& tools) const
{
    JSONObject request = body(entry, messages, tools, m_http->options().maxOutputTokens);
    request.set("stream", JSON(true));
    struct Reading {
        Channel<SseEvent> events;
        StreamState state;
    };
    auto reading = std::make_shared<Reading>(Reading{
        m_http->sendSse("POST", ProviderEntries::baseUrl(entry) + "/messages", JSON(std::move(request)).data(), headers(entry)),
        StreamState()});
    return pulledStream([reading](const Emit<ChatDelta>& emit, const CancelToken& cancel) {
        auto event = reading->events.next(cancel);
        if (!event) {
            emit(reading->state.closing());
            return false;
        }
        if (const auto parsed = event->takeJson(); parsed && parsed->isObject())
            reading->state.handle(*parsed, event->event, emit);
        return true;
    });
}

} // namespace ostrel::ai
