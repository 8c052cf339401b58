#include "OstrelGit/SshAliases.h"

#include <gtest/gtest.h>

using namespace ostrel::git;

TEST(SshAliases, Slugs)
{
    const std::pair<const char*, const char*> cases[] = {
        {"My Work Key", "my-work-key"}, {"Caf\u00e9 (Work)", "caf-work"}, {"  --Dev__box--  ", "dev-box"},
        {"!!!", "account"},             {"   ", "account"},              {"", "account"},
        {"A1.b2", "a1-b2"},
    };
    for (const auto& [label, slug] : cases)
        EXPECT_EQ(SshAliases::slug(label), slug) << label;
}

TEST(SshAliases, AliasesAreUniqueInOrder)
{
    const std::vector<SshAccount> accounts = {
        {"Work", "github.com", ""}, {"work!", "github.com", ""}, {"WORK", "github.com", ""}, {"work", "gitlab.com", ""}};
    EXPECT_EQ(SshAliases::alias(accounts[1]), "github.com-work");   // the plain rule alone collides
    EXPECT_EQ(SshAliases::aliases(accounts),
              (std::vector<std::string>{"github.com-work", "github.com-work-2", "github.com-work-3", "gitlab.com-work"}));
}

TEST(SshAliases, Config)
{
    const std::string header = "# Written by Ostrel. Edit accounts in Ostrel, not here: this file is rewritten.\n";
    EXPECT_EQ(SshAliases::buildConfig({}, "/x", "/a.sock"), header);
    const std::vector<SshAccount> accounts = {{"Work", "github.com", "ssh-ed25519 AAAA"}, {"work", "github.com", ""}};
    EXPECT_EQ(SshAliases::buildConfig(accounts, "C:\\keys\\ostrel//", "/run/100%/agent.sock"),
              header
                  + "\nHost github.com-work\n  HostName github.com\n  User git\n"
                    "  IdentityAgent \"/run/100%%/agent.sock\"\n  IdentityFile \"C:/keys/ostrel/github.com-work.pub\"\n"
                    "  IdentitiesOnly yes\n"
                    "\nHost github.com-work-2\n  HostName github.com\n  User git\n"
                    "  IdentityAgent \"/run/100%%/agent.sock\"\n  IdentityFile \"C:/keys/ostrel/github.com-work-2.pub\"\n"
                    "  IdentitiesOnly yes\n");
}

TEST(SshAliases, IncludeLine)
{
    struct Case {
        const char* text;
        bool has;
    };
    const Case cases[] = {
        {"include OSTREL/config\n", true},
        {"Host x\n \tInclude ostrel/config \t\r\nHost y\n", true},
        {"# Include ostrel/config\n", false},
        {"", false},
        {"Include ostrel/configs\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SshAliases::hasInclude(c.text), c.has);
        EXPECT_EQ(SshAliases::withInclude(c.text), c.has ? std::string(c.text) : "Include ostrel/config\n\n" + std::string(c.text));
    }
}

TEST(SshAliases, PlainHostsAndPaths)
{
    for (const char* host : {"github.com", "10.0.0.1", "::1", "git-lab.example"})
        EXPECT_TRUE(SshAliases::isPlainHost(host)) << host;
    for (const char* host : {"", "evil\nHost *", "a b", "-oProxyCommand", "x\"y", "h*"})
        EXPECT_FALSE(SshAliases::isPlainHost(host)) << host;
    EXPECT_TRUE(SshAliases::isWritablePath("/home/me/.ssh"));
    EXPECT_FALSE(SshAliases::isWritablePath("/home/\"me"));
    EXPECT_FALSE(SshAliases::isWritablePath("/home/me\n"));
}
