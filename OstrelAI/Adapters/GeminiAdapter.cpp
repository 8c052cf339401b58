#include "OstrelAI/Adapters/GeminiAdapter.h"

#include "OstrelAI/Providers/ProviderCatalog.h"
#include "OstrelAI/Providers/ProviderEntries.h"
#include "OstrelAI/Vertex/VertexAuth.h"

#include <set>

namespace ostrel::ai {

namespace {

constexpr std::string_view DefaultLocation = "us-central1";

std::string operationOf(bool streaming)
{
    return streaming ? "streamGenerateContent?alt=sse" : "generateContent";
}

bool isFilledObject(JSONView value)
{
    return value.isObject() && !value.objectValue()->isEmpty();
}

bool isThought(JSONView part)
{
    return part["thought"].isPresent() && part["thought"]->kind() == JSON::Kind::Bool && part["thought"].isTrue();
}

struct Entry {
    std::string role;
    JSON::Array parts;
};

bool endsWithFunctionResponse(const std::vector<Entry>& entries)
{
    if (entries.empty() || entries.back().role != "user" || entries.back().parts.empty())
        return false;
    const JSONObject* last = entries.back().parts.back().objectValue();
    return last && last->contains("functionResponse");
}

std::vector<Entry> contentsOf(const std::vector<ChatMessage>& messages)
{
    std::vector<Entry> entries;
    std::set<std::string> seenIds;
    for (const auto& message : messages) {
        switch (message.role) {
        case ChatRole::System:
            break;
        case ChatRole::User:
            entries.push_back({"user", {JSON{{"text", message.content.empty() ? std::string("(empty)") : message.content}}}});
            break;
        case ChatRole::Assistant: {
            const auto& state = message.providerState;
            if (state && state->wire == Wire::Gemini && state->raw.isArray() && !state->raw.items().empty()) {
                for (const auto& part : state->raw.items())
                    if (part["functionCall"].isObject())
                        if (const std::string* id = part["functionCall"]["id"].stringPointer(); id && !id->empty())
                            seenIds.insert(*id);
                entries.push_back({"model", state->raw.items()});
                break;
            }
            Entry entry{"model", {}};
            if (!message.content.empty())
                entry.parts.push_back(JSON{{"text", message.content}});
            for (const auto& call : message.toolCalls)
                entry.parts.push_back(JSON{{"functionCall", JSON{{"name", call.name}, {"args", call.args}}}});
            if (entry.parts.empty())
                entry.parts.push_back(JSON{{"text", ""}});
            entries.push_back(std::move(entry));
            break;
        }
        case ChatRole::Tool: {
            JSONObject response{{"name", JSON(message.name)}, {"response", JSON{{"content", message.content}}}};
            if (message.toolCallId && seenIds.contains(*message.toolCallId))
                response.set("id", JSON(*message.toolCallId));
            JSON part{{"functionResponse", JSON(std::move(response))}};
            if (endsWithFunctionResponse(entries))
                entries.back().parts.push_back(std::move(part));
            else
                entries.push_back({"user", {std::move(part)}});
            break;
        }
        }
    }
    return entries;
}

Usage usageOf(JSONView record)
{
    return Usage{record["promptTokenCount"].longValue(),
                 record["candidatesTokenCount"].longValue() + record["thoughtsTokenCount"].longValue()};
}

// The first candidate's content object, or absent.
JSONView contentOf(JSONView answer)
{
    const JSONView candidate = answer["candidates"][0];
    return isFilledObject(candidate) && candidate["content"].isObject() ? candidate["content"] : JSONView();
}

// One stream's reading state, owned by the stream.
struct GeminiStream {
    GeminiAdapter::Flavour flavour;
    ProviderEntryPtr entry;
    Bytes body;
    std::optional<Channel<SseEvent>> events;
    AiHttpPtr http;
    JSON::Array rawParts;
    int64_t calls = 0;
    bool answered = false;
    std::optional<JSON> lastEvent;
    std::optional<JSON> usageRecord;

    bool step(const Emit<ChatDelta>& emit, const CancelToken& cancel)
    {
        if (!events) {
            GeminiAdapter::Target target = GeminiAdapter::target(*http, flavour, *entry, true, cancel);
            events.emplace(http->sendSse("POST", std::move(target.url), std::move(body), std::move(target.headers)));
        }
        auto event = events->next(cancel);
        if (!event) {
            if (!answered)
                throw GeminiAdapter::noAnswer(lastEvent ? JSONView(*lastEvent) : JSONView());
            ChatDelta last{.usage = usageRecord ? usageOf(*usageRecord) : Usage{}};
            if (calls > 0)
                last.providerState = ProviderState{std::string(Wire::Gemini), JSON(std::move(rawParts))};
            emit(std::move(last));
            return false;
        }
        auto parsed = event->takeJson();
        if (!parsed || !parsed->isObject())
            return true;
        handle(*parsed, emit);
        lastEvent = std::move(parsed);
        return true;
    }

    void handle(const JSON& object, const Emit<ChatDelta>& emit)
    {
        if (object["error"].isObject())
            throw AiHttp::streamError(object);
        if (object["usageMetadata"].isObject())
            usageRecord = object["usageMetadata"].value();
        const JSONView content = contentOf(object);
        if (!content)
            return;
        for (const auto& part : content["parts"].items()) {
            if (part.isNull())
                continue;
            rawParts.push_back(part);
            if (const std::string* text = part["text"].stringPointer(); text && !isThought(part) && !text->empty())
                emit(ChatDelta{.text = *text});
            if (auto call = GeminiAdapter::callOf(part)) {
                emit(ChatDelta{.toolCall = ToolCallDelta{calls, call->id, call->name,
                                                         call->malformed ? Json::toolArgumentsFragment(part["functionCall"]["args"])
                                                                         : JSON(call->args).text()}});
                ++calls;
            }
        }
        answered = true;
    }
};

} // namespace

JSONObject GeminiAdapter::body(const std::vector<ChatMessage>& messages, const Tools& tools)
{
    std::string system;
    bool first = true;
    for (const auto& message : messages) {
        if (message.role != ChatRole::System)
            continue;
        system += (first ? "" : "\n\n") + message.content;
        first = false;
    }
    JSON::Array contents;
    for (auto& entry : contentsOf(messages))
        contents.push_back(JSON{{"role", entry.role}, {"parts", JSON(std::move(entry.parts))}});
    JSONObject out{{"contents", std::move(contents)}};
    if (!system.empty())
        out.set("systemInstruction", JSON{{"parts", JSON::array({JSON{{"text", system}}})}});
    if (tools && !tools->empty())
        out.set("tools", JSON::array({JSON{{"functionDeclarations", JSON(Json::toolSchema(*tools))}}}));
    return out;
}

std::optional<ToolCall> GeminiAdapter::callOf(JSONView part)
{
    if (!isFilledObject(part))
        return std::nullopt;
    const JSONView call = part["functionCall"];
    const auto name = call["name"].str();
    if (!isFilledObject(call) || !name || name->empty())
        return std::nullopt;
    const auto id = call["id"].str();
    return Json::toolCall(id && !id->empty() ? *id : Json::randomHex(4), *name, call["args"]);
}

AiError GeminiAdapter::noAnswer(JSONView value)
{
    std::string message = "The model returned no answer";
    if (const auto reason = value["promptFeedback"]["blockReason"].str(); reason && !reason->empty())
        message += " (" + *reason + ")";
    return AiError(message, AiErrorKind::Bad);
}

ChatResult GeminiAdapter::reply(JSONView answer)
{
    const JSONView content = contentOf(answer);
    if (!content)
        throw noAnswer(answer);
    const JSONView parts = content["parts"].isArray() ? content["parts"] : JSONView();
    ChatResult result;
    for (const auto& part : parts.items()) {
        if (auto call = callOf(part))
            result.toolCalls.push_back(std::move(*call));
        if (const std::string* text = part["text"].stringPointer(); text && !isThought(part))
            result.text += *text;
    }
    result.usage = usageOf(answer["usageMetadata"]);
    if (!result.toolCalls.empty())
        result.providerState = ProviderState{std::string(Wire::Gemini), *parts};
    return result;
}

GeminiAdapter::Target GeminiAdapter::target(const AiHttp& http, Flavour flavour, const ProviderEntry& entry,
                                            bool streaming, const CancelToken& cancel)
{
    const std::string operation = operationOf(streaming);
    if (flavour == Flavour::Gemini) {
        std::string_view model = entry.model;
        if (model.starts_with("models/"))
            model.remove_prefix(7);
        return {ProviderEntries::baseUrl(entry) + "/models/" + escapedDataString(model) + ":" + operation,
                {{"x-goog-api-key", entry.field("apiKey")}}};
    }
    std::string location = entry.field("location");
    if (location.empty())
        location = DefaultLocation;
    const std::string& service = http.options().vertexHost;
    const std::string host = location == "global" ? service : escapedDataString(location) + "-" + service;
    Target out{"https://" + host + "/v1/projects/" + escapedDataString(entry.field("project")) + "/locations/"
                   + escapedDataString(location) + "/publishers/google/models/" + escapedDataString(entry.model) + ":"
                   + operation,
               {}};
    out.headers.emplace_back("Authorization", "Bearer " + VertexAuth::token(http, entry.field("serviceAccount"), cancel));
    return out;
}

ChatResult GeminiAdapter::chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                               const CancelToken& cancel) const
{
    const Target to = target(*m_http, m_flavour, entry, false, cancel);
    const JSON answer = m_http->sendJson("POST", to.url, JSON(body(messages, tools)).data(), to.headers, cancel,
                                         m_http->options().timeout);
    return reply(answer);
}

Channel<ChatDelta> GeminiAdapter::stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                         const Tools& tools) const
{
    auto state = std::make_shared<GeminiStream>();
    state->flavour = m_flavour;
    state->entry = entry.clone();
    state->body = JSON(body(messages, tools)).data();
    state->http = m_http;
    return pulledStream([state](const Emit<ChatDelta>& emit, const CancelToken& cancel) { return state->step(emit, cancel); });
}

} // namespace ostrel::ai
