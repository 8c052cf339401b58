#include "OstrelAI/Adapters/BedrockAdapter.h"
#include "OstrelAI/Client/AiClient.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"
#include "OstrelAI/tests/Support/BedrockSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace ostrel;
using namespace ostrel::ai;
using namespace ostrel::ai::testing;
using ostrel::testsupport::ProviderFixture;
using ostrel::testsupport::ProviderServer;

namespace {

const std::string Secret = "bedrock-secret-access-key";

ProviderEntry bedrockEntry(std::string region, std::string model, std::string token = "")
{
    return entryFor("bedrock", "",
                    {{"region", std::move(region)}, {"accessKeyId", "AKIATEST"}, {"secretAccessKey", Secret},
                     {"sessionToken", std::move(token)}},
                    std::move(model));
}

std::string bodyText(const std::vector<ChatMessage>& messages, const Tools& tools = std::nullopt)
{
    return JSON(BedrockAdapter::body(messages, tools, 4096)).text();
}

std::string fileText(const std::string& name)
{
    std::ifstream in(fixture(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Frames as one body, each frame cut in two where `cutAt` says, so messages cross chunk borders.
ProviderFixture streamFixture(const std::vector<Bytes>& frames, size_t cutAt = 7)
{
    ProviderFixture fixture;
    fixture.headers = {{"Content-Type", "application/vnd.amazon.eventstream"}};
    for (const auto& frame : frames) {
        const std::string bytes(frame.begin(), frame.end());
        fixture.body.push_back({{}, bytes.substr(0, cutAt)});
        fixture.body.push_back({{}, bytes.substr(cutAt)});
    }
    return fixture;
}

AiClientOptions fixedClock()
{
    AiClientOptions options;
    options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1704164645)); };
    return options;
}

} // namespace

TEST(BedrockAdapter, RequestBodies)
{
    struct Case { const char* name; std::vector<ChatMessage> messages; Tools tools; std::string body; };
    const Case cases[] = {
        {"empty texts: a space for the assistant, (empty) for the user",
         {ChatMessage::user("hi"), ChatMessage::assistant(""), ChatMessage::user("")}, std::vector<ToolSpec>{},
         R"({"messages":[{"role":"user","content":[{"text":"hi"}]},{"role":"assistant","content":[{"text":" "}]},)"
         R"J({"role":"user","content":[{"text":"(empty)"}]}],"inferenceConfig":{"maxTokens":4096}})J"},
        {"two calls, two results in one user message; no call id is null",
         {ChatMessage::user("go"), ChatMessage::assistant("Sure", {{"t1", "ls", {{"p", "/"}}}, {"t2", "cat", {}}}),
          ChatMessage::tool("t1", "ls", "a"), ChatMessage{.role = ChatRole::Tool, .content = "b"}, ChatMessage::user("more"),
          ChatMessage{.role = ChatRole::Tool, .content = "c", .toolCallId = "t3"}},
         std::vector<ToolSpec>{{"ls", "Lists", {{"type", "object"}}}},
         R"({"messages":[{"role":"user","content":[{"text":"go"}]},)"
         R"({"role":"assistant","content":[{"text":"Sure"},{"toolUse":{"toolUseId":"t1","name":"ls","input":{"p":"/"}}},)"
         R"({"toolUse":{"toolUseId":"t2","name":"cat","input":{}}}]},)"
         R"({"role":"user","content":[{"toolResult":{"toolUseId":"t1","content":[{"text":"a"}]}},)"
         R"({"toolResult":{"toolUseId":null,"content":[{"text":"b"}]}}]},)"
         R"({"role":"user","content":[{"text":"more"}]},)"
         R"({"role":"user","content":[{"toolResult":{"toolUseId":"t3","content":[{"text":"c"}]}}]}],)"
         R"("inferenceConfig":{"maxTokens":4096},)"
         R"("toolConfig":{"tools":[{"toolSpec":{"name":"ls","description":"Lists","inputSchema":{"json":{"type":"object"}}}}]}})"},
        {"only system messages, empty ones kept",
         {ChatMessage::system("Be brief."), ChatMessage::system("")}, std::nullopt,
         R"({"messages":[],"inferenceConfig":{"maxTokens":4096},"system":[{"text":"Be brief."},{"text":""}]})"},
        {"provider state is not Bedrock's: rebuilt from the text",
         {ChatMessage::assistant("x", {}, ProviderState{"gemini", JSON::array({1})})}, std::nullopt,
         R"({"messages":[{"role":"assistant","content":[{"text":"x"}]}],"inferenceConfig":{"maxTokens":4096}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bodyText(c.messages, c.tools), c.body);
    }
}

TEST(BedrockAdapter, WholeReplies)
{
    const ChatResult result = BedrockAdapter::reply(*JSON::parse(fileText("aws/converse-tools.json")));
    EXPECT_EQ(result.text, "Checking now.");
    ASSERT_EQ(result.toolCalls.size(), 4u);
    EXPECT_EQ(result.toolCalls[0], (ToolCall{"tooluse_1", "list_files", {{"path", "/tmp"}}}));
    EXPECT_EQ(result.toolCalls[1].name, "read_file");
    EXPECT_EQ(result.toolCalls[1].args, (JSONObject{{"path", "/etc/hosts"}}));
    EXPECT_EQ(result.toolCalls[1].id.size(), 8u);
    EXPECT_EQ(result.toolCalls[1].id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(result.toolCalls[2], (ToolCall{"", "as_array", {}, true}));     // "" is an id; an array is no object
    EXPECT_EQ(result.toolCalls[3], (ToolCall{"n", "as_number", {}, true}));
    EXPECT_EQ(result.usage, (Usage{31, 17}));
    EXPECT_FALSE(result.costUsd);
    EXPECT_FALSE(result.providerState);
    EXPECT_EQ(BedrockAdapter::reply(*JSON::parse(std::string_view(R"({"output":{"message":{"content":{}}}})"))), ChatResult{});
}

// Over HTTPS to the region's published runtime host (mapped to the loopback server), each
// request checked against its signature as it arrived: a header changed or added to the signed
// ones after signing fails here.
TEST(BedrockAdapter, SignedRequestsReachTheRegionsRuntimeHost)
{
    const std::vector<std::string> hosts = {"bedrock-runtime.us-east-1.amazonaws.com", "bedrock-runtime.eu-west-3.amazonaws.com"};
    ProviderServer server(ProviderServer::Scheme::Https, hosts);
    server.route("/model/amazon.nova-lite-v1/converse", ProviderFixture::json(200, fileText("aws/converse-tools.json")));
    server.route("/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse-stream",
                 streamFixture(converseFrames(fixture("aws/converse-stream-tools.txt"))));
    server.route("/model/denied/converse",
                 ProviderFixture::json(403, R"({"message":"The security token included in the request is invalid."})"));
    LoopbackMode loopback(&server, hosts);
    AiClient client(std::make_shared<URLSessionTransport>(), fixedClock());

    const ChatResult whole = client.chat(bedrockEntry("us-east-1", "amazon.nova-lite-v1"), {ChatMessage::user("hi")}, std::nullopt, {});
    EXPECT_EQ(whole.text, "Checking now.");
    const ChatResult streamed =
        folded(client.stream(bedrockEntry("eu-west-3", "anthropic.claude-3-haiku-20240307-v1:0", "session-token-value"),
                             {ChatMessage::user("logs?")}, std::vector<ToolSpec>{{"list_files", "Lists", {}}}));
    EXPECT_EQ(streamed.text, "Let me look.");
    try {
        client.chat(bedrockEntry("us-east-1", "denied"), {ChatMessage::user("hi")}, std::nullopt, {});
        ADD_FAILURE() << "not refused";
    } catch (const AiError& error) {
        EXPECT_EQ(error, AiError("HTTP 403: The security token included in the request is invalid.", AiErrorKind::Auth));
    }

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    struct Expect { std::string host; std::string region; std::string signedNames; std::string accept; };
    const Expect expected[] = {
        {hosts[0], "us-east-1", "content-type;host;x-amz-date", ""},
        {hosts[1], "eu-west-3", "content-type;host;x-amz-date;x-amz-security-token", "application/vnd.amazon.eventstream"},
        {hosts[0], "us-east-1", "content-type;host;x-amz-date", ""},
    };
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& request = requests[i];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("host"), expected[i].host);
        const std::string auth = request.header("authorization").value_or("");
        EXPECT_EQ(auth, expectedAuthorization(request, expected[i].region, "AKIATEST", Secret));
        EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIATEST/20240102/" + expected[i].region +
                                     "/bedrock/aws4_request, SignedHeaders=" + expected[i].signedNames + ", Signature="))
            << auth;
        EXPECT_EQ(request.header("x-amz-date"), "20240102T030405Z");
        EXPECT_EQ(request.header("content-type"), "application/json");
        if (!expected[i].accept.empty()) {
            EXPECT_EQ(request.header("accept"), expected[i].accept);
        }
        EXPECT_EQ(request.header("user-agent"), "Ostrel/1");
    }
    EXPECT_EQ(requests[1].header("x-amz-security-token"), "session-token-value");
    EXPECT_FALSE(requests[0].header("x-amz-security-token"));
    EXPECT_EQ(requests[1].target, "/model/anthropic.claude-3-haiku-20240307-v1%3A0/converse-stream");
    EXPECT_EQ(requests[0].body,
              R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"inferenceConfig":{"maxTokens":4096}})");
}

// The form requires a region, but an entry stored without one still goes to us-east-1.
TEST(BedrockAdapter, AnEmptyRegionIsUsEast1)
{
    auto http = std::make_shared<const AiHttp>(std::make_shared<RecordingTransport>(), fixedClock());
    const auto prepared = BedrockAdapter(http).request(bedrockEntry("", "a:b"), {ChatMessage::user("hi")}, std::nullopt, "converse");
    EXPECT_EQ(prepared.url, "https://bedrock-runtime.us-east-1.amazonaws.com/model/a%3Ab/converse");
    HeaderList names;
    for (const auto& [name, value] : prepared.headers)
        names.emplace_back(name, name == "authorization" ? value.substr(0, value.find(", Signature=")) : value);
    EXPECT_EQ(names, (HeaderList{{"authorization", "AWS4-HMAC-SHA256 Credential=AKIATEST/20240102/us-east-1/bedrock/aws4_request, "
                                                   "SignedHeaders=content-type;host;x-amz-date"},
                                 {"content-type", "application/json"},
                                 {"host", "bedrock-runtime.us-east-1.amazonaws.com"},
                                 {"x-amz-date", "20240102T030405Z"}}));
}

TEST(BedrockAdapter, StreamsTextToolsAndTheLastUsage)
{
    const std::vector<std::string> hosts = {"bedrock-runtime.us-east-1.amazonaws.com"};
    ProviderServer server(ProviderServer::Scheme::Https, hosts);
    const auto frames = converseFrames(fixture("aws/converse-stream-tools.txt"));
    server.route("/model/m/converse-stream", streamFixture(frames, 3));
    LoopbackMode loopback(&server, hosts);
    AiClient client(std::make_shared<URLSessionTransport>());
    std::vector<ChatDelta> seen;
    const ChatResult result = folded(client.stream(bedrockEntry("us-east-1", "m"), {ChatMessage::user("?")}, std::nullopt), &seen);
    const std::vector<ChatDelta> expected = {
        {.text = "Let me "},
        {.text = "look."},
        {.toolCall = ToolCallDelta{0, "tooluse_a1", "list_files", std::nullopt}},
        {.toolCall = ToolCallDelta{0, std::nullopt, std::nullopt, R"({"path":"/var/log"})"}},
        {.toolCall = ToolCallDelta{1, "tooluse_b2", "read_file", std::nullopt}},
        {.toolCall = ToolCallDelta{1, std::nullopt, std::nullopt, R"({"path":)"}},
        {.toolCall = ToolCallDelta{1, std::nullopt, std::nullopt, R"("/etc/hosts"})"}},
        {.usage = Usage{125, 44}},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(result.toolCalls, (std::vector<ToolCall>{{"tooluse_a1", "list_files", {{"path", "/var/log"}}},
                                                       {"tooluse_b2", "read_file", {{"path", "/etc/hosts"}}}}));
}

TEST(BedrockAdapter, StreamEndings)
{
    const auto bytesOf = [](const std::vector<Bytes>& frames) {
        std::string out;
        for (const auto& frame : frames)
            out.append(frame.begin(), frame.end());
        return out;
    };
    const Bytes text = converseEvent("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"a"}})");
    struct Case {
        const char* name;
        std::string body;
        std::vector<ChatDelta> deltas;
        std::optional<AiError> failure;
    };
    const Case cases[] = {
        {"no metadata: usage 0 and 0", bytesOf({text}), {{.text = "a"}, {.usage = Usage{}}}, std::nullopt},
        {"text and tool input in one delta: text first",
         bytesOf({converseEvent("contentBlockStart", R"({"contentBlockIndex":2,"start":{"toolUse":{"toolUseId":"u","name":"n"}}})"),
                  converseEvent("contentBlockDelta", R"({"contentBlockIndex":2,"delta":{"text":"t","toolUse":{"input":"{}"}}})"),
                  converseEvent("contentBlockDelta", R"({"contentBlockIndex":5,"delta":{"toolUse":{"input":"{\"x\":1}"}}})"),
                  converseEvent("unknownEvent", "{}"), encodeMessage({EventHeader::string(":message-type", "event")}, "{}")}),
         {{.toolCall = ToolCallDelta{0, "u", "n", std::nullopt}},
          {.text = "t"},
          {.toolCall = ToolCallDelta{0, std::nullopt, std::nullopt, "{}"}},
          {.usage = Usage{}}},
         std::nullopt},
        {"a start that is no tool use opens no call",
         bytesOf({converseEvent("contentBlockStart", R"({"contentBlockIndex":0,"start":{}})"),
                  converseEvent("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"toolUse":{"input":"{}"}}})"),
                  converseEvent("metadata", "not json")}),
         {{.usage = Usage{}}}, std::nullopt},
        {"exception: kind from its type", bytesOf(converseFrames(fixture("aws/converse-stream-throttled.txt"))),
         {{.text = "Partly"}},
         AiError("throttlingException: Too many tokens, please wait before trying again.", AiErrorKind::Limit)},
        {"exception with \"Message\"",
         bytesOf({encodeMessage({EventHeader::string(":message-type", "exception"),
                                 EventHeader::string(":exception-type", "validationException")},
                                R"({"Message":"Malformed input request"})")}),
         {}, AiError("validationException: Malformed input request", AiErrorKind::Bad)},
        {"error with its code and message headers",
         bytesOf({encodeMessage({EventHeader::string(":message-type", "error"), EventHeader::string(":error-code", "AccessDenied"),
                                 EventHeader::string(":error-message", "no access")},
                                "")}),
         {}, AiError("AccessDenied: no access", AiErrorKind::Unavailable)},
        {"error with nothing to say", bytesOf({encodeMessage({EventHeader::string(":message-type", "error")}, "")}), {},
         AiError("error: the stream failed", AiErrorKind::Unavailable)},
        {"a message without string headers is an error",
         bytesOf({text, encodeMessage({{"n", 4, {0, 0, 0, 1}}}, R"({"message":"odd"})")}), {{.text = "a"}},
         AiError("error: odd", AiErrorKind::Unavailable)},
        {"cut off inside a message", bytesOf({text}).substr(0, 20), {},
         AiError("Could not reach the provider: the answer was cut off", AiErrorKind::Unavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<RecordingTransport>(nullptr, [body = c.body](const AiRequest&) {
            return AiResponse(200, {}, ostrel::toBytes(body));
        });
        AiClient client(transport);
        std::vector<ChatDelta> seen;
        try {
            folded(client.stream(bedrockEntry("us-east-1", "m"), {ChatMessage::user("?")}, std::nullopt), &seen);
            EXPECT_FALSE(c.failure);
        } catch (const AiError& error) {
            EXPECT_EQ(std::optional(error), c.failure);
        }
        EXPECT_EQ(seen, c.deltas);
        EXPECT_EQ(transport->requests().at(0).header("Accept"), "application/vnd.amazon.eventstream");
    }
}
