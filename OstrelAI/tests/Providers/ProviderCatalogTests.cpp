#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Providers/ProviderCatalog.h"

#include <gtest/gtest.h>

#include <set>

using namespace ostrel::ai;

TEST(ProviderCatalog, TwentyRowsInOrderWithUniqueKinds)
{
    const std::vector<std::string> kinds = {
        "anthropic_subscription", "openai_subscription", "openai", "anthropic", "gemini", "openrouter", "xai",
        "deepseek", "mistral", "qwen", "moonshot", "zhipu", "minimax", "ernie", "hunyuan", "cohere", "azure_ai",
        "bedrock", "vertex_ai", "openai_compatible"};
    const auto& rows = ProviderCatalog::all();
    ASSERT_EQ(rows.size(), kinds.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].kind);
        EXPECT_EQ(rows[i].kind, kinds[i]);
        EXPECT_EQ(ProviderCatalog::find(rows[i].kind), &rows[i]);
        EXPECT_TRUE(rows[i].base.empty() || rows[i].base.starts_with("https://"));
        // Every secret of an API-key row is stored under "apiKey".
        if (rows[i].fields.size() == 1) {
            EXPECT_EQ(rows[i].fields[0].name, "apiKey");
        }
    }
}

TEST(ProviderCatalog, LookupsAndFlags)
{
    EXPECT_EQ(ProviderCatalog::find("OpenAI"), nullptr);
    ASSERT_NE(ProviderCatalog::find("openai"), nullptr);
    EXPECT_EQ(ProviderCatalog::find("openai")->label, "OpenAI");
    for (const auto kind : {std::optional<std::string_view>(), std::optional<std::string_view>("")}) {
        try {
            ProviderCatalog::get(kind);
            FAIL();
        } catch (const AiError& error) {
            EXPECT_EQ(error, AiError("Unknown provider", AiErrorKind::Config));
        }
    }
    EXPECT_FALSE(ProviderCatalog::isSubscription(std::nullopt));
    EXPECT_TRUE(ProviderCatalog::isSubscription("anthropic_subscription"));
    EXPECT_TRUE(ProviderCatalog::isSubscription("openai_subscription"));
    EXPECT_FALSE(ProviderCatalog::isSubscription("openai"));
    EXPECT_TRUE(ProviderCatalog::isExternal(std::nullopt));
    EXPECT_FALSE(ProviderCatalog::isExternal("openai_compatible"));
    EXPECT_TRUE(ProviderCatalog::isExternal("ollama"));
}

TEST(ProviderCatalog, AddressesDiscoveryAndForms)
{
    const auto& rows = ProviderCatalog::all();
    const std::set<size_t> discoverable = {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20};
    for (size_t number = 1; number <= rows.size(); ++number) {
        SCOPED_TRACE(number);
        EXPECT_EQ(rows[number - 1].canDiscover(), discoverable.contains(number));
    }
    const auto& azure = ProviderCatalog::get("azure_ai");
    EXPECT_TRUE(azure.base.empty());
    EXPECT_FALSE(azure.hasBaseUrl());
    EXPECT_EQ(azure.modelLabel, "Deployment name");
    EXPECT_EQ(azure.fields[2], (ProviderField{"apiVersion", "API version", false, false, "2024-10-21"}));
    const auto& own = ProviderCatalog::get("openai_compatible");
    EXPECT_TRUE(own.base.empty());
    EXPECT_TRUE(own.baseRequired);
    EXPECT_TRUE(own.hasBaseUrl());
    EXPECT_FALSE(own.fields[0].required);
    const auto& cohere = ProviderCatalog::get("cohere");
    EXPECT_EQ(cohere.base.find('/', std::string("https://").size()), std::string::npos);
    const auto& bedrock = ProviderCatalog::get("bedrock");
    EXPECT_EQ(bedrock.fields.size(), 4u);
    EXPECT_TRUE(bedrock.fields[3].secret);
    EXPECT_FALSE(bedrock.fields[3].required);
    const auto& plan = ProviderCatalog::get("anthropic_subscription");
    EXPECT_EQ(plan.cli, "claude");
    EXPECT_TRUE(plan.fields.empty());
    const std::string& mainland = *ProviderCatalog::get("qwen").note;
    EXPECT_TRUE(mainland.starts_with("Mainland China accounts use https://"));
    EXPECT_TRUE(mainland.ends_with("/compatible-mode/v1 as the address."));
}
