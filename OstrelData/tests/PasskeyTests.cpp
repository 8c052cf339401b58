// Passkey request options read and checked, and the assertion written as the credential JSON
// the backend verifies.

#include "OstrelData/Passkey.h"
#include "OstrelData/SupabaseError.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::data;

namespace {

PasskeyRequest from(const char* json, const char* rpId = "ostrel.invalid")
{
    return PasskeyRequest::from(JSONValue::parse(std::string_view(json)), "ch-1", rpId, "https://ostrel.invalid");
}

} // namespace

TEST(PasskeyRequest, ReadsTheOptionsWrappedOrNot)
{
    const char* inner = R"({"challenge":"q83v","timeout":60000,"rpId":"ostrel.invalid","userVerification":"preferred",
                            "allowCredentials":[{"id":"AQID","type":"public-key"},"plain",{"id":""},{"type":"x"}]})";
    const auto request = from(inner);
    EXPECT_EQ(request, from((std::string(R"({"publicKey":)") + inner + "}").c_str()));
    EXPECT_EQ(request.challengeId, "ch-1");
    EXPECT_EQ(request.challenge, "q83v");
    EXPECT_EQ(request.challengeData(), (Bytes{0xab, 0xcd, 0xef}));
    EXPECT_EQ(request.rpId, "ostrel.invalid");
    EXPECT_EQ(request.origin, "https://ostrel.invalid");
    EXPECT_EQ(request.allowCredentials, (std::vector<std::string>{"AQID", ""}));
    EXPECT_EQ(request.timeoutMs, 60000);
    EXPECT_EQ(request.userVerification, "preferred");
    // A publicKey that is not an object leaves the outer object in use.
    EXPECT_EQ(from(R"({"publicKey":"x","challenge":"q83v"})").challenge, "q83v");

    struct Case { const char* name; const char* json; int64_t timeout; const char* verification; };
    const Case cases[] = {
        {"zero", R"({"challenge":"a","timeout":0})", 120000, "required"},
        {"negative", R"({"challenge":"a","timeout":-5})", 120000, "required"},
        {"fraction", R"({"challenge":"a","timeout":1.5})", 120000, "required"},
        {"missing", R"({"challenge":"a"})", 120000, "required"},
        {"discouraged", R"({"challenge":"a","userVerification":"discouraged"})", 120000, "required"},
        {"empty rpId is not checked", R"({"challenge":"a","rpId":""})", 120000, "required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = from(c.json);
        EXPECT_EQ(read.timeoutMs, c.timeout);
        EXPECT_EQ(read.userVerification, c.verification);
    }
    EXPECT_EQ(from(R"({"challenge":"a$b"})").challengeData(), std::nullopt);
}

TEST(PasskeyRequest, RefusesOptionsInTheirOrder)
{
    struct Case { const char* name; std::optional<JSONValue> options; const char* message; };
    const Case cases[] = {
        {"none", std::nullopt, "The server didn't send passkey options."},
        {"not an object", JSONValue("x"), "The server didn't send passkey options."},
        {"no challenge, foreign site", JSONValue::parse(std::string_view(R"({"rpId":"evil.example"})")),
         "The server didn't send a passkey challenge."},
        {"empty challenge", JSONValue::parse(std::string_view(R"({"challenge":""})")),
         "The server didn't send a passkey challenge."},
        {"foreign site", JSONValue::parse(std::string_view(R"({"challenge":"a","rpId":"ostrel.invalid."})")),
         "The server asked for a passkey of another site."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            PasskeyRequest::from(c.options, "ch", "ostrel.invalid", "https://ostrel.invalid");
            ADD_FAILURE() << "accepted";
        } catch (const SupabaseError& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.status(), 502);
            EXPECT_EQ(e.code(), "passkey");
        }
    }
}

TEST(PasskeyAssertion, WritesTheCredentialJson)
{
    PasskeyAssertion assertion{{0xfb, 0xff}, {1, 2, 3, 4}, {0xff}, std::nullopt, toBytes("{\"t\":1}")};
    EXPECT_EQ(assertion.credentialJson().text(),
              R"({"id":"-_8","rawId":"-_8","type":"public-key","response":{"authenticatorData":"AQIDBA",)"
              R"("clientDataJSON":"eyJ0IjoxfQ","signature":"_w"},"clientExtensionResults":{}})");
    assertion.userHandle = Bytes{};
    EXPECT_EQ(assertion.credentialJson().find("response")->find("userHandle"), nullptr);
    assertion.userHandle = Bytes{0x61};
    EXPECT_EQ(assertion.credentialJson().find("response")->find("userHandle")->stringValue(), "YQ");
}
