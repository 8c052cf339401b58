#include "OstrelComplete/Text/TextUtil.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ostrel::complete;

TEST(TextUtil, WhiteSpaceLettersAndUpperCaseLookAtOneUnit)
{
    EXPECT_TRUE(isBlank(u""));
    EXPECT_TRUE(isBlank(u"\t\u00A0\u3000"));
    EXPECT_FALSE(isBlank(u"\U0001F600"));
    EXPECT_TRUE(Chars::isWhiteSpace(0x85));
    EXPECT_FALSE(Chars::isWhiteSpace(0x200B));
    EXPECT_FALSE(Chars::isWhiteSpace(0xD800));

    struct Letter { char16_t unit; bool letter; };
    for (const auto& c : {Letter{u'é', true}, Letter{0x4E00, true}, Letter{u'1', false}, Letter{u'_', false},
                          Letter{0xD83D, false}, Letter{0xDE00, false}}) {
        SCOPED_TRACE(static_cast<int>(c.unit));
        EXPECT_EQ(Chars::isLetter(c.unit), c.letter);
    }

    struct Upper { char16_t in; char16_t out; };
    for (const auto& c : {Upper{u'ä', u'Ä'}, Upper{u'ß', u'ß'}, Upper{u'{', u'{'}, Upper{u'z', u'Z'},
                          Upper{0xD83D, 0xD83D}, Upper{0x1F80, 0x1F80} /* full mapping is two units */,
                          Upper{u'ÿ', 0x0178}}) {
        SCOPED_TRACE(static_cast<int>(c.in));
        EXPECT_EQ(Chars::upper(c.in), c.out);
    }
}

TEST(TextUtil, TrimsAndPrefixes)
{
    EXPECT_EQ(trimmed(u"\u2028 ab \u2028"), u"ab");
    EXPECT_EQ(trimmed(u"ab\u200B"), u"ab\u200B");
    EXPECT_EQ(trimmed(u" \t\n"), u"");
    EXPECT_EQ(trimmedStart(u"  a "), u"a ");
    EXPECT_EQ(trimmedEnd(u"  a "), u"  a");
    EXPECT_EQ(trimmedStart(u"--verbose", U'-'), u"verbose");
    EXPECT_EQ(trimmedEnd(u"a//", U'/'), u"a");
    // Scalars are whole: a pair is trimmed together and a lone half of another pair is not.
    EXPECT_EQ(trimmed(u"\U0001F600x\U0001F600", U"\U0001F600"), u"x");
    EXPECT_EQ(trimmedEnd(u"x\U0001F601", U'\U0001F600'), u"x\U0001F601");

    EXPECT_TRUE(startsIgnoringCase(u"Git status", u"GIT"));
    EXPECT_TRUE(startsIgnoringCase(u"Git status", u""));
    EXPECT_FALSE(startsIgnoringCase(u"gi", u"git"));
    EXPECT_TRUE(startsIgnoringCase(u"ÉCOLE", u"éco"));
}

TEST(TextUtil, SlicesAndSearchesByUnit)
{
    EXPECT_EQ(sub(u"abcdef", 2, 1), u"");
    EXPECT_EQ(sub(u"abcdef", -3, 2), u"ab");
    EXPECT_EQ(sub(u"abcdef", 4, 99), u"ef");
    EXPECT_EQ(sub(u"a\U0001F600b", 0, 2), u"a\uFFFD");
    EXPECT_EQ(sub(u"a\U0001F600b", 2, 4), u"\uFFFDb");

    const Text units = {1, 2, 3, 2, 3};
    EXPECT_EQ(indexOf(units, Text{2, 3}, 2), 3);
    EXPECT_EQ(indexOf(units, Text{2, 3}, 4), -1);
    EXPECT_EQ(indexOf(units, Text{}, 5), 5);
    EXPECT_EQ(indexOf(units, Text{}, 6), -1);
    EXPECT_EQ(indexOf(units, Text{1}, -4), 0);
    EXPECT_TRUE(starts(units, Text{3, 2}, 2));
    EXPECT_FALSE(starts(units, Text{3, 2}, -1));
    EXPECT_FALSE(starts(units, Text{2, 3, 4}, 3));
    EXPECT_TRUE(starts(units, Text{}, 5));
}

TEST(TextUtil, OrdinalIsCodeUnitOrder)
{
    struct Case { const char16_t* a; const char16_t* b; int plain; int folded; };
    const Case cases[] = {
        {u"B", u"a", -1, 1},
        {u"ab", u"abc", -1, -1},
        {u"abc", u"abc", 0, 0},
        {u"ab", u"AB", 1, 0},
        {u"a_", u"A{", 1, -1},   // "_" (5F) against "{" (7B) once folded
        {u"\uFFFF", u"\U00010000", 1, 1},   // units, not scalars
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.a) + " / " + toUtf8(c.b));
        EXPECT_EQ(Ordinal::compare(c.a, c.b), c.plain);
        EXPECT_EQ(Ordinal::compareIgnoringCase(c.a, c.b), c.folded);
    }
}

TEST(TextUtil, LowerCaseUsesTheFullMapping)
{
    EXPECT_EQ(lowercased(u"Git.EXE"), u"git.exe");
    EXPECT_EQ(lowercased(u"\u0130"), u"i\u0307");   // dotted capital I: two units in the root locale
    EXPECT_EQ(lowercased(u" File Name "), u" file name ");
}
