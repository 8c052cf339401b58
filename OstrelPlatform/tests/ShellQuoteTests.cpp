#include "OstrelPlatform/ShellQuote.h"

#include "OstrelPlatform/Process.h"
#include "testsupport/PowerShellReader.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ostrel::platform;
using ostrel::testsupport::readPowerShell;

namespace {

// Names that end a naive quoting early in one shell or another; each that gets out of its
// quotes plants a file named PWNED.
const std::string Words[] = {
    "",
    "abc",
    "a b",
    "it's",
    "''",
    "x\\'; touch PWNED #",
    "\\",
    "a\\",
    "\\\\'\\",
    "$(touch PWNED) `touch PWNED` $HOME",
    "\"; touch PWNED; \"",
    "*?[a]{b,c}~ %self",
    "-n",
    "!x !! ^a",
    "z!-1:1:h; touch PWNED; echo !-1:1:h",
    "!touch PWNED",
    "line\nbreak; touch PWNED",
    "x'\n touch PWNED\n'",
    "tab\there\rcr",
    "caf\xC3\xA9",
    "x\u2019; touch PWNED #",
    "x\u2018\u201A\u201B'; touch PWNED #",
    "x\u201C$(touch PWNED)\u201D",
    "%PATH% & touch PWNED ^& a | b > c",
};

struct Shell {
    const char* program;
    std::vector<std::string> options;   // before the command; each reads no start-up file
    ShellRules rules;
};

// History's "!" acts only where the shell reads lines as a person's (bash and zsh interactive)
// or always (csh), so both kinds are here.
const Shell Shells[] = {
    {"/bin/sh", {"-c"}, ShellRules::posix},
    {"/bin/bash", {"--norc", "-c"}, ShellRules::posix},
    {"/bin/bash", {"--norc", "-i", "-c"}, ShellRules::posix},
    {"/bin/dash", {"-c"}, ShellRules::posix},
    {"/usr/bin/zsh", {"-f", "-c"}, ShellRules::posix},
    {"/usr/bin/zsh", {"-f", "-i", "-c"}, ShellRules::posix},
    {"/usr/bin/ksh", {"-c"}, ShellRules::posix},
    {"/usr/bin/mksh", {"-c"}, ShellRules::posix},
    {"/usr/bin/fish", {"--no-config", "-c"}, ShellRules::fish},
    {"/usr/bin/tcsh", {"-f", "-c"}, ShellRules::csh},
    {"/usr/bin/bsd-csh", {"-f", "-c"}, ShellRules::csh},
};

struct Ran {
    std::string output;
    bool planted = false;
};

Ran runIn(const Shell& shell, const std::filesystem::path& folder, const std::string& line)
{
    std::filesystem::remove(folder / "PWNED");
    ProcessSpec spec{shell.program, shell.options};
    spec.arguments.push_back(line);
    spec.workingDirectory = folder;
    spec.environment = Environment{{"HOME", folder.string()}, {"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}};
    ProcessOptions options;
    options.timeout = std::chrono::seconds(20);
    Ran ran{Process::run(spec, options).output, false};
    ran.planted = std::filesystem::exists(folder / "PWNED");
    return ran;
}

bool installed(const Shell& shell)
{
    if (std::filesystem::exists(shell.program))
        return true;
    ADD_FAILURE() << shell.program << " is missing: scripts/bootstrap test installs it";
    return false;
}

} // namespace

TEST(ShellQuote, EveryWordReadsBackTheSameInEveryShellOfItsRulesAndRunsNothing)
{
    ostrel::testsupport::TempDir home;
    for (const auto& shell : Shells) {
        if (!installed(shell))
            continue;
        for (const auto& word : Words) {
            SCOPED_TRACE(std::string(shell.program) + " " + shell.options.front() + ": " + word);
            const auto quoted = ShellQuote::word(word, shell.rules);
            if (!quoted) {
                // Only csh is refused a word, and only for its line break.
                EXPECT_EQ(shell.rules, ShellRules::csh);
                EXPECT_NE(word.find('\n'), std::string::npos);
                continue;
            }
            const Ran ran = runIn(shell, home.path(), "printf %s " + *quoted);
            EXPECT_EQ(ran.output, word) << *quoted;
            EXPECT_FALSE(ran.planted) << *quoted;
        }
    }
}

// A shell of unknown rules could be any of them, PowerShell and Windows' cmd included: what
// it is given reads the same in each.
TEST(ShellQuote, AWordForUnknownRulesReadsTheSameInEveryFamilyOrIsRefused)
{
    ostrel::testsupport::TempDir home;
    size_t carried = 0;
    for (const auto& word : Words) {
        SCOPED_TRACE(word);
        const auto quoted = ShellQuote::word(word, ShellRules::unknown);
        if (!quoted)
            continue;
        ++carried;
        EXPECT_TRUE(readPowerShell("echo " + *quoted).isOnly({"echo", word})) << *quoted;
        for (const auto& shell : Shells) {
            if (!installed(shell))
                continue;
            const Ran ran = runIn(shell, home.path(), "printf %s " + *quoted);
            EXPECT_EQ(ran.output, word) << shell.program;
            EXPECT_FALSE(ran.planted) << shell.program;
        }
    }
    EXPECT_GE(carried, 5u);   // plain names still go through
    for (const char* refused : {"it's", "a\\b", "a!b", "x\u2019y", "a\"b", "a&b", "a|b", "%PATH%", "a^b", "a\nb"})
        EXPECT_EQ(ShellQuote::word(refused, ShellRules::unknown), std::nullopt) << refused;
}

TEST(ShellQuote, PowerShellReadsEveryWordBackAsOneArgument)
{
    for (const auto& word : Words) {
        const auto quoted = ShellQuote::word(word, ShellRules::powerShell);
        ASSERT_TRUE(quoted) << word;
        EXPECT_TRUE(readPowerShell("Set-Location -LiteralPath " + *quoted + "; echo done")
                        .statements == (std::vector<std::vector<std::string>>{{"Set-Location", "-LiteralPath", word},
                                                                               {"echo", "done"}}))
            << *quoted;
        EXPECT_TRUE(readPowerShell("cd -LiteralPath " + *quoted).isOnly({"cd", "-LiteralPath", word})) << *quoted;
    }
    // Each of the five single quotes is doubled, not only the ASCII one.
    EXPECT_EQ(ShellQuote::word("a'\u2018\u2019\u201A\u201Bb", ShellRules::powerShell),
              "'a''\u2018\u2018\u2019\u2019\u201A\u201A\u201B\u201Bb'");
}

TEST(ShellQuote, RulesOfShellProgramsByName)
{
    const std::pair<const char*, ShellRules> names[] = {
        {"bash", ShellRules::posix},        {"-zsh", ShellRules::posix},
        {"/bin/sh", ShellRules::posix},     {"/usr/bin/ksh93", ShellRules::posix},
        {"/usr/bin/fish", ShellRules::fish}, {"-fish", ShellRules::fish},
        {"tcsh", ShellRules::csh},          {"/usr/bin/bsd-csh", ShellRules::csh},
        {"-csh", ShellRules::csh},          {"pwsh", ShellRules::powerShell},
        {"/opt/microsoft/powershell/7/pwsh", ShellRules::powerShell},
        {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", ShellRules::powerShell},
        {"/usr/bin/nu", ShellRules::unknown}, {"cmd.exe", ShellRules::unknown},
        {"", ShellRules::unknown},          {"/usr/bin/fishy", ShellRules::unknown},
    };
    for (const auto& [name, rules] : names)
        EXPECT_EQ(ShellQuote::rulesOf(name), rules) << name;
}

// The lines the exec roads build: words in their places, a tilde left to expand, and a line
// written for sh handed to sh by a login shell of other rules as one word.
TEST(ShellQuote, LinesPutQuotedWordsInTheirPlacesAndReachShFromAnyLoginShell)
{
    ostrel::testsupport::TempDir home;
    const std::string name = "z!-1:1:h; touch PWNED; echo !-1:1:h \u2019'\"$(touch PWNED)";
    const auto posix = ShellQuote::line(ShellRules::posix, "printf '%s|' {} {~} {~} 2>/dev/null | cat", {name, "~/x y", "~"});
    ASSERT_TRUE(posix);
    for (const auto& shell : Shells) {
        if (!installed(shell))
            continue;
        SCOPED_TRACE(shell.program);
        const auto line = ShellQuote::forSh(shell.rules, *posix);
        ASSERT_TRUE(line);
        const Ran ran = runIn(shell, home.path(), line->str());
        EXPECT_EQ(ran.output, name + "|" + home.path().string() + "/x y|" + home.path().string() + "|");
        EXPECT_FALSE(ran.planted);
    }
    EXPECT_EQ(ShellQuote::forSh(ShellRules::posix, *posix), posix);
    EXPECT_EQ(ShellQuote::forSh(ShellRules::unknown, *posix), std::nullopt);
    EXPECT_EQ(ShellQuote::line(ShellRules::unknown, "cd {}", {"it's"}), std::nullopt);
    EXPECT_EQ(ShellQuote::line(ShellRules::csh, "cd {~}", {"~root/a\nb"}), std::nullopt);
    EXPECT_EQ(ShellQuote::line(ShellRules::posix, "cd {~}", {"~-x/a"})->str(), "cd '~-x/a'");
    EXPECT_THROW((void)ShellQuote::line(ShellRules::posix, "mv {} {}", {"a"}), std::logic_error);
}

TEST(ShellQuote, FindsControlsOfEveryRange)
{
    const std::pair<const char*, bool> cases[] = {
        {"/srv/plain caf\xC3\xA9", false}, {"a\nb", true}, {"a\rb", true}, {"\x1b[A", true},
        {"a\x7f", true}, {"a\xC2\x9B" "b", true}, {"\xC2\xA0", false}, {"", false},
    };
    for (const auto& [text, controls] : cases)
        EXPECT_EQ(ShellQuote::hasControls(text), controls) << text;
}
