#include "OstrelAI/Assistant/AssistantRunner.h"

#include "OstrelAI/tests/Support/RunnerSupport.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::ai;
using namespace ostrel::ai::testing;
using ostrel::testsupport::ProviderServer;

namespace {

const auto Now = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
const std::string NoToolsNote = ". This model doesn't use tools, so it answers without looking anything up.";

struct Harness {
    ProviderServer server;
    LoopbackMode loopback;
    std::shared_ptr<AiClient> client = std::make_shared<AiClient>(std::make_shared<URLSessionTransport>());
    std::shared_ptr<InMemoryProviderStore> store = std::make_shared<InMemoryProviderStore>();
    std::shared_ptr<InMemoryUsageSink> usage = std::make_shared<InMemoryUsageSink>();
    std::shared_ptr<ScriptedPlans> plans = std::make_shared<ScriptedPlans>();
    AssistantRunner::Clocks clocks{[] { return Now + std::chrono::milliseconds(900); }, {}};
    AssistantRunner runner{client, store, usage, plans, clocks};
    std::string path = "/t/v1/chat/completions";

    ProviderEntryPtr entry(std::string kind = "openai")
    {
        auto e = passedEntry("t", "T", server.url() + "/t/v1", std::move(kind));
        e->tested.reset();
        return e;
    }
};

const ToolCall Magic{"call_m", "get_magic_number", {}};

} // namespace

TEST(ProviderTest, ApiModels)
{
    const std::string hundred(100, 'w');
    struct Case { const char* name; std::vector<ProviderFixture> answers; TestResult result; size_t requests; };
    const Case cases[] = {
        {"answers and calls the tool", {oaiAnswer("ready"), oaiAnswer("", {Magic})},
         {1'750'000'000, true, true, "Answered \u201Cready\u201D", std::nullopt}, 2},
        {"the answer is trimmed", {oaiAnswer(" ready \n"), oaiAnswer("", {Magic})},
         {1'750'000'000, true, true, "Answered \u201Cready\u201D", std::nullopt}, 2},
        {"no tool call", {oaiAnswer("ready"), oaiAnswer("42 I think", {{"c", "other", {}}})},
         {1'750'000'000, true, false, "Answered \u201Cready\u201D" + NoToolsNote, std::nullopt}, 2},
        {"the tool list refused", {oaiAnswer("ready"), oaiError(400, "tools are not supported by this model")},
         {1'750'000'000, true, false, "Answered \u201Cready\u201D" + NoToolsNote, std::nullopt}, 2},
        {"an empty answer", {oaiAnswer(""), oaiAnswer("no")},
         {1'750'000'000, false, false, "Answered \u201C\u201D" + NoToolsNote, std::nullopt}, 2},
        {"a long answer is quoted to 60 characters", {oaiAnswer(hundred), oaiAnswer("", {Magic})},
         {1'750'000'000, true, true, "Answered \u201C" + std::string(60, 'w') + "\u201D", std::nullopt}, 2},
        {"a refused key: no second call", {oaiError(401, "Incorrect API key provided.")},
         {1'750'000'000, false, false, "HTTP 401: Incorrect API key provided.", "auth"}, 1},
        {"a passing fault on the tool call is no verdict on tools", {oaiAnswer("ready"), oaiError(429, "Slow down.")},
         {1'750'000'000, false, false, "HTTP 429: Slow down.", "limit"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.server.script(h.path, c.answers);
        EXPECT_EQ(h.runner.probe(*h.entry(), {}), c.result);
        ASSERT_EQ(h.server.requestCount(), c.requests);
        EXPECT_EQ(JSON::parse(h.server.requests()[0].body)->get("messages")->text(),
                  R"([{"role":"user","content":"Reply with exactly the word: ready"}])");
        if (c.requests > 1) {
            const auto second = JSON::parse(h.server.requests()[1].body);
            EXPECT_EQ((*second)["messages"][0]["content"].str(),
                      "Call the get_magic_number tool. Do not answer without calling it.");
            EXPECT_EQ((*second)["tools"][0]["function"]["name"].str(), "get_magic_number");
        }
        EXPECT_TRUE(h.usage->records().empty());
    }
}

TEST(ProviderTest, PlanModels)
{
    const std::string noPlans = "Plans are not available in this version of Ostrel";
    struct Case { const char* name; bool runner; CliStatus status; CliAnswer reply; TestResult result; };
    const Case cases[] = {
        {"uses the tool", true, {true, true, "ok"}, {"ready", {}, {{"get_magic_number", {}}}},
         {1'750'000'000, true, true, "Answered \u201Cready\u201D", std::nullopt}},
        {"no tool at all", true, {true, true, "ok"}, {std::string(100, 'p'), {}, {}},
         {1'750'000'000, true, false, "Answered \u201C" + std::string(80, 'p') + "\u201D (without using the tool)", std::nullopt}},
        {"another tool", true, {true, true, "ok"}, {"ready", {}, {{"Get_Magic_Number", {}}}},
         {1'750'000'000, true, false, "Answered \u201Cready\u201D", std::nullopt}},
        {"not signed in, no detail", true, {true, false, ""}, {}, {1'750'000'000, false, false, "Not signed in", "auth"}},
        {"not signed in, with detail", true, {true, false, "Run its login first."}, {},
         {1'750'000'000, false, false, "Run its login first.", "auth"}},
        {"no plan runner", false, {}, {}, {1'750'000'000, false, false, noPlans, "config"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        AssistantRunner runner(h.client, h.store, h.usage, c.runner ? h.plans : nullptr, h.clocks);
        h.plans->state = c.status;
        h.plans->answers.push_back(c.reply);
        EXPECT_EQ(runner.probe(*h.entry("openai_subscription"), {}), c.result);
        if (c.runner && c.status.signedIn) {
            const auto calls = h.plans->calls();
            ASSERT_EQ(calls.size(), 1u);
            const auto& call = calls[0];
            EXPECT_EQ(call.timeout, 300.0);
            EXPECT_EQ(call.tools, std::nullopt);        // the first run, without the tools switch
            EXPECT_EQ(call.messages, (std::vector<ChatMessage>{
                                         ChatMessage::system("You are testing a connection."),
                                         ChatMessage::user("Use the get_magic_number tool once, then reply with only the word: ready")}));
        }
    }
}

TEST(ProviderTest, StoresTheResultOnlyOnTheSameModel)
{
    Harness h;
    h.store->save(ProviderConfig({h.entry()}, {}, std::nullopt));
    h.server.script(h.path, {oaiAnswer("ready"), oaiAnswer("", {Magic})});
    const TestResult stored = h.runner.test("t", {});
    EXPECT_TRUE(stored.ok);
    EXPECT_EQ(h.store->load()->find("t")->tested, stored);

    // Changed while the test runs: the result comes back, the entry keeps its old one.
    bool edited = false;
    h.server.route(h.path, [&](const ostrel::testsupport::HttpExchange&) {
        if (!edited) {
            auto config = h.store->load();
            config->find("t")->model = "another-model";
            h.store->save(*config);
            edited = true;
            return oaiAnswer("changed");
        }
        return oaiAnswer("", {Magic});
    });
    const TestResult unstored = h.runner.test("t", {});
    EXPECT_EQ(unstored.detail, "Answered \u201Cchanged\u201D");
    const auto kept = h.store->load()->find("t");
    EXPECT_EQ(kept->model, "another-model");
    EXPECT_EQ(kept->tested, stored);

    for (const std::string id : {"", "gone"}) {
        try {
            h.runner.test(id, {});
            ADD_FAILURE() << "tested " << id;
        } catch (const AiError& error) {
            EXPECT_EQ(error, AiError("That model is no longer in the list", AiErrorKind::Config));
        }
    }
}
