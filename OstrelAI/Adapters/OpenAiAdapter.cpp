#include "OstrelAI/Adapters/OpenAiAdapter.h"

#include "OstrelAI/Core/TimeLimits.h"
#include "OstrelAI/Providers/ProviderEntries.h"

#include "OstrelPlatform/Text.h"

namespace ostrel::ai {

namespace {

constexpr std::string_view DefaultAzureVersion = "2024-10-21";

std::string withoutTrailingSlashes(std::string text)
{
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

AiError emptyAnswer()
{
    return AiError("The provider sent an empty answer", AiErrorKind::Bad);
}

// Looked at only when short: trimmed, a long event would be copied whole.
bool isDone(const std::string& data)
{
    return data.size() <= 64 && platform::Text::trimWhitespaceAndNewlines(data) == "[DONE]";
}

} // namespace

OpenAiAdapter::Request OpenAiAdapter::request(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                              const Tools& tools, bool streaming) const
{
    Request out;
    const std::string key = entry.field("apiKey");
    if (m_azure) {
        std::string version = entry.field("apiVersion");
        if (version.empty())
            version = DefaultAzureVersion;
        out.url = withoutTrailingSlashes(entry.field("endpoint")) + "/openai/deployments/" + escapedDataString(entry.model)
            + "/chat/completions?api-version=" + escapedDataString(version);
        out.headers.emplace_back("api-key", key);
    } else {
        out.url = ProviderEntries::baseUrl(entry) + "/chat/completions";
        out.body.set("model", JSON(entry.model));
        if (!key.empty())
            out.headers.emplace_back("Authorization", "Bearer " + key);
    }
    out.body.set("messages", JSON(messagesJson(messages)));
    if (tools && !tools->empty())
        out.body.set("tools", JSON(toolsJson(*tools)));
    if (entry.kind == "openrouter") {
        out.body.set("usage", JSON{{"include", true}});
        // Without the product's configured site the header is left out, never invented.
        if (const auto& referer = m_http->options().referer)
            out.headers.emplace_back("HTTP-Referer", *referer);
        out.headers.emplace_back("X-Title", m_http->options().title);
    }
    if (streaming) {
        out.body.set("stream", JSON(true));
        if (entry.kind != "mistral")
            out.body.set("stream_options", JSON{{"include_usage", true}});
    }
    return out;
}

JSON::Array OpenAiAdapter::messagesJson(const std::vector<ChatMessage>& messages)
{
    JSON::Array out;
    out.reserve(messages.size());
    for (const auto& message : messages) {
        switch (message.role) {
        case ChatRole::System:
        case ChatRole::User:
            out.push_back(JSON{{"role", std::string(toString(message.role))}, {"content", message.content}});
            break;
        case ChatRole::Assistant:
            if (message.toolCalls.empty()) {
                out.push_back(JSON{{"role", "assistant"}, {"content", message.content}});
            } else {
                JSON::Array calls;
                for (const auto& call : message.toolCalls)
                    calls.push_back(JSON{{"id", call.id},
                                         {"type", "function"},
                                         {"function", JSON{{"name", call.name}, {"arguments", JSON(call.args).text()}}}});
                out.push_back(JSON{{"role", "assistant"},
                                   {"content", message.content.empty() ? JSON() : JSON(message.content)},
                                   {"tool_calls", std::move(calls)}});
            }
            break;
        case ChatRole::Tool:
            out.push_back(JSON{{"role", "tool"}, {"tool_call_id", JSON(message.toolCallId)}, {"content", message.content}});
            break;
        }
    }
    return out;
}

JSON::Array OpenAiAdapter::toolsJson(const std::vector<ToolSpec>& tools)
{
    JSON::Array out;
    for (auto& schema : Json::toolSchema(tools))
        out.push_back(JSON{{"type", "function"}, {"function", std::move(schema)}});
    return out;
}

std::string OpenAiAdapter::contentText(JSONView content)
{
    if (const std::string* text = content.stringPointer())
        return *text;
    std::string out;
    for (const auto& part : content.items())
        if (const std::string* text = part["text"].stringPointer())
            out += *text;
    return out;
}

ChatResult OpenAiAdapter::reply(JSONView answer)
{
    const JSONView message = answer["choices"][0]["message"];
    if (!message.isObject())
        throw emptyAnswer();
    ChatResult result;
    result.text = contentText(message["content"]);
    for (const auto& item : message["tool_calls"].items()) {
        const JSONView function = item["function"];
        if (!function.isObject())
            continue;
        std::string name = function["name"].str().value_or("");
        if (name.empty())
            continue;
        std::string id = item["id"].str().value_or("");
        result.toolCalls.push_back(Json::toolCall(id.empty() ? Json::randomHex(4) : std::move(id), std::move(name), function["arguments"]));
    }
    const JSONView usage = answer["usage"];
    result.usage = Usage{usage["prompt_tokens"].longValue(), usage["completion_tokens"].longValue()};
    result.costUsd = usage["cost"].number();
    return result;
}

ChatResult OpenAiAdapter::chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                               const CancelToken& cancel) const
{
    const Request built = request(entry, messages, tools, false);
    const JSON answer = m_http->sendJson("POST", built.url, JSON(built.body).data(), built.headers, cancel,
                                         m_http->options().timeout);
    return reply(answer);
}

namespace {

// One streamed answer's reading state.
struct OpenAiStream {
    Channel<SseEvent> events;
    bool seenChoice = false;
    std::optional<JSON> usage;
    int64_t nextIndex = 0;
    int64_t lastIndex = 0;

    bool step(const Emit<ChatDelta>& emit, const CancelToken& cancel)
    {
        auto event = events.next(cancel);
        if (!event || isDone(event->data)) {
            finish(emit);
            return false;
        }
        const auto parsed = event->takeJson();
        if (!parsed || !parsed->isObject())
            return true;
        const JSON& object = *parsed;
        if (const JSONView error = object["error"]; error && !error.isNull() && !error.isArray())
            throw AiHttp::streamError(object);
        if (object["usage"].isObject())
            usage = object["usage"].value();
        const JSONView choice = object["choices"][0];
        if (!choice.isObject())
            return true;
        if (choice["usage"].isObject())
            usage = choice["usage"].value();
        const JSONView delta = choice["delta"].isObject() ? choice["delta"] : JSONView();
        if (std::string text = OpenAiAdapter::contentText(delta["content"]); !text.empty())
            emit(ChatDelta{.text = std::move(text)});
        for (const auto& item : delta["tool_calls"].items())
            emit(ChatDelta{.toolCall = piece(item)});
        seenChoice = true;
        return true;
    }

    ToolCallDelta piece(const JSON& item)
    {
        const auto id = item["id"].str();
        int64_t index;
        if (const auto given = item["index"].isPresent() ? item["index"]->intCase() : std::nullopt) {
            index = *given;
            nextIndex = std::max(nextIndex, index + 1);
        } else if ((id && !id->empty()) || nextIndex == 0) {
            index = nextIndex++;
        } else {
            index = lastIndex;   // a continuation of the call before
        }
        lastIndex = index;
        const JSONView function = item["function"];
        return ToolCallDelta{index, id, function["name"].str(), Json::toolArgumentsFragment(function["arguments"])};
    }

    void finish(const Emit<ChatDelta>& emit)
    {
        if (!seenChoice)
            throw emptyAnswer();
        const JSONView figures = usage ? JSONView(*usage) : JSONView();
        emit(ChatDelta{.usage = Usage{figures["prompt_tokens"].longValue(), figures["completion_tokens"].longValue()},
                       .costUsd = figures["cost"].number()});
    }
};

} // namespace

Channel<ChatDelta> OpenAiAdapter::stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                         const Tools& tools) const
{
    const Request built = request(entry, messages, tools, true);
    auto state = std::make_shared<OpenAiStream>();
    state->events = m_http->sendSse("POST", built.url, JSON(built.body).data(), built.headers);
    return pulledStream([state](const Emit<ChatDelta>& emit, const CancelToken& cancel) { return state->step(emit, cancel); });
}

} // namespace ostrel::ai
