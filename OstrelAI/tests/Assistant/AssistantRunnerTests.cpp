#include "OstrelAI/Assistant/AssistantRunner.h"

#include "OstrelAI/tests/Support/RunnerSupport.h"

#include "OstrelPlatform/Text.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::ai;
using namespace ostrel::ai::testing;
using ostrel::testsupport::ProviderServer;

namespace {

const auto Now = std::chrono::system_clock::time_point(std::chrono::seconds(1'750'000'000));
const std::string OutOfSteps = "I checked a lot and ran out of steps before finishing. Ask again more specifically.";
const std::string NoTools = "\n\nYour tools are unavailable with this model. Here is the current context instead:\n";

// The real client against the loopback provider server, an in-memory store and sink, and a
// scripted plan runner.
struct Harness {
    ProviderServer server;
    LoopbackMode loopback;
    std::shared_ptr<AiClient> client = std::make_shared<AiClient>(std::make_shared<URLSessionTransport>());
    std::shared_ptr<InMemoryProviderStore> store = std::make_shared<InMemoryProviderStore>();
    std::shared_ptr<InMemoryUsageSink> usage = std::make_shared<InMemoryUsageSink>([] { return Now; });
    std::shared_ptr<ScriptedPlans> plans = std::make_shared<ScriptedPlans>();
    AssistantRunner runner{client, store, usage, plans, steppingClocks()};

    ProviderEntryPtr entry(const std::string& id, const std::string& label, std::string kind = "openai", bool tools = true)
    {
        return passedEntry(id, label, server.url() + "/" + id + "/v1", std::move(kind), tools);
    }
    void configure(std::vector<ProviderEntryPtr> entries, std::optional<double> cap = std::nullopt,
                   std::vector<std::string> inlineOrder = {})
    {
        store->save(ProviderConfig(std::move(entries), std::move(inlineOrder), cap));
    }
    void script(const std::string& id, std::vector<ProviderFixture> answers)
    {
        server.script("/" + id + "/v1/chat/completions", std::move(answers));
    }
    // The one model "a" (shown as "A"), giving these answers in turn.
    void oneModel(std::vector<ProviderFixture> answers)
    {
        configure({entry("a", "A")});
        script("a", std::move(answers));
    }
    std::vector<JSON> bodiesFor(const std::string& id) const
    {
        std::vector<JSON> out;
        for (const auto& request : server.requests())
            if (request.path == "/" + id + "/v1/chat/completions")
                out.push_back(JSON::parse(request.body).value_or(JSON()));
        return out;
    }
    std::vector<AssistantEvent> ask(AssistantRequest request) { return eventsOf(runner.ask(std::move(request))); }
};

AssistantRequest question(bool stream = false)
{
    AssistantRequest request;
    request.messages = {ChatMessage::system("Be brief."), ChatMessage::user("Why?")};
    request.stream = stream;
    return request;
}

AnswerMeta meta(const std::string& id, const std::string& label, std::vector<std::string> tools, std::vector<std::string> notes,
                double cost, std::string kind = "openai")
{
    return AnswerMeta{id, label, kind, "model-" + id, std::move(tools), std::move(notes), cost, 2.3};
}

} // namespace

TEST(AssistantRunner, WhenNoModelCanBeTried)
{
    const std::string none = "No model is set up yet. Add one under Settings \u203a AI, and test it.";
    const std::string untested = "None of the configured models has passed its test yet. Test one under Settings \u203a AI.";
    const std::string noInline = "No model is chosen for inline suggestions yet. Pick one under Settings \u203a AI.";
    struct Case { const char* name; bool providers; bool tested; AiSlot slot; std::vector<std::string> inlineOrder;
                  std::optional<std::string> only; std::string message; };
    const Case cases[] = {
        {"no providers, chat", false, false, AiSlot::Chat, {}, std::nullopt, none},
        {"no providers, inline", false, false, AiSlot::Inline, {}, std::nullopt, none},
        {"none tested", true, false, AiSlot::Chat, {}, std::nullopt, untested},
        {"inline without an inline order", true, true, AiSlot::Inline, {}, std::nullopt, noInline},
        {"inline order of untested models", true, false, AiSlot::Inline, {"a"}, std::nullopt, untested},
        {"only a provider that is not a candidate", true, true, AiSlot::Chat, {}, std::string("zz"), untested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto a = h.entry("a", "A");
        if (!c.tested)
            a->tested.reset();
        h.configure(c.providers ? std::vector<ProviderEntryPtr>{a} : std::vector<ProviderEntryPtr>{}, 1.0, c.inlineOrder);
        AssistantRequest request = question();
        request.slot = c.slot;
        request.onlyProvider = c.only;
        EXPECT_EQ(h.ask(request), (std::vector<AssistantEvent>{ErrorEvent{c.message, {}}}));
        EXPECT_EQ(h.server.requestCount(), 0u);
    }
}

TEST(AssistantRunner, FallbackCapAndGate)
{
    const std::string longRefusal(500, 'r');
    const auto gate = [&](std::string refusedId) -> ProviderGate {
        return [refusedId, longRefusal](const ProviderEntry& entry, const CancelToken&) -> std::optional<std::string> {
            if (entry.id == refusedId)
                return longRefusal;
            return std::nullopt;
        };
    };
    const std::string capNote = ": skipped, this month's spending cap is reached";
    struct Case {
        const char* name;
        std::vector<std::string> kinds;          // of the entries a, b (and c)
        double spent;
        std::optional<double> cap;
        ProviderGate gate;
        bool bFails;
        std::vector<AssistantEvent> events;
    };
    const Case cases[] = {
        {"a refused key falls back to the next model", {"openai", "openai"}, 0, std::nullopt, nullptr, false,
         {ModelEvent{"a", "A", "model-a"}, FallbackEvent{"A", "HTTP 401: Incorrect API key provided.", AiErrorKind::Auth},
          ModelEvent{"b", "B", "model-b"}, TextEvent{"From B"},
          AnswerEvent{"From B", meta("b", "B", {}, {"A: HTTP 401: Incorrect API key provided."}, 0.00002)}}},
        {"reaching the cap exactly skips priced models; own hardware and plans still run",
         {"openai", "openai_compatible", "anthropic_subscription"}, 5.0, 5.0, nullptr, true,
         {ModelEvent{"b", "B", "model-b"}, FallbackEvent{"B", "HTTP 401: Incorrect API key provided.", AiErrorKind::Auth},
          ModelEvent{"c", "C", "model-c"}, TextEvent{"From the plan"},
          AnswerEvent{"From the plan", meta("c", "C", {}, {"A" + capNote, "B: HTTP 401: Incorrect API key provided."}, 0,
                                            "anthropic_subscription")}}},
        {"every model capped", {"openai", "openai"}, 7.5, 5.0, nullptr, false,
         {ErrorEvent{"No model could answer:\n- A" + capNote + "\n- B" + capNote, {"A" + capNote, "B" + capNote}}}},
        {"under the cap nothing is skipped", {"openai", "openai"}, 4.99, 5.0, nullptr, false,
         {ModelEvent{"a", "A", "model-a"}, FallbackEvent{"A", "HTTP 401: Incorrect API key provided.", AiErrorKind::Auth},
          ModelEvent{"b", "B", "model-b"}, TextEvent{"From B"},
          AnswerEvent{"From B", meta("b", "B", {}, {"A: HTTP 401: Incorrect API key provided."}, 0.00002)}}},
        {"a gate refusal: the whole text noted, 300 characters shown", {"openai", "openai"}, 0, std::nullopt, gate("a"), false,
         {FallbackEvent{"A", std::string(300, 'r'), AiErrorKind::Config}, ModelEvent{"b", "B", "model-b"}, TextEvent{"From B"},
          AnswerEvent{"From B", meta("b", "B", {}, {"A: " + longRefusal}, 0.00002)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        std::vector<ProviderEntryPtr> entries;
        const std::string ids = "abc";
        for (size_t i = 0; i < c.kinds.size(); ++i)
            entries.push_back(h.entry(std::string(1, ids[i]), std::string(1, char('A' + i)), c.kinds[i]));
        h.configure(entries, c.cap);
        if (c.spent > 0)
            h.usage->record(UsageRecord{Now, "x", "openai", "m", AiSlot::Chat, 0, 0, c.spent, CostSource::Estimated});
        h.script("a", {oaiError(401, "Incorrect API key provided.")});
        h.script("b", {c.bFails ? oaiError(401, "Incorrect API key provided.") : oaiAnswer("From B")});
        h.plans->answers.push_back(CliAnswer{"From the plan", {3, 4}, {}});
        AssistantRequest request = question();
        request.providerGate = c.gate;
        EXPECT_EQ(h.ask(request), c.events);
    }
}

TEST(AssistantRunner, ToolRounds)
{
    const ToolCall first{"call_1", "look", {{"path", "/"}}};
    const ToolCall second{"call_2", "read", {}};
    struct Case {
        const char* name;
        int64_t maxRounds;
        bool stream;
        std::vector<ProviderFixture> answers;
        std::vector<AssistantEvent> events;
        size_t requests;
    };
    const Case cases[] = {
        {"a tool call, then the answer", 10, false, {oaiAnswer("", {first}), oaiAnswer("Done.")},
         {ModelEvent{"a", "A", "model-a"}, ToolEvent{"look", "Looked around", {{"path", "/"}}}, TextEvent{"Done."},
          AnswerEvent{"Done.", meta("a", "A", {"look"}, {}, 0.00004)}},
         2},
        {"streamed in pieces, tools in the order asked, the same tool twice", 10, true,
         {oaiStream({"Let me ", "check."}, {first, second}), oaiStream({"Still ", "looking."}, {first}), oaiStream({"A", "l", "l set."})},
         {ModelEvent{"a", "A", "model-a"}, TextEvent{"Let me "}, TextEvent{"check."},
          ToolEvent{"look", "Looked around", {{"path", "/"}}}, ToolEvent{"read", "read", {}}, TextEvent{"Still "},
          TextEvent{"looking."}, ToolEvent{"look", "Looked around", {{"path", "/"}}}, TextEvent{"A"}, TextEvent{"l"},
          TextEvent{"l set."}, AnswerEvent{"All set.", meta("a", "A", {"look", "read", "look"}, {}, 0.00006)}},
         3},
        {"one round: both tools run, the model is not asked again", 1, false, {oaiAnswer("Checking", {first, second})},
         {ModelEvent{"a", "A", "model-a"}, TextEvent{"Checking"}, ToolEvent{"look", "Looked around", {{"path", "/"}}},
          ToolEvent{"read", "read", {}}, AnswerEvent{OutOfSteps, meta("a", "A", {"look", "read"}, {}, 0.00002)}},
         1},
        {"zero rounds allow one call", 0, false, {oaiAnswer("", {first})},
         {ModelEvent{"a", "A", "model-a"}, ToolEvent{"look", "Looked around", {{"path", "/"}}},
          AnswerEvent{OutOfSteps, meta("a", "A", {"look"}, {}, 0.00002)}},
         1},
        {"an empty answer", 10, false, {oaiAnswer("")},
         {ModelEvent{"a", "A", "model-a"}, AnswerEvent{"(no answer)", meta("a", "A", {}, {}, 0.00002)}}, 1},
        {"the tool list refused: asked again without it", 10, false,
         {oaiError(400, "This model does not support Tools."), oaiAnswer("Plain answer.")},
         {ModelEvent{"a", "A", "model-a"}, TextEvent{"Plain answer."},
          AnswerEvent{"Plain answer.", meta("a", "A", {}, {}, 0.00002)}},
         2},
        {"the tool list refused with one round: out of steps", 1, false, {oaiError(400, "tool use is not supported")},
         {ModelEvent{"a", "A", "model-a"}, AnswerEvent{OutOfSteps, meta("a", "A", {}, {}, 0)}}, 1},
        {"a bad request that is not about tools fails the model", 10, false, {oaiError(400, "context too long")},
         {ModelEvent{"a", "A", "model-a"}, FallbackEvent{"A", "HTTP 400: context too long", AiErrorKind::Bad},
          ErrorEvent{"No model could answer:\n- A: HTTP 400: context too long", {"A: HTTP 400: context too long"}}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.oneModel(c.answers);
        AssistantRequest request = question(c.stream);
        request.maxRounds = c.maxRounds;
        auto look = echoTool("look", "root listing", "Looked around");
        auto read = echoTool("read", "file text");
        request.tools = {look, read};
        request.noToolsContext = [](const CancelToken&) { return std::string("clients: web1"); };
        EXPECT_EQ(h.ask(request), c.events);
        EXPECT_EQ(h.server.requestCount(), c.requests);
    }
}

TEST(AssistantRunner, WhatTheModelIsSent)
{
    Harness h;
    const ToolCall first{"call_1", "look", {}};
    const ToolCall second{"call_2", "missing", {}};
    h.oneModel({oaiAnswer("Thinking", {first, second}), oaiError(400, "tools: unsupported"), oaiAnswer("Done")});
    AssistantRequest request = question();
    request.tools = {echoTool("look", "key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 found")};
    request.noToolsContext = [](const CancelToken&) { return std::string("password=hunter2hunter2"); };
    const auto events = h.ask(request);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(typeName(events.back()), "answer");
    const auto bodies = h.bodiesFor("a");
    ASSERT_EQ(bodies.size(), 3u);
    // The second call carries the model's turn and both outputs in order, the missing tool's
    // as a sentence and the secret redacted; the tools are offered.
    const JSONView turns = bodies[1]["messages"];
    ASSERT_EQ(turns.items().size(), 5u);
    EXPECT_EQ(turns[2]["role"].str(), "assistant");
    EXPECT_EQ(turns[2]["tool_calls"][1]["function"]["name"].str(), "missing");
    EXPECT_EQ(turns[3]["tool_call_id"].str(), "call_1");
    EXPECT_EQ(turns[3]["content"].str()->find("sk-ant-api03"), std::string::npos);
    EXPECT_EQ(turns[4]["content"].str(), "There is no tool called missing.");
    EXPECT_TRUE(bodies[1]["tools"].isArray());
    // After the refusal: no tools, and the redacted context in the first system message.
    EXPECT_FALSE(bodies[2]["tools"]);
    const std::string system = *bodies[2]["messages"][0]["content"].str();
    EXPECT_TRUE(system.starts_with("Be brief." + NoTools)) << system;
    EXPECT_EQ(system.find("hunter2"), std::string::npos);
    EXPECT_EQ(bodies[0]["messages"].items().size(), 2u);       // the request's own messages untouched
}

TEST(AssistantRunner, AModelWithoutToolsGetsTheContext)
{
    struct Case { const char* name; bool system; bool tools; bool context; std::optional<std::string> firstMessage; };
    const Case cases[] = {
        {"appended to the first system message", true, true, true, "Be brief." + NoTools + "clients: web1"},
        {"a new system message, trimmed, in front", false, true, true,
         "Your tools are unavailable with this model. Here is the current context instead:\nclients: web1"},
        {"no tools in the request: nothing added", true, false, true, "Be brief."},
        {"no context function: nothing added", true, true, false, "Be brief."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.configure({h.entry("a", "A", "openai", false)});
        h.script("a", {oaiAnswer("ok")});
        AssistantRequest request = question();
        if (!c.system)
            request.messages.erase(request.messages.begin());
        if (c.tools)
            request.tools = {echoTool("look", "x")};
        if (c.context)
            request.noToolsContext = [](const CancelToken&) { return std::string("clients: web1"); };
        h.ask(request);
        const auto bodies = h.bodiesFor("a");
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_FALSE(bodies[0]["tools"]);
        EXPECT_EQ(bodies[0]["messages"][0]["content"].str(), c.firstMessage);
    }
}

TEST(AssistantRunner, PlanEntries)
{
    struct Case { const char* name; bool noTools; bool runner; CliAnswer reply; std::vector<AssistantEvent> events; };
    const CliAnswer withTools{"Here.", {100, 20}, {{"look", {{"p", "/"}}}, {"other", {}}}};
    const std::string noPlans = "Plans are not available in this version of Ostrel";
    const Case cases[] = {
        {"tool log after the program, then the text", true, true, withTools,
         {ModelEvent{"p", "P", "model-p"}, ToolEvent{"look", "Looked around", {{"p", "/"}}}, ToolEvent{"other", "other", {}},
          TextEvent{"Here."}, AnswerEvent{"Here.", meta("p", "P", {"look", "other"}, {}, 0, "anthropic_subscription")}}},
        {"an empty plan answer", false, true, CliAnswer{"", {1, 1}, {}},
         {ModelEvent{"p", "P", "model-p"}, AnswerEvent{"(no answer)", meta("p", "P", {}, {}, 0, "anthropic_subscription")}}},
        {"no plan runner", false, false, {},
         {ModelEvent{"p", "P", "model-p"}, FallbackEvent{"P", noPlans, AiErrorKind::Config},
          ErrorEvent{"No model could answer:\n- P: " + noPlans, {"P: " + noPlans}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        AssistantRunner runner(h.client, h.store, h.usage, c.runner ? h.plans : nullptr, steppingClocks());
        h.configure({h.entry("p", "P", "anthropic_subscription")});
        h.plans->answers.push_back(c.reply);
        AssistantRequest request = question();
        request.noTools = c.noTools;
        request.tools = {echoTool("look", "x", "Looked around")};
        EXPECT_EQ(eventsOf(runner.ask(request)), c.events);
        if (c.runner) {
            ASSERT_EQ(h.plans->calls().size(), 1u);
            EXPECT_EQ(h.plans->calls()[0].tools, !c.noTools);
            EXPECT_EQ(h.plans->calls()[0].timeout, std::nullopt);
            EXPECT_EQ(h.plans->calls()[0].messages, request.messages);
            EXPECT_EQ(h.usage->records().at(0).source, CostSource::Subscription);
        }
    }
}

TEST(AssistantRunner, UsageRecordsAndTheirCost)
{
    Harness h;
    h.oneModel({oaiAnswer("", {{"c1", "look", {}}}, 100, 40, 0.002), oaiAnswer("Done", {}, 300, 60, 0.003)});
    AssistantRequest request = question();
    request.slot = AiSlot::Chat;
    request.tools = {echoTool("look", "x")};
    const auto events = h.ask(request);
    EXPECT_EQ(events.back(), AssistantEvent(AnswerEvent{"Done", meta("a", "A", {"look"}, {}, 0.005)}));
    EXPECT_EQ(h.usage->records(),
              (std::vector<UsageRecord>{{Now, "a", "openai", "model-a", AiSlot::Chat, 100, 40, 0.002, CostSource::Reported},
                                        {Now, "a", "openai", "model-a", AiSlot::Chat, 300, 60, 0.003, CostSource::Reported}}));
    EXPECT_DOUBLE_EQ(h.usage->spentThisMonth(), 0.005);
}

TEST(AssistantRunner, OtherFailuresEndTheRun)
{
    Harness h;
    h.configure({h.entry("a", "A"), h.entry("b", "B")});
    h.script("a", {oaiAnswer("", {{"c1", "stop", {}}})});
    h.script("b", {oaiAnswer("never")});
    AssistantRequest request = question();
    request.tools = {std::make_shared<FakeTool>("stop", [](const JSONObject&, const CancelToken&) -> std::string {
        throw CancelledError("The operation was cancelled.");
    })};
    Channel<AssistantEvent> events = h.runner.ask(request);
    std::vector<std::string> seen;
    EXPECT_THROW(
        {
            while (auto event = events.next())
                seen.emplace_back(typeName(*event));
        },
        CancelledError);
    EXPECT_EQ(seen, (std::vector<std::string>{"model", "tool"}));
    EXPECT_EQ(h.bodiesFor("b").size(), 0u);

    // A store that cannot load fails the stream before any event.
    class BrokenStore : public ProviderStore {
    public:
        ProviderConfigPtr load() override { throw Error("The vault can't be read."); }
        void save(const ProviderConfig&) override {}
    };
    AssistantRunner broken(h.client, std::make_shared<BrokenStore>(), h.usage, nullptr);
    Channel<AssistantEvent> failing = broken.ask(question());
    try {
        failing.next();
        ADD_FAILURE() << "the stream gave an event";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "The vault can't be read.");
    }
}

TEST(AssistantRunner, AnswerTakesTheLastAnswerOrError)
{
    Harness h;
    EXPECT_EQ(h.runner.answer(question(), {}),
              (AssistantAnswer{false, "No model is set up yet. Add one under Settings \u203a AI, and test it.", std::nullopt}));
    h.oneModel({oaiAnswer("Yes.")});
    EXPECT_EQ(h.runner.answer(question(), {}), (AssistantAnswer{true, "Yes.", meta("a", "A", {}, {}, 0.00002)}));
}

TEST(AssistantRecords, DefaultsAndEventNames)
{
    const AssistantRequest request{.messages = {ChatMessage::user("q")}};
    EXPECT_EQ(request.slot, AiSlot::Chat);
    EXPECT_TRUE(request.tools.empty());
    EXPECT_EQ(request.maxRounds, AssistantRunner::defaultMaxRounds);
    EXPECT_TRUE(request.stream);
    EXPECT_FALSE(request.noToolsContext || request.providerGate || request.onlyProvider || request.noTools);
    EXPECT_NE(AssistantEvent(TextEvent{"x"}), AssistantEvent(ErrorEvent{"x", {}}));
    std::vector<std::string> names;
    for (const AssistantEvent& event : std::vector<AssistantEvent>{ModelEvent{}, TextEvent{}, ToolEvent{}, FallbackEvent{},
                                                                    AnswerEvent{}, ErrorEvent{}})
        names.emplace_back(typeName(event));
    EXPECT_EQ(names, (std::vector<std::string>{"model", "text", "tool", "fallback", "answer", "error"}));
}

// A model that writes without end: the answer keeps its first maxAnswerCharacters characters over
// all rounds, says it was cut, and runs none of the cut round's tools; the stream past the
// bound is left unread.
TEST(AssistantRunner, AnAnswerIsCutAtItsBound)
{
    const size_t bound = AssistantRunner::maxAnswerCharacters;
    const std::string cut = "The answer was cut at 100000 characters.";
    EXPECT_EQ(AssistantRunner::cutSentence(), cut);
    const ToolCall look{"call_1", "look", {}};
    const std::vector<std::string> pieces(150, std::string(1000, 'w'));
    struct Case {
        const char* name;
        bool stream;
        std::vector<ProviderFixture> answers;
        std::vector<std::string> tools;
        std::string final;
    };
    // "é" is one character in two bytes: the bound counts characters.
    const std::string accented(60000, 'a');
    const Case cases[] = {
        {"streamed in pieces, with a call after the cut", true, {oaiStream(pieces, {look})}, {}, std::string(bound, 'w')},
        {"whole", false, {oaiAnswer(std::string(bound + 5, 'w'), {look})}, {}, std::string(bound, 'w')},
        {"over two rounds", true, {oaiStream({accented}, {look}), oaiStream({std::string(30000, 'x'), "\xC3\xA9\xC3\xA9" + std::string(20000, 'y')})},
         {"look"}, std::string(30000, 'x') + "\xC3\xA9\xC3\xA9" + std::string(9992, 'y')},
        {"exactly the bound is not cut", false, {oaiAnswer(std::string(bound, 'w'))}, {}, std::string(bound, 'w')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.oneModel(c.answers);
        AssistantRequest request = question(c.stream);
        request.tools = {echoTool("look", "root listing", "Looked around")};
        const auto events = h.ask(request);
        std::string shown;
        std::vector<std::string> ran;
        std::optional<std::string> answer;
        for (const auto& event : events) {
            if (const auto* text = std::get_if<TextEvent>(&event))
                shown += text->text;
            else if (const auto* tool = std::get_if<ToolEvent>(&event))
                ran.push_back(tool->name);
            else if (const auto* done = std::get_if<AnswerEvent>(&event))
                answer = done->text;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(ran, c.tools);
        const bool isCut = std::string_view(c.name) != "exactly the bound is not cut";
        EXPECT_EQ(*answer, isCut ? c.final + "\n\n" + cut : c.final);
        EXPECT_TRUE(shown.ends_with(*answer));
        // A call that ran spent its name and arguments, "look" and "{}".
        EXPECT_EQ(platform::Text::graphemeCount(shown), bound - 6 * c.tools.size() + (isCut ? 2 + cut.size() : 0));
    }
}

// What slips past a count of characters alone: a letter under a million accents is one
// character, and a tool call's arguments are the model's writing too. Both are held to the
// answer's bound (four bytes a character on average), and a call cut there never runs.
TEST(AssistantRunner, AccentsAndToolArgumentsAreWithinTheAnswersBound)
{
    const size_t bound = AssistantRunner::maxAnswerCharacters;
    const std::string cut = AssistantRunner::cutSentence();
    std::string accents;
    for (int i = 0; i < 500; ++i)
        accents += "\xCC\x81";   // U+0301, combining acute accent
    std::vector<std::string> accented{"a"};
    accented.insert(accented.end(), 2000, accents);   // 2 MB, one character
    const ToolCall huge{"c1", "look", {{"path", JSON(std::string(3 * bound, 'p'))}}};
    struct Case {
        const char* name;
        bool stream;
        ProviderFixture answer;
    };
    const Case cases[] = {
        {"a letter under a million accents, streamed", true, oaiStream(accented)},
        {"a call's arguments past the bound, streamed", true, oaiStream({"Looking."}, {huge})},
        {"a call's arguments past the bound, whole", false, oaiAnswer("Looking.", {huge})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.configure({h.entry("a", "A")});
        h.script("a", {c.answer, oaiAnswer("Done.")});
        AssistantRequest request = question(c.stream);
        request.tools = {echoTool("look", "root listing", "Looked around")};
        const auto events = h.ask(request);
        std::string shown;
        bool ran = false;
        std::optional<std::string> answer;
        for (const auto& event : events) {
            if (const auto* text = std::get_if<TextEvent>(&event))
                shown += text->text;
            else if (std::holds_alternative<ToolEvent>(event))
                ran = true;
            else if (const auto* done = std::get_if<AnswerEvent>(&event))
                answer = done->text;
        }
        EXPECT_FALSE(ran);
        if (!answer) {
            ADD_FAILURE() << "no answer";
            continue;
        }
        EXPECT_TRUE(answer->ends_with("\n\n" + cut)) << answer->substr(0, 40);
        EXPECT_LE(shown.size(), 4 * bound + 2 + cut.size());
        EXPECT_TRUE(platform::Text::isValidUtf8(shown));
        EXPECT_EQ(h.bodiesFor("a").size(), 1u);
    }
}

// One round's calls are run up to a bound; the rest are answered to the model by name, each
// under its own id, and never run: a model asking for thousands at once would otherwise run
// them all, each a line (or a command's box) more for the answer view to lay out.
TEST(AssistantRunner, ARoundRunsABoundedNumberOfCalls)
{
    const size_t most = AssistantRunner::maxCallsPerRound;
    std::vector<ToolCall> calls;
    for (size_t i = 0; i < most + 3; ++i)
        calls.push_back(ToolCall{"c" + std::to_string(i), "look", {}});
    for (const bool stream : {true, false}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        Harness h;
        h.configure({h.entry("a", "A")});
        h.script("a", {stream ? oaiStream({}, calls) : oaiAnswer("", calls), oaiAnswer("Done.")});
        AssistantRequest request = question(stream);
        request.tools = {echoTool("look", "root listing", "Looked around")};
        const auto events = h.ask(request);
        const auto ran = std::count_if(events.begin(), events.end(),
                                       [](const AssistantEvent& e) { return std::holds_alternative<ToolEvent>(e); });
        EXPECT_EQ(static_cast<size_t>(ran), most);
        const auto bodies = h.bodiesFor("a");
        ASSERT_EQ(bodies.size(), 2u);
        const std::string sent = bodies[1].text();
        const std::string refused = "look was not run: one round runs at most " + std::to_string(most)
            + " tool calls. Call it again in the next round if it is still needed.";
        size_t answered = 0;
        for (size_t at = sent.find(JSON(refused).text()); at != std::string::npos; at = sent.find(JSON(refused).text(), at + 1))
            ++answered;
        EXPECT_EQ(answered, 3u) << sent.substr(0, 400);
        EXPECT_NE(sent.find("\"c" + std::to_string(most + 2) + "\""), std::string::npos);
    }
}

// A provider that goes on streaming after the cut: the answer ends at once and the connection is
// closed, not read on to the provider's end (which here would be minutes away).
TEST(AssistantRunner, ACutAnswerLetsGoOfAStreamThatDoesNotEnd)
{
    Harness h;
    h.configure({h.entry("a", "A")});
    ProviderFixture endless = oaiStream(std::vector<std::string>(101, std::string(1000, 'w')));
    endless.body.pop_back();
    for (int i = 0; i < 6000; ++i)
        endless.body.push_back({std::chrono::milliseconds(20),
                                "data: " + JSON{{"choices", JSON::array({JSON{{"delta", JSON{{"content", "more"}}}}})}}.text() +
                                    "\n\n"});
    h.script("a", {endless});
    const auto started = std::chrono::steady_clock::now();
    Channel<AssistantEvent> events = h.runner.ask(question(true));
    std::optional<std::string> answer;
    while (auto event = events.next())
        if (const auto* done = std::get_if<AnswerEvent>(&*event))
            answer = done->text;
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::string(AssistantRunner::maxAnswerCharacters, 'w') + "\n\n" + AssistantRunner::cutSentence());
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(h.server.waitForAbandoned(1, std::chrono::seconds(10)));
}

// Arguments that are not one JSON object are refused to the model by the tool's name; the tool
// never runs with an empty object in their place. No arguments at all is an empty object.
TEST(AssistantRunner, MalformedToolArgumentsAreRefusedByName)
{
    const auto call = [](const std::string& arguments) {
        ProviderFixture fixture;
        fixture.headers = {{"Content-Type", "text/event-stream"}};
        fixture.body.push_back({{}, "data: " + JSON{{"choices", JSON::array({JSON{{"delta", JSON{{"tool_calls", JSON::array({JSON{
                                       {"index", 0}, {"id", "c1"},
                                       {"function", JSON{{"name", "look"}, {"arguments", arguments}}}}})}}}}})}}.text() +
                                        "\n\ndata: [DONE]\n\n"});
        return fixture;
    };
    const std::string refused =
        "The arguments for look were not one JSON object, so look was not run. Call it again with its arguments as a JSON object.";
    struct Case { const char* name; std::string arguments; bool runs; };
    const Case cases[] = {
        {"cut JSON", R"({"path":"/)", false},
        {"an array", "[1,2]", false},
        {"a bare word", "rm", false},
        {"nothing", "", true},
        {"an object", R"({"path":"/"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.oneModel({call(c.arguments), oaiAnswer("Done.")});
        AssistantRequest request = question(true);
        request.tools = {echoTool("look", "root listing", "Looked around")};
        const auto events = h.ask(request);
        const bool ran = std::any_of(events.begin(), events.end(), [](const AssistantEvent& e) { return std::holds_alternative<ToolEvent>(e); });
        EXPECT_EQ(ran, c.runs);
        const auto bodies = h.bodiesFor("a");
        ASSERT_EQ(bodies.size(), 2u);
        const std::string sent = bodies[1].text();
        EXPECT_EQ(sent.find(JSON(refused).text()) != std::string::npos, !c.runs) << sent;
    }
    // The whole answers of the other adapters read the same.
    EXPECT_EQ(Json::toolArguments(JSONView()), JSONObject());
    EXPECT_EQ(Json::toolArguments(std::string_view("  ")), JSONObject());
    EXPECT_EQ(Json::toolArguments(std::string_view("7")), std::nullopt);
}

// The same refusal on a wire whose input is an object of its own: an array in its place, whole or
// streamed, is refused by name and never runs as an empty object.
TEST(AssistantRunner, MalformedToolInputIsRefusedOnTheAnthropicWireToo)
{
    const auto sse = [](const std::string& data) { return "data: " + data + "\n\n"; };
    const auto answer = [&](bool stream, const std::optional<std::string>& input) {
        ProviderFixture fixture;
        if (!stream) {
            const std::string block = input ? R"({"type":"tool_use","id":"c1","name":"look","input":)" + *input + "}"
                                            : std::string(R"({"type":"text","text":"Done."})");
            return ProviderFixture::json(200, R"({"content":[)" + block + R"(],"usage":{"input_tokens":1,"output_tokens":1}})");
        }
        fixture.headers = {{"Content-Type", "text/event-stream"}};
        const std::string body = input
            ? sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"c1","name":"look","input":{}}})") +
                  sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" + *input + "}}") +
                  sse(R"({"type":"content_block_stop","index":0})")
            : sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
                  sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Done."}})");
        fixture.body.push_back({{}, body});
        return fixture;
    };
    const std::string refused =
        "The arguments for look were not one JSON object, so look was not run. Call it again with its arguments as a JSON object.";
    struct Case { const char* name; bool stream; std::string input; bool runs; };
    const Case cases[] = {
        {"whole, an array", false, "[1,2]", false},
        {"whole, the text of an array", false, R"("[1,2]")", false},
        {"whole, an object", false, R"({"path":"/"})", true},
        {"streamed, an array", true, "[1,2]", false},
        {"streamed, cut JSON", true, R"("{\"path\":")", false},
        {"streamed, an object's text", true, R"("{\"path\":\"/\"}")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.configure({h.entry("a", "A", "anthropic")});
        h.server.script("/a/v1/messages", {answer(c.stream, c.input), answer(c.stream, std::nullopt)});
        AssistantRequest request = question(c.stream);
        request.tools = {echoTool("look", "root listing", "Looked around")};
        const auto events = h.ask(request);
        const bool ran = std::any_of(events.begin(), events.end(), [](const AssistantEvent& e) { return std::holds_alternative<ToolEvent>(e); });
        EXPECT_EQ(ran, c.runs);
        std::vector<std::string> sent;
        for (const auto& r : h.server.requests())
            if (r.path == "/a/v1/messages")
                sent.push_back(r.body);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1].find(JSON(refused).text()) != std::string::npos, !c.runs) << sent[1];
    }
}
