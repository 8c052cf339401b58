// Real shells are the oracle for quoting: every escaped name is written into a script that
// bash, dash and fish parse, and the script must print each name back unchanged.

#include "OstrelComplete/Shell/ShellParser.h"

#include "testsupport/Command.h"
#include "testsupport/PowerShellReader.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

using namespace ostrel::complete;
using ostrel::testsupport::runCommand;
using ostrel::testsupport::TempDir;

namespace {

std::vector<Text> awkwardNames()
{
    std::vector<Text> names = {u"my file", u"~x", u"~", u"a~b", u"it's", u"say \"hi\"", u"$HOME", u"*", u"a*?[b]",
                               u"!x", u"a\nb", u"\n", u"tab\there", u"back\\slash", u"`date`", u"$(id)",
                               u"a;b&c|d", u"<in>", u"#hash", u"{a,b}", u"(x)", u"é ü", u"\U0001F600 face",
                               u"-dash", u"a=b", u"100%", u"^caret", u"'", u"\"", u"\\"};
    const std::u16string pool = u" '\"$*~!\n\t\\`;&|<>#?[](){}é\U0001F600a-=%^,:@";
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        Text name;
        const int size = 1 + static_cast<int>(random() % 8);
        while (static_cast<int>(name.size()) < size) {
            char16_t u = pool[random() % pool.size()];
            if (Chars::isSurrogate(u)) {
                name += u"\U0001F600";
                continue;
            }
            name.push_back(u);
        }
        names.push_back(name);
    }
    return names;
}

// Runs one script under a shell; the script prints each argument as "[name]" and a line end.
std::string runScript(const std::string& shell, const std::string& body)
{
    TempDir dir("ostrel-escape");
    const auto path = dir / "names.sh";
    std::ofstream(path) << body;
    auto result = runCommand(shell + " " + path.string());
    EXPECT_EQ(result.exitCode, 0) << shell;
    return result.output;
}

void expectShellsPrintBack(const std::string& script, const std::string& expected)
{
    for (const char* shell : {"bash", "dash", "fish"}) {
        SCOPED_TRACE(shell);
        const auto output = runScript(shell, script);
        if (output == expected)
            continue;
        // Name the first line that differs, so a failure shows which name broke.
        size_t at = 0;
        while (at < output.size() && at < expected.size() && output[at] == expected[at])
            ++at;
        ADD_FAILURE() << "differs at byte " << at << ": expected \"" << expected.substr(at, 40) << "\", got \""
                      << output.substr(at, 40) << "\"";
    }
}

} // namespace

TEST(ShellEscape, UnquotedNamesParseBackInBashDashAndFish)
{
    std::string script;
    std::string expected;
    for (const auto& name : awkwardNames()) {
        script += "printf '[%s]\\n' " + toUtf8(ShellParser::escape(name, ShellKind::posix)) + "\n";
        expected += "[" + toUtf8(name) + "]\n";
    }
    expectShellsPrintBack(script, expected);
}

TEST(ShellEscape, NamesAfterAnOpenQuoteParseBackInBashDashAndFish)
{
    for (const char16_t quote : {u'\'', u'"'}) {
        SCOPED_TRACE(quote == u'"' ? "double quote" : "single quote");
        std::string script;
        std::string expected;
        const std::string q(1, static_cast<char>(quote));
        for (const auto& name : awkwardNames()) {
            script += "printf '[%s]\\n' " + q + toUtf8(ShellParser::escapeInsideQuote(name, quote, ShellKind::posix))
                + q + "\n";
            expected += "[" + toUtf8(name) + "]\n";
        }
        expectShellsPrintBack(script, expected);
    }
}

TEST(ShellEscape, EscapesReadBackThroughTheTokenizer)
{
    EXPECT_EQ(ShellParser::escape(u"my file", ShellKind::posix), u"my\\ file");
    EXPECT_EQ(ShellParser::escape(u"~x", ShellKind::posix), u"\\~x");
    EXPECT_EQ(ShellParser::escape(u"a b", ShellKind::powerShell), u"a` b");
    EXPECT_EQ(ShellParser::escape(u"", ShellKind::posix), u"");
    EXPECT_EQ(ShellParser::escapeInsideQuote(u"it's", u'\'', ShellKind::posix), u"it'\\''s");
    EXPECT_EQ(ShellParser::escapeInsideQuote(u"it's", u'\'', ShellKind::powerShell), u"it''s");
    EXPECT_EQ(ShellParser::escapeInsideQuote(u"a\"$`b", u'"', ShellKind::powerShell), u"a`\"`$``b");
    // The tokenizer reads its own escaping back, in both grammars.
    for (const auto& name : awkwardNames()) {
        for (const auto shell : {ShellKind::posix, ShellKind::powerShell}) {
            SCOPED_TRACE(toUtf8(name));
            EXPECT_EQ(ShellParser::unquote(ShellParser::escape(name, shell), shell), name);
            EXPECT_EQ(ShellParser::unquote(u"'" + ShellParser::escapeInsideQuote(name, u'\'', shell) + u"'", shell),
                      name);
        }
    }
}

// csh reads the POSIX escaping alike, history's "!" included, for every name without a line
// break (which ends csh's line even inside quotes, and is a key when typed).
TEST(ShellEscape, NamesParseBackInTcsh)
{
    std::string script;
    std::string expected;
    for (const auto& name : awkwardNames()) {
        if (name.find(u'\n') != Text::npos)
            continue;
        script += "printf '[%s]\\n' " + toUtf8(ShellParser::escape(name, ShellKind::posix)) + " '"
            + toUtf8(ShellParser::escapeInsideQuote(name, u'\'', ShellKind::posix)) + "' \""
            + toUtf8(ShellParser::escapeInsideQuote(name, u'"', ShellKind::posix)) + "\"\n";
        expected += "[" + toUtf8(name) + "]\n[" + toUtf8(name) + "]\n[" + toUtf8(name) + "]\n";
    }
    TempDir dir("ostrel-escape");
    std::ofstream(dir / "names.csh") << script;
    // -c reads the lines as csh reads a person's, with history.
    const auto result = runCommand("tcsh -f -c \"$(cat " + (dir / "names.csh").string() + ")\"");
    EXPECT_EQ(result.output, expected);
}

// PowerShell is not on the test machines: a reader written from its grammar reads each line.
// Its typographic quotes open and close strings like the ASCII ones, so a name holding one is
// written so that none ends its quotes early, and one typed after such an opening quote too.
TEST(ShellEscape, PowerShellReadsEveryNameBackAsOneWord)
{
    std::vector<Text> names = awkwardNames();
    for (const Text extra : {u"x\u2019; touch PWNED #", u"x\u2018\u201A\u201B'; touch PWNED #",
                             u"x\u201C$(touch PWNED)\u201D", u"\u201E\"\u201C", u"a``b"})
        names.push_back(extra);
    using ostrel::testsupport::readPowerShell;
    for (const auto& name : names) {
        SCOPED_TRACE(toUtf8(name));
        const std::string plain = toUtf8(name);
        const std::string bare = toUtf8(ShellParser::escape(name, ShellKind::powerShell));
        EXPECT_TRUE(readPowerShell("cd " + bare).isOnly({"cd", plain})) << bare;
        const std::string single = toUtf8(ShellParser::escapeInsideQuote(name, u'\'', ShellKind::powerShell));
        EXPECT_TRUE(readPowerShell("cd '" + single + "'").isOnly({"cd", plain})) << single;
        const std::string dbl = toUtf8(ShellParser::escapeInsideQuote(name, u'"', ShellKind::powerShell));
        EXPECT_TRUE(readPowerShell("cd \"" + dbl + "\"").isOnly({"cd", plain})) << dbl;
        // After a typographic opening quote: the tokenizer names the kind, and the rest follows.
        for (const Text open : {u"\u2018", u"\u201C"}) {
            const auto kind = ShellParser::openQuote(open, ShellKind::powerShell);
            ASSERT_TRUE(kind);
            const std::string typed = toUtf8(open + ShellParser::escapeInsideQuote(name, *kind, ShellKind::powerShell));
            EXPECT_TRUE(readPowerShell("cd " + typed + toUtf8(open)).isOnly({"cd", plain})) << typed;
            EXPECT_EQ(ShellParser::unquote(fromUtf8(typed + toUtf8(open)), ShellKind::powerShell), name);
        }
    }
    EXPECT_EQ(ShellParser::escapeInsideQuote(u"a'\u2018\u2019\u201A\u201Bb", u'\'', ShellKind::powerShell),
              u"a''\u2018\u2018\u2019\u2019\u201A\u201A\u201B\u201Bb");
    EXPECT_EQ(ShellParser::escape(u"x\u2019y\u201Dz", ShellKind::powerShell), u"x`\u2019y`\u201Dz");
}
