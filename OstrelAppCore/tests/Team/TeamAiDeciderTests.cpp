// The AI decision (rule choice, agent against provider, command patterns under their time
// limit) and the agent and provider names the rules are written in.

#include "OstrelAppCore/Team/TeamAiDecider.h"
#include "OstrelAppCore/Team/TeamNames.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace ostrel;
using namespace ostrel::core;
using data::Guid;

namespace {

const Guid Ops = *Guid::parse("11111111-0000-4000-8000-000000000001");
const Guid Other = *Guid::parse("11111111-0000-4000-8000-000000000002");

AiRule rule(std::string id, std::string kind, std::string subject, TeamAction action,
            std::optional<Guid> group = std::nullopt)
{
    return AiRule{std::move(id), std::move(kind), std::move(subject), group, action};
}

AiPolicy withRules(std::vector<AiRule> rules, TeamAction fallback = TeamAction::Deny)
{
    AiPolicy policy;
    policy.rules = std::move(rules);
    policy.defaultAction = fallback;
    return policy;
}

size_t threadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoul(line.substr(8));
    return 0;
}

constexpr TeamAction Allow = TeamAction::Allow, Ask = TeamAction::Ask, Deny = TeamAction::Deny;

} // namespace

TEST(TeamAiDecider, TheBestScoringRuleDecides)
{
    using Rules = std::vector<AiRule>;
    struct Case {
        const char* name;
        Rules rules;
        std::string agent;
        TeamAction action;
        std::optional<std::string> rule;
    };
    const Case cases[] = {
        {"longer prefix beats star", {rule("all", "agent", "*", Allow), rule("mcp", "agent", "mcp:*", Deny)},
         "mcp:zed", Deny, "mcp"},
        {"star alone matches the rest", {rule("all", "agent", "*", Allow), rule("mcp", "agent", "mcp:*", Deny)},
         "claude_code", Allow, "all"},
        {"exact beats wildcard", {rule("wild", "agent", "claude*", Allow), rule("exact", "agent", "claude_code", Ask)},
         "claude_code", Ask, "exact"},
        {"group-bound before group-less",
         {rule("everyone", "agent", "codex", Deny), rule("ops", "agent", "codex", Allow, Ops)}, "codex", Allow, "ops"},
        {"a group the member is not in is ignored", {rule("others", "agent", "codex", Allow, Other)}, "codex", Deny,
         std::nullopt},
        {"score before group", {rule("ops-all", "agent", "*", Deny, Ops), rule("cc", "agent", "claude_code", Allow)},
         "claude_code", Allow, "cc"},
        {"stricter on a tie: deny", {rule("a", "agent", "codex", Allow), rule("d", "agent", "codex", Deny)}, "codex",
         Deny, "d"},
        {"stricter on a tie: ask", {rule("a", "agent", "codex", Allow), rule("q", "agent", "codex", Ask)}, "codex", Ask,
         "q"},
        {"equal rules keep policy order", {rule("first", "agent", "codex", Ask), rule("second", "agent", "codex", Ask)},
         "codex", Ask, "first"},
        {"capitals in the request are folded", {rule("cc", "agent", "claude_code", Allow)}, "Claude_Code", Allow, "cc"},
        {"other kinds never match", {rule("tool", "tool", "codex", Allow)}, "codex", Deny, std::nullopt},
        {"a star inside is plain", {rule("mid", "agent", "co*ex", Allow)}, "codex", Deny, std::nullopt},
        {"empty subject matches nothing", {rule("empty", "agent", "", Allow)}, "codex", Deny, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [action, id] = TeamAiDecider::decideSubject(c.rules, {Ops}, "agent", c.agent, Deny);
        EXPECT_EQ(action, c.action);
        EXPECT_EQ(id, c.rule);
        const TeamDecision decision = TeamAiDecider::decideParts(withRules(c.rules), {Ops}, std::nullopt, c.agent);
        EXPECT_EQ(decision.reason, c.rule ? TeamReason::Rule : TeamReason::Default);
    }
}

TEST(TeamAiDecider, TheStricterOfAgentAndProviderWins)
{
    struct Case {
        const char* name;
        std::vector<AiRule> rules;
        TeamAction fallback;
        TeamDecision expected;
    };
    const Case cases[] = {
        {"provider's default is stricter", {rule("codex", "agent", "codex", Allow)}, Deny,
         {Deny, TeamReason::Default, std::nullopt, true}},
        {"provider rule denies an asked agent",
         {rule("codex", "agent", "codex", Ask), rule("no-openai", "provider", "openai", Deny)}, Deny,
         {Deny, TeamReason::Rule, "no-openai", true}},
        {"agent's deny stands", {rule("codex", "agent", "codex", Deny), rule("openai", "provider", "openai", Allow)},
         Deny, {Deny, TeamReason::Rule, "codex", false}},
        {"equal strictness keeps the agent's answer", {rule("openai", "provider", "openai", Allow)}, Allow,
         {Allow, TeamReason::Default, std::nullopt, false}},
        {"both allowed by rules", {rule("codex", "agent", "codex", Allow), rule("openai", "provider", "openai", Allow)},
         Deny, {Allow, TeamReason::Rule, "codex", false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AiPolicy policy = withRules(c.rules, c.fallback);
        EXPECT_EQ(TeamAiDecider::decideParts(policy, {}, std::string("openai"), "codex"), c.expected);
        EXPECT_EQ(TeamAiDecider::decide(policy, {}, std::string("openai"), "codex"), c.expected.action);
    }
}

TEST(TeamAiDecider, CommandPatternsDenyOrAskForConfirmation)
{
    AiPolicy policy = withRules({rule("cc", "agent", "claude_code", Allow), rule("codex", "agent", "codex", Ask),
                                 rule("cursor", "agent", "cursor", Deny)});
    policy.denyCommandPatterns = {"rm\\s+-rf", "(unclosed", std::string(301, 'x')};
    policy.confirmCommandPatterns = {"^git push", "x{300}"};
    struct Case {
        const char* name;
        std::string agent;
        std::optional<std::string> command;
        TeamDecision expected;
    };
    const Case cases[] = {
        {"deny pattern ignores case", "claude_code", "sudo RM   -RF /", {Deny, TeamReason::Pattern, std::nullopt, false}},
        {"deny pattern over an ask", "codex", "rm -rf build", {Deny, TeamReason::Pattern, std::nullopt, false}},
        {"confirm turns allow into ask", "claude_code", "git push origin", {Ask, TeamReason::Pattern, std::nullopt, false}},
        {"confirm leaves ask alone", "codex", "git push", {Ask, TeamReason::Rule, "codex", false}},
        {"confirm leaves deny alone", "cursor", "git push", {Deny, TeamReason::Rule, "cursor", false}},
        {"anchors are the text's ends", "claude_code", "echo; git push", {Allow, TeamReason::Rule, "cc", false}},
        {"no command", "claude_code", std::nullopt, {Allow, TeamReason::Rule, "cc", false}},
        {"empty command", "claude_code", "", {Allow, TeamReason::Rule, "cc", false}},
        {"a 301-character pattern is ignored", "claude_code", std::string(301, 'x'), {Ask, TeamReason::Pattern, std::nullopt, false}},
        {"a match after 8,000 characters is not seen", "claude_code", std::string(8000, ' ') + "rm -rf /",
         {Allow, TeamReason::Rule, "cc", false}},
        {"a match inside 8,000 characters is", "claude_code", std::string(7990, ' ') + "rm -rf /",
         {Deny, TeamReason::Pattern, std::nullopt, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TeamAiDecider::decide(policy, {}, std::nullopt, c.agent, c.command), c.expected);
    }
    EXPECT_FALSE(TeamAiDecider::patternHits("(unclosed", "(unclosed"));
    EXPECT_FALSE(TeamAiDecider::patternHits(std::string(301, 'a'), std::string(400, 'a')));
    EXPECT_TRUE(TeamAiDecider::patternHits(std::string(300, 'a'), std::string(400, 'a')));
    // "." stops at a line break.
    EXPECT_FALSE(TeamAiDecider::patternHits("a.b", "a\nb"));
}

TEST(TeamAiDecider, ASearchThatRunsOutOfTimeCountsAsAHitAndStops)
{
    AiPolicy policy = withRules({rule("cc", "agent", "claude_code", Allow)});
    // 7,999 letters and "!" fit the 8,000 searched characters, so the "!" makes both patterns
    // backtrack until their time runs out; one more letter would push it out of the search.
    const std::string command = std::string(7999, 'a') + "!";
    const size_t before = threadCount();
    for (int i = 0; i < 3; ++i) {
        policy.denyCommandPatterns = {"(a+)+$"};
        policy.confirmCommandPatterns = {};
        EXPECT_EQ(TeamAiDecider::decide(policy, {}, std::nullopt, "claude_code", command),
                  (TeamDecision{Deny, TeamReason::Pattern, std::nullopt, false}));
        policy.denyCommandPatterns = {};
        policy.confirmCommandPatterns = {"(a|aa)+$"};
        EXPECT_EQ(TeamAiDecider::decide(policy, {}, std::nullopt, "claude_code", command).action, Ask);
    }
    // The searches ran on this thread and were stopped, so none is left spinning elsewhere.
    EXPECT_EQ(threadCount(), before);
}

TEST(TeamNames, AgentNamesFromClientNames)
{
    struct Case { std::optional<std::string> client; std::string agent; };
    const Case cases[] = {
        {"Claude Code", "claude_code"},
        {"claude-code", "claude_code"},
        {"CLAUDE CODE", "claude_code"},
        {"claude  --  code", "claude_code"},
        {"  (Claude Code)! ", "claude_code"},
        {"ClaudeCode", "claude_code"},
        {"codex_mcp_client", "codex"},
        {"codex-mcp-client", "codex"},
        {"gemini-cli-mcp-client", "gemini_cli"},
        {"cursor-vscode", "cursor"},
        {std::nullopt, "mcp:unknown"},
        {"", "mcp:unknown"},
        {"--!?--", "mcp:unknown"},
        {"Claude Desktop", "mcp:claude_desktop"},
        {"Zed \xc3\xa9\xc3\xa9 Editor", "mcp:zed_editor"},
        {"\xe6\x97\xa5\xe6\x9c\xac tool", "mcp:tool"},
        {std::string(100, 'z'), "mcp:" + std::string(60, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client.value_or("(none)"));
        EXPECT_EQ(TeamNames::mcpAgent(c.client), c.agent);
    }
}

TEST(TeamNames, ProviderNamesAndTheWordsShown)
{
    struct Provider { const char* kind; const char* baseUrl; const char* name; };
    const Provider providers[] = {
        {"anthropic_subscription", "", "anthropic"}, {"openai", "", "openai"},
        {"vertex_ai", "", "google"},                 {"azure_ai", "", "azure_openai"},
        {"openai_compatible", "http://127.0.0.1:11434/v1", "ollama"},
        {"openai_compatible", "http://my-OLLAMA.lan/v1", "ollama"},
        {"openai_compatible", "http://127.0.0.1:8080/v1", "local"},
        {"Anthropic", "", "other"},                  {"", "", "other"},
    };
    for (const auto& c : providers) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(TeamNames::provider(c.kind, c.baseUrl), c.name);
    }
    struct Word { const char* name; const char* shown; };
    const Word agents[] = {
        {"in_app_assistant", "Ostrel's assistant"}, {"codex", "Codex"}, {"gemini_cli", "Gemini CLI"},
        {"mcp:unknown", "this AI tool"},            {"mcp:", "this AI tool"},
        {"mcp:zed_editor-beta", "Zed editor beta"}, {"robot", "robot"},
    };
    for (const auto& c : agents) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TeamNames::agentDisplay(c.name), c.shown);
    }
    const Word shownProviders[] = {{"xai", "xAI"},   {"bedrock", "AWS Bedrock"},
                                   {"local", "a model on your own hardware"},
                                   {"other", "this AI provider"}, {"unheard", "this AI provider"}};
    for (const auto& c : shownProviders) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TeamNames::providerDisplay(c.name), c.shown);
    }
    EXPECT_EQ(TeamNames::inAppAssistant, "in_app_assistant");
}
