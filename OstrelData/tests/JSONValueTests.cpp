#include "OstrelData/JSONValue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace ostrel::data;

namespace {

JSONObject objectOf(std::string_view text)
{
    return JSONValue::parse(text).row();
}

std::vector<std::string> keysOf(const JSONObject& object)
{
    std::vector<std::string> keys;
    for (const auto& member : object.members)
        keys.push_back(member.key + "=" + member.value.text());
    return keys;
}

struct Named {
    std::string name;
    static Named fromJson(const JSONValue& value) { return {value.row().str("name")}; }
    JSONValue json() const { return JSONValue::obj({{"name", name}}); }
    bool operator==(const Named&) const = default;
};

} // namespace

TEST(JSONObject, LookupPrefersTheLastExactKeyThenIgnoresCase)
{
    JSONObject object = objectOf(R"({"a":1,"A":2,"a":3})");
    ASSERT_EQ(object.members.size(), 3u);
    EXPECT_EQ(object.find("a")->text(), "3");
    EXPECT_EQ(object.find("A")->text(), "2");
    EXPECT_EQ(object.find("b"), nullptr);
    object.set("a", 4);
    EXPECT_EQ(keysOf(object), (std::vector<std::string>{"a=4", "A=2", "a=3"}));
    EXPECT_EQ(object.find("a")->text(), "3");

    EXPECT_EQ(objectOf(R"({"name":1})").find("Name")->text(), "1");
    EXPECT_EQ(objectOf(R"({"NAME":1,"Name":2})").find("name")->text(), "2");
    EXPECT_EQ(objectOf(R"({"Name":1,"name":2,"NAME":3})").find("name")->text(), "2");
    // Case folding beyond ASCII, and canonically equivalent keys count as the same key.
    EXPECT_EQ(objectOf(R"({"Straße":1})").find("STRASSE")->text(), "1");
    EXPECT_EQ(objectOf("{\"caf\\u00e9\":1}").find("cafe\xcc\x81")->text(), "1");
    EXPECT_EQ(JSONValue(5).find("a"), nullptr);
}

TEST(JSONValue, DoublesBecomeNumberTexts)
{
    struct Case { double value; const char* text; };
    const Case cases[] = {
        {std::nan(""), "0"},
        {std::numeric_limits<double>::infinity(), "0"},
        {-std::numeric_limits<double>::infinity(), "0"},
        {3.0, "3"},
        {-12.0, "-12"},
        {-0.0, "0"},
        {0.5, "0.5"},
        {123456.75, "123456.75"},
        {999'999'999'999'999.0, "999999999999999"},
        {1e15, "1E+15"},
        {1.5e300, "1.5E+300"},
        {1e-7, "1E-07"},
        {0.1, "0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const JSONValue value(c.value);
        ASSERT_EQ(value.kind(), JSONValue::Kind::Number);
        EXPECT_EQ(*value.numberText(), c.text);
        // Whatever the text, it must be a JSON number that reads back as the same double.
        EXPECT_EQ(JSONValue::parse(value.text()), value);
        if (std::isfinite(c.value)) {
            EXPECT_EQ(*value.doubleValue(), c.value);
        }
    }
    EXPECT_EQ(*JSONValue(int64_t{-42}).numberText(), "-42");
    EXPECT_EQ(*JSONValue(std::numeric_limits<int64_t>::min()).numberText(), "-9223372036854775808");
    EXPECT_EQ(*JSONValue(uint64_t{18446744073709551615ULL}).numberText(), "18446744073709551615");
}

TEST(JSONValue, NumbersToIntegers)
{
    struct Case { const char* text; std::optional<int64_t> value; };
    const Case cases[] = {
        {"0", 0},
        {"-5", -5},
        {"9007199254740991", 9'007'199'254'740'991},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
        {"12345678901234567890", std::nullopt},
        {"9.5e15", std::nullopt},
        {"8.9e15", 8'900'000'000'000'000},
        {"1e3", 1000},
        {"1.0", 1},
        {"-0.0", 0},
        {"1.5", std::nullopt},
        {"1e400", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const JSONValue value = JSONValue::parse(c.text);
        EXPECT_EQ(value.intValue(), c.value);
        EXPECT_EQ(value.int64Value(), c.value);
    }
    EXPECT_EQ(JSONValue::parse("1e400").doubleValue(), HUGE_VAL);
    EXPECT_EQ(JSONValue::parse("-1e-400").doubleValue(), -0.0);
    EXPECT_EQ(JSONValue("5").intValue(), std::nullopt);
    EXPECT_EQ(JSONValue("5").doubleValue(), std::nullopt);
}

TEST(JSONObject, TypedReadersFallBackInsteadOfFailing)
{
    EXPECT_EQ(objectOf(R"({"n":"5"})").integer("n", 7), 7);
    EXPECT_EQ(objectOf(R"({"n":5.0})").integer("n", 7), 5);
    EXPECT_EQ(objectOf(R"({"n":null})").integer("n", 7), 7);
    EXPECT_EQ(objectOf(R"({"n":"5"})").optInt("n"), std::nullopt);
    EXPECT_EQ(objectOf(R"({"n":"5"})").int64("n"), 0);
    EXPECT_EQ(objectOf(R"({"n":-3})").int64("n"), -3);
    EXPECT_TRUE(objectOf(R"({"b":0})").boolean("b", true));
    EXPECT_TRUE(objectOf(R"({"b":"false"})").boolean("b", true));
    EXPECT_FALSE(objectOf(R"({"b":false})").boolean("b", true));
    EXPECT_EQ(objectOf(R"({"d":"2.5"})").real("d"), 0.0);
    EXPECT_EQ(objectOf(R"({"d":2.5})").real("d"), 2.5);
    EXPECT_EQ(objectOf(R"({"s":5})").str("s"), "");
    EXPECT_EQ(objectOf(R"({"s":5})").optStr("s"), std::nullopt);
    EXPECT_EQ(objectOf(R"({"s":""})").optStr("s"), "");
    EXPECT_EQ(objectOf(R"({"l":["a",1,null,"b"]})").strings("l"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(objectOf(R"({"l":"a"})").strings("l").empty());

    const JSONObject ids = objectOf(R"({"g":" {0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}","bad":"x","n":1})");
    EXPECT_EQ(ids.guid("g").description(), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    EXPECT_EQ(ids.guid("bad"), Guid::empty);
    EXPECT_EQ(ids.optGuid("bad"), std::nullopt);
    EXPECT_EQ(ids.optGuid("n"), std::nullopt);
    EXPECT_EQ(ids.guid("missing"), Guid::empty);

    const JSONObject times = objectOf(R"({"t":"2024-05-01T12:00:00+02:00","bad":"yesterday"})");
    EXPECT_EQ(times.time("t").offsetMinutes(), 120);
    EXPECT_EQ(times.time("bad"), Timestamp::minValue);
    EXPECT_EQ(times.optTime("bad"), std::nullopt);
}

TEST(JSONObject, TimeMembersReadThroughTheirText)
{
    JSONObject object;
    const Timestamp stamp = *Timestamp::parse("2024-05-01T12:00:00.5+02:00");
    object.put("t", stamp);
    // A stamp whose offset the reader refuses (15 hours) reads as unreadable text.
    object.put("far", Timestamp(stamp.utcTicks(), 15 * 60));
    EXPECT_EQ(object.time("t"), stamp);
    EXPECT_EQ(object.time("t").offsetMinutes(), 120);
    EXPECT_EQ(object.str("t"), "2024-05-01T12:00:00.5+02:00");
    EXPECT_EQ(object.time("far"), Timestamp::minValue);
    EXPECT_EQ(object.optTime("far"), std::nullopt);
    EXPECT_EQ(object.guid("t"), Guid::empty);
}

TEST(JSONObject, RawAndPut)
{
    EXPECT_EQ(objectOf(R"({"x":null})").raw("x"), std::nullopt);
    EXPECT_EQ(objectOf(R"({"x":[1]})").raw("x")->text(), "[1]");

    JSONObject object;
    object.put("x", JSONValue());
    EXPECT_EQ(JSONValue(object).text(), R"({"x":null})");
    object.put("x", std::optional<JSONValue>());
    object.put("x", std::optional<std::string>());
    EXPECT_EQ(JSONValue(object).text(), R"({"x":null})");

    object.put("s", "text");
    object.put("i", 7);
    object.put("f", true);
    object.put("d", 2.50);
    object.put("g", Guid::empty);
    object.put("l", std::vector<std::string>{});
    object.put("r", std::vector<Named>{{"a"}});
    object.put("o", std::optional<int64_t>(3));
    EXPECT_EQ(JSONValue(object).text(), "{\"x\":null,\"s\":\"text\",\"i\":7,\"f\":true,\"d\":2.5,"
                                        "\"g\":\"00000000-0000-0000-0000-000000000000\",\"l\":[],"
                                        "\"r\":[{\"name\":\"a\"}],\"o\":3}");
}

TEST(JSONObject, ListPassesTheFirstErrorOnAndReturnsNothingPartial)
{
    const JSONObject good = objectOf(R"({"l":[{"name":"a"},{"name":"b"}],"s":"x"})");
    EXPECT_EQ(good.list<Named>("l"), (std::vector<Named>{{"a"}, {"b"}}));
    EXPECT_TRUE(good.list<Named>("s").empty());
    EXPECT_TRUE(good.list<Named>("missing").empty());
    try {
        objectOf(R"({"l":[{"name":"a"},2,{"name":"c"}]})").list<Named>("l");
        FAIL() << "no error";
    } catch (const JSONValue::ParseError& error) {
        EXPECT_EQ(error.description(), "Expected a JSON object.");
    }
}

TEST(JSONValue, EqualityNeedsTheSameCase)
{
    const Timestamp stamp = *Timestamp::parse("2024-05-01T10:00:00Z");
    EXPECT_NE(JSONValue(stamp), JSONValue(stamp.description()));
    EXPECT_EQ(JSONValue(stamp), JSONValue(*Timestamp::parse("2024-05-01T12:00:00+02:00")));
    EXPECT_NE(JSONValue::parse("1"), JSONValue::parse("1.0"));
    EXPECT_NE(JSONValue::parse("100"), JSONValue::parse("1e2"));
    EXPECT_NE(JSONValue::parse("1"), JSONValue("1"));
    EXPECT_NE(JSONValue::parse("[1,2]"), JSONValue::parse("[2,1]"));
    EXPECT_NE(JSONValue::parse(R"({"a":1,"b":2})"), JSONValue::parse(R"({"b":2,"a":1})"));
    EXPECT_EQ(JSONValue::parse(R"({"a":[null,true]})"), JSONValue::parse(R"( { "a" : [ null , true ] } )"));
    EXPECT_NE(JSONValue(false), JSONValue());
    // Canonically equivalent texts are equal: precomposed é and e with a combining accent.
    EXPECT_EQ(JSONValue("caf\xc3\xa9"), JSONValue("cafe\xcc\x81"));
    EXPECT_NE(JSONValue("cafe"), JSONValue("caf\xc3\xa9"));
}

TEST(JSONValue, ObjFromOptionalPairs)
{
    const JSONValue value = JSONValue::obj({{"a", 1}, {"b", std::nullopt}, {"a", 2}});
    EXPECT_EQ(value.text(), R"({"a":2})");
    EXPECT_EQ(JSONValue::obj({}).text(), "{}");
}

TEST(JSONValue, ViewsAndRow)
{
    EXPECT_EQ(JSONValue(*Timestamp::parse("2024-05-01T10:00:00Z")).stringValue(), "2024-05-01T10:00:00+00:00");
    EXPECT_EQ(JSONValue(true).boolValue(), true);
    EXPECT_EQ(JSONValue(1).boolValue(), std::nullopt);
    EXPECT_TRUE(JSONValue().isNull());
    EXPECT_FALSE(JSONValue("null").isNull());
    EXPECT_NE(JSONValue::parse("[]").arrayValue(), nullptr);
    EXPECT_EQ(JSONValue::parse("[]").objectValue(), nullptr);
    for (const char* text : {"[]", "null", "1", "\"{}\""}) {
        SCOPED_TRACE(text);
        try {
            (void)JSONValue::parse(text).row();
            FAIL() << "no error";
        } catch (const JSONValue::ParseError& error) {
            EXPECT_STREQ(error.what(), "Expected a JSON object.");
        }
    }
}

// A list's own items given to it while it grows or shrinks, as a vector takes them: each copy is
// made before the room it came from goes.
TEST(JSONList, TakesItsOwnItemsWhileItGrowsAndShrinks)
{
    const auto list = [](int count) {
        JSONValue::Array items;
        for (int i = 0; i < count; ++i)
            items.push_back(JSONValue(std::string(30, static_cast<char>('a' + i))));
        return items;
    };
    const auto texts = [](const JSONValue::Array& items) {
        std::string out;
        for (const JSONValue& item : items)
            out += item.stringValue().value_or("?").substr(0, 1);
        return out;
    };
    struct Case {
        const char* name;
        std::function<void(JSONValue::Array&)> change;
        const char* after;
    };
    const Case cases[] = {
        {"push_back of its first while full", [](auto& a) { a.shrink_to_fit(); a.push_back(a[0]); }, "abcda"},
        {"emplace_back of its last moved", [](auto& a) { a.shrink_to_fit(); a.emplace_back(std::move(a[3])); }, "abc?d"},
        {"insert of its last at the front", [](auto& a) { a.shrink_to_fit(); a.insert(a.begin(), a[3]); }, "dabcd"},
        {"erase of a middle range", [](auto& a) { a.erase(a.begin() + 1, a.begin() + 3); }, "ad"},
        {"erase of an empty range", [](auto& a) { a.erase(a.begin() + 2, a.begin() + 2); }, "abcd"},
        {"resize up and down", [](auto& a) { a.resize(6); a.resize(2); }, "ab"},
        {"self-assignment", [](auto& a) { auto& same = a; a = same; }, "abcd"},
        {"an item's list assigned over it", [](auto& a) { a[1] = JSONValue(JSONValue::Array{a[2], a[3]}); a = *a[1].arrayValue(); }, "cd"},
        {"erase_if of every other", [](auto& a) { int i = 0; erase_if(a, [&](const JSONValue&) { return i++ % 2; }); }, "ac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JSONValue::Array items = list(4);
        c.change(items);
        EXPECT_EQ(texts(items), c.after);
    }
}
