#include "OstrelPlatform/Regex.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ostrel::platform;
using Range = Regex::Range;

TEST(Regex, OffsetsAreUtf8Bytes)
{
    // "é" is two bytes, the emoji four bytes and a surrogate pair in UTF-16.
    const std::string text = "h\u00e9llo \U0001F600 w\u00f6rld";
    const auto match = Regex("w(\u00f6)rld").firstMatch(text);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->whole, (Range{12, 6}));
    ASSERT_EQ(match->groups.size(), 1u);
    EXPECT_EQ(match->groups[0], (Range{13, 2}));
    EXPECT_EQ(text.substr(match->whole.offset, match->whole.length), "w\u00f6rld");

    // Invalid bytes read as one replacement character each but keep their own offsets.
    const auto afterJunk = Regex("abc").firstMatch("\xff\xfe" "abc");
    ASSERT_TRUE(afterJunk);
    EXPECT_EQ(afterJunk->whole, (Range{2, 3}));
}

TEST(Regex, GroupsThatTookNoPartAreAbsent)
{
    const auto match = Regex("(a)|(b)").firstMatch("xb");
    ASSERT_TRUE(match);
    ASSERT_EQ(match->groups.size(), 2u);
    EXPECT_FALSE(match->groups[0]);
    EXPECT_EQ(match->groups[1], (Range{1, 1}));
}

TEST(Regex, OptionsChangeTheDialect)
{
    struct Case { const char* name; const char* pattern; Regex::Option options; const char* text; bool found; };
    const Case cases[] = {
        {"case sensitive by default", "abc", Regex::Option::None, "ABC", false},
        {"case insensitive", "abc", Regex::Option::CaseInsensitive, "ABC", true},
        {"caret only at the start", "^b", Regex::Option::None, "a\nb", false},
        {"multiline caret", "^b", Regex::Option::Multiline, "a\nb", true},
        {"dot stops at a line end", "a.b", Regex::Option::None, "a\nb", false},
        {"dot all", "a.b", Regex::Option::DotAll, "a\nb", true},
        {"comments", "a b # letters", Regex::Option::Comments, "ab", true},
        {"combined", "^B.C", Regex::Option::Multiline | Regex::Option::DotAll | Regex::Option::CaseInsensitive,
         "x\nb\nc", true},
        {"unicode classes", "^\\p{L}+$", Regex::Option::None, "\u00e9t\u00e9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Regex(c.pattern, c.options).contains(c.text), c.found);
    }
}

TEST(Regex, MatchesIsWholeTextContainsIsAnywhere)
{
    const Regex digits("[0-9]+");
    EXPECT_TRUE(digits.matches("2024"));
    EXPECT_FALSE(digits.matches("v2024"));
    EXPECT_TRUE(digits.contains("v2024"));
    EXPECT_FALSE(digits.contains("none"));
}

TEST(Regex, FindsFromAByteOffsetAndAllMatches)
{
    const std::string text = "\u00e9a1 b22 c333";
    const Regex number("[0-9]+");
    const auto second = number.firstMatch(text, 4);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->whole, (Range{6, 2}));
    EXPECT_FALSE(number.firstMatch(text, text.size()));
    EXPECT_FALSE(number.firstMatch(text, text.size() + 1));

    const auto all = number.allMatches(text);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].whole, (Range{3, 1}));
    EXPECT_EQ(all[2].whole, (Range{10, 3}));

    // Empty matches advance by a whole character, never into the middle of one.
    const auto empty = Regex("x*").allMatches("\u00e9a");
    ASSERT_EQ(empty.size(), 3u);
    EXPECT_EQ(empty[1].whole, (Range{2, 0}));
    EXPECT_EQ(empty[2].whole, (Range{3, 0}));
}

TEST(Regex, ReplacesWithTemplates)
{
    const Regex pair("(\\w+)=(\\w+)");
    EXPECT_EQ(pair.replaceAll("a=1, b\u00e9=2", "$2:$1"), "1:a, 2:b\u00e9");
    EXPECT_EQ(pair.replaceAll("k=v", "\\$1"), "$1");
    EXPECT_EQ(pair.replaceAll("none here", "$1"), "none here");
    // Output longer than the first guess at its size.
    EXPECT_EQ(Regex("a").replaceAll("aaaa", "0123456789"),
              "0123456789012345678901234567890123456789");
    EXPECT_THROW(pair.replaceAll("k=v", "$7"), RegexError);
}

TEST(Regex, RefusesInvalidPatterns)
{
    for (const char* pattern : {"(", "[a-", "a{2,1}", "*x", "\\"}) {
        SCOPED_TRACE(pattern);
        EXPECT_THROW(Regex{pattern}, RegexError);
    }
}

TEST(Regex, CatastrophicPatternStopsAtItsTimeLimit)
{
    // Nested quantifiers backtrack exponentially on a near miss.
    const Regex evil("(a+)+$", Regex::Option::None, std::chrono::milliseconds(50));
    const std::string text = std::string(64, 'a') + "!";
    EXPECT_THROW(evil.contains(text), RegexError);
    EXPECT_THROW(evil.allMatches(text), RegexError);
    EXPECT_THROW(evil.replaceAll(text, "x"), RegexError);
    EXPECT_TRUE(evil.contains("aaa")) << "the same pattern still works on easy text";
}

TEST(Regex, EscapedLiteralMatchesOnlyItself)
{
    const std::string literal = "a.b*c(d)[e]{f}\\g^$|?+ #\u00e9\\E\\Q";
    const Regex exact(Regex::escape(literal), Regex::Option::Comments);
    EXPECT_TRUE(exact.matches(literal));
    EXPECT_FALSE(exact.contains("aXb*c(d)[e]{f}\\g^$|?+ #\u00e9\\E\\Q"));
}

TEST(Regex, CopiesAndThreadsShareOnePattern)
{
    const Regex word("\\b\\w+\\b");
    Regex copy = word;
    EXPECT_EQ(copy.pattern(), word.pattern());
    EXPECT_EQ(copy.allMatches("one two").size(), 2u);

    std::vector<std::thread> threads;
    std::vector<size_t> counts(4);
    for (size_t t = 0; t < counts.size(); ++t) {
        threads.emplace_back([&, t] {
            const std::string text(t + 1, 'x');
            std::string line;
            for (int i = 0; i < 200; ++i)
                line += text + " ";
            for (int round = 0; round < 20; ++round)
                counts[t] += word.allMatches(line).size();
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (size_t count : counts)
        EXPECT_EQ(count, 200u * 20u);
}
