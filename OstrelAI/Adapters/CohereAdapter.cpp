#include "OstrelAI/Adapters/CohereAdapter.h"

#include "OstrelAI/Adapters/OpenAiAdapter.h"
#include "OstrelAI/Core/TimeLimits.h"
#include "OstrelAI/Providers/ProviderEntries.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::ai {

namespace {

std::string address(const ProviderEntry& entry)
{
    return ProviderEntries::baseUrl(entry) + "/v2/chat";
}

HeaderList headersOf(const ProviderEntry& entry)
{
    return {{"Authorization", "Bearer " + entry.field("apiKey")}};
}

JSON messageJson(const ChatMessage& message)
{
    switch (message.role) {
    case ChatRole::System:
    case ChatRole::User:
        return JSON{{"role", std::string(toString(message.role))}, {"content", message.content}};
    case ChatRole::Assistant: {
        if (message.toolCalls.empty())
            return JSON{{"role", "assistant"}, {"content", message.content}};
        JSON::Array calls;
        for (const auto& call : message.toolCalls)
            calls.push_back(JSON{{"id", call.id},
                                 {"type", "function"},
                                 {"function", JSON{{"name", call.name}, {"arguments", JSON(call.args).text()}}}});
        return JSON{{"role", "assistant"},
                    {"tool_plan", message.content.empty() ? std::string("Checking.") : message.content},
                    {"tool_calls", std::move(calls)}};
    }
    case ChatRole::Tool:
        return JSON{{"role", "tool"}, {"tool_call_id", JSON(message.toolCallId)}, {"content", message.content}};
    }
    return JSON();
}

Usage usageOf(JSONView usage)
{
    return Usage{usage["tokens"]["input_tokens"].longValue(), usage["tokens"]["output_tokens"].longValue()};
}

// The error of a "message-end" that carries one, as an object streamError reads.
JSON endError(JSONView error)
{
    if (error.isObject())
        return JSON{{"error", *error}};
    JSONObject inner;
    if (const std::string* text = error.stringPointer())
        inner.set("message", JSON(*text));
    else
        inner.set("message", JSON());
    return JSON{{"error", JSON(std::move(inner))}};
}

} // namespace

JSONObject CohereAdapter::body(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools)
{
    JSON::Array list;
    list.reserve(messages.size());
    for (const auto& message : messages)
        list.push_back(messageJson(message));
    JSONObject out{{"model", entry.model}, {"messages", std::move(list)}};
    if (tools && !tools->empty())
        out.set("tools", JSON(OpenAiAdapter::toolsJson(*tools)));
    return out;
}

ChatResult CohereAdapter::reply(JSONView answer)
{
    const JSONView message = answer["message"];
    ChatResult result;
    for (const auto& part : message["content"].items())
        if (part["type"].str() == "text")
            if (const std::string* text = part["text"].stringPointer())
                result.text += *text;
    for (const auto& item : message["tool_calls"].items()) {
        const auto name = item["function"]["name"].str();
        if (!item.isObject() || !name || name->empty())
            continue;
        result.toolCalls.push_back(Json::toolCall(item["id"].str().value_or(Json::randomHex(4)), *name, item["function"]["arguments"]));
    }
    result.usage = usageOf(answer["usage"]);
    return result;
}

ChatResult CohereAdapter::chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                               const CancelToken& cancel) const
{
    const JSON answer = m_http->sendJson("POST", address(entry), JSON(body(entry, messages, tools)).data(),
                                         headersOf(entry), cancel, m_http->options().timeout);
    return reply(answer);
}

namespace {

// One streamed answer's reading state.
struct CohereStream {
    Channel<SseEvent> events;
    Usage usage;
    int64_t nextIndex = 0;

    bool step(const Emit<ChatDelta>& emit, const CancelToken& cancel)
    {
        auto event = events.next(cancel);
        // Looked at only when short: trimmed, a long event would be copied whole.
        if (!event || (event->data.size() <= 64 && platform::Text::trimWhitespaceAndNewlines(event->data) == "[DONE]")) {
            emit(ChatDelta{.usage = usage});
            return false;
        }
        const auto parsed = event->takeJson();
        if (!parsed || !parsed->isObject())
            return true;
        const JSON& object = *parsed;
        const auto kind = object["type"].isString() ? object["type"].str() : event->event;
        if (!kind)
            return true;
        const JSONView delta = object["delta"];
        const JSONView message = delta.isObject() && !delta.objectValue()->isEmpty() ? delta["message"] : JSONView();
        if (*kind == "content-delta") {
            const std::string* text = message["content"]["text"].stringPointer();
            if (text && !text->empty())
                emit(ChatDelta{.text = *text});
        } else if (*kind == "tool-call-start") {
            const int64_t index = object["index"] ? object["index"].longValue() : nextIndex;
            nextIndex = std::max(nextIndex, index + 1);
            const JSONView call = message["tool_calls"].isObject() ? message["tool_calls"] : JSONView();
            auto fragment = Json::toolArgumentsFragment(call["function"]["arguments"]);
            if (fragment && fragment->empty())
                fragment.reset();
            emit(ChatDelta{.toolCall = ToolCallDelta{index, call["id"].str(), call["function"]["name"].str(),
                                                     std::move(fragment)}});
        } else if (*kind == "tool-call-delta") {
            const auto fragment = Json::toolArgumentsFragment(message["tool_calls"]["function"]["arguments"]);
            if (!fragment || fragment->empty())
                return true;
            const int64_t index = object["index"] ? object["index"].longValue() : std::max<int64_t>(nextIndex - 1, 0);
            emit(ChatDelta{.toolCall = ToolCallDelta{index, std::nullopt, std::nullopt, *fragment}});
        } else if (*kind == "message-end") {
            if (const JSONView error = delta["error"]; error && !error.isNull())
                throw AiHttp::streamError(endError(error));
            usage = usageOf(delta["usage"]);
        } else if (*kind == "error") {
            throw AiHttp::streamError(object);
        }
        return true;
    }
};

} // namespace

Channel<ChatDelta> CohereAdapter::stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                         const Tools& tools) const
{
    JSONObject request = body(entry, messages, tools);
    request.set("stream", JSON(true));
    auto state = std::make_shared<CohereStream>();
    state->events = m_http->sendSse("POST", address(entry), JSON(std::move(request)).data(), headersOf(entry));
    return pulledStream([state](const Emit<ChatDelta>& emit, const CancelToken& cancel) { return state->step(emit, cancel); });
}

} // namespace ostrel::ai
