// The policy document reader: the three rejections, every default, the clamps, and the
// member look-up by case.

#include "OstrelAppCore/Team/TeamPolicy.h"

#include "OstrelPlatform/Crypto.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using data::Guid;
using data::JSONValue;

namespace {

const std::string OrgText = "6f1c2b7e-0a4d-4b8e-9c3f-1a2b3c4d5e6f";

std::optional<TeamPolicy> parsed(const std::string& members)
{
    return TeamPolicy::parse(JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + OrgText + "\"" + members + "}"));
}

TeamPolicy policyOf(const std::string& members)
{
    auto policy = parsed(members);
    if (!policy)
        throw std::runtime_error("the document was rejected: " + members);
    return *policy;
}

} // namespace

TEST(TeamPolicy, RejectsOnlyTheThreeFaults)
{
    struct Case { const char* name; const char* document; bool accepted; };
    const Case cases[] = {
        {"not an object", R"(["ok"])", false},
        {"no status", R"({"orgId":"6f1c2b7e-0a4d-4b8e-9c3f-1a2b3c4d5e6f"})", false},
        {"status in capitals", R"({"status":"OK","orgId":"6f1c2b7e-0a4d-4b8e-9c3f-1a2b3c4d5e6f"})", false},
        {"status unchanged", R"({"status":"unchanged","orgId":"6f1c2b7e-0a4d-4b8e-9c3f-1a2b3c4d5e6f"})", false},
        {"org not an id", R"({"status":"ok","orgId":"acme"})", false},
        {"no org", R"({"status":"ok"})", false},
        {"key written in capitals", R"({"STATUS":"ok","orgId":"6f1c2b7e-0a4d-4b8e-9c3f-1a2b3c4d5e6f"})", true},
        {"later of two keys counts", R"({"status":"no","status":"ok","orgId":"6f1c2b7e-0a4d-4b8e-9c3f-1a2b3c4d5e6f"})", true},
        {"org braced and upper case", R"({"status":"ok","orgId":"{6F1C2B7E-0A4D-4B8E-9C3F-1A2B3C4D5E6F}"})", true},
        {"everything else ill-typed",
         R"({"status":"ok","orgId":"6f1c2b7e-0a4d-4b8e-9c3f-1a2b3c4d5e6f","groups":7,"grants":"x","ai":[],
            "audit":true,"etag":3,"serverTime":"yesterday","pollSeconds":"120","role":false,"admin":"yes"})",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TeamPolicy::parse(JSONValue::parse(c.document)).has_value(), c.accepted);
    }
}

TEST(TeamPolicy, AMinimalDocumentTakesEveryDefault)
{
    const auto before = teamNow();
    const TeamPolicy policy = policyOf("");
    EXPECT_EQ(policy.orgId, *Guid::parse(OrgText));
    EXPECT_EQ(policy.etag, "");
    EXPECT_EQ(policy.role, "");
    EXPECT_EQ(policy.pollSeconds, 300);
    EXPECT_EQ(policy.customRole, std::nullopt);
    EXPECT_FALSE(policy.admin);
    EXPECT_TRUE(policy.roleDefaultRights.empty() && policy.groups.empty() && policy.grants.empty()
                && policy.adminSignKeys.empty());
    EXPECT_EQ(policy.ai, AiPolicy::builtIn());
    EXPECT_EQ(policy.audit, TeamAudit::off());
    EXPECT_GE(policy.serverTime, before);
    EXPECT_LE(policy.serverTime, teamNow());

    // The built-in sections are the documented defaults, and what empty sections read as.
    const AiPolicy& ai = AiPolicy::builtIn();
    EXPECT_EQ(ai.defaultAction, TeamAction::Deny);
    EXPECT_TRUE(ai.logEveryCommand && ai.allowScreenContext && ai.failClosed);
    EXPECT_EQ(ai.offlineGraceHours, 24);
    EXPECT_EQ(ai.maxCommandsPerHour, std::nullopt);
    EXPECT_EQ(policyOf(R"(,"ai":{},"audit":{})").ai, ai);
    EXPECT_EQ(policyOf(R"(,"ai":{},"audit":{})").audit, TeamAudit::off());
    const TeamAudit& off = TeamAudit::off();
    EXPECT_FALSE(off.enabled || off.recordSessions);
    EXPECT_TRUE(off.logHumanCommands);
    EXPECT_EQ(off.maxRecordingMb, 200);
}

TEST(TeamPolicy, NumbersAreClampedAndOnlyIntegersCount)
{
    struct Case { const char* json; int64_t pollSeconds; };
    const Case polls[] = {{"5", 60}, {"86400", 3600}, {"\"120\"", 300}, {"120.0", 120}, {"1.2E2", 120}, {"120.5", 300}};
    for (const auto& c : polls) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(policyOf(std::string(",\"pollSeconds\":") + c.json).pollSeconds, c.pollSeconds);
    }
    struct Grace { const char* members; int64_t hours; };
    const Grace graces[] = {{R"("offlineGraceHours":-3)", 0}, {R"("offlineGraceHours":1000)", 720}, {"", 24},
                            {R"("offlineGraceHours":720)", 720}};
    for (const auto& c : graces) {
        SCOPED_TRACE(c.members);
        EXPECT_EQ(policyOf(std::string(",\"ai\":{") + c.members + "}").ai.offlineGraceHours, c.hours);
    }
    struct Cap { const char* json; std::optional<int64_t> cap; };
    const Cap caps[] = {{"0", 0},   {"null", std::nullopt}, {"\"10\"", std::nullopt},
                        {"-4", 0},  {"9223372036854775807", 1'000'000}};
    for (const auto& c : caps) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(policyOf(std::string(",\"ai\":{\"maxCommandsPerHour\":") + c.json + "}").ai.maxCommandsPerHour, c.cap);
    }
    // A recording limit in megabytes whose byte count would not fit is the widest there is.
    struct Size { const char* json; int64_t megabytes; };
    const Size sizes[] = {{"-5", 1}, {"0", 1}, {"300", 300}, {"9223372036854775807", 1'048'576}};
    for (const auto& c : sizes) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(policyOf(std::string(",\"audit\":{\"maxRecordingMb\":") + c.json + "}").audit.maxRecordingMb, c.megabytes);
    }
}

TEST(TeamPolicy, RulesActionsAndListsReadLeniently)
{
    const TeamPolicy policy = policyOf(R"(,
        "ai":{"version":7,"defaultAction":"Ask","failClosed":false,
              "denyCommandPatterns":["rm -rf",3,"shutdown"],
              "rules":[{"id":"r1","kind":"AGENT","subject":"Claude_Code","action":"ALLOW",
                        "groupId":"11111111-2222-3333-4444-555555555555"},
                       {"id":"r2","kind":"provider","subject":"openai"},
                       {"id":"r3","kind":"agent","subject":"x","action":"maybe","groupId":"not-an-id"},
                       "not a rule"]},
        "roleDefaultRights":["edit",3,true,"share"],
        "groups":[{"id":"11111111-2222-3333-4444-555555555555","name":"Ops"},
                  {"id":"22222222-2222-3333-4444-555555555555"},{"name":"no id"},{"id":"nope"}],
        "grants":[{"id":"33333333-2222-3333-4444-555555555555","kind":"client","rights":["connect",1]},
                  {"kind":"client"}])");
    ASSERT_EQ(policy.ai.rules.size(), 3u);
    EXPECT_EQ(policy.ai.rules[0], (AiRule{"r1", "agent", "claude_code", Guid::parse("11111111-2222-3333-4444-555555555555"),
                                          TeamAction::Allow}));
    EXPECT_EQ(policy.ai.rules[1].action, TeamAction::Deny);   // no action
    EXPECT_EQ(policy.ai.rules[2].action, TeamAction::Deny);   // an unknown word
    EXPECT_EQ(policy.ai.rules[2].groupId, std::nullopt);
    EXPECT_EQ(policy.ai.version, 7);
    EXPECT_EQ(policy.ai.defaultAction, TeamAction::Ask);
    EXPECT_FALSE(policy.ai.failClosed);
    EXPECT_EQ(policy.ai.denyCommandPatterns, (std::vector<std::string>{"rm -rf", "shutdown"}));
    EXPECT_EQ(policy.roleDefaultRights, (std::vector<std::string>{"edit", "share"}));
    ASSERT_EQ(policy.groups.size(), 2u);
    EXPECT_EQ(policy.groups[0].name, "Ops");
    EXPECT_EQ(policy.groups[1].name, "");
    ASSERT_EQ(policy.grants.size(), 1u);
    EXPECT_EQ(policy.grants[0], (TeamGrant{"client", *Guid::parse("33333333-2222-3333-4444-555555555555"), "", {"connect"}}));
    EXPECT_EQ(TeamPolicy::parseAction(std::nullopt), TeamAction::Deny);
    EXPECT_EQ(TeamPolicy::parseAction("ask"), TeamAction::Ask);
    EXPECT_EQ(teamActionFromRaw("Allow"), std::nullopt);
    EXPECT_LT(rank(TeamAction::Allow), rank(TeamAction::Ask));
    EXPECT_LT(rank(TeamAction::Ask), rank(TeamAction::Deny));
}

TEST(TeamPolicy, AdministratorKeysGetTheirFingerprintAndCreationTime)
{
    const Bytes key = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86};
    const std::string keyText = platform::Crypto::base64(key);
    const std::string digest = platform::Crypto::hexLower(platform::Crypto::sha256(key));
    const TeamPolicy policy = policyOf(R"(,"adminSignKeys":[
        {"userId":"11111111-2222-3333-4444-555555555555","keyId":"22222222-2222-3333-4444-555555555555",
         "publicKey":")" + keyText + R"(","createdAt":"2024-03-01T10:00:00Z"},
        {"userId":"11111111-2222-3333-4444-555555555555","keyId":"33333333-2222-3333-4444-555555555555",
         "publicKey":")" + keyText + R"(","fingerprint":"ABCDEF","createdAt":"soon"},
        {"userId":"11111111-2222-3333-4444-555555555555","keyId":"44444444-2222-3333-4444-555555555555",
         "publicKey":"not base64!"},
        {"userId":"11111111-2222-3333-4444-555555555555","publicKey":"x"}])");
    ASSERT_EQ(policy.adminSignKeys.size(), 3u);
    EXPECT_EQ(policy.adminSignKeys[0].fingerprint, digest);
    EXPECT_EQ(policy.adminSignKeys[0].fingerprint.size(), 64u);
    ASSERT_TRUE(policy.adminSignKeys[0].createdAt);
    EXPECT_DOUBLE_EQ(secondsSinceEpoch(*policy.adminSignKeys[0].createdAt), 1709287200.0);
    EXPECT_EQ(policy.adminSignKeys[1].fingerprint, "abcdef");
    EXPECT_EQ(policy.adminSignKeys[1].createdAt, std::nullopt);
    EXPECT_EQ(policy.adminSignKeys[2].fingerprint, "");
}

TEST(TeamPolicy, SealingAndReadOnlyNeedEveryCondition)
{
    struct Case { const char* audit; bool canSeal; };
    const Case cases[] = {
        {R"({"enabled":true,"epoch":2,"keyId":"k","publicKey":"AAAA"})", true},
        {R"({"enabled":false,"epoch":2,"keyId":"k","publicKey":"AAAA"})", false},
        {R"({"enabled":true,"epoch":0,"keyId":"k","publicKey":"AAAA"})", false},
        {R"({"enabled":true,"epoch":2,"keyId":"","publicKey":"AAAA"})", false},
        {R"({"enabled":true,"epoch":2,"keyId":"k","publicKey":""})", false},
        {R"({"enabled":true,"epoch":2,"keyId":"k"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audit);
        EXPECT_EQ(policyOf(std::string(",\"audit\":") + c.audit).audit.canSeal(), c.canSeal);
    }
    EXPECT_TRUE(policyOf(R"(,"role":"readonly")").isReadOnly());
    EXPECT_FALSE(policyOf(R"(,"role":"readonly","admin":true)").isReadOnly());
    EXPECT_FALSE(policyOf(R"(,"role":"ReadOnly")").isReadOnly());
    EXPECT_EQ(policyOf(R"(,"audit":{"fingerprint":"AbC"})").audit.fingerprint, "AbC");
}
