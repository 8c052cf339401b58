#include "OstrelAppCore/Accounts/AccountsService.h"

#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "WorkspaceFixture.h"
#include "testsupport/Command.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

using namespace ostrel;
using namespace ostrel::core;
using testsupport::runCommand;
using testsupport::shellQuote;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path)
{
    return platform::Files::readText(path).value_or("<missing>");
}

struct ServiceHome {
    core::testing::VaultHome vault;
    testsupport::TempDir dir{"ostrel-accounts"};
    fs::path ssh = dir / "ssh";
    fs::path sockets = platform::Paths::privateTemp() / "sockets";
    std::shared_ptr<Workspace> ws{vault.ws.get(), [](Workspace*) {}};
    std::shared_ptr<AccountsService> service;
    int changes = 0;

    explicit ServiceHome(std::string executable = "/opt/ostrel/bin/ostrel")
    {
        service = AccountsService::create(ws, ssh.string(), sockets.string(), executable);
        service->gitEnvironment = {{"GIT_CONFIG_GLOBAL", (dir / "gitconfig").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
        service->changed = [this] { ++changes; };
    }
    ~ServiceHome() { service->stop(); }

    data::AccountRow save(std::string service, std::string label, std::string host, AccountSecret secret,
                          std::optional<std::string> publicKey = std::nullopt, std::string username = "")
    {
        return ws->saveAccount(AccountDraft{.service = std::move(service), .label = std::move(label), .host = std::move(host),
                                            .username = std::move(username), .email = "ann@example.test", .gitName = "Ann",
                                            .publicKey = std::move(publicKey), .newSecret = std::move(secret)});
    }
    std::vector<data::AuditEntry> uses() const
    {
        std::vector<data::AuditEntry> found;
        for (const auto& entry : ws->auditEntries())
            if (entry.event == "credential.use")
                found.push_back(entry);
        return found;
    }
};

git::GitCredentialRequest request(std::string host, std::string username = "")
{
    return {"https", std::move(host), "", std::move(username)};
}

// The service's answer to a request from this very process, the person's own.
std::optional<git::GitCredentialAnswer> resolveHere(core::AccountsService& service, const git::GitCredentialRequest& asked)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return std::nullopt;
    std::optional<git::GitCredentialAnswer> answer;
    {
        const git::UnixSocket::Peer peer(ends[0]);
        const platform::CancelToken none;
        answer = service.resolve(asked, {peer, none, {}});
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return answer;
}

} // namespace

TEST(AccountsService, ServesTheVaultsKeysAndTokens)
{
    ServiceHome home;
    const auto pair = git::OpenSshKeys::generate("work key");
    home.save("github", "Work", "github.com", {.privateKey = pair.privateKeyPem, .token = "ghp_token"}, pair.publicKeyLine);
    home.save("openai", "AI", "api.example.com", {.token = "sk-not-for-git"});
    home.save("gitlab", "No token", "gitlab.com", {});
    home.save("other", "Old key", "git.example.org", {.privateKey = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", .token = "t2"},
              "ssh-rsa AAAA");

    home.service->refresh();   // not running: nothing happens
    EXPECT_EQ(home.changes, 0);
    EXPECT_EQ(resolveHere(*home.service, request("github.com")), std::nullopt);

    home.service->start();
    EXPECT_TRUE(home.service->agentRunning());
    EXPECT_EQ(home.service->agentError, std::nullopt);
    EXPECT_EQ(home.service->credentialError, std::nullopt);
    EXPECT_EQ(home.service->keyCount(), 1u);
    EXPECT_EQ(home.service->unsupportedKeys, std::vector<std::string>{"Old key"});
    EXPECT_EQ(home.service->gitHosts(), (std::vector<std::string>{"git.example.org", "github.com"}));
    // Both accounts with a key and a public line get an alias, the unusable key included.
    EXPECT_EQ(home.service->plannedAliases(), (std::vector<std::string>{"github.com-work", "git.example.org-old-key"}));

    // The real bridge answers, with an empty username given as "git"; the use is audited.
    EXPECT_EQ(git::GitCredentialBridge::ask(request("github.com"), 3, home.service->credentialSocketPath()),
              (git::GitCredentialAnswer{"git", "ghp_token"}));
    EXPECT_EQ(resolveHere(*home.service, request("api.example.com")), std::nullopt);   // not a git host
    EXPECT_EQ(resolveHere(*home.service, request("gitlab.com")), std::nullopt);        // no token
    platform::MainQueue::drain();
    const auto uses = home.uses();
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].target, "Work");
    EXPECT_EQ(uses[0].detail->text(), R"({"host":"github.com","via":"git"})");

    // A change in the vault reaches the agent at once.
    const auto second = git::OpenSshKeys::generate("");
    home.save("github", "Home", "github.com", {.privateKey = second.privateKeyPem}, second.publicKeyLine);
    EXPECT_EQ(home.service->keyCount(), 2u);

    home.service->stop();
    EXPECT_FALSE(home.service->agentRunning());
    EXPECT_EQ(home.service->keyCount(), 0u);
    EXPECT_EQ(resolveHere(*home.service, request("github.com")), std::nullopt);
    EXPECT_FALSE(fs::exists(home.service->agentSocketPath()));
    EXPECT_FALSE(fs::exists(home.service->credentialSocketPath()));
}

TEST(AccountsService, AStartFailureIsKeptAndTheOtherServerStillStarts)
{
    ServiceHome home;
    const int other = git::UnixSocket::listen(home.service->agentSocketPath(), "busy");
    home.service->start();
    EXPECT_FALSE(home.service->agentRunning());
    ASSERT_TRUE(home.service->agentError);
    EXPECT_NE(home.service->agentError->find("Another program is already using the socket"), std::string::npos);
    EXPECT_EQ(home.service->credentialError, std::nullopt);
    ::close(other);
}

TEST(AccountsService, SshFilesInstallAndRemove)
{
    ServiceHome home;
    const auto pair = git::OpenSshKeys::generate("");
    home.save("github", "Work", "github.com", {.privateKey = pair.privateKeyPem}, pair.publicKeyLine);
    home.save("github", "work!", "github.com", {.privateKey = pair.privateKeyPem}, pair.publicKeyLine);
    // A shared account's host comes from someone else: a line break must never reach the file.
    home.save("github", "Sneaky", "evil.example\nHost *\n  ProxyCommand touch /tmp/x", {.privateKey = pair.privateKeyPem},
              pair.publicKeyLine);
    home.service->start();
    EXPECT_EQ(home.service->plannedAliases(), (std::vector<std::string>{"github.com-work", "github.com-work-2"}));

    // No config yet: it is made 0600 with the Include line, and no backup.
    fs::create_directories(home.ssh / "ostrel");
    { std::ofstream(home.ssh / "ostrel" / "mine.pub") << "x"; }
    home.service->installSshFiles();
    EXPECT_TRUE(home.service->sshFilesInstalled());
    EXPECT_EQ(readFile(home.ssh / "config"), "Include ostrel/config\n\n");
    EXPECT_EQ(platform::Files::modeOf(home.ssh / "config"), 0600u);
    EXPECT_FALSE(fs::exists(home.ssh / "config.ostrel-backup"));
    EXPECT_FALSE(fs::exists(home.ssh / "ostrel" / "mine.pub"));
    EXPECT_EQ(readFile(home.ssh / "ostrel" / "github.com-work-2.pub"), pair.publicKeyLine + "\n");
    const std::string written = readFile(home.ssh / "ostrel" / "config");
    EXPECT_EQ(written.find("evil"), std::string::npos);
    EXPECT_NE(written.find("Host github.com-work-2\n"), std::string::npos);
    EXPECT_NE(written.find("IdentityAgent \"" + home.service->agentSocketPath() + "\""), std::string::npos);

    home.service->removeSshFiles();
    EXPECT_FALSE(fs::exists(home.ssh / "ostrel"));
    EXPECT_EQ(readFile(home.ssh / "config"), "");
    EXPECT_FALSE(home.service->sshFilesInstalled());
}

TEST(AccountsService, SshConfigEditsKeepThePersonsFile)
{
    struct Case {
        const char* what;
        std::string before;
        std::string installed;   // nothing: left as it was
        std::string removed;
    };
    const Case cases[] = {
        {"an existing config", "Host x\n  User me\n", "Include ostrel/config\n\nHost x\n  User me\n", "Host x\n  User me\n"},
        {"CR LF", "Host x\r\n", "Include ostrel/config\n\nHost x\r\n", "Host x\r\n"},
        {"already included", "  include OSTREL/config\t\r\n\r\nHost y\r\n", "  include OSTREL/config\t\r\n\r\nHost y\r\n",
         "Host y\r\n"},
        {"two Include lines", "Include ostrel/config\nHost a\nInclude ostrel/config\n",
         "Include ostrel/config\nHost a\nInclude ostrel/config\n", "Host a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceHome home;
        home.service->start();
        fs::create_directories(home.ssh);
        { std::ofstream(home.ssh / "config", std::ios::binary) << c.before; }
        fs::permissions(home.ssh / "config", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        home.service->installSshFiles();
        EXPECT_EQ(readFile(home.ssh / "config"), c.installed);
        EXPECT_EQ(readFile(home.ssh / "config.ostrel-backup"), c.before == c.installed ? "<missing>" : c.before);
        EXPECT_EQ(platform::Files::modeOf(home.ssh / "config"), 0640u);
        home.service->removeSshFiles();
        EXPECT_EQ(readFile(home.ssh / "config"), c.removed);
        EXPECT_FALSE(home.service->sshFilesInstalled());
    }
}

TEST(AccountsService, SymlinkedConfigIsEditedThroughItsTarget)
{
    ServiceHome home;
    home.service->start();
    fs::create_directories(home.ssh);
    const fs::path target = home.dir / "dotfiles-ssh-config";
    { std::ofstream(target) << "Host x\n"; }
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(target, home.ssh / "config");
    home.service->installSshFiles();
    EXPECT_TRUE(fs::is_symlink(home.ssh / "config"));
    EXPECT_EQ(readFile(target), "Include ostrel/config\n\nHost x\n");
    EXPECT_EQ(platform::Files::modeOf(target), 0600u);
    home.service->removeSshFiles();
    EXPECT_TRUE(fs::is_symlink(home.ssh / "config"));
    EXPECT_EQ(readFile(target), "Host x\n");
}

TEST(AccountsService, GitHelperPerHost)
{
    ServiceHome home;
    home.save("github", "Work", "GitHub.com", {.token = "t"});
    home.service->start();
    EXPECT_EQ(home.service->gitInstallCommands("github.com"),
              (std::vector<std::string>{"git config --global credential.https://github.com.helper \"\"",
                                        "git config --global --add credential.https://github.com.helper \"!'/opt/ostrel/bin/ostrel' --git-credential\"",
                                        "git config --global credential.https://github.com.useHttpPath true"}));
    EXPECT_EQ(home.service->installedGitHosts({"github.com"}), std::set<std::string>{});
    EXPECT_EQ(home.service->installGit("github.com"), std::nullopt);
    EXPECT_EQ(home.service->installedGitHosts({"github.com", "gitlab.com"}), std::set<std::string>{"github.com"});
    const auto helpers = AccountsService::runGit({"config", "--global", "--get-all", "credential.https://github.com.helper"},
                                                 home.service->gitEnvironment);
    EXPECT_EQ(helpers.output, "!'/opt/ostrel/bin/ostrel' --git-credential");   // after the emptied first value

    // Another program's helper does not count.
    AccountsService::runGit({"config", "--global", "credential.https://gitlab.com.helper", "cache"}, home.service->gitEnvironment);
    EXPECT_EQ(home.service->installedGitHosts({"gitlab.com"}), std::set<std::string>{});

    home.service->removeGit("github.com");
    EXPECT_EQ(home.service->installedGitHosts({"github.com"}), std::set<std::string>{});

    ServiceHome quoted("/opt/it's/ostrel");
    EXPECT_THROW(quoted.service->gitInstallCommands("github.com"), AccountsService::HelperPathProblem);
    EXPECT_EQ(quoted.service->installGit("github.com"),
              "Ostrel is installed in a folder whose name contains a quote, which git can't run.");
    EXPECT_FALSE(fs::exists(quoted.dir / "gitconfig"));
}

TEST(AccountsService, UseInRepository)
{
    ServiceHome home;
    const auto pair = git::OpenSshKeys::generate("");
    const auto account = home.save("github", "Work", "github.com", {.privateKey = pair.privateKeyPem}, pair.publicKeyLine);
    home.service->start();
    const fs::path repo = home.dir / "project";
    ASSERT_EQ(runCommand("git init -q " + shellQuote(repo.string())).exitCode, 0);
    ASSERT_EQ(runCommand("git -C " + shellQuote(repo.string()) + " remote add origin HTTPS://github.com/acme/p.git").exitCode, 0);

    const auto result = home.service->useInRepository(account, repo.string());
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.output, "Commits in project are now made as Ann <ann@example.test>. For SSH, set the remote to "
                             "git@github.com-work:owner/repo.git. The remote uses HTTPS, which uses the token.");
    EXPECT_EQ(runCommand("git -C " + shellQuote(repo.string()) + " config user.email").output, "ann@example.test\n");

    auto onlyMail = account;
    onlyMail.gitName = "";
    onlyMail.publicKey.reset();
    EXPECT_TRUE(home.service->useInRepository(onlyMail, repo.string()).ok);
    EXPECT_EQ(runCommand("git -C " + shellQuote(repo.string()) + " config user.name").output, "Ann\n");   // not touched

    auto nothing = account;
    nothing.gitName = nothing.email = "";
    EXPECT_EQ(home.service->useInRepository(nothing, repo.string()).output,
              "This account has no commit name or email. Edit it to add them first.");
    EXPECT_EQ(home.service->useInRepository(account, home.dir.path().string()).output, "That folder isn't a git repository.");
}
