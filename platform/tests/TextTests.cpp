#include "OstrelPlatform/Text.h"

#include <gtest/gtest.h>

using namespace ostrel::platform;

TEST(Text, TrimmingKeepsLineBreaksUnlessAsked)
{
    struct Case { const char* name; std::string in; std::string blanks; std::string all; };
    const Case cases[] = {
        {"empty", "", "", ""},
        {"spaces and tabs", " \t a b \t ", "a b", "a b"},
        {"no-break and ideographic space", "\u00a0x\u3000", "x", "x"},
        {"line feed stays", "x\n", "x\n", "x"},
        {"crlf both ends", "\r\n x \r\n", "\r\n x \r\n", "x"},
        {"only blanks", " \t\u2003", "", ""},
        {"invalid byte stops trimming", " \xff ", "\xff", "\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text::trimWhitespace(c.in), c.blanks);
        EXPECT_EQ(Text::trimWhitespaceAndNewlines(c.in), c.all);
    }
}
