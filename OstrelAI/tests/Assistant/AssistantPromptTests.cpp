#include "OstrelAI/Assistant/AnswerParser.h"
#include "OstrelAI/Assistant/AssistantContext.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

using namespace ostrel::ai;
using namespace ostrel::ai::testing;

namespace {

const std::string Os = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-28-amd64";

AssistantContext client(std::optional<std::string> protocol, std::optional<std::string> host, std::optional<int64_t> port,
                        std::optional<std::string> user, std::string shell = "bash", std::optional<std::string> screen = {})
{
    return AssistantContext{"web1", std::move(protocol), std::move(host), port, std::move(user), Os, std::move(shell),
                            std::move(screen)};
}

std::string golden(const std::string& name)
{
    std::ifstream in(fixture("prompts/" + name + ".txt"), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// One fixture per context; each compared byte for byte.
TEST(AssistantPrompt, GoldenPrompts)
{
    struct Case { const char* file; AssistantContext context; };
    const Case cases[] = {
        {"no-client", AssistantContext{std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Os, "zsh", std::nullopt}},
        {"ssh-port-22", client("ssh", "example.com", 22, "deploy")},
        {"ssh-port-2222", client("ssh", "example.com", 2222, "deploy")},
        {"telnet-port-23", client("telnet", "10.0.0.5", 23, "admin")},
        {"serial", client("serial", "/dev/ttyUSB0", std::nullopt, std::nullopt)},
        {"ssh-empty-user", client("ssh", "example.com", 22, "")},
        {"ssh-no-host-no-user", client("ssh", "", std::nullopt, std::nullopt)},
        {"ssh-no-port", client("ssh", "example.com", std::nullopt, "deploy")},
        {"local", client("local", std::nullopt, std::nullopt, std::nullopt)},
        {"ssh-in-capitals", client("SSH", "example.com", 22, "deploy")},
        {"no-protocol", client(std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {"powershell", client("ssh", "example.com", 22, "deploy", "/usr/local/bin/pwsh")},
        {"blank-screen", client("ssh", "example.com", 22, "deploy", "bash", std::string(" \n\t\n "))},
        {"screen", client("ssh", "example.com", 22, "deploy", "bash", std::string("  $ ls\n  a.txt  \n"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(AssistantPrompt::build(c.context), golden(c.file));
    }
}

TEST(AssistantContext, DerivedValuesAndThisComputer)
{
    EXPECT_TRUE(client("ssh", "h", 22, "u").hasRemote());
    EXPECT_TRUE(client("telnet", "h", 23, "u").hasRemote());
    EXPECT_FALSE(client("SSH", "h", 22, "u").hasRemote());
    EXPECT_FALSE(client("local", std::nullopt, std::nullopt, std::nullopt).hasRemote());
    AssistantContext unnamed = client("ssh", "h", 22, "u");
    unnamed.clientName = "";
    EXPECT_TRUE(unnamed.hasRemote());
    EXPECT_EQ(client("ssh", "h", 22, "u").userHost(), "u@h");
    EXPECT_EQ(client("ssh", "h", 22, "").userHost(), "h");
    EXPECT_EQ(client("ssh", "", 22, "u").userHost(), std::nullopt);
    EXPECT_TRUE(client("ssh", "h", 22, "u", "PowerShell").localIsPowerShell());

    // This computer: the distribution's name and the kernel; the login shell's file name.
    const AssistantContext none = AssistantContext::none(std::string("screen"));
    EXPECT_FALSE(none.clientName);
    EXPECT_EQ(none.screen, "screen");
    EXPECT_NE(none.localOs.find("Linux"), std::string::npos) << none.localOs;
    const char* saved = std::getenv("SHELL");
    const std::string keep = saved ? saved : "";
    setenv("SHELL", "/usr/bin/fish", 1);
    EXPECT_EQ(AssistantContext::none().localShell, "fish");
    setenv("SHELL", "", 1);
    EXPECT_FALSE(AssistantContext::none().localShell.empty());      // the user database's, else "sh"
    if (saved)
        setenv("SHELL", keep.c_str(), 1);
    else
        unsetenv("SHELL");
}
