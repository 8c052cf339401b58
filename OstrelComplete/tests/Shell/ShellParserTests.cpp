#include "OstrelComplete/Shell/ShellParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrel::complete;

namespace {

const char* kindTag(ShellTokenKind kind)
{
    switch (kind) {
    case ShellTokenKind::word: return "w";
    case ShellTokenKind::redirectOperator: return "r";
    case ShellTokenKind::redirectTarget: return "t";
    }
    return "?";
}

std::string op(const std::optional<Text>& text)
{
    if (!text)
        return "-";
    return *text == u"\n" ? "LF" : toUtf8(*text);
}

// "start,end dN before/after: w:word r:> t:target"
std::string render(const CommandSegment& segment)
{
    std::string out = std::to_string(segment.start) + "," + std::to_string(segment.end) + " d"
        + std::to_string(segment.depth) + " " + op(segment.operatorBefore) + "/" + op(segment.operatorAfter) + ":";
    for (const auto& token : segment.allTokens)
        out += std::string(" ") + kindTag(token->kind) + ":" + toUtf8(token->raw);
    return out;
}

std::vector<std::string> render(const ParsedLine& parsed)
{
    std::vector<std::string> out;
    for (const auto& segment : parsed.segments)
        out.push_back(render(*segment));
    return out;
}

struct SegmentCase {
    const char* name;
    const char* line;
    ShellKind shell;
    std::vector<std::string> segments;
};

} // namespace

TEST(ShellParser, SegmentsAndTokens)
{
    using enum ShellKind;
    const SegmentCase cases[] = {
        {"empty line", "", posix, {"0,0 d0 -/-:"}},
        {"redirect and target", "ls > out", posix, {"0,8 d0 -/-: w:ls r:> t:out"}},
        {"duplication needs no target", "cmd 2>&1 | less", posix,
         {"0,9 d0 -/|: w:cmd r:2>&1", "10,15 d0 |/-: w:less"}},
        {"duplication onto a file name", "echo >&file 3>&-", posix, {"0,16 d0 -/-: w:echo r:>& t:file r:3>&-"}},
        {"all-output redirects", "a &>x &>>y", posix, {"0,10 d0 -/-: w:a r:&> t:x r:&>> t:y"}},
        {"here-documents and strings", "cat <<-EOF <<<w <>f", posix,
         {"0,19 d0 -/-: w:cat r:<<- t:EOF r:<<< t:w r:<> t:f"}},
        {"clobber in POSIX, pipe in PowerShell", "a >|b", posix, {"0,5 d0 -/-: w:a r:>| t:b"}},
        {"clobber in PowerShell", "a >|b", powerShell, {"0,3 d0 -/|: w:a r:>", "4,5 d0 |/-: w:b"}},
        {"PowerShell all streams", "a *>x 2>&1", powerShell, {"0,10 d0 -/-: w:a r:*> t:x r:2>&1"}},
        {"digits alone are a word", "echo 12", posix, {"0,7 d0 -/-: w:echo w:12"}},
        {"operators", "a&&b||c;d&e|&f;;g", posix,
         {"0,1 d0 -/&&: w:a", "3,4 d0 &&/||: w:b", "6,7 d0 ||/;: w:c", "8,9 d0 ;/&: w:d", "10,11 d0 &/|&: w:e",
          "13,14 d0 |&/;;: w:f", "16,17 d0 ;;/-: w:g"}},
        {"PowerShell call operator is a blank", "& ./run.ps1", powerShell, {"0,11 d0 -/-: w:./run.ps1"}},
        {"line ends split", "a\nb\rc", posix, {"0,1 d0 -/LF: w:a", "2,3 d0 LF/LF: w:b", "4,5 d0 LF/-: w:c"}},
        {"braces as separators", "{ ls; }", posix, {"0,0 d0 -/{:", "1,4 d0 {/;: w:ls", "5,6 d0 ;/}:", "7,7 d0 }/-:"}},
        {"brace expansion is a word", "echo {a,b}", posix, {"0,10 d0 -/-: w:echo w:{a,b}"}},
        {"parenthesised group", "(cd x; ls)", posix,
         {"0,0 d0 -/(:", "1,5 d1 -/;: w:cd w:x", "6,9 d1 ;/-: w:ls", "10,10 d0 )/-:"}},
        {"unclosed parenthesis", "(ls", posix, {"0,0 d0 -/(:", "1,3 d1 -/-: w:ls", "3,3 d0 )/-:"}},
        {"stray closer at top level is a word", "a)b", posix, {"0,3 d0 -/-: w:a)b"}},
        {"command substitution", "echo $(date -u) x", posix,
         {"0,17 d0 -/-: w:echo w:$(date -u) w:x", "7,14 d1 -/-: w:date w:-u"}},
        {"unclosed substitution", "echo $(date", posix, {"0,11 d0 -/-: w:echo w:$(date", "7,11 d1 -/-: w:date"}},
        {"arithmetic is not scanned", "echo $((1 + 2))", posix, {"0,15 d0 -/-: w:echo w:$((1 + 2))"}},
        {"process substitution", "diff <(ls a) b", posix,
         {"0,14 d0 -/-: w:diff w:<(ls a) w:b", "7,11 d1 -/-: w:ls w:a"}},
        {"backticks", "echo `ls -l`", posix, {"0,12 d0 -/-: w:echo w:`ls -l`", "6,11 d1 -/-: w:ls w:-l"}},
        {"substitution inside double quotes", "echo \"a $(b) `c`\"", posix,
         {"0,17 d0 -/-: w:echo w:\"a $(b) `c`\"", "10,11 d1 -/-: w:b", "14,15 d1 -/-: w:c"}},
        {"PowerShell array subexpression", "echo @(ls)", powerShell,
         {"0,10 d0 -/-: w:echo w:@(ls)", "7,9 d1 -/-: w:ls"}},
        {"parameter expansion with a space", "echo ${a b}x", posix, {"0,12 d0 -/-: w:echo w:${a b}x"}},
        {"comment runs to the line end", "ls # a; b\nc", posix, {"0,9 d0 -/LF: w:ls", "10,11 d0 LF/-: w:c"}},
        {"hash inside a word", "ls a#b", posix, {"0,6 d0 -/-: w:ls w:a#b"}},
        {"less-than is content in PowerShell", "a<b", powerShell, {"0,3 d0 -/-: w:a<b"}},
        {"surrogate pairs count two units", "echo \U0001F600x y", posix, {"0,10 d0 -/-: w:echo w:\U0001F600x w:y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(ShellParser::parse(fromUtf8(c.line), c.shell)), c.segments);
    }
}

TEST(ShellParser, WordValuesAndQuoting)
{
    using enum ShellKind;
    struct Case {
        const char* name;
        const char* word;
        ShellKind shell;
        const char* value;
        bool quoted;
        std::optional<char16_t> openQuote;
    };
    const Case cases[] = {
        {"plain", "abc", posix, "abc", false, std::nullopt},
        {"unterminated double quote", "\"ab", posix, "ab", true, u'"'},
        {"lone double quote", "\"", posix, "", true, u'"'},
        {"unterminated single quote", "'a b", posix, "a b", true, u'\''},
        {"trailing escape", "a\\", posix, "a", true, std::nullopt},
        {"line continuation", "a\\\nb", posix, "ab", true, std::nullopt},
        {"escaped space", "my\\ file", posix, "my file", true, std::nullopt},
        {"double-quote escapes", "\"\\$a\\\"\\\\\\x\"", posix, "$a\"\\\\x", true, std::nullopt},
        {"ANSI-C quoting", "$'a\\tb\\'c'", posix, "a\tb'c", true, std::nullopt},
        {"unterminated ANSI-C", "$'ab", posix, "ab", true, u'\''},
        {"ANSI-C opener at the end", "x$'", posix, "x", true, u'\''},
        {"dollar-quote is plain in PowerShell", "$'a'", powerShell, "$a", true, std::nullopt},
        {"PowerShell escapes", "a`tb`", powerShell, "a\tb", true, std::nullopt},
        {"PowerShell line feed in double quotes", "\"a`nb\"", powerShell, "a\nb", true, std::nullopt},
        {"PowerShell doubled quotes", "'it''s'\"x\"\"y\"", powerShell, "it'sx\"y", true, std::nullopt},
        {"substitution stays raw", "a$(b c)d", posix, "a$(b c)d", false, std::nullopt},
        {"spaces are content in whole-range mode", "a b;c", posix, "a b;c", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto token = ShellParser::readWord(fromUtf8(c.word), c.shell);
        EXPECT_EQ(toUtf8(token->value), c.value);
        EXPECT_EQ(token->isQuoted, c.quoted);
        EXPECT_EQ(token->openQuote, c.openQuote);
        EXPECT_EQ(token->end, length(fromUtf8(c.word)));
    }
    EXPECT_EQ(ShellParser::unquote(u"'a b'c", ShellKind::posix), u"a bc");
    EXPECT_EQ(ShellParser::openQuote(u"x\"y", ShellKind::posix), u'"');
    EXPECT_EQ(ShellParser::readWord(u"", ShellKind::posix)->end, 0);
}

TEST(ShellParser, CursorFindsSegmentTokenAndPrefix)
{
    using enum ShellKind;
    struct Case {
        const char* name;
        const char* line;
        int64_t cursor;
        ShellKind shell;
        const char* token;   // raw text of the current token
        int64_t tokenStart;
        ShellTokenKind kind;
        int64_t wordIndex;
        const char* prefix;
        const char* rawPrefix;
        const char* firstWordOfSegment;
        bool inComment;
    };
    const auto W = ShellTokenKind::word;
    const auto T = ShellTokenKind::redirectTarget;
    const Case cases[] = {
        {"empty line", "", 0, posix, "", 0, W, 0, "", "", "", false},
        {"cursor past the end", "ls", 9, posix, "ls", 0, W, 0, "ls", "ls", "ls", false},
        {"negative cursor", "ls -", -5, posix, "-", 3, W, 1, "-", "-", "ls", false},
        {"inside a word", "git com", 6, posix, "com", 4, W, 1, "co", "co", "git", false},
        {"after a space", "git ", -1, posix, "", 4, W, 1, "", "", "git", false},
        {"right after a redirect", "ls >", -1, posix, "", 4, T, 1, "", "", "ls", false},
        {"after a redirect and a space", "ls > ", -1, posix, "", 5, T, 1, "", "", "ls", false},
        {"after a duplication", "ls 2>&1 ", -1, posix, "", 8, W, 1, "", "", "ls", false},
        {"inside an open substitution", "echo $(date", -1, posix, "date", 7, W, 0, "date", "date", "date", false},
        {"in the second pipe segment", "cat x | gr", -1, posix, "gr", 8, W, 0, "gr", "gr", "gr", false},
        {"quoted prefix", "cat 'my fi", -1, posix, "'my fi", 4, W, 1, "my fi", "'my fi", "cat", false},
        {"quoted prefix cut by the cursor", "cat \"a b\"c", 7, posix, "\"a b\"c", 4, W, 1, "a ", "\"a ", "cat", false},
        {"in a comment", "ls # note", -1, posix, "", 9, W, 1, "", "", "ls", true},
        {"hash inside a word", "ls a#b", -1, posix, "a#b", 3, W, 1, "a#b", "a#b", "ls", false},
        {"cursor before the comment", "ls # note", 2, posix, "ls", 0, W, 0, "ls", "ls", "ls", false},
        {"after a surrogate pair", "echo \U0001F600", -1, posix, "\U0001F600", 5, W, 1, "\U0001F600", "\U0001F600",
         "echo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = ShellParser::parse(fromUtf8(c.line), c.cursor, c.shell);
        EXPECT_EQ(toUtf8(parsed.currentToken->raw), c.token);
        EXPECT_EQ(parsed.currentToken->start, c.tokenStart);
        EXPECT_EQ(parsed.currentToken->kind, c.kind);
        EXPECT_EQ(parsed.currentWordIndex, c.wordIndex);
        EXPECT_EQ(toUtf8(parsed.currentPrefix), c.prefix);
        EXPECT_EQ(toUtf8(parsed.currentRawPrefix), c.rawPrefix);
        const auto& words = parsed.current->words();
        EXPECT_EQ(words.empty() ? std::string() : toUtf8(words.front()->value), c.firstWordOfSegment);
        EXPECT_EQ(parsed.inComment, c.inComment);
    }
}

TEST(ShellParser, CursorInsideASurrogatePairGivesAReplacementCharacter)
{
    const auto parsed = ShellParser::parse(u"echo \U0001F600", 6, ShellKind::posix);
    EXPECT_EQ(parsed.currentRawPrefix, u"\uFFFD");
    EXPECT_EQ(parsed.currentPrefix, u"\uFFFD");
}

TEST(ShellParser, PipesAndWordCacheFollowTheSegment)
{
    const auto parsed = ShellParser::parse(u"cmd 2>&1 | less", ShellKind::posix);
    ASSERT_EQ(parsed.segments.size(), 2u);
    EXPECT_TRUE(parsed.segments[0]->pipesOut());
    EXPECT_TRUE(parsed.segments[1]->isPipedInto());
    EXPECT_EQ(parsed.segments[0]->words().size(), 1u);
    // Adding a token drops the kept word list.
    parsed.segments[0]->add(std::make_shared<ShellToken>(20, 21, u"x", u"x", ShellTokenKind::word, false,
                                                         std::nullopt));
    EXPECT_EQ(parsed.segments[0]->words().size(), 2u);
    EXPECT_EQ(parsed.topLevel().size(), 2u);
}

// Every level of nesting recurses; the cap keeps a pasted line of openers from exhausting the
// stack while the shallower levels parse as before.
TEST(ShellParser, NestingDeeperThanTheCapIsWordContent)
{
    struct Case { const char* name; std::u16string opener; };
    const Case cases[] = {{"parentheses", u"("}, {"command substitutions", u"$("}, {"process substitutions", u"<("},
                          {"quoted substitutions", u"\"$("}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Text line = u"echo a | ";
        for (int i = 0; i < 200000; ++i)
            line += c.opener;
        line += u"x";
        const auto parsed = ShellParser::parse(line, ShellKind::posix);
        int deepest = 0;
        for (const auto& segment : parsed.segments)
            deepest = std::max(deepest, segment->depth);
        EXPECT_LE(deepest, ShellParser::MaxDepth);
        EXPECT_GE(deepest, ShellParser::MaxDepth - 1);
        EXPECT_EQ(render(*parsed.segments.front()), "0,7 d0 -/|: w:echo w:a");
    }
}
