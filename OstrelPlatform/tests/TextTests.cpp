#include "OstrelPlatform/Text.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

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

TEST(Text, WholeNumbersAreTheWholeTextOrNothing)
{
    const std::pair<std::string, std::optional<int64_t>> cases[] = {
        {"42", 42}, {"+7", 7}, {"-3", -3}, {"0", 0}, {"9223372036854775807", INT64_MAX},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"1.5", std::nullopt}, {"0x10", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Text::wholeNumber(text), expected) << '"' << text << '"';
}

TEST(Text, GraphemesAreWhatAPersonSeesAsOneCharacter)
{
    struct Case { const char* name; std::string text; size_t graphemes; size_t codePoints; };
    const Case cases[] = {
        {"empty", "", 0, 0},
        {"ascii", "abc", 3, 3},
        {"combining accent", "e\u0301", 1, 2},
        {"flag", "\U0001F1E9\U0001F1EA", 1, 2},
        {"family joined by zero-width joiners", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, 5},
        {"skin tone", "\U0001F44D\U0001F3FD", 1, 2},
        {"crlf", "\r\n", 1, 2},
        {"hangul jamo", "\u1100\u1161\u11A8", 1, 3},
        {"invalid bytes count one each", "a\xff\xfe", 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text::graphemeCount(c.text), c.graphemes);
        EXPECT_EQ(Text::codePointCount(c.text), c.codePoints);
    }
}

TEST(Text, PrefixNeverSplitsACharacter)
{
    const std::string flags = "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7x";
    EXPECT_EQ(Text::prefixGraphemes(flags, 0), "");
    EXPECT_EQ(Text::prefixGraphemes(flags, 1), "\U0001F1E9\U0001F1EA");
    EXPECT_EQ(Text::prefixGraphemes(flags, 2), "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7");
    EXPECT_EQ(Text::prefixGraphemes(flags, 3), flags);
    EXPECT_EQ(Text::prefixGraphemes(flags, 99), flags);
    EXPECT_EQ(Text::prefixGraphemes("Cafe\u0301 noir", 4), "Cafe\u0301");
}

TEST(Text, Utf8ValidityAndRepair)
{
    // Repairs replace each maximal invalid subpart (Unicode 15, section 3.9) with one U+FFFD.
    struct Case { const char* name; std::string in; bool valid; std::string repaired; };
    const std::string r = "\uFFFD";
    const Case cases[] = {
        {"empty", "", true, ""},
        {"four-byte sequence", "\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"lone continuation", "a\x80z", false, "a" + r + "z"},
        {"overlong slash", "\xc0\xaf", false, r + r},
        {"surrogate", "\xed\xa0\x80", false, r + r + r},
        {"truncated at the end", "ok\xe2\x82", false, "ok" + r},
        {"truncated in the middle", "a\xe2\x82z", false, "a" + r + "z"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, r + r + r + r},
        {"nul is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text::isValidUtf8(c.in), c.valid);
        EXPECT_EQ(Text::repairUtf8(c.in), c.repaired);
        EXPECT_TRUE(Text::isValidUtf8(Text::repairUtf8(c.in)));
    }
}

TEST(Text, CaseInsensitiveComparisonFoldsFully)
{
    struct Case { const char* name; std::string a; std::string b; int order; };
    const Case cases[] = {
        {"ascii", "Hello", "hELLO", 0},
        {"sharp s folds to ss", "Stra\u00dfe", "STRASSE", 0},
        {"final sigma", "\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c2", 0},
        {"precomposed and decomposed", "caf\u00e9", "CAFE\u0301", 0},
        {"order ignores case", "apple", "Banana", -1},
        {"order ignores case, reversed", "Zebra", "apple", 1},
        {"prefix sorts first", "ab", "ABC", -1},
        // Code point order: U+FF5E before U+1F600, although its UTF-16 unit is larger.
        {"code point order past the BMP", "\uff5e", "\U0001F600", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text::compareCaseInsensitive(c.a, c.b), c.order);
        EXPECT_EQ(Text::compareCaseInsensitive(c.b, c.a), -c.order);
        EXPECT_EQ(Text::equalsCaseInsensitive(c.a, c.b), c.order == 0);
    }
}

TEST(Text, ContainsCaseInsensitive)
{
    EXPECT_TRUE(Text::containsCaseInsensitive("Hello WORLD", "o w"));
    EXPECT_TRUE(Text::containsCaseInsensitive("GROSSE STRASSE", "stra\u00dfe"));
    EXPECT_TRUE(Text::containsCaseInsensitive("anything", ""));
    EXPECT_TRUE(Text::containsCaseInsensitive("", ""));
    EXPECT_FALSE(Text::containsCaseInsensitive("", "a"));
    EXPECT_FALSE(Text::containsCaseInsensitive("Hello", "help"));
    // Beside ASCII on either side the whole folding still holds.
    EXPECT_TRUE(Text::containsCaseInsensitive("\u212Aelvin", "kel"));      // KELVIN SIGN folds to k
    EXPECT_TRUE(Text::containsCaseInsensitive("host-K", "\u212A"));
    EXPECT_TRUE(Text::containsCaseInsensitive("web-01.EXAMPLE.com", "example.COM"));
    EXPECT_FALSE(Text::containsCaseInsensitive("web", "webs"));
}

TEST(Text, CaseMappingIgnoresThePersonsLocale)
{
    UErrorCode status = U_ZERO_ERROR;
    const std::string saved = uloc_getDefault();
    uloc_setDefault("tr_TR", &status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Under Turkish rules "i" would upper-case to a dotted capital I.
    EXPECT_EQ(Text::uppercased("file"), "FILE");
    EXPECT_EQ(Text::lowercased("FILE"), "file");
    EXPECT_EQ(Text::uppercased("stra\u00dfe"), "STRASSE");
    EXPECT_EQ(Text::lowercased("\u0391\u0392\u0393"), "\u03b1\u03b2\u03b3");
    EXPECT_EQ(Text::asciiLowercased("\u00c4BC-Def"), "\u00c4bc-def");
    EXPECT_EQ(Text::asciiUppercased("\u00e4bc-Def"), "\u00e4BC-DEF");
    EXPECT_TRUE(Text::equalsAsciiCaseInsensitive("Host-KEY", "host-key"));
    EXPECT_FALSE(Text::equalsAsciiCaseInsensitive("\u00c4", "\u00e4")) << "ASCII only";
    EXPECT_FALSE(Text::equalsAsciiCaseInsensitive("[", "{")) << "only letters fold";
    EXPECT_FALSE(Text::equalsAsciiCaseInsensitive("ab", "abc"));
    uloc_setDefault(saved.c_str(), &status);
}

// The one rule of every shown name: what makes a name read as another is hidden (refused in
// hosts and users, replaced in names), and a variation selector or a joiner counts only where
// it takes part in what is seen.
TEST(Text, HiddenCharactersAreOneRuleForEveryShownName)
{
    for (const char32_t c : {U'\u034F', U'\u3164', U'\uFFA0', U'\u115F', U'\u1160', U'\U000E0041', U'\U000E007F',
                             U'\uFE0F', U'\U000E0100', U'\u200B', U'\u2060', U'\uFEFF', U'\u00AD', U'\u180E',
                             U'\u202E', U'\u2066', U'\u061C', U'\u200E', U'\u0085', U'\u0007', U'\u007F', U'\u2028'}) {
        SCOPED_TRACE(static_cast<uint32_t>(c));
        EXPECT_TRUE(Text::isHidden(c));
    }
    for (const char32_t c : {U'a', U' ', U'\u00A0', U'\u00E9', U'\u65E5', U'\U0001F600', U'\u0301'}) {
        SCOPED_TRACE(static_cast<uint32_t>(c));
        EXPECT_FALSE(Text::isHidden(c));
    }
    EXPECT_FALSE(Text::hasHidden("r\u00F6ot.example"));
    EXPECT_TRUE(Text::hasHidden("ro\u034Fot"));
    EXPECT_TRUE(Text::hasHidden("\U0001F469\u200D\U0001F4BB"));   // no joiner in a host, where it stands or not

    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"a grapheme joiner", "ro\u034Fot", "ro\uFFFDot"},
        {"a Hangul filler", "ex\u3164ample.com", "ex\uFFFDample.com"},
        {"tag characters", "tag\U000E0041\U000E0042name", "tag\uFFFD\uFFFDname"},
        {"zero-width characters", "a\u200Bb\u2060c\uFEFFd", "a\uFFFDb\uFFFDc\uFFFDd"},
        {"a soft hyphen", "pay\u00ADpal", "pay\uFFFDpal"},
        {"an override", "Ann\u202Erenwo", "Ann\uFFFDrenwo"},
        {"an emoji's presentation", "\u2764\uFE0F ok", "\u2764\uFE0F ok"},
        {"a selector after a letter", "ro\uFE0Fot", "ro\uFFFDot"},
        {"a selector alone", "\uFE0Fx", "\uFFFDx"},
        {"a second selector", "\u2764\uFE0F\uFE0F", "\u2764\uFE0F\uFFFD"},
        {"an ideographic selector", "\u845B\U000E0100", "\u845B\U000E0100"},
        {"an emoji sequence", "\U0001F469\U0001F3FD\u200D\U0001F4BB Ann", "\U0001F469\U0001F3FD\u200D\U0001F4BB Ann"},
        {"a joiner between letters", "ro\u200Dot", "ro\uFFFDot"},
        {"a joiner at the end", "\U0001F469\u200D", "\U0001F469\uFFFD"},
        {"a non-joiner between joining letters", "\u0645\u06CC\u200C\u062E", "\u0645\u06CC\u200C\u062E"},
        {"a non-joiner between Latin letters", "a\u200Cb", "a\uFFFDb"},
        {"a joiner after a virama", "\u0915\u094D\u200D\u0937", "\u0915\u094D\u200D\u0937"},
        {"ill-formed UTF-8", "a\xFF" "b", "a\uFFFDb"},
        {"plain", "web-1 (prod)", "web-1 (prod)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Text::shownName(c.text, Text::Breaks::AsSpace), c.shown);
    }
    EXPECT_EQ(Text::shownName("a\nb\tc\u2028d\re", Text::Breaks::Keep), "a\nb\uFFFDc\uFFFDd\uFFFDe");
    EXPECT_EQ(Text::shownName("a\nb\tc\u2028d\re", Text::Breaks::AsSpace), "a b c d e");
}
