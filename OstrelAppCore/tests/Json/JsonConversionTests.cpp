#include "OstrelAppCore/Json/JsonConversion.h"

#include <gtest/gtest.h>

#include <string>

using namespace ostrel;
using namespace ostrel::core;

namespace {

struct Case {
    const char* text;
    // The data model's text of the AI value read from `text`, converted.
    const char* asData;
    // The AI text of the data value read from `text`, converted.
    const char* asAi;
    // Doubles the data model writes with an upper-case exponent: only then does the data
    // side differ from writing the AI value and reading the text back.
    bool dataExponent = false;
};

const Case Cases[] = {
    {R"({"a":[1,-2,0],"b":{"c":null,"d":true,"e":false}})", R"({"a":[1,-2,0],"b":{"c":null,"d":true,"e":false}})",
     R"({"a":[1,-2,0],"b":{"c":null,"d":true,"e":false}})"},
    {"[0,-0,9223372036854775807,9223372036854775808,1.0,1.5,-0.0,1e2,1E400,-1e400,1e-400,0.1,1e15,123456.75,2.5e-7]",
     "[0,0,9223372036854775807,9223372036854775808,1,1.5,0,100,null,null,0,0.1,1E+15,123456.75,2.5E-07]",
     "[0,0,9223372036854775807,9223372036854775808,1,1.5,0,100,null,null,0,0.1,1e+15,123456.75,2.5e-07]", true},
    {R"(["tab\there","q\" b\\ s\/","\u00e9 é 😀 \ud83d\ude00","\u0000\u001f","\ud800 lone","<&'+>"])",
     R"(["tab\there","q\u0022 b\\ s/","\u00E9 \u00E9 \uD83D\uDE00 \uD83D\uDE00","\u0000\u001F","\uFFFD lone","\u003C\u0026\u0027\u002B\u003E"])",
     R"(["tab\there","q\" b\\ s/","é é 😀 😀","\u0000\u001f","� lone","<&'+>"])"},
    {R"([[],{},"",[[]],{"":{}}])", R"([[],{},"",[[]],{"":{}}])", R"([[],{},"",[[]],{"":{}}])"},
    // The data model keeps all three members; the AI object keeps the first place of "k" with
    // its last value, and "K" apart.
    {R"({"k":1,"K":2,"k":3})", R"({"k":3,"K":2})", R"({"k":3,"K":2})"},
    // Canonically equal keys are one AI key, with the first spelling.
    {"{\"\\u00e9\":1,\"e\\u0301\":2}", R"({"\u00E9":2})", "{\"\xC3\xA9\":2}"},
};

} // namespace

TEST(JsonConversion, MatchesWritingAndReadingBackBothWays)
{
    for (const auto& c : Cases) {
        SCOPED_TRACE(c.text);
        const auto ai = ai::JSON::parse(c.text);
        ASSERT_TRUE(ai);
        const data::JSONValue data = data::JSONValue::parse(c.text);

        const data::JSONValue asData = JsonConversion::toData(*ai);
        EXPECT_EQ(asData.text(), c.asData);
        if (!c.dataExponent) {
            EXPECT_EQ(asData, data::JSONValue::parse(ai->text()));
        }

        const auto asAi = JsonConversion::toAi(data);
        ASSERT_TRUE(asAi);
        EXPECT_EQ(asAi->text(), c.asAi);
        // Equality of AI values tells int from double, which the text does not.
        const auto readBack = ai::JSON::parse(data.text());
        ASSERT_TRUE(readBack);
        EXPECT_EQ(*asAi, *readBack);
        EXPECT_EQ(asAi->text(), readBack->text());
    }
}

TEST(JsonConversion, NumbersTakeTheTargetKinds)
{
    const auto kind = [](const char* text) { return JsonConversion::toAi(data::JSONValue::parse(text))->kind(); };
    EXPECT_EQ(kind("42"), ai::JSON::Kind::Int);
    EXPECT_EQ(kind("-9223372036854775808"), ai::JSON::Kind::Int);
    EXPECT_EQ(kind("9223372036854775808"), ai::JSON::Kind::Double);
    EXPECT_EQ(kind("4.0"), ai::JSON::Kind::Double);
    EXPECT_EQ(kind("1E2"), ai::JSON::Kind::Double);
    // Numbers made in code on the data side: the double-to-number rule's text reads back.
    EXPECT_EQ(*JsonConversion::toAi(data::JSONValue(1e20)), ai::JSON(1e20));
    EXPECT_EQ(*JsonConversion::toAi(data::JSONValue(int64_t(-7))), ai::JSON(-7));

    // The data side keeps its number texts, and its readers give the AI numbers back.
    const data::JSONValue big = JsonConversion::toData(ai::JSON(int64_t(9007199254740993)));
    EXPECT_EQ(*big.numberText(), "9007199254740993");
    EXPECT_EQ(big.intValue(), 9007199254740993);
    EXPECT_EQ(JsonConversion::toData(ai::JSON(0.1)).doubleValue(), 0.1);
}

TEST(JsonConversion, TimesAndIllFormedTextMadeInCode)
{
    const data::Timestamp epoch(data::Timestamp::unixEpochTicks, 0);
    EXPECT_EQ(*JsonConversion::toAi(data::JSONValue(epoch)), ai::JSON("1970-01-01T00:00:00+00:00"));

    // A cut sequence is one U+FFFD either way, in texts and in keys, as the writers make it.
    const std::string cut = "a\xE2\x82";
    const std::string repaired = "a\xEF\xBF\xBD";
    const data::JSONValue fromAi = JsonConversion::toData(ai::JSON{{cut, cut}});
    EXPECT_EQ(fromAi.objectValue()->members.at(0).key, repaired);
    EXPECT_EQ(fromAi.find(repaired)->stringValue(), repaired);
    EXPECT_EQ(fromAi, data::JSONValue::parse(ai::JSON{{cut, cut}}.text()));

    data::JSONObject object;
    object.set(cut, data::JSONValue(cut));
    const auto fromData = JsonConversion::toAi(object);
    ASSERT_TRUE(fromData);
    EXPECT_EQ((*fromData)[repaired].str(), repaired);
}

TEST(JsonConversion, NestingTheAiReaderRefusesIsAbsent)
{
    // `levels` arrays around a number, or around nothing.
    const auto nested = [](size_t levels, bool empty) {
        data::JSONValue value = empty ? data::JSONValue(data::JSONValue::Array{}) : data::JSONValue(1);
        for (size_t i = empty ? 1 : 0; i < levels; ++i)
            value = data::JSONValue(data::JSONValue::Array{value});
        return value;
    };
    for (const size_t levels : {199, 200, 201}) {
        for (const bool empty : {false, true}) {
            SCOPED_TRACE(std::to_string(levels) + (empty ? " empty" : " around a number"));
            const data::JSONValue value = nested(levels, empty);
            const auto converted = JsonConversion::toAi(value);
            const auto readBack = ai::JSON::parse(value.text());
            EXPECT_EQ(converted.has_value(), readBack.has_value());
            if (converted && readBack) {
                EXPECT_EQ(converted->text(), readBack->text());
            }
        }
    }
    EXPECT_TRUE(JsonConversion::toAi(nested(199, false)));
    EXPECT_FALSE(JsonConversion::toAi(nested(200, false)));
    EXPECT_TRUE(JsonConversion::toAi(nested(200, true)));

    data::JSONObject holder;
    holder.set("deep", nested(200, false));
    EXPECT_FALSE(JsonConversion::toAi(holder));
}
