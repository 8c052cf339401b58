// What a token says about a sign-in, what the backend says it requires, and the decision
// between them, as tables of cases.

#include "OstrelData/Base64Url.h"
#include "OstrelData/SecondStepPolicy.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::data;

namespace {

std::string tokenWith(const std::string& payload)
{
    return "eyJhbGciOiJIUzI1NiJ9." + Base64Url::encode(asBytes(payload)) + ".c2ln";
}

MfaFactor factor(std::string type, std::string status)
{
    return MfaFactor{"f-1", std::move(type), std::move(status), std::nullopt};
}

} // namespace

TEST(Base64Url, EncodesWithoutPaddingAndDecodesWithOrWithout)
{
    struct Case { Bytes bytes; const char* text; };
    const Case cases[] = {
        {{}, ""}, {{0xfb}, "-w"}, {{0xfb, 0xff}, "-_8"}, {{0xfb, 0xff, 0xbf}, "-_-_"}, {{'h', 'i', '?', '~'}, "aGk_fg"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64Url::encode(c.bytes), c.text);
        EXPECT_EQ(Base64Url::decode(c.text), c.bytes);
    }
    EXPECT_EQ(Base64Url::decode("-w=="), (Bytes{0xfb}));
    for (const char* bad : {"a", "a$bc", "ab=c", "*"})
        EXPECT_EQ(Base64Url::decode(bad), std::nullopt) << bad;
}

TEST(TokenClaims, ReadsTheAssuranceAndMethodsOfAPayload)
{
    struct Case { const char* name; std::optional<std::string> token; TokenClaims claims; bool strong; };
    const Case cases[] = {
        {"password then code, aal2",
         tokenWith(R"({"aal":"aal2","amr":[{"method":"password","timestamp":1},{"method":"totp"}]})"),
         {"aal2", {"password", "totp"}}, true},
        {"the same at aal1", tokenWith(R"({"aal":"aal1","amr":[{"method":"password"},{"method":"totp"}]})"),
         {"aal1", {"password", "totp"}}, false},
        {"a plain passkey method", tokenWith(R"({"amr":["passkey"]})"), {"", {"passkey"}}, true},
        {"single sign-on", tokenWith(R"({"amr":[{"method":"sso/saml"}]})"), {"", {"sso/saml"}}, true},
        {"oauth", tokenWith(R"({"amr":[{"method":"oauth"}]})"), {"", {"oauth"}}, true},
        {"unusable amr members skipped", tokenWith(R"({"amr":[5,{"x":1},{"method":7},"otp"],"aal":3})"), {"", {"otp"}},
         false},
        // Payloads of every length modulo 4, so the padding put back varies.
        {"needs two pads", tokenWith(R"({"aal":"x1"})"), {"x1", {}}, false},
        {"needs one pad", tokenWith(R"({"aal":"x12"})"), {"x12", {}}, false},
        {"no dot", std::string("abc"), TokenClaims::none, false},
        {"payload not JSON", "a." + Base64Url::encode(asBytes(std::string("nope"))) + ".b", TokenClaims::none, false},
        {"payload an array", tokenWith("[1]"), TokenClaims::none, false},
        {"payload not base64url", std::string("a.$$$.b"), TokenClaims::none, false},
        {"empty", std::string(), TokenClaims::none, false},
        {"missing", std::nullopt, TokenClaims::none, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto claims = TokenClaims::read(c.token);
        EXPECT_EQ(claims, c.claims);
        EXPECT_EQ(claims.strong(), c.strong);
    }
    EXPECT_TRUE(TokenClaims::read(tokenWith(R"({"amr":["passkey"]})")).fromPasskey());
    EXPECT_TRUE(TokenClaims::read(tokenWith(R"({"amr":["ssoX"]})")).fromProvider());
    EXPECT_FALSE(TokenClaims::read(tokenWith(R"({"amr":["SSO"]})")).fromProvider());
}

TEST(MfaRequirement, ParsesWhatAnAnswerStates)
{
    struct Case { const char* name; const char* json; std::optional<MfaRequirement> requirement; };
    const Case cases[] = {
        {"only verified", R"({"mfa_verified":true})", MfaRequirement{false, {}, true}},
        {"refusal text with methods", R"({"error":"mfa_required","mfa_methods":["totp",""]})",
         MfaRequirement{true, {"totp"}, false}},
        {"empty object", "{}", std::nullopt},
        {"code overrides the flag", R"({"mfa_required":false,"code":"mfa_required"})", MfaRequirement{true, {}, false}},
        {"camel case overrides", R"({"mfa_required":true,"mfaRequired":false})", MfaRequirement{false, {}, false}},
        {"flag of another kind is unknown", R"({"mfa_required":"yes"})", std::nullopt},
        {"both method lists, in order", R"({"mfa_required":true,"mfaMethods":["passkey"],"mfa_methods":["totp",3]})",
         MfaRequirement{true, {"totp", "passkey"}, false}},
        {"camel verified", R"({"mfa_verified":"yes","mfaVerified":true,"mfa_required":true})",
         MfaRequirement{true, {}, true}},
        {"not an object", "[true]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MfaRequirement::parse(JSONValue::parse(std::string_view(c.json))), c.requirement);
    }
    EXPECT_EQ(MfaRequirement::parse(std::nullopt), std::nullopt);
    EXPECT_TRUE((MfaRequirement{true, {"webauthn"}, false}).hasPasskey());
    EXPECT_FALSE((MfaRequirement{true, {"totp"}, false}).hasPasskey());

    EXPECT_TRUE(MfaRequirement::isRefusal(SupabaseError("x", 403, "mfa_required")));
    EXPECT_TRUE(MfaRequirement::isRefusal(SupabaseError("denied: mfa_required for this user", 403)));
    EXPECT_FALSE(MfaRequirement::isRefusal(SupabaseError("MFA_REQUIRED", 403)));
}

TEST(SecondStepPolicy, DecidesByTheFirstRuleThatApplies)
{
    const TokenClaims plain{"aal1", {"password"}};
    const std::vector<MfaFactor> none;
    const std::vector<MfaFactor> app{factor("totp", "verified")};
    const MfaRequirement required{true, {}, false};
    const MfaRequirement requiresTotp{true, {"totp"}, false};
    const MfaRequirement relaxed{false, {}, true};
    struct Case { const char* name; const char* method; TokenClaims claims; std::vector<MfaFactor> factors;
                  std::optional<MfaRequirement> server; SecondStep step; };
    const Case cases[] = {
        {"provider method", "github", plain, app, required, SecondStep::None},
        {"aal2 token", "password", {"aal2", {}}, app, required, SecondStep::None},
        {"passkey token", "password", {"", {"passkey"}}, app, required, SecondStep::None},
        {"provider token", "password", {"", {"oauth"}}, app, required, SecondStep::None},
        {"server does not require, before the factor", "password", plain, app, relaxed, SecondStep::None},
        {"verified app, no server", "password", plain, app, std::nullopt, SecondStep::Challenge},
        {"verified passkey factor", "password", plain, {factor("webauthn", "verified")}, std::nullopt,
         SecondStep::Challenge},
        {"unverified app, no server", "password", plain, {factor("totp", "unverified")}, std::nullopt, SecondStep::None},
        {"verified phone factor does not count", "password", plain, {factor("phone", "verified")}, std::nullopt,
         SecondStep::None},
        {"required without methods", "password", plain, none, required, SecondStep::Enrol},
        {"required with methods", "password", plain, none, requiresTotp, SecondStep::Challenge},
        {"nothing at all", "password", plain, none, std::nullopt, SecondStep::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SecondStepPolicy::decide(c.method, c.claims, c.factors, c.server), c.step);
    }
    for (const char* method : {"google", "microsoft", "azure", "github", "apple", "sso", "passkey"})
        EXPECT_TRUE(SecondStepPolicy::isProviderMethod(method)) << method;
    for (const char* method : {"password", "Google", "", "oauth"})
        EXPECT_FALSE(SecondStepPolicy::isProviderMethod(method)) << method;
    EXPECT_EQ(SecondStepPolicy::setupUrl("team.example.co"), "https://team.example.co/account#security");
}
