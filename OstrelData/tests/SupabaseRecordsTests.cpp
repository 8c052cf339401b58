#include "OstrelData/AuthSession.h"
#include "OstrelData/SupabaseConfig.h"
#include "OstrelData/SupabaseError.h"
#include "OstrelPlatform/Files.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

using namespace ostrel::data;

TEST(SupabaseConfig, LoadsAndRefusesFilesAsTheyCome)
{
    struct Case { const char* name; std::string text; std::string url; std::string error;
                  std::string site = "ostrel.invalid"; };
    const Case cases[] = {
        {"plain", R"({"url":"https://p.example.co","publishableKey":"pk"})", "https://p.example.co", ""},
        {"every trailing slash goes", R"({"url":"https://p.example.co//","publishableKey":"pk","x":1})",
         "https://p.example.co", ""},
        {"byte-order mark and blanks", "\xEF\xBB\xBF  {\"publishableKey\":\"\",\"url\":\"\"}", "", ""},
        {"loopback http", R"({"url":"http://127.0.0.1:5400/","publishableKey":"k"})", "http://127.0.0.1:5400", ""},
        {"array", "[]", "", "Expected a JSON object."},
        {"string", R"("text")", "", "Expected a JSON object."},
        {"no key", R"({"url":"https://p.example.co"})", "", "supabase.json needs url and publishableKey."},
        {"numeric key", R"({"url":"https://p.example.co","publishableKey":5})", "",
         "supabase.json needs url and publishableKey."},
        {"key in other case still found", R"({"URL":"https://a.example.co","publishablekey":"k"})",
         "https://a.example.co", ""},
        {"http elsewhere", R"({"url":"http://p.example.co","publishableKey":"k"})", "",
         "supabase.json needs an https address."},
        {"http to a name that only starts like loopback", R"({"url":"http://127.0.0.1.example.co","publishableKey":"k"})",
         "", "supabase.json needs an https address."},
        {"a site", R"({"url":"","publishableKey":"k","site":"Team.Example.co"})", "", "", "team.example.co"},
        {"a site that is an address", R"({"url":"","publishableKey":"k","site":"https://example.co"})", "",
         "supabase.json needs a host name such as example.com as its site."},
        {"a site with a path", R"({"url":"","publishableKey":"k","site":"example.co/x"})", "",
         "supabase.json needs a host name such as example.com as its site."},
        {"an empty label", R"({"url":"","publishableKey":"k","site":"example..co"})", "",
         "supabase.json needs a host name such as example.com as its site."},
        {"a site that is a number", R"({"url":"","publishableKey":"k","site":5})", "",
         "supabase.json needs a host name such as example.com as its site."},
    };
    ostrel::testsupport::TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / "supabase.json";
        ostrel::platform::Files::writeAtomic(path, c.text);
        if (c.error.empty()) {
            const auto config = SupabaseConfig::load(path);
            EXPECT_EQ(config.url, c.url);
            EXPECT_EQ(config.site, c.site);
            EXPECT_EQ(config.siteOrigin(), "https://" + c.site);
        } else {
            try {
                SupabaseConfig::load(path);
                ADD_FAILURE() << "loaded";
            } catch (const JSONValue::ParseError& e) {
                EXPECT_EQ(e.description(), c.error);
            }
        }
    }
    EXPECT_THROW(SupabaseConfig::load(folder / "missing.json"), ostrel::platform::FileError);
    ostrel::platform::Files::writeAtomic(folder / "bad.json", std::string_view("{\"url\":"));
    EXPECT_THROW(SupabaseConfig::load(folder / "bad.json"), JSONValue::ParseError);
}

TEST(SupabaseConfig, InitialiserRemovesOneSlashOnly)
{
    EXPECT_EQ(SupabaseConfig("https://p.example.co//", "k").url, "https://p.example.co/");
    EXPECT_EQ(SupabaseConfig("https://p.example.co", "k").url, "https://p.example.co");
    EXPECT_EQ(SupabaseConfig("", "k").url, "");
}

TEST(SupabaseError, CarriesMessageStatusAndCode)
{
    const SupabaseError error("Can't reach the Ostrel database.", 0, "network");
    EXPECT_EQ(error.status(), 0);
    EXPECT_EQ(error.code(), "network");
    EXPECT_EQ(error.errorDescription(), error.message());
    EXPECT_STREQ(error.what(), "Can't reach the Ostrel database.");
    const SupabaseError plain("Not signed in.", 401);
    EXPECT_EQ(plain.code(), std::nullopt);
}

TEST(AuthUser, ConfirmationTimesCompareByInstant)
{
    AuthUser a{"id", "a@x.io", Timestamp::parse("2024-05-01T12:00:00Z"), false, {}};
    AuthUser b{"id", "a@x.io", Timestamp::parse("2024-05-01T14:00:00+02:00"), false, {}};
    EXPECT_EQ(a, b);
    b.emailConfirmedAt = Timestamp::parse("2024-05-01T12:00:01Z");
    EXPECT_NE(a, b);
}

TEST(MfaFactor, ParseListKeepsOnlyFactorsWithAnId)
{
    const auto list = JSONValue::parse(R"([
        {"id":"f1","factor_type":"totp","type":"other","status":"verified","friendly_name":"Phone"},
        {"id":"","factor_type":"totp"},
        {"factor_type":"totp"},
        "not an object",
        {"id":"f2","type":"webauthn"},
        {"id":"f3","status":"unverified","friendly_name":7}
    ])");
    const auto factors = MfaFactor::parseList(&list);
    ASSERT_EQ(factors.size(), 3u);
    EXPECT_EQ(factors[0], (MfaFactor{"f1", "totp", "verified", "Phone"}));
    EXPECT_TRUE(factors[0].verified() && factors[0].isTotp());
    EXPECT_EQ(factors[1], (MfaFactor{"f2", "webauthn", "", std::nullopt}));
    EXPECT_TRUE(factors[1].isPasskey() && !factors[1].verified());
    EXPECT_EQ(factors[2], (MfaFactor{"f3", "", "unverified", std::nullopt}));
    const auto object = JSONValue::parse("{}");
    EXPECT_TRUE(MfaFactor::parseList(&object).empty());
    EXPECT_TRUE(MfaFactor::parseList(nullptr).empty());
}
