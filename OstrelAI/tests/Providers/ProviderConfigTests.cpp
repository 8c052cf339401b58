#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Providers/ProviderConfig.h"
#include "OstrelAI/Providers/ProviderEntries.h"

#include <gtest/gtest.h>

using namespace ostrel::ai;

namespace {

ProviderEntryPtr entry(std::string id, std::string kind = "openai", bool enabled = true,
                       std::optional<bool> passed = true)
{
    auto e = std::make_shared<ProviderEntry>();
    e->id = std::move(id);
    e->kind = std::move(kind);
    e->enabled = enabled;
    if (passed)
        e->tested = TestResult{.at = 1, .ok = *passed};
    return e;
}

std::vector<std::string> ids(const std::vector<ProviderEntryPtr>& entries)
{
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e->id);
    return out;
}

using Ids = std::vector<std::string>;

} // namespace

TEST(ProviderConfigStoredForm, EmptyAndUnreadableTexts)
{
    EXPECT_EQ(ProviderConfig().toJson(), R"({"providers":[],"inline":[]})");
    for (const auto text : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                            std::optional<std::string_view>("{"), std::optional<std::string_view>("[]"),
                            std::optional<std::string_view>("null"),
                            std::optional<std::string_view>(R"({"providers":[],"inline":[]})")}) {
        const auto config = ProviderConfig::fromJson(text);
        EXPECT_TRUE(config->providers.empty());
        EXPECT_TRUE(config->inlineOrder.empty());
        EXPECT_FALSE(config->monthlyCapUsd);
        EXPECT_TRUE(config->extra.isEmpty());
    }
}

TEST(ProviderConfigStoredForm, NormalisesAndKeepsUnreadMembersInTheirPlaces)
{
    // Fields out of order, a number among the fields, wrong-typed and missing flags, an integer
    // price, a fractional time, unread members at the top, in an entry and in a test result.
    const std::string stored =
        R"({"future":{"z":1,"a":[true]},"inline":["a",7,"x"],"providers":["skip",)"
        R"({"kind":"openai","id":"a","fields":{"z":"1","apiKey":"sk-1","n":5},"model":"m","priceIn":3,)"
        R"("created":12.9,"enabled":"true","later":{"b":1,"a":2},"tested":{"ok":true,"at":5,"extra":1,"kind":"bad"}},)"
        R"({"id":"u","kind":"someday","fields":{},"model":"","label":"","baseUrl":"","enabled":false,"created":1,)"
        R"("phoneAllowed":false,"more":null}],"monthlyCapUsd":25,"tail":"t"})";
    const std::string normal =
        R"({"providers":[)"
        R"({"id":"a","kind":"openai","fields":{"apiKey":"sk-1","n":"","z":"1"},"model":"m","label":"","baseUrl":"",)"
        R"("priceIn":3,"enabled":false,"created":12,"tested":{"at":5,"ok":true,"tools":false,"detail":"","kind":"bad"},)"
        R"("phoneAllowed":true,"later":{"b":1,"a":2}},)"
        R"({"id":"u","kind":"someday","fields":{},"model":"","label":"","baseUrl":"","enabled":false,"created":1,)"
        R"("phoneAllowed":false,"more":null}],)"
        R"("inline":["a","x"],"monthlyCapUsd":25,"future":{"z":1,"a":[true]},"tail":"t"})";
    const auto config = ProviderConfig::fromJson(stored);
    EXPECT_EQ(config->toJson(), normal);
    EXPECT_EQ(ProviderConfig::fromJson(normal)->toJson(), normal);
    ASSERT_EQ(config->providers.size(), 2u);
    EXPECT_EQ(config->providers[0]->priceIn, 3.0);
    EXPECT_TRUE(config->providers[0]->phoneAllowed);
    // An entry of a kind this version lacks survives whole but is never used.
    EXPECT_FALSE(config->providers[1]->isKnown());
    EXPECT_EQ(ids(config->known()), Ids{"a"});
}

TEST(ProviderConfigStoredForm, MissingFlagsReadAsTrueAndTheCapReadsAsANumber)
{
    const auto config = ProviderConfig::fromJson(
        R"({"providers":[{"id":"a"}],"inline":"nope","monthlyCapUsd":"10"})");
    ASSERT_EQ(config->providers.size(), 1u);
    EXPECT_TRUE(config->providers[0]->enabled);
    EXPECT_TRUE(config->providers[0]->phoneAllowed);
    EXPECT_FALSE(config->monthlyCapUsd);
    EXPECT_TRUE(config->inlineOrder.empty());
    config->monthlyCapUsd = 12.5;
    EXPECT_EQ(config->toJson(),
              R"({"providers":[{"id":"a","kind":"","fields":{},"model":"","label":"","baseUrl":"","enabled":true,)"
              R"("created":0,"phoneAllowed":true}],"inline":[],"monthlyCapUsd":12.5})");
}

TEST(ProviderConfig, CandidatesPerSlot)
{
    ProviderConfig config({entry("a"), entry("b"), entry("off", "openai", false), entry("new", "openai", true, std::nullopt),
                           entry("bad", "openai", true, false), entry("alien", "ollama")},
                          {"b", "a", "b", "", "ghost"}, std::nullopt);
    EXPECT_EQ(ids(config.candidates(AiSlot::Chat)), (Ids{"a", "b"}));
    EXPECT_EQ(ids(config.candidates(AiSlot::Inline)), (Ids{"b", "a"}));
    config.find("a")->tested.reset();
    EXPECT_EQ(ids(config.candidates(AiSlot::Inline)), Ids{"b"});
    EXPECT_EQ(parseAiSlot("inline"), AiSlot::Inline);
    EXPECT_FALSE(parseAiSlot("Chat"));
}

TEST(ProviderConfig, ReorderAndInlineOrder)
{
    struct Case { Ids given; Ids order; };
    const Case cases[] = {
        {{"c", "a"}, {"c", "a", "b", "d"}},
        {{"c", "c", "a"}, {"c", "a", "b", "d"}},
        {{"x"}, {"a", "b", "c", "d"}},
        {{}, {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        ProviderConfig config({entry("a"), entry("b"), entry("c"), entry("d")}, {}, std::nullopt);
        config.reorder(c.given);
        EXPECT_EQ(ids(config.providers), c.order);
    }
    ProviderConfig config({entry("a"), entry("b")}, {}, std::nullopt);
    config.setInlineOrder({"x", "a", "a", ""});
    EXPECT_EQ(config.inlineOrder, Ids{"a"});
}

TEST(ProviderConfig, RepeatedIdsRemoveAndSetEnabled)
{
    auto first = entry("a");
    ProviderConfig config({first, entry("a"), entry("b")}, {"a", "b", "a"}, std::nullopt);
    EXPECT_EQ(config.find("a"), first);
    EXPECT_EQ(config.find(""), nullptr);
    config.setEnabled("a", false);
    EXPECT_FALSE(first->enabled);
    EXPECT_TRUE(config.providers[1]->enabled);
    for (const char* id : {"", "ghost"}) {
        try {
            config.setEnabled(id, true);
            FAIL();
        } catch (const AiError& error) {
            EXPECT_EQ(error, AiError("That model is no longer in the list", AiErrorKind::Config));
        }
    }
    EXPECT_TRUE(config.remove("a"));
    EXPECT_EQ(ids(config.providers), Ids{"b"});
    EXPECT_EQ(config.inlineOrder, Ids{"b"});
    config.inlineOrder.push_back("ghost");
    EXPECT_FALSE(config.remove("ghost"));
    EXPECT_EQ(config.inlineOrder, Ids{"b"});
}

TEST(ProviderEntries, StatusTable)
{
    struct Case { const char* name; ProviderEntryPtr entry; std::optional<bool> signedIn; ProviderStatus status; };
    const Case cases[] = {
        {"disabled plan, signed out", entry("p", "anthropic_subscription", false), false, ProviderStatus::Off},
        {"plan signed out", entry("p", "anthropic_subscription"), false, ProviderStatus::NotSignedIn},
        {"plan, sign-in unknown, untested", entry("p", "anthropic_subscription", true, std::nullopt), std::nullopt,
         ProviderStatus::NotTested},
        {"api signed-out flag ignored", entry("a", "openai"), false, ProviderStatus::Working},
        {"failed test", entry("a", "openai", true, false), true, ProviderStatus::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProviderEntries::status(*c.entry, c.signedIn), c.status);
    }
}

TEST(ProviderEntry, CloneIsIndependentAndFieldReadsEmptyWhenMissing)
{
    auto original = entry("a");
    original->fields["apiKey"] = "sk-secret";
    original->extra.set("later", JSON(1));
    auto copy = original->clone();
    copy->fields["apiKey"] = "other";
    copy->tested->ok = false;
    EXPECT_EQ(original->field("apiKey"), "sk-secret");
    EXPECT_TRUE(original->tested->ok);
    EXPECT_EQ(copy->extra, original->extra);
    EXPECT_EQ(original->field("missing"), "");
}

TEST(InMemoryProviderStore, HandsOutFreshObjects)
{
    ProviderConfig initial({entry("a")}, {}, 5.0);
    InMemoryProviderStore store(&initial);
    auto one = store.load();
    auto two = store.load();
    EXPECT_NE(one, two);
    one->providers.clear();
    EXPECT_EQ(two->providers.size(), 1u);
    store.save(*one);
    EXPECT_TRUE(store.load()->providers.empty());
    EXPECT_EQ(store.load()->monthlyCapUsd, 5.0);
    EXPECT_EQ(InMemoryProviderStore().json(), ProviderConfig().toJson());
}
