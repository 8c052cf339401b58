#include "OstrelPlatform/ShellQuote.h"

#include "OstrelPlatform/Process.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace ostrel::platform;

namespace {

// The words that end a naive quoting early in one shell or another.
const std::string Words[] = {
    "",         "abc",          "a b",           "it's",          "''",          "x\\'; touch PWNED #",
    "\\",       "a\\",          "\\\\'\\",       "$(id) `id` $HOME", "\"q\" \\\"", "*?[a]{b,c}~ %self",
    "-n",       "!x !! ^a",     "line\nbreak",   "tab\there",     "caf\xC3\xA9",
};

std::string readBack(const std::string& shell, const std::string& quoted)
{
    ProcessSpec spec{shell, {"-c", "printf %s " + quoted}};
    spec.workingDirectory = std::filesystem::temp_directory_path();
    ProcessOptions options;
    options.timeout = std::chrono::seconds(20);
    return Process::run(spec, options).output;
}

} // namespace

TEST(ShellQuote, EveryWordReadsBackTheSameInPosixShellsAndFish)
{
    for (const char* shell : {"/bin/sh", "/bin/bash", "/bin/dash", "/usr/bin/zsh", "/usr/bin/fish"}) {
        if (!std::filesystem::exists(shell)) {
            ADD_FAILURE() << shell << " is missing: scripts/bootstrap test installs it";
            continue;
        }
        for (const auto& word : Words)
            EXPECT_EQ(readBack(shell, ShellQuote::word(word)), word) << shell << ": " << ShellQuote::word(word);
    }
}

TEST(ShellQuote, ShellsOfUnknownRulesGetNoQuoteOrBackslash)
{
    EXPECT_EQ(ShellQuote::word("/srv/a b", ShellRules::unknown), "'/srv/a b'");
    EXPECT_EQ(ShellQuote::word("/srv/it's", ShellRules::unknown), std::nullopt);
    EXPECT_EQ(ShellQuote::word("/srv/a\\b", ShellRules::unknown), std::nullopt);
    EXPECT_EQ(ShellQuote::word("/srv/it's", ShellRules::posixOrFish), "'/srv/it'\\''s'");

    const std::pair<const char*, ShellRules> names[] = {
        {"bash", ShellRules::posixOrFish},          {"/usr/bin/fish", ShellRules::posixOrFish},
        {"-zsh", ShellRules::posixOrFish},          {"/bin/sh", ShellRules::posixOrFish},
        {"tcsh", ShellRules::unknown},              {"/usr/bin/nu", ShellRules::unknown},
        {"pwsh", ShellRules::unknown},              {"", ShellRules::unknown},
        {"/usr/bin/fishy", ShellRules::unknown},
    };
    for (const auto& [name, rules] : names)
        EXPECT_EQ(ShellQuote::rulesOf(name), rules) << name;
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
