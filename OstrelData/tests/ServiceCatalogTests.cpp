#include "OstrelData/ServiceCatalog.h"

#include <gtest/gtest.h>

#include <set>

using namespace ostrel::data;

TEST(ServiceCatalog, ShippedTableInvariants)
{
    const auto& table = shippedCatalog();
    std::set<std::string> ids;
    for (const auto& service : table.services) {
        EXPECT_TRUE(ids.insert(service.id).second) << "twice: " << service.id;
        EXPECT_FALSE(ServiceCatalog::isGit(service.id)) << service.id;
        EXPECT_NE(service.id, "mcp");
        EXPECT_FALSE(service.fields.empty()) << service.id;
        EXPECT_NE(std::find(table.categoryOrder.begin(), table.categoryOrder.end(), service.category),
                  table.categoryOrder.end())
            << service.id;
        EXPECT_TRUE(service.checkCommand.empty()) << service.id;
        for (const auto& field : service.fields)
            EXPECT_TRUE(ServiceCatalog::isVariableName(field.env)) << field.env;
    }
    for (const auto& marker : table.tokenMarkers)
        EXPECT_TRUE(ServiceCatalog::isGit(marker.service) || ids.count(marker.service)) << marker.prefix;
    // The longer prefix of one vendor comes before the shorter one it starts with.
    for (size_t i = 0; i < table.tokenMarkers.size(); ++i)
        for (size_t j = i + 1; j < table.tokenMarkers.size(); ++j)
            EXPECT_NE(table.tokenMarkers[j].prefix.rfind(table.tokenMarkers[i].prefix, 0) == 0
                          && table.tokenMarkers[j].prefix != table.tokenMarkers[i].prefix,
                      true)
                << table.tokenMarkers[j].prefix << " is shadowed";
    const auto categories = ServiceCatalog::categories();
    ASSERT_FALSE(categories.empty());
    EXPECT_EQ(categories.back().first, "Other");
    EXPECT_EQ(ServiceCatalog::nameOf("huggingface"), "Hugging Face");
    EXPECT_EQ(ServiceCatalog::nameOf("aws"), "Amazon Web Services");
    EXPECT_EQ(ServiceCatalog::nameOf("github"), "GitHub");
    EXPECT_EQ(ServiceCatalog::nameOf("unknown-id"), "unknown-id");
    EXPECT_EQ(ServiceCatalog::find("github"), nullptr);
    EXPECT_EQ(ServiceCatalog::find("Stripe"), nullptr);
    ASSERT_NE(ServiceCatalog::find("stripe"), nullptr);
}

TEST(ServiceCatalog, CleansPastedSecrets)
{
    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----";
    struct Case {
        const char* pasted;
        std::optional<std::string> env;
        std::string clean;
    };
    const Case cases[] = {
        {"  abc123 \n", std::nullopt, "abc123"},
        {"\u200B\uFEFFabc\u2060", std::nullopt, "abc"},
        {"export TOKEN=abc", std::string("TOKEN"), "abc"},
        {"EXPORT  token=abc", std::string("TOKEN"), "abc"},
        {"set TOKEN=abc", std::string("TOKEN"), "abc"},
        {"OTHER=abc", std::string("TOKEN"), "OTHER=abc"},
        {"Authorization: Bearer abc", std::nullopt, "abc"},
        {"authorization:   bearer   abc", std::nullopt, "abc"},
        {"\"abc\"", std::nullopt, "abc"},
        {"'abc'", std::nullopt, "abc"},
        {"`abc`", std::nullopt, "abc"},
        {"\"abc'", std::nullopt, "\"abc'"},
        {"\"", std::nullopt, "\""},
        {"", std::nullopt, ""},
        {"export KEY=\"" "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\"", std::string("KEY"), pem},
        {"junk before -----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY----- junk after", std::nullopt, pem},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServiceCatalog::cleanSecret(c.pasted, c.env), c.clean) << c.pasted;
}

TEST(ServiceCatalog, EnvironmentRedactionAndNames)
{
    EXPECT_EQ(ServiceCatalog::environment("github", std::string("tok"), {{"GH_TOKEN", "field"}, {"A", "1"}, {"1BAD", "x"}, {"E", ""}}),
              (std::map<std::string, std::string>{{"A", "1"}, {"GH_TOKEN", "tok"}}));
    EXPECT_EQ(ServiceCatalog::environment("gitlab", std::string("t"), {}), (std::map<std::string, std::string>{{"GITLAB_TOKEN", "t"}}));
    EXPECT_EQ(ServiceCatalog::environment("stripe", std::string("t"), {}), (std::map<std::string, std::string>{}));
    EXPECT_EQ(ServiceCatalog::environment("github", std::string(""), {}), (std::map<std::string, std::string>{}));

    EXPECT_EQ(ServiceCatalog::redact("key abcdef and abcdefgh, short abcde", {"abcde", "abcdef", "abcdefgh"}),
              "key \u2022\u2022\u2022\u2022 and \u2022\u2022\u2022\u2022, short abcde");
    EXPECT_EQ(ServiceCatalog::redact("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9!", {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}),
              "\u2022\u2022\u2022\u2022!");   // counted in UTF-16 units, not bytes

    for (const char* good : {"A", "_x", "TOKEN_2"})
        EXPECT_TRUE(ServiceCatalog::isVariableName(good)) << good;
    for (const std::string& bad : {std::string(), std::string("2X"), std::string("A-B"), std::string("\u00c9"), std::string(121, 'A')})
        EXPECT_FALSE(ServiceCatalog::isVariableName(bad)) << bad;
    EXPECT_TRUE(ServiceCatalog::isVariableName(std::string(120, 'A')));
    EXPECT_EQ(ServiceCatalog::modeLabel("test"), "Test");
    EXPECT_EQ(ServiceCatalog::modeLabel("Live"), std::nullopt);
}

TEST(ServiceCatalog, TokenNotes)
{
    EXPECT_EQ(ServiceCatalog::mismatchNote("sk-ant-xyz", "openai"),
              "This looks like a Anthropic token (it starts with sk-ant-), not a OpenAI one. Add it as a Anthropic account instead.");
    EXPECT_EQ(ServiceCatalog::mismatchNote("sk-ant-xyz", "anthropic"), std::nullopt);
    EXPECT_EQ(ServiceCatalog::mismatchNote("glpat-xyz", "github"), std::nullopt);   // both git hosts
    EXPECT_EQ(ServiceCatalog::mismatchNote("plain", "stripe"), std::nullopt);
    EXPECT_TRUE(ServiceCatalog::powerKeyNote("github", "ghp_abc"));
    EXPECT_EQ(ServiceCatalog::powerKeyNote("github", "github_pat_abc"), std::nullopt);
    EXPECT_EQ(ServiceCatalog::powerKeyNote("gitlab", "ghp_abc"), std::nullopt);
}
