#include "OstrelAppCore/Terminal/ShellIntegration.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>

using namespace ostrel::core;
namespace fs = std::filesystem;

namespace {

// Runs a shell command and returns what it printed.
std::string run(const std::string& command)
{
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

} // namespace

TEST(ShellIntegration, TextsHaveTheirExactLengths)
{
    EXPECT_EQ(ShellIntegration::remoteScript.size(), 640u);
    EXPECT_EQ(ShellIntegration::installCommand.size(), 723u);
    EXPECT_EQ(ShellIntegration::sourceLine("t").size(), 42u);
    EXPECT_EQ(ShellIntegration::zshEnvFile.size(), 479u);
    EXPECT_EQ(ShellIntegration::bashPromptCommand.size(), 126u);
    EXPECT_TRUE(ShellIntegration::supports("zsh\n"));
    EXPECT_TRUE(ShellIntegration::supports(" bash "));
    for (const char* other : {"fish", "-bash", "/bin/bash", ""})
        EXPECT_FALSE(ShellIntegration::supports(other)) << other;
}

// A real bash running the hook prints the three markers and keeps the command's status.
TEST(ShellIntegration, BashHookPrintsTheMarkers)
{
    ostrel::testsupport::TempDir dir;
    const fs::path script = dir / "init.sh";
    ostrel::platform::Files::writeAtomic(script, ShellIntegration::remoteScript);
    const std::string out = run("cd " + dir.path().string() + " && HOSTNAME=box bash -c 'OSTREL_MARK=t9; . ./init.sh; "
                                "(exit 3); eval \"$PROMPT_COMMAND\"; echo \" status=$?\"; . ./init.sh; echo \"$PROMPT_COMMAND\"'");
    const std::string expected = "\x1b[1A\x1b[2K\x1b]133;D;3;k=t9\x07\x1b]7;file://box" + dir.path().string()
        + "\x07\x1b]133;A;k=t9\x07 status=3\n\x1b[1A\x1b[2K__ostrel_pc\n";
    EXPECT_EQ(out, expected);

    const fs::path command = dir / "prompt";
    ostrel::platform::Files::writeAtomic(command, ShellIntegration::bashPromptCommand);
    const std::string prompt = run("cd /tmp && HOSTNAME=h OSTREL_MARK=t8 bash -c 'p=$(cat " + command.string()
                                   + "); false; eval \"$p\"'");
    EXPECT_EQ(prompt, "\x1b]133;D;1;k=t8\x07\x1b]7;file://h/tmp\x07\x1b]133;A;k=t8\x07");
}

TEST(ShellIntegration, LocalEnvironments)
{
    EXPECT_EQ(ShellIntegration::localEnvironment("bash", {}),
              (ShellIntegration::Environment{{"PROMPT_COMMAND", ShellIntegration::bashPromptCommand}}));
    EXPECT_FALSE(ShellIntegration::localEnvironment("sh", {}));
    EXPECT_FALSE(ShellIntegration::localEnvironment("fish", {}));

    const auto first = ShellIntegration::localEnvironment("zsh", {{"ZDOTDIR", "/home/me/z"}});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 2u);
    EXPECT_EQ(first->at("OSTREL_ZDOTDIR_WAS"), "/home/me/z");
    const fs::path folder = first->at("ZDOTDIR");
    EXPECT_EQ(folder.parent_path(), ostrel::platform::Paths::privateTemp());
    EXPECT_EQ(ostrel::platform::Files::modeOf(folder), 0700u);
    EXPECT_EQ(ostrel::platform::Files::readText(folder / ".zshenv"), ShellIntegration::zshEnvFile);

    struct stat before {};
    ::stat((folder / ".zshenv").c_str(), &before);
    const auto second = ShellIntegration::localEnvironment("zsh", {});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 1u);
    struct stat after {};
    ::stat((folder / ".zshenv").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);                    // unchanged: not rewritten

    // A folder others can enter is not used.
    ::chmod(folder.c_str(), 0755);
    EXPECT_FALSE(ShellIntegration::localEnvironment("zsh", {}));
}

TEST(SessionEnv, EachMapIsTakenOnce)
{
    const std::string key = SessionEnv::put({{"A", "1"}});
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(SessionEnv::take(key), (ShellIntegration::Environment{{"A", "1"}}));
    EXPECT_EQ(SessionEnv::take(key), std::nullopt);
    EXPECT_EQ(SessionEnv::take(std::nullopt), std::nullopt);
}
