// The gate over a real policy service and audit service: allow, deny and ask, with logging
// required or not and a spool that can or cannot be written; the question; the provider gate
// and the screen checks.

#include "OstrelAppCore/Team/TeamGate.h"

#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Team/TeamAudit.h"
#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAI/Providers/ProviderConfig.h"

#include "TeamFixtures.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace ostrel;
using namespace ostrel::core;
using namespace ostrel::core::testing;
using data::Guid;
using data::JSONValue;
using Use = TeamGate::Use;

namespace {

const Guid Org = *Guid::parse("f0f0f0f0-1111-4222-8333-444444444444");

const TeamCrypto::KeyPair& orgKey()
{
    static const TeamCrypto::KeyPair pair = TeamCrypto::generateRsaKeyPair();
    return pair;
}

struct GateFixture {
    TeamHome home;
    std::shared_ptr<ScriptedTeamApi> api = std::make_shared<ScriptedTeamApi>();
    std::string ai;
    std::string status = "ok";
    bool auditOn = true;
    std::shared_ptr<TeamPolicyService> policy;
    std::shared_ptr<TeamAuditQueue> queue;
    std::shared_ptr<TeamAuditService> audit;
    std::unique_ptr<TeamGate> gate;
    int asked = 0;

    explicit GateFixture(std::string aiSection, bool fetch = true) : ai(std::move(aiSection))
    {
        api->onPolicyGet = [this](const Guid&, const std::optional<std::string>&) {
            return JSONValue::parse("{\"status\":\"" + status + "\",\"orgId\":\"" + Org.description() + "\",\"ai\":" + ai
                                    + ",\"audit\":{\"enabled\":" + (auditOn ? "true" : "false") + ",\"epoch\":1,\"keyId\":\"k\",\"publicKey\":\""
                                    + orgKey().spki + "\"}}");
        };
        policy = std::make_shared<TeamPolicyService>(api, home.store, Guid::random(), Org);
        if (fetch)
            policy->refresh();
        queue = std::make_shared<TeamAuditQueue>(home.folder.path() / "spool", Org);
        audit = std::make_shared<TeamAuditService>(policy, queue, api, Guid::random());
        gate = std::make_unique<TeamGate>(*policy, *audit);
    }
    TeamGate::Ask answer(std::optional<bool> approve)
    {
        return [this, approve](const std::string&, const std::string&) {
            ++asked;
            return approve.value_or(false);
        };
    }
    // The spooled events opened, as "kind:decision" and their payloads.
    std::vector<std::pair<std::string, JSONValue>> events()
    {
        std::vector<std::pair<std::string, JSONValue>> out;
        for (const auto& row : queue->peek(1000, SIZE_MAX))
            out.emplace_back(row.kind, JSONValue::parse(TeamCrypto::openEvent(row.payload, Org, row.id, row.kind,
                                                                               orgKey().pkcs8)));
        return out;
    }
    std::vector<std::string> summary()
    {
        std::vector<std::string> out;
        for (const auto& [kind, payload] : events())
            out.push_back(kind + ":" + payload.find("decision")->stringValue().value_or("-"));
        return out;
    }
    bool counted() { return policy->decide(std::nullopt, "codex", "ls").reason == TeamReason::Rate; }
};

ai::ProviderEntry entry(std::string kind, std::string model, std::string baseUrl)
{
    ai::ProviderEntry made;
    made.kind = std::move(kind);
    made.model = std::move(model);
    made.baseUrl = std::move(baseUrl);
    return made;
}

std::string refusalOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ControlError& e) {
        return e.message();
    }
    return "";
}

const std::string LoggingRefusal =
    "Your organisation requires AI commands to be logged, and this one couldn't be (its audit log isn't ready on this "
    "computer yet, or the log couldn't be written), so it didn't run. Try again in a moment.";

} // namespace

TEST(TeamGate, AuthorizeByDecisionLoggingAndSpool)
{
    auto section = [](const char* action, bool log) {
        return std::string("{\"version\":6,\"defaultAction\":\"") + action + "\",\"logEveryCommand\":"
               + (log ? "true" : "false") + ",\"maxCommandsPerHour\":1,\"failClosed\":false}";
    };
    struct Case {
        const char* name;
        std::string ai;
        Use use;
        std::optional<bool> approve;   // none: must not be asked
        bool spoolWritable;
        std::string refusal;
        std::vector<std::string> events;
        bool counted;
    };
    const std::string denied = "Your organisation doesn't allow Codex to run commands.";
    const Case cases[] = {
        {"allowed and logged", section("allow", true), Use::Command, std::nullopt, true, "", {"ai.command:allow"}, true},
        {"allowed, no logging", section("allow", false), Use::Command, std::nullopt, true, "", {}, true},
        {"allowed, log unwritable", section("allow", true), Use::Command, std::nullopt, false, LoggingRefusal, {}, false},
        {"allowed, no logging, log unwritable", section("allow", false), Use::Command, std::nullopt, false, "", {}, true},
        {"a screen read", section("allow", true), Use::Context, std::nullopt, true, "", {"ai.context:allow"}, false},
        {"denied and logged", section("deny", true), Use::Command, std::nullopt, true, denied, {"ai.denied:deny"}, false},
        {"denied, no logging", section("deny", false), Use::Command, std::nullopt, true, denied, {}, false},
        {"denied, log unwritable", section("deny", true), Use::Command, std::nullopt, false, denied, {}, false},
        {"approved", section("ask", true), Use::Command, true, true, "", {"ai.command:ask_approved"}, true},
        {"approved, log unwritable", section("ask", true), Use::Command, true, false, LoggingRefusal, {}, false},
        {"declined", section("ask", true), Use::Command, false, true, "The person declined this.",
         {"ai.denied:ask_declined"}, false},
        {"declined, no logging", section("ask", false), Use::Command, false, true, "The person declined this.", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GateFixture f(c.ai);
        if (!c.spoolWritable)
            std::filesystem::remove_all(f.home.folder.path() / "spool");
        const TeamGate::Request request{"codex", std::nullopt, std::nullopt, "mcp", "ls -la", false};
        EXPECT_EQ(refusalOf([&] { f.gate->authorize(request, f.answer(c.approve), c.use); }), c.refusal);
        EXPECT_EQ(f.asked, c.approve ? 1 : 0);
        if (c.spoolWritable) {
            EXPECT_EQ(f.summary(), c.events);
        }
        EXPECT_EQ(f.counted(), c.counted);
    }
}

// What can be decided before a question is: a log the policy requires that the organisation's
// audit log can't take, and the hourly count, taken at once so two commands can't both pass
// its last place while one waits for the person.
TEST(TeamGate, DecidesWhatItCanBeforeAsking)
{
    using namespace std::chrono_literals;
    const std::string unloggable = "Your organisation requires AI commands to be logged, and its team audit log is "
                                   "switched off or has no key, so nothing was asked or run. An administrator must switch "
                                   "on the organisation's audit log.";
    for (const char* action : {"ask", "allow"}) {
        SCOPED_TRACE(action);
        GateFixture f(std::string("{\"defaultAction\":\"") + action + "\",\"logEveryCommand\":true,\"failClosed\":false}",
                      false);
        f.auditOn = false;
        f.policy->refresh();
        const TeamGate::Request request{"codex", std::nullopt, std::nullopt, "mcp", "ls", false};
        EXPECT_EQ(refusalOf([&] { f.gate->authorize(request, f.answer(true), Use::Command); }), unloggable);
        EXPECT_EQ(f.asked, 0);
    }

    GateFixture f(R"({"defaultAction":"ask","logEveryCommand":false,"maxCommandsPerHour":1,"failClosed":false})");
    const TeamGate::Request request{"codex", std::nullopt, std::nullopt, "mcp", "ls", false};
    std::promise<void> asking, answer;
    std::string first = "?";
    std::thread waiting([&] {
        first = refusalOf([&] {
            f.gate->authorize(request, [&](const std::string&, const std::string&) {
                asking.set_value();
                // Bounded, so a test that went wrong ends instead of hanging.
                return answer.get_future().wait_for(60s) == std::future_status::ready;
            }, Use::Command);
        });
    });
    // The question may never come, when the gate refused at once: then no wait is endless.
    auto questionCame = asking.get_future();
    if (questionCame.wait_for(60s) != std::future_status::ready) {
        answer.set_value();
        waiting.join();
        FAIL() << "the first command was never asked about: " << first;
    }
    // The first command holds the hour's only place while its question is up.
    int asked = 0;
    const std::string second = refusalOf([&] {
        f.gate->authorize(request, [&](const std::string&, const std::string&) { return ++asked, true; }, Use::Command);
    });
    answer.set_value();
    waiting.join();
    EXPECT_EQ(first, "");
    EXPECT_EQ(second, "Your organisation allows at most 1 AI command an hour, and that limit is reached. Try again later.");
    EXPECT_EQ(asked, 0);
    // A declined question gives its place back.
    GateFixture g(R"({"defaultAction":"ask","logEveryCommand":false,"maxCommandsPerHour":1,"failClosed":false})");
    EXPECT_EQ(refusalOf([&] { g.gate->authorize(request, g.answer(false), Use::Command); }), "The person declined this.");
    EXPECT_FALSE(g.counted());
}

TEST(TeamGate, EventsCarryTheCommonFields)
{
    GateFixture f(R"({"version":6,"defaultAction":"deny","rules":[{"id":"r-cc","kind":"agent","subject":"in_app_assistant",
                      "action":"ask"}]})");
    const TeamGate::Request request{"in_app_assistant", std::nullopt, "m-1", "assistant", "rm -rf /tmp/x", true};
    EXPECT_EQ(refusalOf([&] { f.gate->authorize(request, f.answer(false), Use::Command); }), "The person declined this.");
    ASSERT_EQ(f.events().size(), 1u);
    const auto [kind, payload] = f.events()[0];
    EXPECT_EQ(kind, "ai.denied");
    const auto& m = payload.objectValue()->members;
    std::string keys;
    for (const auto& member : m)
        keys += member.key + ",";
    EXPECT_EQ(keys, "v,at,agent,provider,model,source,decision,ruleId,policyVersion,command,proposed,reason,");
    EXPECT_EQ(payload.text().substr(payload.text().find("\"agent\"")),
              R"("agent":"in_app_assistant","provider":null,"model":"m-1","source":"assistant",)"
              R"("decision":"ask_declined","ruleId":"r-cc","policyVersion":6,"command":"rm -rf /tmp/x","proposed":true,)"
              R"("reason":"rule"})");
}

TEST(TeamGate, EnsureNotDeniedRefusesOnlyDenials)
{
    GateFixture f(R"({"defaultAction":"ask","maxCommandsPerHour":0,"failClosed":false,
                      "rules":[{"id":"no-cursor","kind":"agent","subject":"cursor","action":"deny"}]})");
    // An ask passes without a question; a denial by rule refuses and is logged; the hourly
    // limit refuses with its own sentence.
    EXPECT_EQ(refusalOf([&] { f.gate->ensureNotDenied({"cursor", std::nullopt, std::nullopt, "mcp", {}, false}); }),
              "Your organisation doesn't allow Cursor to run commands.");
    EXPECT_EQ(refusalOf([&] { f.gate->ensureNotDenied({"codex", std::nullopt, std::nullopt, "mcp", {}, false}); }),
              "Your organisation allows at most 0 AI commands an hour, and that limit is reached. Try again later.");
    GateFixture asking(R"({"defaultAction":"ask","failClosed":false})");
    EXPECT_EQ(refusalOf([&] { asking.gate->ensureNotDenied({"codex", std::nullopt, std::nullopt, "mcp", {}, false}); }),
              "");
    EXPECT_TRUE(asking.events().empty());
    EXPECT_EQ(f.summary(), (std::vector<std::string>{"ai.denied:deny", "ai.denied:deny"}));
    // Outside a team nothing is decided, asked, logged or counted.
    GateFixture outside("{}", false);
    outside.gate->authorize({"codex", std::nullopt, std::nullopt, "mcp", "ls", false}, outside.answer(std::nullopt),
                            Use::Command);
    EXPECT_EQ(outside.asked, 0);
    EXPECT_FALSE(std::filesystem::exists(outside.queue->filePath()));
}

TEST(TeamGate, TheQuestion)
{
    EXPECT_EQ(TeamGate::questionTitle("Codex", Use::Command), "Let Codex run this?");
    EXPECT_EQ(TeamGate::questionTitle("Codex", Use::Context), "Let Codex do this?");
    TeamGate::Request request{"codex", "openai", std::nullopt, "mcp", "ls", false};
    EXPECT_EQ(TeamGate::questionText(request, "Codex", Use::Command),
              "Your organisation asks you to approve this each time.\n\nCodex wants to run a command.\n\nCommand: ls"
              "\nModel provider: OpenAI");
    request.provider.reset();
    request.command = "";
    EXPECT_EQ(TeamGate::questionText(request, "Codex", Use::Context),
              "Your organisation asks you to approve this each time.\n\nCodex wants to read what is on your screen.");
    const std::string accent = "e\xcc\x81";   // one character of two scalars
    request.command = std::string(599, 'x') + accent;
    EXPECT_TRUE(TeamGate::questionText(request, "Codex", Use::Command).ends_with(std::string(599, 'x') + accent));
    request.command = std::string(599, 'x') + accent + "y";
    EXPECT_TRUE(TeamGate::questionText(request, "Codex", Use::Command)
                    .ends_with(std::string(599, 'x') + accent + "\xe2\x80\xa6"));
    // The question the person sees is this one.
    GateFixture f(R"({"defaultAction":"ask","failClosed":false})");
    std::string seen;
    f.gate->authorize({"mcp:zed", std::nullopt, std::nullopt, "mcp", "uptime", false},
                      [&](const std::string& title, const std::string& text) {
                          seen = title + "|" + text;
                          return true;
                      },
                      Use::Command);
    EXPECT_EQ(seen, "Let Zed run this?|Your organisation asks you to approve this each time.\n\nZed wants to run a "
                    "command.\n\nCommand: uptime");
}

TEST(TeamGate, TheProviderGateAndTheScreen)
{
    GateFixture f(R"({"version":2,"defaultAction":"deny","failClosed":false,
        "rules":[{"id":"assistant","kind":"agent","subject":"in_app_assistant","action":"allow"},
                 {"id":"openai","kind":"provider","subject":"openai","action":"allow"}]})");
    const auto openai = entry("openai", "gpt-x", "https://api.example.test/v1");
    EXPECT_EQ(f.gate->providerGate(openai, true, 1234, f.answer(std::nullopt)), std::nullopt);
    EXPECT_EQ(f.gate->lastProvider(), "openai");
    EXPECT_EQ(f.gate->lastModel(), "gpt-x");
    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second.find("provider")->stringValue(), "openai");
    EXPECT_EQ(events[0].second.find("model")->stringValue(), "gpt-x");
    EXPECT_EQ(events[1].first, "ai.context");
    EXPECT_EQ(events[1].second.text().substr(events[1].second.text().find("\"provider\"")),
              R"("provider":"openai","agent":"in_app_assistant","bytes":1234})");
    // A provider without a rule falls to the default, and the sentence names both.
    const auto ollama = entry("openai_compatible", "llama", "http://127.0.0.1:11434");
    EXPECT_EQ(f.gate->providerGate(ollama, false, 0, f.answer(std::nullopt)),
              "Your organisation doesn't allow Ollama to be used with Ostrel's assistant.");
    EXPECT_EQ(f.gate->lastProvider(), "ollama");

    GateFixture outside("{}", false);
    EXPECT_EQ(outside.gate->providerGate(entry("openai", "m", ""), true, 10, outside.answer(std::nullopt)), std::nullopt);
    EXPECT_TRUE(outside.gate->screenAllowed());
    EXPECT_TRUE(outside.gate->logContext("codex", std::nullopt, 5));
    EXPECT_FALSE(std::filesystem::exists(outside.queue->filePath()));

    GateFixture noScreen(R"({"allowScreenContext":false})");
    EXPECT_FALSE(noScreen.gate->screenAllowed());
    EXPECT_EQ(TeamGate::screenRefusal(), "Your organisation doesn't allow terminal output to be sent to AI tools.");
    GateFixture cut("{}");
    cut.status = "suspended";
    cut.policy->refresh();
    EXPECT_FALSE(cut.gate->screenAllowed());
    // Screen use without a provider is logged as "unknown"; a failed write answers false.
    GateFixture logged("{}");
    EXPECT_TRUE(logged.gate->logContext("codex", std::nullopt, 7));
    EXPECT_EQ(logged.events().back().second.find("provider")->stringValue(), "unknown");
    std::filesystem::remove_all(logged.home.folder.path() / "spool");
    EXPECT_FALSE(logged.gate->logContext("codex", std::nullopt, 7));
}
