#include "OstrelTerminal/Cell.h"
#include "OstrelTerminal/Palette.h"
#include "OstrelTerminal/CharWidth.h"
#include "OstrelTerminal/MarkTable.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cwchar>
#include <string>
#include <vector>

namespace ostrel::terminal {
namespace {

TEST(Palette, KnownEntries)
{
    const Palette& p = standardPalette();
    EXPECT_EQ(p[0], 0xFF000000u);
    EXPECT_EQ(p[1], 0xFFCD3131u);
    EXPECT_EQ(p[15], 0xFFFFFFFFu);
    EXPECT_EQ(p[16], 0xFF000000u);
    EXPECT_EQ(p[17], 0xFF00005Fu);
    EXPECT_EQ(p[16 + 36 * 5 + 6 * 2 + 1], 0xFFFF875Fu);
    EXPECT_EQ(p[231], 0xFFFFFFFFu);
    EXPECT_EQ(p[232], 0xFF080808u);
    EXPECT_EQ(p[255], 0xFFEEEEEEu);
    for (uint32_t colour : p)
        EXPECT_EQ(colour >> 24, 0xFFu) << "every entry is opaque, so none reads as the default";
}

TEST(Width, KnownScalars)
{
    struct Case {
        uint32_t scalar;
        int width;
    };
    const Case cases[] = {
        {0x41, 1},     {0xE9, 1},     {0x00AD, 1},  // below U+0300 everything is 1
        {0x0301, 0},   {0x0483, 0},   {0x0591, 0},  // combining marks, also outside U+0300-036F
        {0x20DD, 0},                                // enclosing mark
        {0xFE0F, 0},   {0x200B, 0},   {0x200D, 0},  {0x2060, 0},  // selectors and format characters
        {0x0600, 1},   {0x06DD, 1},   {0x110BD, 1}, // prepended concatenation marks
        {0x1160, 0},   {0x11A8, 0},   {0xD7B0, 0},  {0x1100, 2},  // conjoining Hangul
        {0x1F1E6, 1},  {0x1F1FF, 1},                // regional indicators
        {0x4E2D, 2},   {0x3042, 2},   {0xAC00, 2},  {0xFF21, 2},  {0x20000, 2},
        {0x1F600, 2},  {0x1F680, 2},  {0x1F9FF, 2}, {0x231A, 2},  // emoji presentation
        {0x3248, 2},   {0x4DC0, 2},                 // wide in the C library's table
        {0x2764, 1},                                // text-presentation heart
        {0x0410, 1},   {0x05D0, 1},   {0x10FFFF, 1}, {0x110000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scalar);
        EXPECT_EQ(charWidth(c.scalar), c.width);
    }
}

// Programs place the cursor by the C library's count, so every scalar it gives a width agrees.
// Where it gives none (-1: controls, U+2028 and U+2029, scalars newer than its tables) the
// screen still shows something, by the Unicode properties.
TEST(Width, AgreesWithTheCLibraryWhereItKnowsTheScalar)
{
    const char* previous = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        GTEST_SKIP() << "no C.UTF-8 locale";
    std::vector<uint32_t> differ;
    size_t known = 0;
    for (uint32_t c = 0x20; c < 0x110000; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const int expected = ::wcwidth(static_cast<wchar_t>(c));
        if (expected < 0)
            continue;
        ++known;
        if (charWidth(c) != expected)
            differ.push_back(c);
    }
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_GT(known, 250000u) << "the C library knew too few scalars to compare";
    std::string listed;
    for (size_t i = 0; i < differ.size() && i < 20; ++i)
    {
        char hex[8];
        auto end = std::to_chars(hex, hex + sizeof hex, differ[i], 16).ptr;
        listed += "U+" + std::string(hex, end) + " ";
    }
    EXPECT_TRUE(differ.empty()) << differ.size() << " differ: " << listed;
}

// The print loop reads a scalar's width and its number as a lone mark from one table: both
// agree with their own tables for every scalar, and past U+10FFFF.
TEST(Width, ThePrintLoopsCodesAgreeWithTheWidthAndMarkTables)
{
    const ScalarCodes codes = ScalarCodes::get();
    const MarkTable marks;
    size_t differ = 0, lone = 0;
    for (uint32_t c = 0; c <= 0x110100; ++c) {
        const uint32_t code = codes.at(c);
        if (ScalarCodes::width(code) != charWidth(c) || ScalarCodes::lone(code) != marks.loneNumber(c))
            ++differ;
        lone += ScalarCodes::lone(code) != 0;
    }
    for (uint32_t c : {0x7FFFFFFFu, 0xFFFFFFFFu})
        differ += ScalarCodes::width(codes.at(c)) != 1 || ScalarCodes::lone(codes.at(c)) != 0;
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(lone, 2000u) << "the marks are numbered";
}

TEST(Cell, BlankAndEquality)
{
    EXPECT_EQ(Cell::blank, (Cell{32, 0, 0, Attrs{}}));
    EXPECT_NE(Cell::blank, (Cell{32, 0, 0, Attrs::bold}));
    EXPECT_NE(Cell::blank, (Cell{32, 0, 0xFF000000u, Attrs{}}));
    EXPECT_EQ(Cell::erased(0xFF123456u), (Cell{32, 0, 0xFF123456u, Attrs{}}));
}

TEST(Attrs, SetOperations)
{
    Attrs a{Attrs::bold, Attrs::underline};
    EXPECT_EQ(a.rawValue, 0x09);
    EXPECT_TRUE(a.contains(Attrs::bold));
    EXPECT_FALSE(a.contains(Attrs::bold | Attrs::italic));
    EXPECT_TRUE(Attrs::bold.isSubset(a));
    EXPECT_TRUE(a.isDisjoint(Attrs::reverse));
    EXPECT_EQ((a - Attrs::bold), Attrs::underline);
    EXPECT_EQ((a ^ Attrs{Attrs::bold, Attrs::strike}).rawValue, 0x28);
    EXPECT_EQ((a & Attrs::underline), Attrs::underline);
    a.remove(a);
    EXPECT_TRUE(a.isEmpty());
}

} // namespace
} // namespace ostrel::terminal
