#include "OstrelTerminal/TerminalAppearance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ostrel::terminal;

TEST(TerminalAppearance, ClampBoundsSizesAndFamily)
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case { double size; double expectedSize; double height; double expectedHeight; };
    const Case cases[] = {
        {7.5, 8, 0.5, 1}, {41, 40, 2.5, 2}, {nan, 13, nan, 1}, {-inf, 8, inf, 2}, {13, 13, 1.2, 1.2},
    };
    for (const auto& c : cases) {
        TerminalAppearance a;
        a.fontSize = c.size;
        a.lineHeight = c.height;
        const auto clamped = a.clamped();
        EXPECT_EQ(clamped.fontSize, c.expectedSize) << c.size;
        EXPECT_EQ(clamped.lineHeight, c.expectedHeight) << c.height;
    }

    TerminalAppearance blank;
    blank.fontFamily = "   ";
    EXPECT_EQ(blank.clamped().fontFamily, TerminalAppearance::DefaultFontFamily);
    TerminalAppearance padded;
    padded.fontFamily = " Menlo\t";
    EXPECT_EQ(padded.clamped().fontFamily, "Menlo");
    EXPECT_EQ(TerminalAppearance::light().clamped(), TerminalAppearance::light());
}

TEST(TerminalAppearance, CodedFormRoundTripsAndRefusesGaps)
{
    const auto dark = TerminalAppearance::dark();
    const auto coded = dark.encode();
    ASSERT_EQ(coded.size(), 11u);              // no "ansi" key when absent
    EXPECT_EQ(coded[6].first, "foreground");
    EXPECT_EQ(std::get<uint64_t>(coded[6].second), 4293454576u);
    EXPECT_EQ(TerminalAppearance::decode(coded), dark);
    EXPECT_EQ(TerminalAppearance::decode(TerminalAppearance::light().encode()), TerminalAppearance::light());

    auto withoutMeta = coded;
    withoutMeta.pop_back();
    EXPECT_THROW(TerminalAppearance::decode(withoutMeta), DecodingError);

    auto badCursor = coded;
    badCursor[4].second = std::string("beam");
    EXPECT_THROW(TerminalAppearance::decode(badCursor), DecodingError);

    auto wrongType = coded;
    wrongType[1].second = std::string("13");
    EXPECT_THROW(TerminalAppearance::decode(wrongType), DecodingError);
}
