// The accounts feature in the real root state of the demo: git and ssh in the person's own
// terminals get the saved accounts' token and key through the sockets in its own folder.

#include "QtApp.h"

#include "Ostrel/Accounts/AccountsFeature.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelGit/GitCredential.h"
#include "OstrelGit/OpenSshKeys.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using testsupport::runCommand;
using testsupport::shellQuote;
namespace fs = std::filesystem;

namespace {

std::vector<data::AuditEntry> uses(core::Workspace& ws)
{
    std::vector<data::AuditEntry> found;
    for (const auto& entry : ws.auditEntries())
        if (entry.event == "credential.use")
            found.push_back(entry);
    return found;
}

} // namespace

TEST(AccountsFeature, TheDemoServesGitAndSshFromItsOwnFolder)
{
    qtApp();
    const auto app = AppState::make({"ostrel", "--demo"});
    ASSERT_TRUE(app->signedIn.get());
    const auto service = AccountsFeature::service(*app);
    ASSERT_TRUE(service);
    const fs::path folder = service->socketFolder();
    EXPECT_EQ(folder.parent_path(), platform::Paths::privateTemp());
    EXPECT_EQ(folder.filename().string().substr(0, 3), "od-");
    EXPECT_EQ(folder.filename().string().size(), 11u);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(service->sshDir(), (folder / "ssh").string());

    auto& ws = *app->workspace.get();
    const auto pair = git::OpenSshKeys::generate("fixture key");
    ws.saveAccount(core::AccountDraft{.service = "other", .label = "Fixture", .host = "127.0.0.1", .username = "octo",
                                      .publicKey = pair.publicKeyLine,
                                      .newSecret = core::AccountSecret{.privateKey = pair.privateKeyPem, .token = "tok-123"}});
    EXPECT_EQ(service->keyCount(), 1u);

    // git, with the built executable as its helper, at the demo folder's socket.
    { std::ofstream(folder / "gitconfig") << "[credential]\n\thelper = \"!'" << OSTREL_EXECUTABLE << "' --git-credential\"\n"; }
    const auto filled = runCommand("printf 'protocol=https\\nhost=127.0.0.1\\n\\n' | env GIT_CONFIG_GLOBAL="
                                   + shellQuote((folder / "gitconfig").string()) + " GIT_CONFIG_NOSYSTEM=1 GIT_TERMINAL_PROMPT=0 "
                                   + git::GitCredentialBridge::pathVariable + "=" + shellQuote(service->credentialSocketPath())
                                   + " git credential fill");
    EXPECT_EQ(filled.output, "protocol=https\nhost=127.0.0.1\nusername=octo\npassword=tok-123\n");
    ASSERT_TRUE(waitFor([&] { return !uses(ws).empty(); }));
    EXPECT_EQ(uses(ws).back().detail->text(), R"({"host":"127.0.0.1","via":"git"})");

    // ssh through the alias the written config carries, signed by the agent.
    service->installSshFiles();
    testsupport::SshdConfig config;
    config.authorizedKeys.push_back(pair.publicKeyLine);
    testsupport::Sshd sshd(config);
    const auto login = runCommand("ssh -F " + shellQuote((folder / "ssh" / "ostrel" / "config").string())
                                  + " -q -T -o BatchMode=yes -o UserKnownHostsFile=" + shellQuote(sshd.knownHostsPath())
                                  + " -o StrictHostKeyChecking=yes -p " + std::to_string(sshd.port()) + " -l "
                                  + shellQuote(sshd.user()) + " 127.0.0.1-fixture echo through-the-alias");
    EXPECT_EQ(login.output, "through-the-alias\n") << sshd.logTail();
    ASSERT_TRUE(waitFor([&] { return uses(ws).size() >= 2; }));
    EXPECT_EQ(uses(ws).back().target, "SSH key " + pair.fingerprint);
    EXPECT_EQ(uses(ws).back().detail->text(), R"({"via":"ostrel agent"})");

    // Sign-out stops both servers and removes the folder.
    app->signOut();
    ASSERT_TRUE(waitFor([&] { return !fs::exists(folder); }));
    EXPECT_FALSE(service->agentRunning());
    EXPECT_EQ(git::GitCredentialBridge::ask({"https", "127.0.0.1", "", ""}, 1, service->credentialSocketPath()), std::nullopt);
}

TEST(AccountsFeature, ThrowawayFoldersAreAlwaysNew)
{
    testsupport::TempDir parent;
    const auto first = AccountsFeature::makeThrowawayFolder(parent.path());
    const auto second = AccountsFeature::makeThrowawayFolder(parent.path());
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_directory(first));
    for (const auto& folder : {first, second}) {
        const std::string name = folder.filename().string();
        EXPECT_EQ(name.size(), 11u);
        EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 3), std::string::npos) << name;
    }
}
