#include "OstrelAI/Adapters/GeminiAdapter.h"
#include "OstrelAI/Client/AiClient.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"
#include "OstrelAI/tests/Support/ServiceAccounts.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace ostrel;
using namespace ostrel::ai;
using namespace ostrel::ai::testing;
using ostrel::testsupport::ProviderFixture;
using ostrel::testsupport::ProviderServer;

namespace {

std::string bodyText(const std::vector<ChatMessage>& messages, const Tools& tools = std::nullopt)
{
    return JSON(GeminiAdapter::body(messages, tools)).text();
}

std::string uniqueEmail()
{
    static std::atomic<int> counter{0};
    return "gemini-test-" + std::to_string(++counter) + "@proj.iam.gserviceaccount.com";
}

ProviderEntry vertexEntry(std::string location, std::string model, std::string serviceAccount, std::string project = "my-proj")
{
    return entryFor("vertex_ai", "",
                    {{"project", std::move(project)}, {"location", std::move(location)}, {"serviceAccount", std::move(serviceAccount)}},
                    std::move(model));
}

bool isHexId(const std::string& id)
{
    return id.size() == 8 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

TEST(GeminiAdapter, RequestBodies)
{
    const JSON stateParts = *JSON::parse(std::string_view(
        R"([{"text":"t","thought":true,"x":1},{"functionCall":{"id":"fc-9","name":"ls","args":{}}},{"functionCall":{"id":"","name":"n"}}])"));
    struct Case { const char* name; std::vector<ChatMessage> messages; Tools tools; std::string body; };
    const Case cases[] = {
        {"system texts anywhere, joined by a blank line",
         {ChatMessage::system("A"), ChatMessage::user("q"), ChatMessage::system("B")}, std::vector<ToolSpec>{},
         R"({"contents":[{"role":"user","parts":[{"text":"q"}]}],"systemInstruction":{"parts":[{"text":"A\n\nB"}]}})"},
        {"empty user and assistant texts",
         {ChatMessage::user(""), ChatMessage::assistant(""), ChatMessage::user("again")}, std::nullopt,
         R"J({"contents":[{"role":"user","parts":[{"text":"(empty)"}]},{"role":"model","parts":[{"text":""}]},)J"
         R"J({"role":"user","parts":[{"text":"again"}]}]})J"},
        {"calls without ids; results merged; a result after user text starts a turn",
         {ChatMessage::user("go"), ChatMessage::assistant("", {{"c1", "ls", {{"p", "/"}}}, {"c2", "cat", {}}}),
          ChatMessage::tool("c1", "ls", "a"), ChatMessage{.role = ChatRole::Tool, .content = ""},
          ChatMessage::assistant("Now", {{"c3", "ls", {}}}), ChatMessage::user("hm"), ChatMessage::tool("c3", "ls", "x")},
         std::vector<ToolSpec>{{"ls", "Lists", {{"type", "object"}}}},
         R"({"contents":[{"role":"user","parts":[{"text":"go"}]},)"
         R"({"role":"model","parts":[{"functionCall":{"name":"ls","args":{"p":"/"}}},{"functionCall":{"name":"cat","args":{}}}]},)"
         R"({"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"content":"a"}}},)"
         R"({"functionResponse":{"name":null,"response":{"content":""}}}]},)"
         R"({"role":"model","parts":[{"text":"Now"},{"functionCall":{"name":"ls","args":{}}}]},)"
         R"({"role":"user","parts":[{"text":"hm"}]},)"
         R"({"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"content":"x"}}}]}],)"
         R"("tools":[{"functionDeclarations":[{"name":"ls","description":"Lists","parameters":{"type":"object"}}]}]})"},
        {"a Gemini state goes back as stored; only ids seen there travel",
         {ChatMessage::assistant("ignored", {{"zz", "x", {}}}, ProviderState{"gemini", stateParts}),
          ChatMessage::tool("fc-9", "ls", "out"), ChatMessage::tool("zz", "x", "out2"),
          ChatMessage::assistant("rebuilt", {}, ProviderState{"anthropic", JSON::array({1})}),
          ChatMessage::assistant("also rebuilt", {}, ProviderState{"gemini", JSON::array({})})},
         std::nullopt,
         R"({"contents":[{"role":"model","parts":[{"text":"t","thought":true,"x":1},{"functionCall":{"id":"fc-9","name":"ls","args":{}}},)"
         R"({"functionCall":{"id":"","name":"n"}}]},)"
         R"({"role":"user","parts":[{"functionResponse":{"name":"ls","response":{"content":"out"},"id":"fc-9"}},)"
         R"({"functionResponse":{"name":"x","response":{"content":"out2"}}}]},)"
         R"({"role":"model","parts":[{"text":"rebuilt"}]},{"role":"model","parts":[{"text":"also rebuilt"}]}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bodyText(c.messages, c.tools), c.body);
    }
}

TEST(GeminiAdapter, WholeAnswers)
{
    const auto answer = *JSON::parse(readFile(fixture("gemini-generate.json")));
    const ChatResult result = GeminiAdapter::reply(answer);
    EXPECT_EQ(result.text, "Let me check the logs.");
    ASSERT_EQ(result.toolCalls.size(), 3u);
    EXPECT_TRUE(isHexId(result.toolCalls[0].id));
    EXPECT_EQ(result.toolCalls[0].args, (JSONObject{{"path", "/var/log"}}));
    EXPECT_EQ(result.toolCalls[1], (ToolCall{"call-7", "read_file", {{"path", "/etc/hosts"}}}));
    EXPECT_EQ(result.toolCalls[2].args, JSONObject());
    EXPECT_TRUE(result.toolCalls[2].malformed);
    EXPECT_EQ(result.usage, (Usage{40, 42}));
    ASSERT_TRUE(result.providerState);
    EXPECT_EQ(result.providerState->wire, "gemini");
    EXPECT_EQ(result.providerState->raw.text(), answer["candidates"][0]["content"]["parts"]->text());

    struct Case { const char* name; std::string json; std::optional<std::string> failure; };
    const Case cases[] = {
        {"text only: no state", R"({"candidates":[{"content":{"parts":[{"text":"hi"}]}}]})", std::nullopt},
        {"no parts: an empty answer", R"({"candidates":[{"content":{}}],"usageMetadata":{"promptTokenCount":3}})", std::nullopt},
        {"no content", R"({"candidates":[{"finishReason":"SAFETY"}]})", "The model returned no answer"},
        {"content of another type", R"({"candidates":[{"content":"x"}]})", "The model returned no answer"},
        {"blocked", R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})", "The model returned no answer (PROHIBITED_CONTENT)"},
        {"empty block reason", R"({"candidates":[],"promptFeedback":{"blockReason":""}})", "The model returned no answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const ChatResult plain = GeminiAdapter::reply(*JSON::parse(c.json));
            EXPECT_FALSE(c.failure);
            EXPECT_FALSE(plain.providerState);
            EXPECT_TRUE(plain.toolCalls.empty());
        } catch (const AiError& error) {
            EXPECT_EQ(error, AiError(c.failure.value_or("(none)"), AiErrorKind::Bad));
        }
    }
}

TEST(GeminiAdapter, AddressesAndCredentials)
{
    const std::string account = keyFile(uniqueEmail(), testKey(0).pkcs8Pem, "https://oauth.test/token");
    auto transport = std::make_shared<RecordingTransport>(nullptr, [](const AiRequest& request) {
        if (request.url == "https://oauth.test/token")
            return AiResponse(200, {}, toBytes(R"({"access_token":"vertex-token","expires_in":3600})"));
        if (request.header("Accept") == "text/event-stream")
            return AiResponse(200, {}, toBytes("data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"ok\"}]}}]}\n\n"));
        return AiResponse(200, {}, toBytes(R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"));
    });
    // The adapters themselves: an entry stored without a location never passes the client's
    // form check, yet still has an address.
    auto http = std::make_shared<const AiHttp>(transport, AiClientOptions{});
    const GeminiAdapter gemini(http, GeminiAdapter::Flavour::Gemini), vertex(http, GeminiAdapter::Flavour::Vertex);
    struct Case { const char* name; ProviderEntry entry; bool streaming; std::string url; HeaderList auth; };
    const std::string vertexPath = "/v1/projects/my-proj/locations/";
    const Case cases[] = {
        {"Gemini: the models/ prefix goes", entryFor("gemini", "", {{"apiKey", "gk-1"}}, "models/gemini-2.5-pro"), false,
         "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-pro:generateContent", {{"x-goog-api-key", "gk-1"}}},
        {"Gemini stream, own base", entryFor("gemini", "https://proxy.test/v1beta//", {{"apiKey", "gk-1"}}, "gemini x"), true,
         "https://proxy.test/v1beta/models/gemini%20x:streamGenerateContent?alt=sse", {{"x-goog-api-key", "gk-1"}}},
        {"Vertex, empty location: us-central1; the prefix stays", vertexEntry("", "models/gemini", account), false,
         "https://us-central1-aiplatform.googleapis.com" + vertexPath + "us-central1/publishers/google/models/models%2Fgemini:generateContent",
         {{"Authorization", "Bearer vertex-token"}}},
        {"Vertex global", vertexEntry("global", "gemini-2.5-pro", account), true,
         "https://aiplatform.googleapis.com" + vertexPath + "global/publishers/google/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
         {{"Authorization", "Bearer vertex-token"}}},
        {"Vertex regional", vertexEntry("europe-west4", "gemini-2.5-flash", account), false,
         "https://europe-west4-aiplatform.googleapis.com" + vertexPath + "europe-west4/publishers/google/models/gemini-2.5-flash:generateContent",
         {{"Authorization", "Bearer vertex-token"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = transport->requests().size();
        const GeminiAdapter& adapter = c.entry.kind == "gemini" ? gemini : vertex;
        if (c.streaming)
            EXPECT_EQ(folded(adapter.stream(c.entry, {ChatMessage::user("hi")}, std::nullopt)).text, "ok");
        else
            EXPECT_EQ(adapter.chat(c.entry, {ChatMessage::user("hi")}, std::nullopt, {}).text, "ok");
        const auto request = transport->requests().back();
        EXPECT_LE(transport->requests().size(), before + 2);
        EXPECT_EQ(request.url, c.url);
        HeaderList sent;
        for (const auto& [name, value] : request.headers)
            if (name != "User-Agent" && name != "Content-Type" && name != "Accept")
                sent.emplace_back(name, value);
        EXPECT_EQ(sent, c.auth);
        EXPECT_EQ(request.url.find("gk-1"), std::string::npos);
    }
    // The key header goes even when the key is empty (the form requires one; a stored entry may not).
    const auto target = GeminiAdapter::target(*http, GeminiAdapter::Flavour::Gemini, entryFor("gemini", "", {}, "m"), false, {});
    EXPECT_EQ(target.headers, (HeaderList{{"x-goog-api-key", ""}}));
}

TEST(GeminiAdapter, StreamsWholeCallsAndReplaysTheParts)
{
    ProviderServer server;
    server.route("/v1beta/models/gemini-test:streamGenerateContent", fixture("gemini-stream.txt"));
    LoopbackMode loopback;
    AiClient client(std::make_shared<URLSessionTransport>());
    const auto entry = entryFor("gemini", server.url() + "/v1beta", {{"apiKey", "gk"}}, "gemini-test");
    std::vector<ChatDelta> seen;
    std::vector<ChatMessage> conversation = {ChatMessage::user("logs?")};
    const ChatResult first = folded(client.stream(entry, conversation, std::vector<ToolSpec>{{"list_files", "Lists", {}}}), &seen);
    const JSON parts = *JSON::parse(std::string_view(
        R"([{"text":"Deciding","thought":true},{"text":"Let me "},{"text":"look."},)"
        R"({"functionCall":{"id":"fc-1","name":"list_files","args":{"path":"/var/log"}},"thoughtSignature":"c2ln"}])"));
    const std::vector<ChatDelta> expected = {
        {.text = "Let me "},
        {.text = "look."},
        {.toolCall = ToolCallDelta{0, "fc-1", "list_files", R"({"path":"/var/log"})"}},
        {.usage = Usage{12, 12}, .providerState = ProviderState{"gemini", parts}},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(first.text, "Let me look.");

    conversation.push_back(first.toMessage());
    conversation.push_back(ChatMessage::tool("fc-1", "list_files", "syslog"));
    folded(client.stream(entry, conversation, std::nullopt));
    ASSERT_EQ(server.requestCount(), 2u);
    const auto request = server.requests()[1];
    EXPECT_EQ(request.target, "/v1beta/models/gemini-test:streamGenerateContent?alt=sse");
    EXPECT_EQ(request.header("x-goog-api-key"), "gk");
    const auto body = JSON::parse(request.body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["contents"][1]->text(), R"({"role":"model","parts":)" + parts.text() + "}");
    EXPECT_EQ((*body)["contents"][2]->text(),
              R"({"role":"user","parts":[{"functionResponse":{"name":"list_files","response":{"content":"syslog"},"id":"fc-1"}}]})");
}

TEST(GeminiAdapter, StreamEndings)
{
    ProviderServer server;
    server.route("/b/models/m:streamGenerateContent", fixture("gemini-stream-blocked.txt"));
    server.route("/e/models/m:streamGenerateContent", fixture("gemini-stream-error.txt"));
    server.route("/n/models/m:streamGenerateContent", ProviderFixture::parse("HTTP 200\n\n"));
    server.route("/p/models/m:streamGenerateContent",
                 ProviderFixture::parse("HTTP 200\n\ndata: {\"candidates\":[{\"content\":{}}],\"usageMetadata\":{\"promptTokenCount\":4}}\n\n"));
    LoopbackMode loopback;
    AiClient client(std::make_shared<URLSessionTransport>());
    struct Case { const char* name; std::string base; std::vector<ChatDelta> deltas; std::optional<AiError> failure; };
    const Case cases[] = {
        {"only prompt feedback: the last block reason", "/b", {},
         AiError("The model returned no answer (SAFETY)", AiErrorKind::Bad)},
        {"a provider error event", "/e", {{.text = "Part"}},
         AiError("Resource has been exhausted (e.g. check quota).", AiErrorKind::Limit)},
        {"no events at all", "/n", {}, AiError("The model returned no answer", AiErrorKind::Bad)},
        {"content without parts: an empty answer", "/p", {{.usage = Usage{4, 0}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChatDelta> seen;
        try {
            folded(client.stream(entryFor("gemini", server.url() + c.base, {{"apiKey", "k"}}, "m"), {ChatMessage::user("?")},
                                 std::nullopt),
                   &seen);
            EXPECT_FALSE(c.failure);
        } catch (const AiError& error) {
            EXPECT_EQ(std::optional(error), c.failure);
        }
        EXPECT_EQ(seen, c.deltas);
    }
}

// Vertex over HTTPS: its host setting names a test host whose regional and global forms reach
// the loopback server, and the token comes from a token endpoint that verifies the JWT.
TEST(GeminiAdapter, VertexEndToEnd)
{
    const std::vector<std::string> hosts = {"vertex.test", "us-central1-vertex.test", "oauth.test"};
    ProviderServer server(ProviderServer::Scheme::Https, hosts);
    serveTokens(server, "/token");
    server.route("/refused-token", ProviderFixture::json(401, R"({"error":"invalid_client"})"));
    const std::string path = "/v1/projects/p1/locations/";
    server.route(path + "us-central1/publishers/google/models/gemini-2.5-pro:generateContent",
                 ProviderFixture::json(200, readFile(fixture("gemini-generate.json"))));
    server.route(path + "global/publishers/google/models/gemini-2.5-pro:streamGenerateContent", fixture("gemini-stream.txt"));
    LoopbackMode loopback(&server, hosts);
    AiClientOptions options;
    options.vertexHost = "vertex.test";
    options.googleTokenUrl = "https://oauth.test/token";
    AiClient client(std::make_shared<URLSessionTransport>(), options);
    const std::string account = keyFile(uniqueEmail(), testKey(1).pkcs8Pem);

    EXPECT_EQ(client.chat(vertexEntry("us-central1", "gemini-2.5-pro", account, "p1"), {ChatMessage::user("hi")}, std::nullopt, {}).text,
              "Let me check the logs.");
    EXPECT_EQ(folded(client.stream(vertexEntry("global", "gemini-2.5-pro", account, "p1"), {ChatMessage::user("hi")},
                                   std::nullopt))
                  .text,
              "Let me look.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);      // one token for both
    EXPECT_EQ(requests[0].path, "/token");
    EXPECT_EQ(requests[1].header("host"), "us-central1-vertex.test");
    EXPECT_EQ(requests[1].header("authorization"), "Bearer ya29.test-1");
    EXPECT_EQ(requests[2].header("host"), "vertex.test");
    EXPECT_EQ(requests[2].header("authorization"), "Bearer ya29.test-1");

    // A refused token stops the answer before the model is asked.
    const std::string refused = keyFile(uniqueEmail(), testKey(0).pkcs1Pem, "https://oauth.test/refused-token");
    for (const bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        try {
            const auto entry = vertexEntry("us-central1", "gemini-2.5-pro", refused, "p1");
            if (streaming)
                folded(client.stream(entry, {ChatMessage::user("hi")}, std::nullopt));
            else
                client.chat(entry, {ChatMessage::user("hi")}, std::nullopt, {});
            ADD_FAILURE() << "not refused";
        } catch (const AiError& error) {
            EXPECT_EQ(error, AiError("Google refused the service account: HTTP 401", AiErrorKind::Auth));
        }
    }
    EXPECT_EQ(server.requests().back().path, "/refused-token");
    EXPECT_EQ(server.requestCount(), 5u);
}
