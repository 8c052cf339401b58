#include "OstrelAI/Assistant/AnswerParser.h"

#include <gtest/gtest.h>

using namespace ostrel::ai;

namespace {

AnswerBlock prose(std::string text)
{
    return {BlockKind::Prose, std::move(text), std::nullopt, std::nullopt};
}

AnswerBlock command(std::string text, std::string target)
{
    return {BlockKind::Command, std::move(text), std::move(target), std::nullopt};
}

} // namespace

TEST(AnswerParser, Blocks)
{
    const std::string transfer = R"({"action":"Transfer","remote":"~/Desktop","local":7,"pattern":"Shot*","x":1})";
    struct Case { const char* name; std::string text; std::string target; std::vector<AnswerBlock> blocks; };
    const Case cases[] = {
        {"no fences: the text trimmed", "  Just words.\r\n", "remote", {prose("Just words.")}},
        {"only white space", " \n\t ", "remote", {}},
        {"prose, a remote command, prose", "Run this:\n```remote\nls -la\n```\nDone.", "local",
         {prose("Run this:"), command("ls -la", "remote"), prose("Done.")}},
        {"an unknown tag takes the default", "```Bash\necho hi\n```", "local", {command("echo hi", "local")}},
        {"an unknown tag takes the default, remote", "```zsh\necho hi\n```", "remote", {command("echo hi", "remote")}},
        {"PowerShell tags are local in any case", "```PowerShell\ndir\n``````Pwsh\ndir\n``````PS1\na\n``````CMD\nb\n```"
         "```Bat\nc\n``````BATCH\nd\n```",
         "remote",
         {command("dir", "local"), command("dir", "local"), command("a", "local"), command("b", "local"), command("c", "local"),
          command("d", "local")}},
        {"no tag line: the whole piece", "```ls -la```", "remote", {command("ls -la", "remote")}},
        {"a first line with a space is command text", "```sudo apt update\nsudo apt upgrade\n```", "local",
         {command("sudo apt update\nsudo apt upgrade", "local")}},
        {"24 characters without a space are command text", "```" + std::string(24, 'x') + "\nls\n```", "remote",
         {command(std::string(24, 'x') + "\nls", "remote")}},
        {"23 characters are a tag", "```" + std::string(23, 'x') + "\nls\n```", "local", {command("ls", "local")}},
        {"an empty first line is dropped", "```\n  uptime  \n```", "remote", {command("uptime", "remote")}},
        {"an action, name lower-cased, wrong types left out", "```ostrel-action\n" + transfer + "\n```", "remote",
         {{BlockKind::Action, transfer, std::nullopt, AssistantAction{"transfer", "~/Desktop", std::nullopt, "Shot*"}}}},
        {"an unknown action is prose", "```ostrel-action\n{\"action\":\"delete\"}\n```", "remote",
         {prose("{\"action\":\"delete\"}")}},
        {"invalid JSON in an action block is prose", "```ostrel-action\n{action:\n```", "remote", {prose("{action:")}},
        {"an unclosed fence runs to the end", "See:\n```remote\ndf -h\n", "local", {prose("See:"), command("df -h", "remote")}},
        {"ending with a fence adds nothing", "Text\n```", "remote", {prose("Text")}},
        {"an empty fence gives nothing", "a```\n\n```b", "remote", {prose("a"), prose("b")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnswerParser::parse(c.text, c.target), c.blocks);
    }
}

TEST(AnswerParser, JoinLines)
{
    struct Case { const char* name; std::string text; std::string target; std::string shell; std::string line; };
    const Case cases[] = {
        {"steps joined, blank lines and trailing spaces gone", "mkdir x\n\ncp a x  \n", "remote", "zsh", "mkdir x && cp a x"},
        {"PowerShell on this computer", "mkdir x\n\ncp a x  \n", "local", "pwsh", "mkdir x; cp a x"},
        {"PowerShell elsewhere still gets &&", "a\nb", "remote", "pwsh", "a && b"},
        {"one line is trimmed", "  echo hi  \n", "remote", "bash", "echo hi"},
        {"indentation of later lines stays", "cd /tmp\n  ls", "remote", "bash", "cd /tmp &&   ls"},
        {"CR LF", "a\r\nb\r\n", "local", "bash", "a && b"},
        {"a continued command stays one command", "apt-get install \\\n    curl \\\n    git\nls", "remote", "bash",
         "apt-get install curl git && ls"},
        {"a continuation alone becomes one line", "docker run \\\n  --rm hello", "remote", "bash", "docker run --rm hello"},
        {"an escaped backslash does not continue", "echo a\\\\\necho b", "remote", "bash", "echo a\\\\ && echo b"},
        {"unicode white space at line ends", "a\xE3\x80\x80\nb", "remote", "bash", "a && b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnswerParser::joinLines(c.text, c.target, c.shell), c.line);
    }
}

TEST(AnswerParser, PowerShellNames)
{
    for (const char* shell : {"pwsh", "/usr/local/bin/pwsh", "PowerShell", "C:\\Windows\\powershell.exe"})
        EXPECT_TRUE(AnswerParser::isPowerShell(shell)) << shell;
    for (const char* shell : {"bash", "zsh", "/bin/sh", "fish", ""})
        EXPECT_FALSE(AnswerParser::isPowerShell(shell)) << shell;
}
