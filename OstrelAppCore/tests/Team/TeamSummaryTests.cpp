// The team card's sentences and the sharing texts, as tables.

#include "OstrelAppCore/Team/TeamSummary.h"

#include "OstrelAppCore/Team/TeamRights.h"
#include "OstrelVault/VaultData.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace ostrel;
using namespace ostrel::core;
using data::Guid;
using data::JSONValue;

namespace {

const Guid Org = *Guid::parse("e1e1e1e1-1111-4222-8333-444444444444");
const Guid Ops = *Guid::parse("e2e2e2e2-1111-4222-8333-444444444444");

TeamPolicy policyOf(const std::string& members)
{
    return *TeamPolicy::parse(JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + Org.description() + "\"" + members + "}"));
}

} // namespace

TEST(TeamSummary, RolesActionsAndSubjects)
{
    struct Role { std::string members; std::string text; };
    const Role roles[] = {{R"(,"role":"operator")", "Member"},     {R"(,"role":"readonly")", "Read-only"},
                          {R"(,"role":"owner","customRole":"")", "Owner"}, {R"(,"role":"admin","customRole":"DBA")", "DBA"},
                          {R"(,"role":"auditor")", "Auditor"},     {R"(,"role":"guest")", "guest"}};
    for (const auto& c : roles) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(TeamSummary::roleText(policyOf(c.members)), c.text);
    }
    EXPECT_EQ(TeamSummary::actionText(TeamAction::Ask), "allowed when you approve each command");
    struct Subject { const char* kind; const char* subject; const char* text; };
    const Subject subjects[] = {
        {"provider", "*", "Any other AI provider"},
        {"agent", "*", "Any AI tool"},
        {"provider", "mcp:*", "Any AI tool connected through Ostrel"},
        {"provider", "open*", "AI providers starting with \"open\""},
        {"agent", "claude*", "AI tools starting with \"claude\""},
        {"provider", "openai", "OpenAI"},
        {"agent", "codex", "Codex"},
        {"provider", "acme-llm", "acme-llm"},
        {"agent", "mcp:unknown", "mcp:unknown"},
        {"agent", "mcp:zed", "Zed"},
    };
    for (const auto& c : subjects) {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(TeamSummary::subjectText(c.kind, c.subject), c.text);
    }
}

TEST(TeamSummary, RuleAndPolicyLines)
{
    const TeamPolicy policy = policyOf(R"(,"groups":[{"id":")" + Ops.description() + R"(","name":"Ops"}],
        "ai":{"defaultAction":"deny","maxCommandsPerHour":1,"denyCommandPatterns":["rm"],
              "confirmCommandPatterns":["git push","sudo"],"offlineGraceHours":24,"allowScreenContext":true,
              "rules":[{"kind":"provider","subject":"openai","action":"allow"},
                       {"kind":"agent","subject":"*","action":"ask","groupId":")" + Ops.description() + R"("},
                       {"kind":"agent","subject":"codex","action":"deny","groupId":"99999999-1111-4222-8333-444444444444"},
                       {"kind":"agent","subject":"Claude_code","action":"allow"}]},
        "audit":{"enabled":true,"logHumanCommands":false,"recordSessions":true},
        "grants":[{"kind":"client","id":"88888888-1111-4222-8333-444444444444"}],"role":"readonly")");
    EXPECT_EQ(TeamSummary::policyLines(policy),
              (std::vector<std::string>{
                  "AI tools that aren't named below are not allowed.",
                  "Any AI tool: allowed when you approve each command (for your group)",
                  "Claude Code: allowed",
                  "OpenAI: allowed",
                  "Every command an AI tool runs is recorded for your administrators. It is encrypted on this "
                  "computer so that only they can read it.",
                  "Terminal output may be sent to AI tools.",
                  "At most 1 AI command an hour.",
                  "1 kind of command are never run by AI tools.",
                  "2 kinds of command always need your approval first.",
                  "If this computer can't reach the server for 24 hours, AI tools pause until it can.",
                  "Your connections are recorded for your administrators (encrypted, as above). The commands you type "
                  "are not.",
                  "Your terminal sessions are recorded. A red mark on the tab shows when one is.",
                  "You can use 1 shared server or folder.",
                  "Your role is read-only: you can use what is shared with you but not change it."}));
    EXPECT_EQ(TeamSummary::policyLines(policyOf(R"(,"role":"owner","ai":{"defaultAction":"allow",
        "logEveryCommand":false,"allowScreenContext":false,"failClosed":false})")),
              (std::vector<std::string>{"AI tools that aren't named below are allowed.",
                                        "Terminal output may not be sent to AI tools."}));
    // A cap below zero is read as none at all, and said so.
    const auto capped = TeamSummary::policyLines(policyOf(R"(,"ai":{"maxCommandsPerHour":-1})"));
    EXPECT_NE(std::find(capped.begin(), capped.end(), "AI tools may run no commands."), capped.end());
    // An administrator sees neither the grants line nor the read-only line.
    const auto admin = TeamSummary::policyLines(policyOf(R"(,"role":"readonly","admin":true,
        "grants":[{"kind":"client","id":"88888888-1111-4222-8333-444444444444"}])"));
    EXPECT_EQ(std::count_if(admin.begin(), admin.end(), [](const std::string& l) { return l.rfind("You", 0) == 0; }), 0);
}

TEST(TeamSummary, FreshnessAndState)
{
    const double now = 1'700'000'000.0;
    struct Case { std::optional<double> ago; std::string text; };
    const Case cases[] = {{std::nullopt, "Not checked yet."},   {59, "Updated just now."},
                          {60, "Updated 1 minute ago."},         {150, "Updated 2 minutes ago."},
                          {3600, "Updated 1 hour ago."},         {172'799, "Updated 47 hours ago."},
                          {-30, "Updated just now."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto fetched = c.ago ? std::optional(dateFromSeconds(now - *c.ago)) : std::nullopt;
        EXPECT_EQ(TeamSummary::refreshedText(fetched, dateFromSeconds(now)), c.text);
    }
    // 2026-03-05T23:30:00Z is already the 6th east of Greenwich and still the 5th west of it.
    const TeamDate fetched = dateFromSeconds(1'772'753'400.0);
    const char* zone = std::getenv("TZ");
    const std::string saved = zone ? zone : "";
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    const std::string tokyo = TeamSummary::refreshedText(fetched, dateFromSeconds(1'772'753'400.0 + 200'000));
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    const std::string newYork = TeamSummary::refreshedText(fetched, dateFromSeconds(1'772'753'400.0 + 200'000));
    if (zone)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(tokyo, "Updated 6 Mar 2026.");
    EXPECT_EQ(newYork, "Updated 5 Mar 2026.");

    EXPECT_EQ(TeamSummary::stateText(TeamState::Active), "Managed by your organisation");
    EXPECT_EQ(TeamSummary::stateText(TeamState::Unknown),
              "Ostrel hasn't heard from your organisation yet. Connect to the internet once.");
    EXPECT_EQ(TeamSummary::stateText(TeamState::AccessCut),
              "Your access to this organisation is suspended or has ended. Ask an administrator.");
    EXPECT_NE(TeamSummary::whatTheyCanSee().find("It is encrypted on this computer with a key only the administrators"),
              std::string::npos);
}

TEST(TeamSharing, IdsHelpAndWhatIsShared)
{
    const Guid folder = Guid::random(), client = Guid::random();
    EXPECT_EQ(TeamSharing::sharingId(*Guid::parse("ABCDEF00-1111-4222-8333-444444444444")),
              "abcdef00-1111-4222-8333-444444444444");
    EXPECT_EQ(TeamSharing::help().substr(0, 43), "To give a group access to this server, open");
    vault::VaultData vault;
    vault.settings[TeamVaultScope::settingKey(Org)] = TeamSharedItems{{folder}, {}, {}, {}}.json().text();
    EXPECT_TRUE(TeamSharing::isShared(vault, Org, nullptr, "folder", folder));
    EXPECT_FALSE(TeamSharing::isShared(vault, Org, nullptr, "client", client));
    const TeamPolicy granting = policyOf(R"(,"grants":[{"kind":"client","id":")" + client.description() + R"("}])");
    EXPECT_TRUE(TeamSharing::isShared(vault, Org, &granting, "client", client));
    EXPECT_FALSE(TeamSharing::isShared(vault, Guid::random(), &granting, "client", client));
    EXPECT_FALSE(TeamSharing::isShared(vault, Org, &granting, "snippet", client));
}
