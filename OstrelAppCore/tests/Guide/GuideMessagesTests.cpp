#include "OstrelAppCore/Guide/GuideMessages.h"

#include "GuideFixtures.h"

#include <gtest/gtest.h>

using namespace ostrel::core;
using namespace ostrel::core::testing;
using ostrel::ai::JSON;
using ostrel::ai::JSONObject;

namespace {

JSONObject message(const std::string& text)
{
    const auto parsed = JSON::parse(text);
    EXPECT_TRUE(parsed && parsed->isObject()) << text;
    return parsed && parsed->isObject() ? *parsed->objectValue() : JSONObject();
}

std::string outcome(const std::optional<GuideRefusal>& refusal)
{
    return refusal ? refusal->reason : "pass";
}

std::string results(size_t count, const std::string& item)
{
    std::string out = "[";
    for (size_t i = 0; i < count; ++i)
        out += (i ? "," : "") + item;
    return out + "]";
}

std::string names(size_t count)
{
    std::string out = "[";
    for (size_t i = 0; i < count; ++i)
        out += (i ? ",\"" : "\"") + std::string("read:org") + "\"";
    return out + "]";
}

} // namespace

TEST(GuideGuard, LooksSecretTestsInOrder)
{
    CatalogTable table;
    const std::string sentence = [] {
        std::string s;
        while (s.size() < 2000)
            s += "word ";
        return s.substr(0, 2000);
    }();
    const std::string mixed40 = "AbCdEfGhIjKlMnOpQrStUvWxYzAbCdEfGhIjKlMn";
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {sentence, std::nullopt},
        {sentence + "x", "a value is too long to be a name or a sentence"},
        {"Paste -----BEGIN PUBLIC KEY here", "it contains a key block"},
        {"abcdefghij0123456789abcdefghij01", "it contains a long run of letters and digits"},
        {"abcdefghij0123456789abcdefghij0", std::nullopt},
        {mixed40, "it contains a long run of mixed-case letters"},
        {mixed40.substr(0, 39), std::nullopt},
        {std::string(60, 'q'), std::nullopt},
        {std::string(50, '7'), std::nullopt},
        {"Open https://very-long-host-name-of-the-provider-for-tokens.example/settings/personal-access-tokens/"
         "new-fine-grained-token-page-for-accounts now",
         std::nullopt},
        {"https://provider.example/new?state=Ab3dEf6hIj9kLm2nOp5qRs8tUv1wXy4z", "it contains a long run of letters and digits"},
        {"token bk_live_abcdefgh", "it contains a value that starts with a token marker"},
        {"token bk_live_abcdefg", std::nullopt},
        {"xq-12345678", "it contains a value that starts with a token marker"},
    };
    for (const auto& [text, reason] : cases)
        EXPECT_EQ(GuideGuard::looksSecret(text), reason) << text;
    // The redactor's own rules come before the guard's.
    EXPECT_EQ(GuideGuard::looksSecret("password=hunter2hunter2"),
              "it contains something the redactor recognises as a secret");
}

TEST(GuideGuard, CheckWalksNamesValuesDepthAndLists)
{
    const auto nested = [](int levels) {
        JSON value("x");
        for (int i = 0; i < levels; ++i)
            value = JSON::array({value});
        return JSON{{"a", value}};
    };
    EXPECT_EQ(GuideGuard::check(nullptr, 0), std::nullopt);
    const JSON five = nested(5), six = nested(6);
    EXPECT_EQ(GuideGuard::check(&five, 0), std::nullopt);   // "x" at level 6
    EXPECT_EQ(GuideGuard::check(&six, 0), "the message is nested too deeply");
    JSON::Array many(201, JSON(1));
    const JSON tooMany{{"a", JSON(many)}};
    EXPECT_EQ(GuideGuard::check(&tooMany, 0), "a list is too long");
    many.pop_back();
    const JSON enough{{"a", JSON(many)}};
    EXPECT_EQ(GuideGuard::check(&enough, 0), std::nullopt);
}

TEST(GuideMessages, ChecksFromTheExtensionWithAndWithoutTheGuide)
{
    CatalogTable table;
    const Guide guide = goodGuide();
    const std::string refused = "A message was refused: ";
    const std::string okResult = R"({"rule":"scopes","status":"ok"})";
    struct Case {
        std::string text;
        std::string withGuide;
        std::string withoutGuide;   // empty: the same as with the guide
    };
    const std::vector<Case> cases = {
        {R"({"type":"hello"})", "pass", ""},
        {R"({"type":"hello","v":1,"extension":"Ostrel Guide","version":"1.0.2"})", "pass", ""},
        {R"({"type":"hello","v":null})", "pass", ""},
        {R"({"type":"hello","v":2})", refused + "an unsupported version.", ""},
        {R"({"type":"hello","v":1.0})", refused + "an unsupported version.", ""},
        {R"({"type":"hello","extension":5})", refused + "the extension is not text.", ""},
        {R"({"type":"hello","version":"<b>"})", refused + "the version is not a plain value.", ""},
        {R"({"type":"hello","v":2,"extra":1})", refused + "an unexpected field.", ""},
        {R"({"v":1})", "A message had no type.", ""},
        {R"({"type":5})", "A message had no type.", ""},
        {R"({"type":"steal"})", refused + "an unknown message type.", ""},
        {R"({"type":"hello","extension":"bk_live_abcdefgh"})",
         "A message looked like it held a secret: it contains a value that starts with a token marker.", ""},
        {R"({"type":"hello","bk_live_abcdefgh":1})",
         "A message looked like it held a secret: a field name: it contains a value that starts with a token marker.", ""},
        {R"({"type":"guideRequest"})", refused + "the service is missing.", ""},
        {R"({"type":"guideRequest","service":"Bank"})", refused + "the service is not a plain value.", ""},
        {R"({"type":"guideRequest","service":"other","step":"x-1"})", "pass", ""},
        {R"({"type":"guideRequest","service":"bank","step":7})", refused + "the step is not text.", ""},
        {R"({"type":"stepReached","service":"bank","step":"open-tokens"})", "pass", ""},
        {R"({"type":"stepReached","service":"other","step":"open-tokens"})",
         refused + "a message about another service.", "pass"},
        {R"({"type":"stepReached","service":"bank","step":"elsewhere"})",
         refused + "the step is not one of this guide's.", "pass"},
        {R"({"type":"stepReached","service":"bank"})", refused + "the step is missing.", ""},
        {R"({"type":"stepReached","service":"other","v":3,"step":"open-tokens"})", refused + "an unsupported version.", ""},
        {R"({"type":"end"})", "pass", ""},
        {R"({"type":"end","reason":"cancelled"})", "pass", ""},
        {R"({"type":"end","reason":null})", refused + "the reason is missing.", ""},
        {R"({"type":"end","reason":"timeout"})", refused + "the reason is not a plain value.", ""},
        {R"({"type":"end","reason":3})", refused + "the reason is not text.", ""},
        {R"({"type":"settingsReport","service":"bank","step":"make-token","results":[)" + okResult + "]}", "pass", ""},
        {R"({"type":"settingsReport","service":"bank"})", refused + "the results are missing.", ""},
        {R"({"type":"settingsReport","service":"bank","results":{}})", refused + "the results are missing.", ""},
        {R"({"type":"settingsReport","service":"bank","results":[]})", refused + "the results list is empty or too long.", ""},
        {R"({"type":"settingsReport","service":"bank","results":)" + results(51, okResult) + "}",
         refused + "the results list is empty or too long.", ""},
        {R"({"type":"settingsReport","service":"bank","results":)" + results(50, okResult) + "}", "pass", ""},
        {R"({"type":"settingsReport","service":"bank","results":["x"]})", refused + "a result is not an object.", ""},
        {R"({"type":"settingsReport","service":"bank","results":[{"rule":"scopes","status":"ok","value":"x"}]})",
         refused + "an unexpected field.", ""},
        {R"({"type":"settingsReport","service":"bank","results":[{"status":"ok"}]})", refused + "the rule is missing.", ""},
        {R"({"type":"settingsReport","service":"bank","results":[{"rule":"other","status":"ok"}]})",
         refused + "a result names a rule that is not in the guide.", "pass"},
        {R"({"type":"settingsReport","service":"bank","results":[{"rule":"scopes","status":"bad"}]})",
         refused + "a result has an unknown status.", ""},
        {R"({"type":"settingsReport","service":"bank","results":[{"rule":"scopes"}]})",
         refused + "a result has an unknown status.", ""},
        {R"({"type":"settingsReport","service":"bank","results":[{"rule":"scopes","status":"ok","names":["repo"]}]})",
         refused + "this status takes no names.", ""},
        {R"({"type":"settingsReport","service":"bank","results":[{"rule":"scopes","status":"ok","names":[]}]})", "pass", ""},
        {R"({"type":"settingsReport","service":"bank","results":[{"rule":"scopes","status":"tooBroad","names":["repo"]}]})",
         "pass", ""},
        {R"({"type":"settingsReport","service":"bank","results":[{"rule":"scopes","status":"missing","names":)" + names(21)
             + "}]}",
         refused + "the names are not a short list.", ""},
        {R"({"type":"settingsReport","service":"bank","results":[{"rule":"scopes","status":"missing","names":"repo"}]})",
         refused + "the names are not a short list.", ""},
        {R"({"type":"settingsReport","service":"bank","results":[{"rule":"scopes","status":"missing","names":["a;b"]}]})",
         refused + "a name is not a plain scope or permission name.", ""},
        {R"({"type":"settingsReport","service":"other","results":[)" + okResult + "]}",
         refused + "a message about another service.", "pass"},
    };
    for (const auto& c : cases) {
        const JSONObject m = message(c.text);
        EXPECT_EQ(outcome(GuideMessages::checkFromExtension(m, &guide)), c.withGuide) << c.text;
        EXPECT_EQ(outcome(GuideMessages::checkFromExtension(m, nullptr)),
                  c.withoutGuide.empty() ? c.withGuide : c.withoutGuide)
            << c.text;
    }
}

TEST(GuideMessages, BuildsAndChecksTheMessagesToTheExtension)
{
    CatalogTable table;
    Guide guide = goodGuide();
    const auto expires = std::chrono::sys_days(std::chrono::year(2026) / 6 / 10) + std::chrono::hours(9)
        + std::chrono::minutes(4) + std::chrono::milliseconds(5900);
    const JSONObject built = GuideMessages::guideFor(guide, std::nullopt, expires, GuideDay::of(2026, 6, 10));
    EXPECT_EQ(built.keys(), (std::vector<std::string>{"type", "v", "service", "guide", "startUrl", "permission", "step",
                                                      "expiresAt", "stale"}));
    EXPECT_EQ(built["step"]->kind(), JSON::Kind::Null);
    EXPECT_EQ(*built["expiresAt"].str(), "2026-06-10T09:04:05Z");
    EXPECT_EQ(built["stale"]->kind(), JSON::Kind::Bool);
    EXPECT_FALSE(built["stale"].isTrue());
    EXPECT_EQ(built["permission"]->text(), R"({"origins":["https://*.bank.example/*","https://auth.example/*"]})");
    EXPECT_EQ(*built["guide"]->objectValue(), guide.json());
    EXPECT_EQ(GuideMessages::checkToExtension(built), std::nullopt);
    EXPECT_TRUE(GuideMessages::guideFor(guide, "open-tokens", expires, GuideDay::of(2026, 11, 29))["stale"].isTrue());

    EXPECT_EQ(GuideMessages::end("error", "It broke.").json().text(),
              R"({"type":"end","v":1,"reason":"error","error":"It broke."})");
    EXPECT_EQ(GuideMessages::end("finished", std::nullopt).json().text(), R"({"type":"end","v":1,"reason":"finished"})");

    const std::string refused = "An outgoing message was refused: ";
    JSONObject extra = built;
    extra.set("token", JSON("x"));
    const std::vector<std::pair<JSONObject, std::string>> cases = {
        {GuideMessages::end("noSession", std::nullopt), "pass"},
        {GuideMessages::end("later", std::nullopt), refused + "an unknown reason."},
        {message(R"({"type":"end","v":1})"), refused + "an unknown reason."},
        {message(R"({"type":"end","reason":"error","extra":1})"), refused + "an unexpected field."},
        {extra, refused + "an unexpected field."},
        {message(R"({"type":"hello"})"), refused + "an unknown type."},
        {message(R"({"v":1})"), refused + "an unknown type."},
        {GuideMessages::end("error", "Your key bk_live_abcdefgh was refused."),
         "A message looked like it held a secret: it contains a value that starts with a token marker."},
    };
    for (const auto& [m, expected] : cases)
        EXPECT_EQ(outcome(GuideMessages::checkToExtension(m)), expected) << m.json().text();
}
