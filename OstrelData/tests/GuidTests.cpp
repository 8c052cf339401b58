#include "OstrelData/Guid.h"

#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

using namespace ostrel::data;

namespace {

constexpr const char* Canonical = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

} // namespace

TEST(Guid, LenientReaderAcceptsEveryAgreedForm)
{
    const char* accepted[] = {
        "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
        "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D",
        "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
        "(0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d)",
        "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d",
        " \t{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}\t ",
        "\u00a0(0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d)\u3000",
    };
    for (const char* text : accepted) {
        SCOPED_TRACE(text);
        const auto guid = Guid::parse(text);
        ASSERT_TRUE(guid.has_value());
        EXPECT_EQ(guid->description(), Canonical);
        EXPECT_EQ(guid->compact(), "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d");
    }
}

TEST(Guid, LenientReaderRefusesEverythingElse)
{
    struct Case { const char* name; std::string text; };
    const Case refused[] = {
        {"line feed after", std::string(Canonical) + "\n"},
        {"carriage return before", "\r" + std::string(Canonical)},
        {"brace then parenthesis", "{" + std::string(Canonical) + ")"},
        {"two nested brace pairs", "{{" + std::string(Canonical) + "}}"},
        {"blanks inside braces", "{ " + std::string(Canonical) + " }"},
        {"empty", ""},
        {"only blanks", " \t "},
        {"empty braces", "{}"},
        {"31 digits", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4"},
        {"33 digits", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4d5"},
        {"32 characters, one not hex", "0a1b2c3d4e5f4a6b8c7d9e0f1a2b3c4g"},
        {"hyphen misplaced", "0a1b2c3-d4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
        {"not hex in canonical form", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4x"},
        {"hyphens in 32 characters", "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Guid::parse(c.text).has_value());
    }
}

TEST(Guid, EmptyIsAllZeroAndSortsFirst)
{
    const auto zero = Guid::parse("00000000-0000-0000-0000-000000000000");
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ(*zero, Guid::empty);
    EXPECT_TRUE(zero->isEmpty());
    EXPECT_EQ(Guid::empty.description(), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(Guid{}, Guid::empty);

    Uuid last{};
    last[15] = 1;
    EXPECT_LT(Guid::empty, Guid(last));
    EXPECT_FALSE(Guid(last) < Guid::empty);
    EXPECT_LE(Guid::empty, Guid::empty);
}

TEST(Guid, OrderIsByteOrderAndMatchesTextOrder)
{
    Uuid low{};
    low[0] = 0x0a;
    low[15] = 0xff;
    Uuid high{};
    high[0] = 0xa0;
    EXPECT_LT(Guid(low), Guid(high));
    EXPECT_GT(Guid(high), Guid(low));

    std::set<std::string> texts;
    std::set<Guid> guids;
    for (int i = 0; i < 64; ++i) {
        const Guid guid = Guid::random();
        texts.insert(guid.description());
        guids.insert(guid);
    }
    std::vector<std::string> fromGuids;
    for (const auto& guid : guids)
        fromGuids.push_back(guid.description());
    EXPECT_EQ(fromGuids, std::vector<std::string>(texts.begin(), texts.end()));
}

TEST(Guid, EqualBytesHashAlike)
{
    const auto a = Guid::parse(Canonical);
    const auto b = Guid::parse("{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(std::hash<Guid>{}(*a), std::hash<Guid>{}(*b));
    std::unordered_set<Guid> set{*a};
    EXPECT_TRUE(set.contains(*b));
}

TEST(Guid, RandomIdentifiersAreVersionFourAndDistinct)
{
    std::unordered_set<Guid> seen;
    for (int i = 0; i < 1000; ++i) {
        const Guid guid = Guid::random();
        EXPECT_EQ(guid.uuid()[6] >> 4, 4);
        EXPECT_EQ(guid.uuid()[8] & 0xC0, 0x80);
        EXPECT_EQ(guid.description()[14], '4');
        EXPECT_EQ(Guid::parse(guid.description()), guid);
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 1000u);
}
