#include "OstrelAI/Adapters/BedrockAdapter.h"

#include "OstrelAI/Aws/AwsEventStream.h"
#include "OstrelAI/Aws/SigV4.h"

#include <map>

namespace ostrel::ai {

namespace {

constexpr std::string_view DefaultRegion = "us-east-1";
constexpr std::string_view EventStreamType = "application/vnd.amazon.eventstream";

std::string regionOf(const ProviderEntry& entry)
{
    const std::string region = entry.field("region");
    return region.empty() ? std::string(DefaultRegion) : region;
}

// The published host of Bedrock's runtime in a region.
std::string runtimeAddress(std::string_view region)
{
    return "https://bedrock-runtime." + escapedDataString(region) + ".amazonaws.com";
}

struct Turn {
    std::string role;
    JSON::Array blocks;
};

bool endsWithToolResult(const std::vector<Turn>& turns)
{
    if (turns.empty() || turns.back().role != "user" || turns.back().blocks.empty())
        return false;
    const JSONObject* last = turns.back().blocks.back().objectValue();
    return last && !last->isEmpty() && last->contains("toolResult");
}

JSON textBlock(std::string text)
{
    return JSON{{"text", std::move(text)}};
}

std::vector<Turn> turnsOf(const std::vector<ChatMessage>& messages)
{
    std::vector<Turn> turns;
    for (const auto& message : messages) {
        switch (message.role) {
        case ChatRole::System:
            break;
        case ChatRole::User:
            turns.push_back({"user", {textBlock(message.content.empty() ? "(empty)" : message.content)}});
            break;
        case ChatRole::Assistant: {
            Turn turn{"assistant", {}};
            if (!message.content.empty())
                turn.blocks.push_back(textBlock(message.content));
            for (const auto& call : message.toolCalls)
                turn.blocks.push_back(JSON{{"toolUse", JSON{{"toolUseId", call.id}, {"name", call.name}, {"input", call.args}}}});
            if (turn.blocks.empty())
                turn.blocks.push_back(textBlock(" "));
            turns.push_back(std::move(turn));
            break;
        }
        case ChatRole::Tool: {
            JSON block{{"toolResult", JSON{{"toolUseId", JSON(message.toolCallId)},
                                           {"content", JSON::array({textBlock(message.content)})}}}};
            if (endsWithToolResult(turns))
                turns.back().blocks.push_back(std::move(block));
            else
                turns.push_back({"user", {std::move(block)}});
            break;
        }
        }
    }
    return turns;
}

bool isFilledObject(JSONView value)
{
    return value.isObject() && !value.objectValue()->isEmpty();
}

std::optional<std::string> header(const AwsEventStream::Message& message, const std::string& name)
{
    const auto found = message.headers.find(name);
    return found == message.headers.end() ? std::nullopt : std::optional(found->second);
}

// The error an exception or error message ends the stream with.
AiError streamFailure(const AwsEventStream::Message& message, const std::optional<JSON>& payload)
{
    const std::string type = header(message, ":exception-type").value_or(header(message, ":error-code").value_or("error"));
    std::optional<std::string> text;
    if (payload) {
        text = (*payload)["message"].str();
        if (!text)
            text = (*payload)["Message"].str();
    }
    if (!text)
        text = header(message, ":error-message");
    const JSON error{{"error", JSON{{"type", type}, {"message", type + ": " + text.value_or("the stream failed")}}}};
    return AiHttp::streamError(error);
}

// One streamed answer's reading state, owned by the stream.
struct BedrockStream {
    AiHttpPtr http;
    BedrockAdapter::Prepared prepared;
    std::optional<ChunkReader> reader;
    std::map<int64_t, int64_t> toolIndexes;     // content-block index to tool-call index
    int64_t tokensIn = 0;
    int64_t tokensOut = 0;

    bool step(const Emit<ChatDelta>& emit, const CancelToken& cancel)
    {
        if (!reader)
            reader.emplace(http->open("POST", prepared.url, std::move(prepared.body), std::move(prepared.headers),
                                      std::string(EventStreamType), cancel));
        auto message = AwsEventStream::read(*reader, http->options().timeout, cancel);
        if (!message) {
            emit(ChatDelta{.usage = Usage{tokensIn, tokensOut}});
            return false;
        }
        const auto payload = JSON::parse(message->payload);
        // A long frame is held as its text or as its tree, never as both.
        Bytes().swap(message->payload);
        if (message->headers.empty() || header(*message, ":message-type") != "event")
            throw streamFailure(*message, payload);
        if (const auto type = header(*message, ":event-type"))
            handle(*type, payload ? JSONView(*payload) : JSONView(), emit);
        return true;
    }

    void handle(const std::string& type, JSONView payload, const Emit<ChatDelta>& emit)
    {
        const int64_t block = payload.isObject() ? payload["contentBlockIndex"].longValue() : 0;
        if (type == "contentBlockStart") {
            const JSONView start = payload["start"];
            if (!isFilledObject(start) || !start["toolUse"].isObject())
                return;
            const auto index = static_cast<int64_t>(toolIndexes.size());
            toolIndexes[block] = index;
            const JSONView use = start["toolUse"];
            emit(ChatDelta{.toolCall = ToolCallDelta{toolIndexes[block], use["toolUseId"].str(), use["name"].str(), std::nullopt}});
        } else if (type == "contentBlockDelta") {
            const JSONView delta = payload["delta"];
            if (!isFilledObject(delta))
                return;
            if (const std::string* text = delta["text"].stringPointer(); text && !text->empty())
                emit(ChatDelta{.text = *text});
            const JSONView use = delta["toolUse"];
            const auto input = Json::toolArgumentsFragment(use["input"]);
            const auto index = toolIndexes.find(block);
            if (isFilledObject(use) && input && !input->empty() && index != toolIndexes.end())
                emit(ChatDelta{.toolCall = ToolCallDelta{index->second, std::nullopt, std::nullopt, *input}});
        } else if (type == "metadata") {
            tokensIn = payload["usage"]["inputTokens"].longValue();
            tokensOut = payload["usage"]["outputTokens"].longValue();
        }
    }
};

} // namespace

JSONObject BedrockAdapter::body(const std::vector<ChatMessage>& messages, const Tools& tools, int64_t maxTokens)
{
    JSON::Array list;
    for (auto& turn : turnsOf(messages))
        list.push_back(JSON{{"role", turn.role}, {"content", JSON(std::move(turn.blocks))}});
    JSONObject out{{"messages", std::move(list)}, {"inferenceConfig", JSON{{"maxTokens", maxTokens}}}};
    JSON::Array system;
    bool hasSystem = false;
    for (const auto& message : messages) {
        if (message.role == ChatRole::System) {
            system.push_back(textBlock(message.content));
            hasSystem = true;
        }
    }
    if (hasSystem)
        out.set("system", JSON(std::move(system)));
    if (tools && !tools->empty()) {
        JSON::Array specs;
        for (const auto& tool : *tools)
            specs.push_back(JSON{{"toolSpec", JSON{{"name", tool.name},
                                                   {"description", tool.description},
                                                   {"inputSchema", JSON{{"json", tool.parameters}}}}}});
        out.set("toolConfig", JSON{{"tools", JSON(std::move(specs))}});
    }
    return out;
}

ChatResult BedrockAdapter::reply(JSONView answer)
{
    const JSONView content = answer["output"]["message"]["content"];
    ChatResult result;
    for (const auto& block : content.items()) {
        if (const std::string* text = block["text"].stringPointer())
            result.text += *text;
        const JSONView use = block["toolUse"];
        const auto name = use["name"].str();
        if (!isFilledObject(use) || !name || name->empty())
            continue;
        result.toolCalls.push_back(Json::toolCall(use["toolUseId"].str().value_or(Json::randomHex(4)), *name, use["input"]));
    }
    const JSONView usage = answer["usage"];
    result.usage = Usage{usage["inputTokens"].longValue(), usage["outputTokens"].longValue()};
    return result;
}

BedrockAdapter::Prepared BedrockAdapter::request(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                                 const Tools& tools, std::string_view operation) const
{
    const std::string region = regionOf(entry);
    Prepared prepared;
    prepared.body = JSON(body(messages, tools, m_http->options().bedrockMaxTokens)).data();
    prepared.url = runtimeAddress(region) + "/model/" + escapedDataString(entry.model) + "/" + std::string(operation);
    const std::string token = entry.field("sessionToken");
    const SigV4::Credentials credentials{entry.field("accessKeyId"), entry.field("secretAccessKey"),
                                         token.empty() ? std::nullopt : std::optional(token)};
    const auto signedHeaders = SigV4::sign("POST", prepared.url, prepared.body, region, "bedrock", credentials,
                                           m_http->options().clock(), {{"content-type", "application/json"}});
    prepared.headers.assign(signedHeaders.begin(), signedHeaders.end());
    return prepared;
}

ChatResult BedrockAdapter::chat(const ProviderEntry& entry, const std::vector<ChatMessage>& messages, const Tools& tools,
                                const CancelToken& cancel) const
{
    Prepared prepared = request(entry, messages, tools, "converse");
    const JSON answer = m_http->sendJson("POST", prepared.url, std::move(prepared.body), prepared.headers, cancel,
                                         m_http->options().timeout);
    return reply(answer);
}

Channel<ChatDelta> BedrockAdapter::stream(const ProviderEntry& entry, const std::vector<ChatMessage>& messages,
                                          const Tools& tools) const
{
    auto state = std::make_shared<BedrockStream>();
    state->http = m_http;
    state->prepared = request(entry, messages, tools, "converse-stream");
    return pulledStream([state](const Emit<ChatDelta>& emit, const CancelToken& cancel) { return state->step(emit, cancel); });
}

} // namespace ostrel::ai
