// The accounts page model in the real root state of the demo, its questions answered by a
// presenter of the test's own.

#include "FakeTabs.h"
#include "QtApp.h"

#include "Ostrel/Accounts/AccountsFeature.h"
#include "Ostrel/Accounts/AccountsModel.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelAppCore/Accounts/CheckDiagnosis.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultStore.h"
#include "OstrelAppCore/Accounts/CliTools.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelGit/OpenSshKeys.h"
#include "OstrelPlatform/Files.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <atomic>
#include <mutex>
#include <thread>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
namespace fs = std::filesystem;

namespace {

class Answers : public AlertPresenter {
public:
    std::deque<std::pair<size_t, bool>> presses;   // button and check box, per alert in turn
    std::vector<Alert> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert);
        AlertAnswer answer;
        if (!presses.empty()) {
            answer.button = presses.front().first;
            answer.checked = presses.front().second;
            presses.pop_front();
        }
        return answer;
    }
};

data::ServiceKind checkedRow(std::string id, std::string cli, std::string command)
{
    return data::ServiceKind{id, "Checked " + id, "Other", std::move(cli),
                             {data::ServiceField{"TOKEN", "Token", data::FieldKind::Secret, false, {}, std::nullopt, std::nullopt}},
                             std::move(command), std::nullopt, std::nullopt, std::nullopt};
}

struct DemoAccounts : testing::Test {
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
    std::shared_ptr<AppState> app;
    std::shared_ptr<AccountsModel> model;
    testsupport::TempDir tools{"ostrel-tools"};

    DemoAccounts()
    {
        qtApp();
        Prompts::setPresenter(answers);
        core::CliTools::setRoot(tools.path());
        data::CatalogTable table;
        table.categoryOrder = {"Other"};
        table.services = {checkedRow("good", "true", "echo \"fine with $TOKEN\""),
                          checkedRow("bad", "false", "echo 'Error: 401 Unauthorized'; exit 1"),
                          checkedRow("neon", "neonctl", "neonctl me")};
        data::ServiceCatalog::setTableForTests(table);
        app = AppState::make({"ostrel", "--demo"});
        model = app->accounts();
    }
    ~DemoAccounts() override
    {
        model.reset();
        app.reset();
        data::ServiceCatalog::setTableForTests(std::nullopt);
        core::CliTools::setRoot(std::nullopt);
        Prompts::setPresenter(nullptr);
    }
    core::Workspace& ws() { return app->workspace.get() ? *app->workspace.get() : model->workspace(); }
    data::AccountRow saveService(const std::string& service, const std::string& token)
    {
        return ws().saveAccount(core::AccountDraft{.service = service, .label = "Login " + service, .host = service,
                                                   .newSecret = core::AccountSecret{.env = std::vector<core::EnvPair>{{"TOKEN", token}}}});
    }
    std::vector<std::string> vias()
    {
        std::vector<std::string> out;
        for (const auto& entry : ws().auditEntries())
            if (entry.event == "credential.use" && entry.detail)
                out.push_back(entry.detail->objectValue()->str("via"));
        return out;
    }
};

} // namespace

TEST_F(DemoAccounts, TheRootStateHoldsTheModel)
{
    ASSERT_TRUE(model);
    EXPECT_EQ(&model->service(), AccountsFeature::service(*app).get());
    model->refresh();
    const auto groups = model->groups();
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(groups.front().name, "This computer");
    EXPECT_TRUE(model->thisMac().agentRunning);
}

TEST_F(DemoAccounts, TestAndDelete)
{
    const auto good = saveService("good", "tok-value-1");
    const auto bad = saveService("bad", "tok-value-2");
    model->test(good);
    EXPECT_TRUE(model->busy.get());
    ASSERT_TRUE(waitFor([&] { return !model->busy.get(); }));
    EXPECT_EQ(model->note.get(), "fine with \u2022\u2022\u2022\u2022");   // the secret is blanked
    EXPECT_FALSE(model->noteIsError.get());
    EXPECT_EQ(model->results.get().at(good.id).ok, true);
    EXPECT_EQ(vias(), std::vector<std::string>{"test"});

    model->test(bad);
    ASSERT_TRUE(waitFor([&] { return !model->busy.get(); }));
    EXPECT_TRUE(model->noteIsError.get());
    EXPECT_EQ(model->note.get().substr(0, 31), "The service rejected the login.");
    EXPECT_EQ(model->results.get().at(bad.id).ok, false);

    // A git host without a token has no check: the note says so, and nothing runs.
    const auto plain = ws().saveAccount(core::AccountDraft{.service = "mcp", .label = "Program", .host = "npx x"});
    model->test(plain);
    EXPECT_EQ(model->note.get(), "MCP connector has no way to check a login from here, so there is no Works badge. Use Open "
                                 "shell with it; the login is set there.");

    answers->presses = {{1, false}};   // Cancel
    model->remove(bad);
    EXPECT_EQ(ws().accounts().size(), 3u);
    answers->presses = {{0, false}};
    model->remove(bad);
    EXPECT_EQ(ws().accounts().size(), 2u);
    EXPECT_EQ(answers->shown.back().informativeText,
              "Delete \"Login bad\" and its saved key and token? Anything using it stops working.");
}

TEST_F(DemoAccounts, CheckAfterSave)
{
    // A changed secret with a check: saved, then checked.
    EXPECT_EQ(model->save(core::AccountDraft{.service = "good", .label = "G", .host = "good",
                                             .newSecret = core::AccountSecret{.env = std::vector<core::EnvPair>{{"TOKEN", "abcdefg"}}}}),
              std::nullopt);
    ASSERT_TRUE(waitFor([&] { return model->note.get().rfind("Saved. fine", 0) == 0; })) << model->note.get();
    EXPECT_EQ(vias(), std::vector<std::string>{"save check"});

    // No new secret: nothing is checked.
    const auto saved = ws().accounts().back();
    model->note.set("old");
    EXPECT_EQ(model->save(core::AccountDraft{.id = saved.id, .service = "good", .label = "G2", .host = "good"}), std::nullopt);
    EXPECT_EQ(model->note.get(), "");

    // A missing tool: the install is offered; declining leaves the login unchecked.
    answers->presses = {{1, false}};
    model->save(core::AccountDraft{.service = "neon", .label = "N", .host = "neon",
                                   .newSecret = core::AccountSecret{.env = std::vector<core::EnvPair>{{"TOKEN", "abcdefg"}}}});
    ASSERT_TRUE(waitFor([&] { return answers->shown.size() == 1; }));
    EXPECT_EQ(answers->shown.back().messageText, "Install neonctl");
    EXPECT_NE(answers->shown.back().informativeText.find("Ostrel's own folder (" + tools.path().string() + ")"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return model->note.get().find("wasn't checked") != std::string::npos; })) << model->note.get();

}

TEST_F(DemoAccounts, InstallOfferWithAStubRunner)
{
    const auto needs = saveService("neon", "abcdefg");
    std::vector<std::pair<std::string, bool>> installs;
    model->installer = [&](const std::string& service, bool addToPath) {
        installs.emplace_back(service, addToPath);
        return core::CliTools::InstallResult{false, "npm said: it gave no reason."};
    };
    answers->presses = {{0, true}};
    model->install(needs);
    ASSERT_TRUE(waitFor([&] { return !model->busy.get() && !installs.empty(); }));
    ASSERT_TRUE(waitFor([&] { return model->note.get() == "npm said: it gave no reason."; }));
    EXPECT_EQ(installs, (std::vector<std::pair<std::string, bool>>{{"neon", true}}));
    EXPECT_TRUE(model->noteIsError.get());
    EXPECT_EQ(answers->shown.back().checkbox, "Also add it to my shell's PATH, so any terminal can run neonctl");
}

TEST_F(DemoAccounts, AutoCheckDoesNothingInTheDemo)
{
    saveService("good", "abcdefg");
    bool finished = false;
    model->autoCheck([&] { finished = true; });
    EXPECT_TRUE(finished);
    EXPECT_TRUE(model->results.get().empty());
}

TEST_F(DemoAccounts, OpenShellCarriesTheLogin)
{
    auto tabs = std::make_shared<FakeTabs>();
    app->tabs = tabs;
    const auto good = saveService("good", "abcdefg");
    model->openShell(good);
    EXPECT_EQ(tabs->calls, std::vector<std::string>{"openShellWithLogin:Login good"});
    EXPECT_EQ(tabs->loginEnvironment.at("TOKEN"), "abcdefg");
    EXPECT_EQ(app->page.get(), std::nullopt);
    EXPECT_EQ(vias(), std::vector<std::string>{"shell"});
    const auto empty = ws().saveAccount(core::AccountDraft{.service = "good", .label = "Empty", .host = "good"});
    model->openShell(empty);
    EXPECT_EQ(model->note.get(), "This login has no values to put in a shell.");
    EXPECT_EQ(tabs->calls.size(), 1u);
}

TEST_F(DemoAccounts, SshAndGitSetUpThroughTheService)
{
    const auto pair = git::OpenSshKeys::generate("");
    ws().saveAccount(core::AccountDraft{.service = "github", .label = "Work", .host = "github.com", .publicKey = pair.publicKeyLine,
                                        .newSecret = core::AccountSecret{.privateKey = pair.privateKeyPem, .token = "ghp_x"}});
    model->refresh();
    const fs::path ssh = model->service().sshDir();
    answers->presses = {{0, false}};
    model->setUpSsh();
    EXPECT_EQ(model->note.get(), "SSH is set up. Use a remote such as  git@github.com-work:owner/repo.git  and keep Ostrel running.");
    EXPECT_TRUE(fs::exists(ssh / "ostrel" / "config"));
    answers->presses = {{0, false}};
    model->removeSsh();
    EXPECT_EQ(model->note.get(), "Removed.");
    EXPECT_FALSE(fs::exists(ssh / "ostrel"));

    EXPECT_EQ(model->gitHosts.get(), std::vector<std::string>{"github.com"});
    answers->presses = {{0, false}};
    model->setUpGit();
    ASSERT_TRUE(waitFor([&] { return !model->busy.get(); }));
    EXPECT_EQ(model->note.get(), "Git is set up for github.com.");
    ASSERT_TRUE(waitFor([&] { return model->installedGitHosts.get().count("github.com") == 1; }));

    // git can't write its config (a stale lock beside it stops git even for root): not "removed".
    const fs::path config = fs::path(model->service().socketFolder()) / "gitconfig";
    { std::ofstream(config.string() + ".lock") << ""; }
    model->removeGit();
    ASSERT_TRUE(waitFor([&] { return !model->busy.get(); }));
    EXPECT_TRUE(model->noteIsError.get());
    EXPECT_NE(model->note.get().find("github.com"), std::string::npos) << model->note.get();
    fs::remove(config.string() + ".lock");
    model->removeGit();
    ASSERT_TRUE(waitFor([&] { return !model->busy.get() && !model->noteIsError.get(); }));
    EXPECT_EQ(model->note.get(), "Git no longer asks Ostrel for these hosts.");
}

// Outside the demo: a signed-in session of a configured backend over a real vault file.
TEST(AccountsModelAutoCheck, OneAtATimeOncePerModel)
{
    qtApp();
    data::CatalogTable table;
    table.categoryOrder = {"Other"};
    table.services = {checkedRow("good", "true", "true")};
    data::ServiceCatalog::setTableForTests(table);
    testsupport::TempDir folder{"ostrel-autocheck"};
    const Bytes storeKey(32, 0x5a), userKey(32, 0xa5);
    const data::SupabaseConfig config("https://backend.example.test", "key");
    const data::Profile profile{data::Guid::random(), "ann@example.test", "Ann", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    vault::VaultStore::create(core::AppSession::vaultPathFor(folder.path(), profile.userId), std::make_shared<vault::VaultData>(),
                              userKey, security::KeyVault::newRecoveryKey());
    core::AppSession session(config, std::make_shared<data::SupabaseClient>(config), folder.path(), storeKey,
                             core::AppSession::openVaultFile);
    session.signInLocally(profile, std::nullopt, "owner", userKey);
    auto ws = std::make_shared<core::Workspace>(session, "test-computer");
    auto service = core::AccountsService::create(ws, (folder / "ssh").string(), (folder / "sockets").string());
    const auto model = AccountsModel::make(nullptr, ws, service);
    auto save = [&](std::string serviceId, std::string label) {
        return ws->saveAccount(core::AccountDraft{.service = std::move(serviceId), .label = std::move(label), .host = "good",
                                                  .newSecret = core::AccountSecret{.token = "t"}});
    };
    const auto first = save("good", "First");
    save("other", "Skipped");   // a git host without a standard check
    const auto second = save("good", "Second");

    std::mutex lock;   // guards order and most; checks run on workers
    std::vector<std::string> order;
    std::atomic<int> running = 0;
    int most = 0;
    std::string missing;
    model->check = [&](const data::AccountRow& account, const std::optional<core::AccountSecret>&) {
        const int now = ++running;
        std::this_thread::yield();
        {
            std::lock_guard guard(lock);
            most = std::max(most, now);
            order.push_back(account.label);
        }
        --running;
        if (account.label == missing)
            return core::AccountChecks::Result{false, core::CheckDiagnosis::toolMissing("tool", 3)};
        return core::AccountChecks::Result{true, "ok"};
    };
    bool done = false;
    missing = "Second";
    model->autoCheck([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(order, (std::vector<std::string>{"First", "Second"}));
    EXPECT_EQ(most, 1);
    EXPECT_EQ(model->results.get().count(first.id), 1u);
    EXPECT_EQ(model->results.get().count(second.id), 0u);   // a missing tool leaves no result

    // Once per model: only the login whose tool was missing is looked at again.
    done = false;
    missing.clear();
    model->autoCheck([&] { done = true; });
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(order, (std::vector<std::string>{"First", "Second", "Second"}));

    // A run for a page that is gone stops before the next login.
    model->results.set({});
    done = false;
    auto page = std::make_shared<int>(0);
    const std::weak_ptr<void> shown = page;
    page.reset();
    model->autoCheck([&] { done = true; }, shown);
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(order.size(), 3u);
    service->stop();
    data::ServiceCatalog::setTableForTests(std::nullopt);
}
