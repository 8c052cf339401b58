#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Providers/ProviderEntries.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

using namespace ostrel::ai;

namespace {

using Fields = std::map<std::string, std::string>;

// An OpenAI entry with a saved key at a custom address, a Bedrock entry with saved keys, a plan
// entry, and an own-server entry, all tested.
ProviderConfigPtr fixture()
{
    auto config = std::make_shared<ProviderConfig>();
    const auto add = [&](std::string id, std::string kind, Fields fields, std::string baseUrl = "") {
        auto e = std::make_shared<ProviderEntry>();
        e->id = std::move(id);
        e->kind = std::move(kind);
        e->fields = std::move(fields);
        e->baseUrl = std::move(baseUrl);
        e->model = "m";
        e->created = 100;
        e->tested = TestResult{.at = 1, .ok = true};
        e->extra.set("later", JSON(1));
        config->providers.push_back(e);
    };
    add("plan", "anthropic_subscription", {});
    add("oai", "openai", {{"apiKey", "sk-saved-key"}}, "https://proxy.example");
    add("br", "bedrock", {{"region", "us-east-1"}, {"accessKeyId", "AKIA"}, {"secretAccessKey", "saved-secret"},
                          {"sessionToken", "saved-token"}});
    add("own", "openai_compatible", {{"apiKey", ""}}, "http://10.0.0.5:11434/v1");
    return config;
}

ProviderForm form(std::optional<std::string> id, std::string kind, Fields fields = {}, std::string baseUrl = "")
{
    return ProviderForm{.id = std::move(id), .kind = std::move(kind), .fields = std::move(fields), .model = "m",
                        .baseUrl = std::move(baseUrl)};
}

std::string repeat(std::string_view piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

} // namespace

TEST(ProviderEntriesUpsert, RefusalsLeaveTheConfigurationAsItWas)
{
    struct Case { const char* name; ProviderForm form; const char* message; };
    const Case cases[] = {
        {"unknown kind", form(std::nullopt, "ollama"), "Unknown provider"},
        {"type change", form("oai", "anthropic", {{"apiKey", "sk-new-key"}}), "A provider's type can't be changed; add a new one"},
        {"second plan", form(std::nullopt, "anthropic_subscription"), "That plan is already added"},
        {"new address, key left empty", form("oai", "openai", {}, "https://elsewhere.example"),
         "Enter the key again: a saved key only goes to the address it was saved for"},
        {"Bedrock region changed, secrets left empty", form("br", "bedrock", {{"region", "eu-west-1"}, {"accessKeyId", "AKIA"}}),
         "Enter the key again: a saved key only goes to the address it was saved for"},
        {"Bedrock one secret typed, the other left empty",
         form("br", "bedrock", {{"region", "eu-west-1"}, {"accessKeyId", "AKIA"}, {"secretAccessKey", "new-secret"}}),
         "Enter the key again: a saved key only goes to the address it was saved for"},
        {"ftp address", form(std::nullopt, "openai", {{"apiKey", "sk-x"}}, "ftp://files.example"),
         "The address must start with http:// or https://"},
        {"own server without address", form(std::nullopt, "openai_compatible"), "Enter your server's address"},
        {"own server address blanked", form("own", "openai_compatible", {}, "  /"), "Enter your server's address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = fixture();
        const std::string before = config->toJson();
        try {
            ProviderEntries::upsert(*config, c.form);
            ADD_FAILURE() << "accepted";
        } catch (const AiError& error) {
            EXPECT_EQ(error, AiError(c.message, AiErrorKind::Config));
        }
        EXPECT_EQ(config->toJson(), before);
    }
}

TEST(ProviderEntriesUpsert, SavedSecretsStayOnlyWithTheirPlace)
{
    struct Case {
        const char* name;
        ProviderForm form;
        std::function<void(const ProviderEntry&)> check;
    };
    const Case cases[] = {
        {"same address, key left empty: kept", form("oai", "openai", {}, "https://proxy.example/"),
         [](const ProviderEntry& e) { EXPECT_EQ(e.field("apiKey"), "sk-saved-key"); }},
        {"new address and new key", form("oai", "openai", {{"apiKey", " sk-fresh "}}, "https://new.example"),
         [](const ProviderEntry& e) {
             EXPECT_EQ(e.field("apiKey"), "sk-fresh");
             EXPECT_EQ(e.baseUrl, "https://new.example");
         }},
        {"Bedrock model and label only", ProviderForm{.id = "br", .kind = "bedrock",
                                                       .fields = {{"region", "us-east-1"}, {"accessKeyId", "AKIA"}},
                                                       .model = "other", .label = "Mine"},
         [](const ProviderEntry& e) {
             EXPECT_EQ(e.field("secretAccessKey"), "saved-secret");
             EXPECT_EQ(e.field("sessionToken"), "saved-token");
             EXPECT_EQ(e.model, "other");
             EXPECT_EQ(e.label, "Mine");
         }},
        {"Bedrock region changed with both secrets typed again",
         form("br", "bedrock", {{"region", "eu-west-1"}, {"accessKeyId", "AKIA"}, {"secretAccessKey", "s2"},
                                {"sessionToken", "t2"}}),
         [](const ProviderEntry& e) {
             EXPECT_EQ(e.field("region"), "eu-west-1");
             EXPECT_EQ(e.field("secretAccessKey"), "s2");
         }},
        {"address typed in capitals with a slash", form("own", "openai_compatible", {}, "HTTPS://Box.local:8080/v1/"),
         [](const ProviderEntry& e) { EXPECT_EQ(e.baseUrl, "HTTPS://Box.local:8080/v1"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = fixture();
        const auto changed = ProviderEntries::upsert(*config, c.form);
        EXPECT_EQ(changed, config->find(*c.form.id));      // changed in place, not added
        EXPECT_EQ(config->providers.size(), 4u);
        EXPECT_FALSE(changed->tested);
        EXPECT_EQ(changed->created, 100);
        EXPECT_EQ(changed->extra["later"].longValue(), 1);
        c.check(*changed);
    }
}

TEST(ProviderEntriesUpsert, NewEntries)
{
    auto config = fixture();
    const auto added = ProviderEntries::upsert(*config, form("not-an-id", "openai", {{"apiKey", "sk-x"}}));
    EXPECT_NE(added->id, "not-an-id");
    EXPECT_EQ(added->id.size(), 12u);
    EXPECT_EQ(added->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(config->providers.back(), added);
    EXPECT_GT(added->created, 1'600'000'000);
    EXPECT_TRUE(added->phoneAllowed);
    // An empty address for a row with a default is fine: the default serves.
    EXPECT_EQ(added->baseUrl, "");
    EXPECT_EQ(ProviderEntries::baseUrl(*added), "https://api.openai.com/v1");

    // A plan goes right after the plans already listed.
    const auto plan = ProviderEntries::upsert(*config, form(std::nullopt, "openai_subscription"));
    EXPECT_EQ(config->providers[1], plan);
    // Editing the existing plan through its id is no second plan.
    EXPECT_NO_THROW(ProviderEntries::upsert(*config, form("plan", "anthropic_subscription")));

    // Azure, Bedrock and Vertex neither check nor keep an address.
    const auto azure = ProviderEntries::upsert(
        *config, form(std::nullopt, "azure_ai", {{"endpoint", "https://r.openai.azure.com"}, {"apiKey", "k"}}, "ftp://x"));
    EXPECT_EQ(azure->baseUrl, "");
}

TEST(ProviderEntriesUpsert, LimitsPricesAndTheTestResult)
{
    auto config = fixture();
    ProviderForm edit = form("oai", "openai", {}, "https://proxy.example");
    edit.model = "  " + repeat("m", 250) + "\n";
    // 79 letters, then e with a combining acute accent across the 80th place, then more.
    edit.label = repeat("a", 79) + "e\xCC\x81" + "bcd";
    edit.priceIn = -1;
    edit.priceOut = std::numeric_limits<double>::infinity();
    auto changed = ProviderEntries::upsert(*config, edit);
    EXPECT_EQ(changed->model, repeat("m", 200));
    EXPECT_EQ(changed->label, repeat("a", 79) + "e\xCC\x81");
    EXPECT_FALSE(changed->priceIn);
    EXPECT_FALSE(changed->priceOut);
    edit.priceIn = 0;
    edit.priceOut = 2.5;
    changed->tested = TestResult{.ok = true};
    changed = ProviderEntries::upsert(*config, edit);
    EXPECT_EQ(changed->priceIn, 0.0);
    EXPECT_EQ(changed->priceOut, 2.5);
    EXPECT_FALSE(changed->tested);      // an unchanged form clears it all the same
    // A field value keeps 20,000 characters.
    ProviderForm big = form(std::nullopt, "openai", {{"apiKey", repeat("k", 20'005)}, {"ignored", "x"}});
    const auto added = ProviderEntries::upsert(*config, big);
    EXPECT_EQ(added->field("apiKey").size(), 20'000u);
    EXPECT_FALSE(added->fields.contains("ignored"));
}

TEST(ProviderEntries, MissingSecretsLabelAndPublicView)
{
    ProviderEntry bedrock;
    bedrock.kind = "bedrock";
    EXPECT_EQ(ProviderEntries::missing(bedrock),
              (std::vector<std::string>{"Region", "Access key ID", "Secret access key", "Model ID or inference profile"}));
    ProviderEntry own;
    own.kind = "openai_compatible";
    own.model = "llama";
    EXPECT_EQ(ProviderEntries::missing(own), std::vector<std::string>{"Address"});
    ProviderEntry alien;
    alien.kind = "ollama";
    EXPECT_THROW(ProviderEntries::missing(alien), AiError);
    EXPECT_EQ(ProviderEntries::label(alien), "ollama");
    EXPECT_TRUE(ProviderEntries::secrets(alien).empty());
    EXPECT_EQ(ProviderEntries::label(own), "A model on your own hardware");

    bedrock.fields = {{"secretAccessKey", "12345"}, {"sessionToken", "123456"}, {"accessKeyId", "AKIAPUBLIC"}};
    EXPECT_EQ(ProviderEntries::secrets(bedrock), std::vector<std::string>{"123456"});

    ProviderEntry keyed;
    keyed.id = "x";
    keyed.kind = "openai";
    keyed.fields = {{"apiKey", "sk-secret-value"}, {"stray", "kept but not shown"}};
    keyed.phoneAllowed = false;
    keyed.extra.set("later", JSON(1));
    const auto view = ProviderEntries::publicView(keyed);
    EXPECT_EQ(view.label, "OpenAI");
    EXPECT_EQ(view.secretsSet, (std::map<std::string, bool>{{"apiKey", true}}));
    EXPECT_TRUE(view.fields.empty());
    const auto azureView = ProviderEntries::publicView(ProviderEntry{.kind = "azure_ai", .fields = {{"endpoint", "e"}}});
    EXPECT_EQ(azureView.fields, (std::map<std::string, std::string>{{"endpoint", "e"}, {"apiVersion", ""}}));
    EXPECT_EQ(azureView.secretsSet, (std::map<std::string, bool>{{"apiKey", false}}));
    EXPECT_TRUE(ProviderEntries::publicView(ProviderEntry{.kind = "anthropic_subscription"}).subscription);
}

TEST(ProviderEntries, ParsePriceReadsCLocaleNumbersUnderADecimalCommaLocale)
{
    // Build a German locale (decimal comma) in this test's own folder, so the check holds even
    // where none is installed.
    ostrel::testsupport::TempDir locales;
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    const char* saved = std::getenv("LOCPATH");
    setenv("LOCPATH", locales.path().c_str(), 1);
    const bool made = std::system(command.c_str()) == 0 && std::setlocale(LC_ALL, "de_DE.UTF-8");
    if (made) {
        EXPECT_STREQ(std::localeconv()->decimal_point, ",");
    }
    struct Case { std::optional<std::string_view> text; std::optional<double> price; };
    const Case cases[] = {
        {" 2.5 ", 2.5}, {"3", 3.0}, {"0", 0.0}, {"1e-3", 0.001}, {"+4", 4.0}, {"0.25\n", 0.25},
        {"1,5", std::nullopt}, {"", std::nullopt}, {std::nullopt, std::nullopt}, {"$3", std::nullopt},
        {"3 dollars", std::nullopt}, {"-1", std::nullopt}, {"inf", std::nullopt}, {"nan", std::nullopt},
        {"+-1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text.value_or("(absent)")));
        EXPECT_EQ(ProviderEntries::parsePrice(c.text), c.price);
    }
    std::setlocale(LC_ALL, "C");
    if (saved)
        setenv("LOCPATH", saved, 1);
    else
        unsetenv("LOCPATH");
    ASSERT_TRUE(made) << "could not build a decimal-comma locale with localedef";
}
