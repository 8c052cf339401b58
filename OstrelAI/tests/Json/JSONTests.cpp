#include "OstrelAI/Json/JSON.h"

#include "OstrelPlatform/Text.h"

#include "testsupport/FreedMemoryWatch.h"
#include "testsupport/HostileAnswers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <malloc.h>
#include <random>
#include <vector>

using namespace ostrel::ai;

namespace {

std::string nested(size_t depth, std::string_view inner)
{
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Long runs of raw UTF-8 in several scripts (checked sixteen bytes a step), each with up to two
// bytes broken anywhere, with escapes and quotes between the runs.
std::string randomRuns(std::mt19937& random)
{
    static const char* const Pieces[] = {"\xC3\xA9", "\xD0\x9F", "\xE6\x9D\xB1", "\xE0\xB8\xAA", "\xF0\x9F\x98\x80",
                                         "a", " ", "\\n", "\\\"", "\\u00e9"};
    std::string inner;
    const size_t pieces = random() % 80;
    for (size_t i = 0; i < pieces; ++i)
        inner += Pieces[random() % (i % 9 == 8 ? 10 : 7)];
    for (size_t broken = random() % 3; broken > 0 && !inner.empty(); --broken) {
        const size_t at = random() % inner.size();
        // Never a byte of an escape: only a byte of a character, a letter a or a space.
        if (static_cast<unsigned char>(inner[at]) >= 0x80 || inner[at] == 'a' || inner[at] == ' ')
            inner[at] = static_cast<char>(0x80 + random() % 0x80);
    }
    return inner;
}

} // namespace

TEST(JSONParse, RefusesWhatIsNotOneWholeValue)
{
    const char* refused[] = {
        "", " \t\r\n", "\xEF\xBB\xBF" "1", "1 2", "{}x", "nullx", "[1,]", "{\"a\":1,}", "[1 2]", "{'a':1}",
        "{\"a\" 1}", "+1", ".5", "1.", "1e", "-", "Infinity", "NaN", "tru", "nul", "\"abc", "\"a\tb\"",
        "\"\\u12\"", "\"\\x\"", "[", "{\"a\"", "{1:2}", "\"\\", "]", "\x0b" "1", "\"\\uD800\\u12\"",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(JSON::parse(std::string_view(text)));
    }
}

TEST(JSONParse, ReadsScalarsByTheirOwnKinds)
{
    struct Case { const char* text; JSON value; };
    const Case cases[] = {
        {" 1 ", JSON(1)},
        {"-0", JSON(0)},
        {"007", JSON(7)},
        {"9223372036854775807", JSON(std::numeric_limits<int64_t>::max())},
        {"-9223372036854775808", JSON(std::numeric_limits<int64_t>::min())},
        {"9223372036854775808", JSON(9223372036854775808.0)},
        {"1.0", JSON(1.0)},
        {"1e2", JSON(100.0)},
        {"1E+2", JSON(100.0)},
        {"-2.5e-3", JSON(-0.0025)},
        {"true", JSON(true)},
        {"false", JSON(false)},
        {"null", JSON()},
        {"[ ]", JSON(JSON::Array{})},
        {"{ }", JSON(JSONObject{})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = JSON::parse(std::string_view(c.text));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->kind(), c.value.kind());
        EXPECT_EQ(*parsed, c.value);
    }
    const auto negativeZero = JSON::parse(std::string_view("-0.0"));
    ASSERT_TRUE(negativeZero && negativeZero->doubleCase());
    EXPECT_TRUE(std::signbit(*negativeZero->doubleCase()));
    EXPECT_EQ(negativeZero->text(), "0");
    // Beyond the double range: an infinite double, which writes as null.
    EXPECT_EQ(JSON::parse(std::string_view("1e400"))->text(), "null");
    EXPECT_EQ(JSON::parse(std::string_view("1e-400"))->text(), "0");
}

TEST(JSONParse, DecodesStringsAndEscapes)
{
    struct Case { const char* name; std::string text; std::string value; };
    const Case cases[] = {
        {"escaped e-acute", "\"\\u00e9\"", "\xC3\xA9"},
        {"raw e-acute", "\"\xC3\xA9\"", "\xC3\xA9"},
        {"surrogate pair", "\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"upper-case digits", "\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
        {"lone high", "\"\\ud83d\"", "\xEF\xBF\xBD"},
        {"lone high then A", "\"\\ud83d\\u0041\"", "\xEF\xBF\xBD" "A"},
        {"lone low", "\"\\ude00x\"", "\xEF\xBF\xBD" "x"},
        {"high then text", "\"\\ud83dab\"", "\xEF\xBF\xBD" "ab"},
        {"NUL", "\"a\\u0000b\"", std::string("a\0b", 3)},
        {"short escapes", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"raw DEL", "\"\x7F\"", "\x7F"},
        {"ill-formed bytes", "\"a\xC3(\xFF" "b\"", "a\xEF\xBF\xBD(\xEF\xBF\xBD" "b"},
        {"truncated sequence at end", "\"\xE2\x82\"", "\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = JSON::parse(std::string_view(c.text));
        ASSERT_TRUE(parsed);
        ASSERT_TRUE(parsed->stringPointer());
        EXPECT_EQ(*parsed->stringPointer(), c.value);
    }
}

// Ill-formed bytes are repaired while the string is copied: next to escapes, after whole
// blocks of plain text, and in keys, each maximal ill-formed subpart one U+FFFD.
TEST(JSONParse, RepairsUtf8InTheCopy)
{
    struct Case { std::string text; std::string value; };
    const Case cases[] = {
        {"\"abcdefg\xE2\x82\\nxyz\"", "abcdefg\xEF\xBF\xBD\nxyz"},
        {"\"\\u00e9\xA9" "abcdefghijk\xF0\x9F\x98\x80\"", "\xC3\xA9\xEF\xBF\xBD" "abcdefghijk\xF0\x9F\x98\x80"},
        {"\"abcdef\xF0\x9F\x98\x80ghijklmnop\xFF\xFE\"", "abcdef\xF0\x9F\x98\x80ghijklmnop\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"\xC0\x80\xF0\x9F\x98\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"abcdefghijklmnopqrst\xFF\"", "abcdefghijklmnopqrst\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = JSON::parse(std::string_view(c.text));
        ASSERT_TRUE(parsed && parsed->stringPointer());
        EXPECT_EQ(*parsed->stringPointer(), c.value);
    }
    const auto object = JSON::parse(std::string_view("{\"k\xFF\":1,\"k\xFE\":2}"));
    ASSERT_TRUE(object && object->objectValue());
    EXPECT_EQ(object->text(), "{\"k\xEF\xBF\xBD\":2}");
    // Refused as before: a raw control character, a bad escape, no closing quote.
    for (std::string_view text : {"\"\xFF\x01\"", "\"\xFF\\q\"", "\"abcdefghij\xFF"})
        EXPECT_FALSE(JSON::parse(text)) << text;
}

// Long runs of raw UTF-8 with faults anywhere in them read as the platform's repair gives them.
TEST(JSONParse, RepairsLongRunsAsThePlatformDoes)
{
    std::mt19937 random(98);
    for (int i = 0; i < 3000; ++i) {
        const std::string inner = randomRuns(random);
        std::string unescaped;   // what the escapes stand for, the raw runs as they are
        for (size_t at = 0; at < inner.size(); ++at) {
            if (inner[at] != '\\') {
                unescaped += inner[at];
                continue;
            }
            const char escaped = inner[++at];
            unescaped += escaped == 'n' ? "\n" : escaped == 'u' ? "\xC3\xA9" : std::string(1, escaped);
            if (escaped == 'u')
                at += 4;
        }
        const auto parsed = JSON::parse("\"" + inner + "\"");
        ASSERT_TRUE(parsed && parsed->stringPointer()) << testing::PrintToString(inner);
        EXPECT_EQ(*parsed->stringPointer(), ostrel::platform::Text::repairUtf8(unescaped)) << testing::PrintToString(inner);
    }
}

TEST(JSONParse, NestingStopsAtTwoHundred)
{
    EXPECT_TRUE(JSON::parse(nested(199, "1")));
    EXPECT_TRUE(JSON::parse(nested(200, "")));
    EXPECT_FALSE(JSON::parse(nested(200, "1")));
    EXPECT_FALSE(JSON::parse(nested(100000, "")));
    std::string objects;
    for (int i = 0; i < 200; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(200, '}');
    EXPECT_FALSE(JSON::parse(objects));
}

TEST(JSONParse, RepeatedKeyKeepsFirstPlaceAndLastValue)
{
    const auto parsed = JSON::parse(std::string_view(R"({"a":1,"b":2,"a":3})"));
    ASSERT_TRUE(parsed && parsed->objectValue());
    EXPECT_EQ(parsed->objectValue()->keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*parsed)["a"].longValue(), 3);
    EXPECT_EQ(parsed->text(), R"({"a":3,"b":2})");
}

TEST(JSONWrite, NumbersAndStrings)
{
    struct Case { const char* name; JSON value; std::string text; };
    const Case cases[] = {
        {"whole double", JSON(1.0), "1"},
        {"negative zero", JSON(-0.0), "0"},
        {"tenth", JSON(0.1), "0.1"},
        {"just below 1e15", JSON(999999999999999.0), "999999999999999"},
        {"1e15 itself", JSON(1e15), "1e+15"},
        {"small", JSON(0.00001), "1e-05"},
        {"infinity", JSON(std::numeric_limits<double>::infinity()), "null"},
        {"NaN", JSON(std::nan("")), "null"},
        {"int minimum", JSON(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {"escapes", JSON("\"\\\n\x01\xC3\xA9"), "\"\\\"\\\\\\n\\u0001\xC3\xA9\""},
        {"slash, DEL, tab, CR", JSON("/\x7F\t\r"), "\"/\x7F\\t\\r\""},
        {"backspace and form feed", JSON("\b\f\x1B"), "\"\\u0008\\u000c\\u001b\""},
        {"ill-formed text built in code", JSON(std::string("a\xFF")), "\"a\xEF\xBF\xBD\""},
        {"nested, compact", JSON{{"k", JSON::array({1, "x", nullptr, true})}, {"o", JSONObject{}}},
         R"({"k":[1,"x",null,true],"o":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.text(), c.text);
    }
    for (const double value : {1e15, 0.00001, 1.0 / 3, 9223372036854775808.0, -1.5e300, 5e-324}) {
        SCOPED_TRACE(value);
        const auto back = JSON::parse(JSON(value).text());
        ASSERT_TRUE(back && back->number());
        EXPECT_EQ(*back->number(), value);
    }
}

TEST(JSONValue, EqualityRules)
{
    EXPECT_NE(JSON(1), JSON(1.0));
    EXPECT_NE(JSON(std::nan("")), JSON(std::nan("")));
    EXPECT_EQ(JSON(0.0), JSON(-0.0));
    EXPECT_EQ((JSON{{"a", 1}, {"b", 2}}), (JSON{{"b", 2}, {"a", 1}}));
    EXPECT_NE((JSON{{"a", 1}}), (JSON{{"a", 1}, {"b", 2}}));
    EXPECT_NE(JSON::array({1, 2}), JSON::array({2, 1}));
    // Canonically equivalent texts and keys are the same.
    const std::string composed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    EXPECT_EQ(JSON(composed), JSON(decomposed));
    JSONObject object;
    object.set(composed, JSON(1));
    object.set(decomposed, JSON(2));
    EXPECT_EQ(object.keys(), std::vector<std::string>{composed});
    EXPECT_EQ(object[decomposed].longValue(), 2);
    EXPECT_NE(JSON("a"), JSON("A"));
}

TEST(JSONValue, ReadersGiveNeutralAnswers)
{
    const auto doc = *JSON::parse(std::string_view(R"({"n":null,"i":3,"d":2.9,"m":-2.9,"big":1e19,"s":"true","a":[1,2]})"));
    EXPECT_TRUE(doc["n"].isPresent());
    EXPECT_TRUE(doc["n"].isNull());
    EXPECT_FALSE(doc["missing"].isPresent());
    EXPECT_FALSE(doc["missing"].isNull());
    EXPECT_EQ(doc["d"].longValue(), 2);
    EXPECT_EQ(doc["m"].longValue(), -2);
    EXPECT_EQ(doc["big"].longValue(), 0);
    EXPECT_EQ(doc["i"].number(), 3.0);
    EXPECT_FALSE(doc["s"].isTrue());
    EXPECT_FALSE(doc["a"]["x"]);
    EXPECT_EQ(doc["a"][1].longValue(), 2);
    EXPECT_FALSE(doc["a"][2]);
    EXPECT_FALSE(doc["a"][-1]);
    EXPECT_TRUE(doc["i"].items().empty());
    // A chain through missing links ends absent, never fails.
    EXPECT_FALSE(doc["missing"]["deeper"][0]["text"].str());
    EXPECT_EQ(doc["missing"]["deeper"].longValue(), 0);
}

TEST(JSONObject, SetAndRemoveKeepOrder)
{
    JSONObject object{{"a", 1}, {"b", 2}, {"c", 3}};
    object.set("zz", std::nullopt);
    EXPECT_EQ(object.keys(), (std::vector<std::string>{"a", "b", "c"}));
    object.set("a", std::nullopt);
    EXPECT_EQ(object.keys(), (std::vector<std::string>{"b", "c"}));
    object.set("b", JSON(9));
    object.set("d", JSON(4));
    EXPECT_EQ(JSON(object).text(), R"({"b":9,"c":3,"d":4})");
}

TEST(JSONObject, WideObjectsLookUpAndRemoveThroughTheirIndex)
{
    JSONObject wide;
    for (int i = 0; i < 1000; ++i)
        wide.set("k" + std::to_string(i), JSON(i));
    wide.set("k500", JSON(-1));
    wide.set("k10", std::nullopt);
    EXPECT_EQ(wide.count(), 999u);
    EXPECT_EQ(wide["k500"].longValue(), -1);
    EXPECT_FALSE(wide["k10"]);
    EXPECT_EQ(wide["k999"].longValue(), 999);
    EXPECT_EQ(wide.members()[10].key, "k11");
    JSONObject copy = wide;
    copy.set("k999", JSON(0));
    EXPECT_EQ(wide["k999"].longValue(), 999);
    EXPECT_EQ(copy["k999"].longValue(), 0);
    EXPECT_NE(copy, wide);
    copy.set("k999", JSON(999));
    EXPECT_EQ(copy, wide);
}

namespace {

// A random document of every kind, with texts that need escapes and non-ASCII characters.
JSON randomValue(std::mt19937& random, int depth)
{
    static const char* const Texts[] = {"", "plain", "quote \" and \\ slash /", "line\nfeed\ttab\r", "\x01\x1f\x7f",
                                        "caf\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80"};
    switch (depth > 3 ? random() % 5 : random() % 7) {
    case 0:
        return JSON(random() % 2 == 0);
    case 1:
        return JSON(int64_t(random()) - int64_t(random()) * 1000003);
    case 2:
        return JSON(std::ldexp(double(random()) - 2e9, int(random() % 120) - 60));
    case 3:
        return JSON(Texts[random() % std::size(Texts)]);
    case 4:
        return JSON();
    case 5: {
        JSON::Array items;
        for (unsigned i = random() % 5; i > 0; --i)
            items.push_back(randomValue(random, depth + 1));
        return JSON(std::move(items));
    }
    default: {
        JSONObject object;
        for (unsigned i = random() % 12; i > 0; --i)
            object.set("key" + std::to_string(random() % 20) + Texts[random() % std::size(Texts)],
                       randomValue(random, depth + 1));
        return JSON(std::move(object));
    }
    }
}

} // namespace

TEST(JSONRoundTrip, WriteThenParseGivesTheSameValueAndBytes)
{
    std::mt19937 random(20240611);
    for (int round = 0; round < 300; ++round) {
        const JSON value = randomValue(random, 0);
        const std::string text = value.text();
        const auto back = JSON::parse(text);
        ASSERT_TRUE(back) << text;
        // Doubles that are whole and below 1e15 come back as ints, so compare the written form.
        EXPECT_EQ(back->text(), text);
    }
}

TEST(JsonRandomHex, LengthAndDigits)
{
    EXPECT_EQ(Json::randomHex(0), "");
    const std::string hex = Json::randomHex(4);
    EXPECT_EQ(hex.size(), 8u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(Json::randomHex(16), Json::randomHex(16));
}

namespace {

// The heap's bytes in use.
size_t heapBytes()
{
    const struct mallinfo2 heap = mallinfo2();
    return heap.uordblks + heap.hblkhd;
}

std::string zeros(int count)
{
    std::string list = "[";
    for (int i = 0; i < count; ++i)
        list += i ? ",0" : "0";
    return list + "]";
}

// A top-level array of `items` over and over, to `bytes` or just past.
std::string siblings(const std::vector<std::string>& items, size_t bytes)
{
    std::string text = "[";
    for (size_t i = 0; text.size() < bytes; ++i) {
        if (i)
            text += ',';
        text += items[i % items.size()];
    }
    return text + "]";
}

} // namespace

// Each list holds its items and no room past them, whatever its siblings: grown in place, short
// lists of small numbers kept up to twice the room they needed (38 times their text). The tree
// stays within the budget, which leaves room for lists of small numbers (about 20 bytes for
// each byte of text), and a text whose tree would pass a smaller one is refused.
TEST(JSONParse, TreesStayWithinTheirBudget)
{
    std::string wide = "{";
    for (int i = 0; i < 100; ++i)
        wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    wide += "}";
    const std::vector<std::pair<const char*, std::vector<std::string>>> shapes = {
        {"[[[0 x33]],...]", {"[" + zeros(33) + "]"}},
        {"[{},[0 x100],...]", {"{}", zeros(100)}},
        {"[[0 x256],[],...]", {zeros(256), "[]"}},
        {"[{},[201 zeros],...]", {"{}", zeros(201)}},
        {"[{1 member},{100 members},...]", {R"({"a":0})", wide}},
    };
    for (const auto& [name, items] : shapes) {
        for (const size_t bytes : {size_t(2'000'000), size_t(20'000'000)}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(bytes) + " bytes");
            const std::string text = siblings(items, bytes);
            const size_t before = heapBytes();
            const auto value = JSON::parse(text);
            ASSERT_TRUE(value);
            const double perByte = static_cast<double>(heapBytes() - before) / static_cast<double>(text.size());
            EXPECT_LE(perByte, 22.0) << "bytes of tree for each byte of text";
            EXPECT_FALSE(JSON::parse(ostrel::asBytes(text), text.size() * 4)) << "read within a fifth of its tree";
        }
    }
}

// The budget holds the memory a read takes at its peak, not only the tree it leaves: the items of
// an open list are gathered before they are moved into the list, so a long list of tiny values
// held them twice (a text of 20 MB of zeros took 820 MB), and the rooms the gathering grew out
// of stay in the heap once an earlier read has freed blocks of their size (the second round
// here: 115 MB against 97). Such a text is read within the budget or refused, and what it took
// is not left resident.
TEST(JSONParse, AReadStaysWithinTheBudgetAtItsPeak)
{
    const std::vector<std::pair<const char*, std::vector<std::string>>> shapes = {
        {"[0,0,...]", {"0"}},
        {"[{},{},...]", {"{}"}},
        {"[[0,0],...]", {"[0,0]"}},
        {"[\"\",...]", {R"("")"}},
        {"{\"\":0,...}", {}},
    };
    for (const int round : {1, 2}) {
        for (const auto& [name, items] : shapes) {
            SCOPED_TRACE(std::string(name) + ", round " + std::to_string(round));
            std::string text;
            if (items.empty()) {
                text = "{";
                for (int i = 0; text.size() < 4'000'000; ++i)
                    text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
                text += "}";
            } else {
                text = siblings(items, 4'000'000);
            }
            [[maybe_unused]] const uint64_t before = ostrel::testsupport::residentBytes();
            const ostrel::testsupport::PeakMemory peak;
            [[maybe_unused]] const bool read = JSON::parse(text).has_value();
#ifndef HEAP_OF_SANITIZER   // there every block carries the sanitizer's own room beside it
            EXPECT_LE(peak.riseBytes(), JSON::TreeBytesPerTextByte * text.size() + JSON::TreeBytesAllowance)
                << (read ? "read" : "refused");
            // And once the tree is gone, so is what the read took.
            const uint64_t after = ostrel::testsupport::residentBytes();
            EXPECT_LT(after > before ? after - before : 0, uint64_t{8} << 20) << "bytes still resident";
#endif
        }
    }
}

// Texts on both sides of the length from which the reader moves a text into the tree rather than
// copying it, after longer and shorter ones, with escapes and characters of several bytes, come
// back exactly: nothing an earlier text left in the reader's room goes with a later one.
TEST(JSONParse, TextsAroundTheMovedLengthComeBackExactly)
{
    const size_t kib64 = 64u << 10;
    const size_t lengths[] = {300000, kib64 - 1, kib64, kib64 + 1, 10, 200000, kib64, 16, kib64 + 2, 1u << 20, 3};
    JSON::Array texts;
    int n = 0;
    for (const size_t length : lengths) {
        std::string text;
        static const std::string_view pieces[] = {"line\n", "caf\xC3\xA9", "\"q\"", "\\", "\xF0\x9F\x98\x80", "tab\t"};
        for (size_t i = size_t(n); text.size() < length; ++i)
            text += pieces[i % std::size(pieces)];
        text.resize(length);
        text = ostrel::platform::Text::repairUtf8(text);
        ++n;
        texts.push_back(JSON(std::move(text)));
    }
    const JSON value(texts);
    const auto back = JSON::parse(value.text());
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->isArray());
    ASSERT_EQ(back->items().size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_TRUE(back->items()[i] == texts[i]) << "text " << i;
}
