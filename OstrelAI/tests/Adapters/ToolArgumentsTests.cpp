#include "OstrelAI/Adapters/AnthropicAdapter.h"
#include "OstrelAI/Adapters/BedrockAdapter.h"
#include "OstrelAI/Adapters/CohereAdapter.h"
#include "OstrelAI/Adapters/GeminiAdapter.h"
#include "OstrelAI/Adapters/OpenAiAdapter.h"
#include "OstrelAI/Client/AiClient.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"
#include "OstrelAI/tests/Support/BedrockSupport.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ostrel;
using namespace ostrel::ai;
using namespace ostrel::ai::testing;

namespace {

// The arguments member as the provider sent it, `value` being its JSON text; none leaves it out.
std::string member(const char* key, const std::optional<std::string>& value)
{
    return value ? std::string(",\"") + key + "\":" + *value : std::string();
}

std::string sse(const std::string& data, const std::string& event = "")
{
    return (event.empty() ? "" : "event: " + event + "\n") + "data: " + data + "\n\n";
}

std::string framed(const std::vector<Bytes>& frames)
{
    std::string out;
    for (const auto& frame : frames)
        out.append(frame.begin(), frame.end());
    return out;
}

ChatResult streamed(const ProviderEntry& entry, std::string body)
{
    auto transport = std::make_shared<RecordingTransport>(nullptr, [body = std::move(body)](const AiRequest&) {
        return AiResponse(200, {}, toBytes(body));
    });
    AiClient client(transport);
    return folded(client.stream(entry, {ChatMessage::user("?")}, std::nullopt));
}

// One call named "look" whose arguments are `value`, as each adapter reads it whole and streamed.
struct Wire {
    const char* name;
    std::function<ChatResult(const std::optional<std::string>& value)> read;
};

std::vector<Wire> wires()
{
    using V = const std::optional<std::string>&;
    const ProviderEntry openAi = entryFor("openai", "", {{"apiKey", "k"}}, "m");
    const ProviderEntry cohere = entryFor("cohere", "", {{"apiKey", "k"}}, "m");
    const ProviderEntry anthropic = entryFor("anthropic", "", {{"apiKey", "k"}}, "m");
    const ProviderEntry gemini = entryFor("gemini", "", {{"apiKey", "k"}}, "m");
    const ProviderEntry bedrock =
        entryFor("bedrock", "", {{"region", "us-east-1"}, {"accessKeyId", "AKIATEST"}, {"secretAccessKey", "s"}}, "m");
    return {
        {"OpenAI-style whole", [](V v) {
             return OpenAiAdapter::reply(*JSON::parse(
                 R"({"choices":[{"message":{"content":"","tool_calls":[{"id":"c1","function":{"name":"look")" +
                 member("arguments", v) + "}}]}}]}"));
         }},
        {"OpenAI-style streamed", [openAi](V v) {
             return streamed(openAi, sse(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"look")" +
                                         member("arguments", v) + "}}]}}]}") +
                                         "data: [DONE]\n\n");
         }},
        {"Cohere whole", [](V v) {
             return CohereAdapter::reply(*JSON::parse(R"({"message":{"tool_calls":[{"id":"c1","function":{"name":"look")" +
                                                      member("arguments", v) + "}}]}}"));
         }},
        {"Cohere streamed", [cohere](V v) {
             return streamed(cohere, sse(R"({"type":"tool-call-start","index":0,"delta":{"message":{"tool_calls":)"
                                         R"({"id":"c1","type":"function","function":{"name":"look")" +
                                             member("arguments", v) + "}}}}}",
                                         "tool-call-start") +
                                         sse(R"({"type":"message-end","delta":{}})", "message-end"));
         }},
        {"Anthropic-style whole", [](V v) {
             return AnthropicAdapter::reply(
                 *JSON::parse(R"({"content":[{"type":"tool_use","id":"c1","name":"look")" + member("input", v) + "}]}"));
         }},
        {"Anthropic-style streamed", [anthropic](V v) {
             return streamed(anthropic,
                             sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c1","name":"look","input":{}}})") +
                                 sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta")" +
                                     member("partial_json", v) + "}}") +
                                 sse(R"({"type":"content_block_stop","index":0})"));
         }},
        {"Gemini-style whole", [](V v) {
             return GeminiAdapter::reply(*JSON::parse(
                 R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"c1","name":"look")" + member("args", v) + "}}]}}]}"));
         }},
        {"Gemini-style streamed", [gemini](V v) {
             return streamed(gemini, sse(R"({"candidates":[{"content":{"role":"model","parts":[{"functionCall":{"id":"c1","name":"look")" +
                                         member("args", v) + R"(}}]},"finishReason":"STOP"}]})"));
         }},
        {"Bedrock whole", [](V v) {
             return BedrockAdapter::reply(*JSON::parse(
                 R"({"output":{"message":{"content":[{"toolUse":{"toolUseId":"c1","name":"look")" + member("input", v) + "}}]}}}"));
         }},
        {"Bedrock streamed", [bedrock](V v) {
             return streamed(bedrock,
                             framed({converseEvent("contentBlockStart",
                                                   R"({"contentBlockIndex":0,"start":{"toolUse":{"toolUseId":"c1","name":"look"}}})"),
                                     converseEvent("contentBlockDelta",
                                                   R"({"contentBlockIndex":0,"delta":{"toolUse":{"x":0)" + member("input", v) + "}}}")}));
         }},
    };
}

} // namespace

// Every adapter, whole and streamed, reads a call's arguments by the one rule: one JSON object
// (or its text) as it is, none as an empty object, anything else marked malformed so that the
// call is refused rather than run with nothing.
TEST(ToolArguments, EveryAdapterMarksArgumentsThatAreNotOneObject)
{
    struct Shape { const char* name; std::optional<std::string> value; bool malformed; JSONObject args; };
    const Shape shapes[] = {
        {"text that is no JSON", R"("rm -rf /")", true, {}},
        {"an array", "[1,2]", true, {}},
        {"a number", "7", true, {}},
        {"the JSON text of an array", R"("[1,2]")", true, {}},
        {"cut JSON text", R"("{\"path\":\"/")", true, {}},
        {"null", "null", false, {}},
        {"missing", std::nullopt, false, {}},
        {"an object", R"({"path":"/"})", false, {{"path", "/"}}},
        {"the JSON text of an object", R"("{\"path\":\"/\"}")", false, {{"path", "/"}}},
    };
    for (const auto& wire : wires()) {
        for (const auto& shape : shapes) {
            SCOPED_TRACE(std::string(wire.name) + ", " + shape.name);
            const ChatResult result = wire.read(shape.value);
            ASSERT_EQ(result.toolCalls.size(), 1u);
            EXPECT_EQ(result.toolCalls[0].name, "look");
            EXPECT_EQ(result.toolCalls[0].malformed, shape.malformed);
            EXPECT_EQ(result.toolCalls[0].args, shape.args);
        }
    }
}
