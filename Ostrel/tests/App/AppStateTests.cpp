#include "FakeTabs.h"
#include "QtApp.h"
#include "SharedPolicy.h"

#include "Ostrel/UI/Prompts.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "Ostrel/App/ShellFeatures.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/App/StartupProblem.h"
#include "Ostrel/SignIn/SignInModel.h"
#include "Ostrel/Clients/ClientDialogModel.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/Backend.h"
#include "testsupport/Browser.h"
#include "testsupport/Keyring.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <set>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> titles(const auto& actions)
{
    std::vector<std::string> out;
    for (const auto& action : actions)
        out.push_back(action.title);
    return out;
}

class ScriptedAlerts : public AlertPresenter {
public:
    std::deque<size_t> presses;   // the button pressed for each alert in turn; none: closed
    std::vector<Alert> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert);
        AlertAnswer answer;
        if (!presses.empty()) {
            answer.button = presses.front();
            presses.pop_front();
        }
        return answer;
    }
};

class RootState : public testing::Test {
protected:
    RootState()
    {
        qtApp();
        Prompts::setPresenter(alerts);
        SettingsCenter::setChecker([](const core::AppVersion&) { return std::nullopt; });
    }
    ~RootState() override
    {
        Prompts::setPresenter(nullptr);
        SettingsCenter::setChecker(nullptr);
    }
    // The standard parts, with the sign-in flow and the features observed.
    AppParts observedParts()
    {
        AppParts parts = AppParts::standard();
        parts.makeSignIn = [this](AppState&, std::function<void()> finished) {
            finishSignIn = std::move(finished);
            return std::make_shared<SignInFlow>();
        };
        parts.features.push_back({"observer", [this](AppState& app) {
                                      ++installs;
                                      app.signOutHooks.push_back([this] { ++hooksRun; });
                                      app.clientActions.emplace_back("Later", [](const data::ClientRow&) {});
                                  }});
        return parts;
    }
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::function<void()> finishSignIn;
    int installs = 0;
    int hooksRun = 0;
};

} // namespace

TEST_F(RootState, DemoReachesTheMainViewWithoutAnyConfiguration)
{
    fs::path folder;
    {
        // No configuration anywhere: the search would fail, but the demo reads none.
        ConfigSearch nowhere;
        nowhere.exists = [](const fs::path&) { return false; };
        const auto app = AppState::make({"ostrel", "--no-activate", "--demo"}, observedParts(), nowhere);
        EXPECT_EQ(app->startupError.get(), "");
        EXPECT_TRUE(app->signedIn.get());
        EXPECT_EQ(app->page.get(), Page::Home);
        EXPECT_EQ(app->signIn.get(), nullptr);
        ASSERT_TRUE(app->session);
        EXPECT_EQ(app->session->config().url, AppState::demoAddress);
        EXPECT_EQ(app->session->profile()->displayName, "Demo");
        EXPECT_EQ(app->session->org()->name, "Demo organisation");
        EXPECT_EQ(app->session->role(), "owner");
        EXPECT_EQ(app->session->vaultStatus(), core::VaultStatus::Open);

        ASSERT_TRUE(app->demoFolder());
        folder = *app->demoFolder();
        EXPECT_EQ(folder.filename().string().rfind("ostrel-demo-", 0), 0u);
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700);
        EXPECT_TRUE(fs::exists(core::AppSession::vaultPathFor(folder, app->session->profile()->userId)));
        ASSERT_TRUE(app->workspace.get());
        EXPECT_FALSE(app->workspace.get()->clients().empty());   // the demo's content is seeded

        const auto center = app->settingsCenter();
        ASSERT_TRUE(center);
        EXPECT_EQ(titles(center->homeActions.get()),
                  (std::vector<std::string>{"Scan network", "Import clients…", "Move hosts"}));
        EXPECT_EQ(titles(app->clientActions),
                  (std::vector<std::string>{"Pin to favourites", "Remove from favourites", "Duplicate", "Appearance…", "Files", "Tunnels…", "Later"}));
        EXPECT_EQ(titles(app->terminal().tabActions),
                  (std::vector<std::string>{"Send Enter (wake the line)", "Appearance…", "Tunnels…"}));
        // The demo starts no update check at all.
        EXPECT_FALSE(center->updateChecked.get());
    }
    EXPECT_FALSE(fs::exists(folder));   // the demo's folder ends with it
}

TEST_F(RootState, EachSignInEmptiesAndInstallsAgain)
{
    const auto app = AppState::make({"ostrel", "--demo"}, observedParts());
    auto tabs = std::make_shared<FakeTabs>();
    tabs->list.push_back(std::make_shared<FakeTab>());
    app->tabs = tabs;
    const auto firstCenter = app->settingsCenter();

    app->lock();
    EXPECT_EQ(tabs->calls, (std::vector<std::string>{"closeAll"}));
    EXPECT_TRUE(app->signedIn.get());   // the rest runs as a task on the main queue
    ASSERT_TRUE(waitFor([&] { return !app->signedIn.get(); }));
    EXPECT_EQ(hooksRun, 1);
    EXPECT_TRUE(app->signOutHooks.empty());
    EXPECT_EQ(app->workspace.get(), nullptr);
    EXPECT_NE(app->signIn.get(), nullptr);   // the demo's first sign-out shows the sign-in
    EXPECT_TRUE(app->session);               // kept for the next sign-in

    ASSERT_TRUE(finishSignIn);
    finishSignIn();
    EXPECT_TRUE(app->signedIn.get());
    EXPECT_EQ(installs, 2);
    EXPECT_NE(app->settingsCenter(), firstCenter);   // a new service for the new period
    EXPECT_EQ(app->clientActions.size(), 7u);
    EXPECT_EQ(app->terminal().tabActions.size(), 3u);
    EXPECT_EQ(app->settingsCenter()->homeActions->size(), 3u);
    // the files, accounts, assistant and scanner features', the audit page's, the observer's and
    // the outside questions' (every one still open is refused)
    EXPECT_EQ(app->signOutHooks.size(), 7u);
}

TEST_F(RootState, FeaturesInstallInTheirOrderAndSeeOnlyEarlierServices)
{
    AppParts parts = observedParts();
    std::vector<std::string> seen;
    const auto hooks = std::make_shared<TerminalHooks>();
    parts.features = {{"settings", SettingsFeature::install},
                      {"second", [&](AppState& app) {
                           seen.push_back(app.settingsCenter() ? "settings" : "none");
                           seen.push_back(app.services.terminalHooks ? "third" : "no third");
                       }},
                      {"third", [&](AppState& app) {
                           seen.push_back(app.settingsCenter() ? "settings" : "none");
                           app.services.terminalHooks = hooks;
                       }}};
    const auto app = AppState::make({"--demo"}, parts);
    EXPECT_EQ(seen, (std::vector<std::string>{"settings", "no third", "settings"}));
    EXPECT_EQ(&app->terminal(), hooks.get());
}

TEST_F(RootState, TerminalHooksAreMadeOnFirstLookup)
{
    const auto app = AppState::make({"--demo"}, observedParts());
    app->services = {};
    auto& first = app->terminal();
    EXPECT_TRUE(first.tabActions.empty());
    EXPECT_EQ(&app->terminal(), &first);
    EXPECT_EQ(app->services.terminalHooks.get(), &first);
}

TEST_F(RootState, TabActionsApplyByProtocolAndSerialWakesTheFocusedPane)
{
    const auto app = AppState::make({"--demo"}, observedParts());
    const auto actions = app->terminal().tabActions;
    const auto& serial = actions[0];
    const auto& tunnels = actions[2];
    FakeTab serialTab(clientWith("serial")), sshTab(clientWith("ssh")), localTab;
    EXPECT_TRUE(serial.appliesTo(serialTab));
    EXPECT_FALSE(serial.appliesTo(sshTab));
    EXPECT_FALSE(serial.appliesTo(localTab));
    EXPECT_TRUE(tunnels.appliesTo(sshTab));
    EXPECT_FALSE(tunnels.appliesTo(localTab));
    EXPECT_TRUE(actions[1].appliesTo(localTab));   // appearance: every tab

    serial.run(serialTab);
    EXPECT_EQ(serialTab.written, (std::vector<std::string>{"\r"}));
    auto pane = std::make_shared<FakeTab>();
    serialTab.focused = pane;
    serial.run(serialTab);
    EXPECT_EQ(pane->written, (std::vector<std::string>{"\r"}));
    EXPECT_EQ(serialTab.written.size(), 1u);
    pane->session = false;   // a pane without a session is left alone
    serial.run(serialTab);
    EXPECT_EQ(pane->written.size(), 1u);
}

TEST_F(RootState, NewDuplicateAndEditEachOpenAFreshClientDialog)
{
    const auto app = AppState::make({"--demo"}, observedParts());
    const auto workspace = app->workspace.get();
    ASSERT_TRUE(workspace);
    core::ClientDraft saved;
    saved.name = "web";
    saved.protocolName = "ssh";
    saved.host = "web.example";
    saved.port = 22;
    const auto web = workspace->saveClient(saved);

    app->workspace.set(nullptr);
    app->newClient();
    app->duplicate(web);
    app->edit(web);
    EXPECT_FALSE(app->clientDialog.get());   // no open workspace: nothing

    app->workspace.set(workspace);
    app->clientActions[2].run(web);   // "Duplicate"
    const auto copy = app->clientDialog.get();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name.get(), "web copy");
    EXPECT_FALSE(copy->editing);
    ASSERT_TRUE(copy->draft());
    EXPECT_EQ(copy->draft()->id, std::nullopt);   // saved as a new client

    app->edit(web);
    const auto edited = app->clientDialog.get();
    ASSERT_TRUE(edited);
    EXPECT_NE(edited->id, copy->id);
    ASSERT_TRUE(edited->editing);
    EXPECT_EQ(edited->editing->id, web.id);
    EXPECT_EQ(edited->name.get(), "web");

    app->newClient();
    ASSERT_TRUE(app->clientDialog.get());
    EXPECT_FALSE(app->clientDialog.get()->editing);
    EXPECT_EQ(app->clientDialog.get()->name.get(), "");
}

TEST_F(RootState, SaveClosesTheDialogUnlessTheWorkspaceRefuses)
{
    const auto app = AppState::make({"--demo"}, observedParts());
    const auto workspace = app->workspace.get();
    ASSERT_TRUE(workspace);
    app->newClient();
    auto model = app->clientDialog.get();
    model->name.set("db");
    model->host.set("db.example");
    app->save(*model->draft());
    EXPECT_FALSE(app->clientDialog.get());
    const auto clients = workspace->clients();
    const auto db = std::find_if(clients.begin(), clients.end(), [](const auto& c) { return c.name == "db"; });
    ASSERT_NE(db, clients.end());

    // The same client under an organisation's policy that withholds "edit".
    workspace->team = std::make_shared<SharedPolicy>(std::set<std::string>{"use"});
    app->edit(*db);
    model = app->clientDialog.get();
    model->name.set("db renamed");
    app->save(*model->draft());
    ASSERT_EQ(app->clientDialog.get(), model);
    EXPECT_EQ(model->error.get().rfind("Couldn't save: ", 0), 0u) << model->error.get();
    EXPECT_GT(model->error.get().size(), std::string("Couldn't save: ").size());
    EXPECT_EQ(model->name.get(), "db renamed");
    EXPECT_EQ(workspace->client(db->id)->name, "db");

    // Without an open vault the save only closes.
    app->workspace.set(nullptr);
    app->save(*model->draft());
    EXPECT_FALSE(app->clientDialog.get());
}

TEST_F(RootState, AFailedVaultSaveIsOfferedAgainBeforeSigningOut)
{
    const auto app = AppState::make({"--demo"}, observedParts());
    const auto store = app->session->vault();
    ASSERT_TRUE(store);
    // The next two saves fail on the way to the disk, then they succeed.
    std::atomic<int> attempts = 0;
    store->onSaveStep([&](vault::VaultStore::SaveStep step) {
        if (step == vault::VaultStore::SaveStep::TemporaryWritten && ++attempts <= 2)
            throw vault::VaultSaveError("The disk is full.");
    });
    {
        // A change waiting for its delayed save.
        const auto gate = store->lock();
        store->data()->settings["demo.note"] = "kept";
    }
    store->saveSoon();
    alerts->presses = {0, 0};   // "Try Again" twice
    app->signOut();
    ASSERT_TRUE(waitFor([&] { return !app->signedIn.get(); }));
    EXPECT_EQ(attempts, 3);
    EXPECT_FALSE(store->hasPendingChanges());
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_NE(alerts->shown[0].informativeText.find("The disk is full."), std::string::npos);
}

TEST_F(RootState, TheDemoMakesItsVaultAsANewVaultAndEndsSignedOut)
{
    const auto app = AppState::make({"--demo"}, observedParts());
    const auto session = app->session;
    const auto path = session->vaultPath();
    EXPECT_EQ(session->vaultStatus(), core::VaultStatus::Open);
    EXPECT_FALSE(session->needsNewVault());
    EXPECT_EQ(session->pendingRecoveryKey(), std::nullopt);
    EXPECT_TRUE(fs::exists(path));

    // A save that keeps failing: the person goes on without it, and the sign-out completes.
    const auto store = session->vault();
    store->onSaveStep([](vault::VaultStore::SaveStep) { throw vault::VaultSaveError("The disk is full."); });
    {
        const auto gate = store->lock();
        store->data()->settings["demo.note"] = "lost";
    }
    store->saveSoon();
    alerts->presses = {1};   // "Cancel"
    app->signOut();
    ASSERT_TRUE(waitFor([&] { return !app->signedIn.get(); }));
    EXPECT_EQ(session->vault(), nullptr);
    EXPECT_EQ(session->vaultStatus(), core::VaultStatus::None);
    EXPECT_THROW(session->userId(), data::SupabaseError);
    EXPECT_FALSE(session->hasRememberedSession());
    EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST(ConfigSearch, FindsTheFileWhereItsBuildAllows)
{
    const fs::path root = fs::temp_directory_path() / ("ostrel-config-" + data::Guid::random().compact());
    fs::path deep = root;
    for (int i = 0; i < 9; ++i)
        deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    const auto place = [](const fs::path& folder) {
        fs::create_directories(folder / "config");
        std::ofstream(folder / "config" / "supabase.json") << "{}";
        return folder / "config" / "supabase.json";
    };
    const auto up = [](fs::path folder, int levels) {
        while (levels-- > 0)
            folder = folder.parent_path();
        return folder;
    };
    // Seven folders above the start: found.
    const fs::path sevenUp = up(deep, 7);
    const auto seven = place(sevenUp);
    ConfigSearch search;
    search.starts = {{deep, root}};
    EXPECT_EQ(AppState::configPath(search), seven);
    // Past the top (the source tree), nothing is looked at.
    ConfigSearch below;
    below.starts = {{deep, up(deep, 6)}};
    EXPECT_THROW(AppState::configPath(below), platform::FileError);
    // A folder another account can write to is not looked in, nor any above it.
    platform::Files::setMode(up(deep, 3), 01777);
    EXPECT_THROW(AppState::configPath(search), platform::FileError);
    platform::Files::setMode(up(deep, 3), 0755);
    // Eight above: not found from that start.
    fs::remove_all(sevenUp / "config");
    place(sevenUp.parent_path());
    EXPECT_THROW(AppState::configPath(search), platform::FileError);
    // The resources folder and the person's configuration folder come first; a release
    // search has no starts at all.
    const auto mine = place(root / "mine");
    search.configFolder = root / "mine" / "config";
    EXPECT_EQ(AppState::configPath(search), mine);
    ConfigSearch release;
    release.configFolder = root / "nowhere";
    EXPECT_THROW(AppState::configPath(release), platform::FileError);
    fs::remove_all(root);
}

// A settings file that another account owns or can change names a backend that account may
// run: refused with a sentence, never read (a FIFO never holds the start, a huge file is never
// read whole).
TEST(ConfigSearch, ASettingsFileOthersCouldChangeIsRefusedWithASentence)
{
    test::qtApp();
    testsupport::TempDir config;
    const fs::path file = config / "supabase.json";
    const std::string text = R"({"url": "https://backend.example", "publishableKey": "k"})";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* sentence;
    };
    std::vector<Case> cases = {
        {"others may write to it", [&] { platform::Files::writeAtomic(file, std::string_view(text), 0666); },
         "Other accounts can change it or its folder"},
        {"its folder is open to others",
         [&] {
             platform::Files::writeAtomic(file, std::string_view(text), 0600);
             platform::Files::setMode(config.path(), 0777);
         },
         "Other accounts can change it or its folder"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "It isn't a regular file."},
        {"far past any address and key",
         [&] { platform::Files::writeAtomic(file, std::string(data::SupabaseConfig::MaxFileBytes + 1, ' ')); },
         "It is larger than 64 KiB"},
    };
    if (::geteuid() == 0)
        cases.push_back({"another account's",
                         [&] {
                             platform::Files::writeAtomic(file, std::string_view(text), 0644);
                             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
                         },
                         "It belongs to another account"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        platform::Files::setMode(config.path(), 0700);
        c.make();
        ConfigSearch search;
        search.configFolder = config.path();
        const auto app = AppState::make({"ostrel"}, AppParts::standard(), search);
        EXPECT_FALSE(app->session);
        EXPECT_NE(app->startupError.get().find("Ostrel couldn't read its settings file, " + file.string() + ": "
                                               + c.sentence),
                  std::string::npos)
            << app->startupError.get();
    }
    platform::Files::setMode(config.path(), 0700);
}

TEST_F(RootState, SignsInOnTheSessionOfTheConfiguredBackend)
{
    // The session's store keeps its key in the keyring: a private one, never the person's.
    testsupport::Keyring::running();
    testsupport::Backend backend;
    testsupport::TempDir config;
    platform::Files::writeAtomic(config / "supabase.json",
                                 R"({"url":")" + backend.url() + R"(","publishableKey":")" + backend.publishableKey()
                                     + R"(","site":"team.example.co"})");
    ConfigSearch search;
    search.configFolder = config.path();
    const auto app = AppState::make({"ostrel"}, observedParts(), search);
    ASSERT_TRUE(waitFor([&] { return !app->waitingForKeyring.get(); }, std::chrono::seconds(60)));
    ASSERT_TRUE(app->session) << app->startupError.get();
    EXPECT_EQ(app->session->config().url, backend.url());
    EXPECT_EQ(app->site(), "team.example.co");
    const auto server = std::dynamic_pointer_cast<core::SupabaseSecondFactorServer>(app->session->secondFactorServer());
    ASSERT_TRUE(server);
    EXPECT_EQ(server->rpId(), "team.example.co");
    EXPECT_EQ(server->origin(), "https://team.example.co");

    // A person signs up and has a vault on this computer; after setting up an authenticator
    // app, the next sign-in passes the second step and enters the signed-in period.
    const std::string password = "correct horse battery";
    ASSERT_TRUE(app->session->signUp("ann@example.test", "Ann", password));
    EXPECT_EQ(app->session->vaultStatus(), core::VaultStatus::Missing);
    vault::VaultStore::create(app->session->vaultPath(), std::make_shared<vault::VaultData>(),
                              security::KeyVault::derive("ann@example.test", password, security::KdfParams::current).vaultKey,
                              security::KeyVault::newRecoveryKey());
    const auto factor = backend.addFactor("ann@example.test");
    app->session->signOut(core::UnsavedChanges::Keep);

    app->session->signIn("ann@example.test", password);
    ASSERT_EQ(app->session->pendingSecondStep(), data::SecondStep::Challenge);
    app->session->passWithTotp(testsupport::totpCode(factor.secret));
    ASSERT_EQ(app->session->vaultStatus(), core::VaultStatus::Open);
    ASSERT_TRUE(finishSignIn);
    finishSignIn();
    EXPECT_TRUE(app->signedIn.get());
    EXPECT_TRUE(app->workspace.get());
    EXPECT_EQ(installs, 1);
}

TEST_F(RootState, TheSignInWindowModelTakesAPersonToTheMainViewAndIsRememberedNextTime)
{
    testsupport::Keyring::running();
    testsupport::Backend backend;
    testsupport::TempDir config;
    platform::Files::writeAtomic(config / "supabase.json", R"({"url":")" + backend.url() + R"(","publishableKey":")"
                                                               + backend.publishableKey() + R"("})");
    ConfigSearch search;
    search.configFolder = config.path();
    AppParts parts = AppParts::standard();
    {
        const auto app = AppState::make({"ostrel"}, parts, search);
        ASSERT_TRUE(waitFor([&] { return !app->waitingForKeyring.get(); }, std::chrono::seconds(60)));
        const auto model = std::dynamic_pointer_cast<SignInModel>(app->signIn.get());
        ASSERT_TRUE(model);
        EXPECT_EQ(model->mode.get(), SignInMode::SignIn);
        const auto step = [&](std::function<void()> fill, SignInMode expected) {
            fill();
            model->submit();
            ASSERT_TRUE(waitFor([&] { return !model->flowsRunning(); }, std::chrono::seconds(60)));
            ASSERT_EQ(model->mode.get(), expected) << model->note.get();
        };
        const std::string password = "correct horse battery";
        model->switchTapped();   // "Create an account"
        ASSERT_EQ(model->mode.get(), SignInMode::Create);
        step([&] {
            model->email.set("ann@example.test");
            model->name.set("Ann");
            model->password.set(password);
            model->confirm.set(password);
        }, SignInMode::VaultNew);
        step([] {}, SignInMode::VaultSetup);
        step([&] {
            model->password.set("Vault password 2024 x");
            model->confirm.set("Vault password 2024 x");
        }, SignInMode::Recovery);
        step([&] { model->savedTicked.set(true); }, SignInMode::Org);
        step([&] { model->orgName.set("Acme"); }, SignInMode::Org);
        EXPECT_TRUE(app->signedIn.get());
        ASSERT_TRUE(app->workspace.get());
        EXPECT_EQ(app->session->org()->name, "Acme");
    }
    // The next start remembers the sign-in and opens in its unlock mode.
    const auto again = AppState::make({"ostrel"}, parts, search);
    ASSERT_TRUE(waitFor([&] { return !again->waitingForKeyring.get(); }, std::chrono::seconds(60)));
    const auto model = std::dynamic_pointer_cast<SignInModel>(again->signIn.get());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->mode.get(), SignInMode::Unlock);
    EXPECT_EQ(model->email.get(), "ann@example.test");
    model->ownerCheck = [](const std::string&) { return TouchID::Result::Ok; };
    model->submit();
    ASSERT_TRUE(waitFor([&] { return again->signedIn.get(); }, std::chrono::seconds(60))) << model->note.get();
    EXPECT_TRUE(again->workspace.get());
}

// The start-up view says what the file is, every place it was looked for, and where to go on.
TEST(ConfigSearch, AMissingOrUnreadableFileIsTheStartUpProblem)
{
    test::qtApp();
    ConfigSearch nowhere;
    nowhere.resources = "/opt/ostrel/share/ostrel";
    nowhere.configFolder = "/home/ann/.config/Ostrel";
    nowhere.starts = {{"/src/ostrel/build/Ostrel", "/src/ostrel"}, {"/home/ann", "/home/ann"}};
    nowhere.exists = [](const fs::path&) { return false; };
    const auto app = AppState::make({"ostrel"}, AppParts::standard(), nowhere);
    EXPECT_EQ(app->startupError.get(),
              "Ostrel needs its settings file, supabase.json, which names the backend your team signs in to and "
              "shares its work through: its address and public key. It looked for it at "
              "/opt/ostrel/share/ostrel/supabase.json, /home/ann/.config/Ostrel/supabase.json, "
              "config/supabase.json in /src/ostrel/build/Ostrel or a folder above it up to /src/ostrel and "
              "config/supabase.json in /home/ann and found none. The section "
              "\"Using it for real\" of Ostrel's README says how to set one up; to look around first, start Ostrel "
              "with ostrel --demo.");
    EXPECT_FALSE(app->session);
    EXPECT_FALSE(app->signIn.get());
    EXPECT_FALSE(app->signedIn.get());
    StartupProblem view(app->startupError.get());
    EXPECT_EQ(view.shownText().toStdString(), app->startupError.get());

    // A file that is there but not usable is named, with what is wrong with it.
    const fs::path folder = platform::Paths::home() / "config";
    fs::create_directories(folder);
    std::ofstream(folder / "supabase.json") << R"({"url": "http://backend.example"})";
    ConfigSearch there;
    there.configFolder = folder;
    const auto unreadable = AppState::make({"ostrel"}, AppParts::standard(), there);
    EXPECT_EQ(unreadable->startupError.get(),
              "Ostrel couldn't read its settings file, " + (folder / "supabase.json").string()
                  + ": supabase.json needs url and publishableKey. The file names the backend your team signs in "
                    "to and shares its work through: its address and public key. The section \"Using it for "
                    "real\" of Ostrel's README says how to set one up; to look around first, start Ostrel with "
                    "ostrel --demo.");
}

TEST(AppVersionTexts, BuildNumberFollowsTheVersion)
{
    EXPECT_EQ(AppState::buildFrom("1.4.2", "1.4.2.317"), "317");
    EXPECT_EQ(AppState::buildFrom("2.0", "2.0.15"), "15");
    EXPECT_EQ(AppState::buildFrom("2.0", "2.01.5"), std::nullopt);
    EXPECT_EQ(AppState::buildFrom("1.4.2", "317"), std::nullopt);
    EXPECT_EQ(AppState::buildFrom("1.4.2", std::nullopt), std::nullopt);
}

TEST(SettingsSwitches, ThemeSwitchWinsOverTheFile)
{
    core::AppSettings settings(fs::temp_directory_path() / ("ostrel-s-" + data::Guid::random().compact() + ".json"));
    settings.setTheme("dark");
    EXPECT_EQ(SettingsFeature::theme({"ostrel", "--theme", "light"}, settings), "light");
    EXPECT_EQ(SettingsFeature::theme({"ostrel", "--theme", "light", "--theme", "system"}, settings), "light");
    EXPECT_EQ(SettingsFeature::theme({"ostrel", "--theme"}, settings), "dark");   // no value: the file
    EXPECT_EQ(SettingsFeature::argument({"a", "--bench", "--demo"}, "--bench"), "--demo");
    EXPECT_EQ(SettingsFeature::argument({"a", "--bench"}, "--bench"), std::nullopt);
    fs::remove(settings.file());
}

TEST_F(RootState, FoldersAndDeletionAskFirst)
{
    const auto app = AppState::make({"--demo"}, observedParts());
    const auto workspace = app->workspace.get();
    ASSERT_TRUE(workspace);
    const auto before = workspace->folders().size();
    // Cancelled, then a name of blanks only: no folder and nothing shown.
    alerts->presses = {1};
    app->addFolder();
    EXPECT_EQ(workspace->folders().size(), before);
    alerts->shown.clear();
    app->addFolder();   // the scripted alert answers with an empty text
    EXPECT_EQ(workspace->folders().size(), before);
    EXPECT_EQ(alerts->shown.size(), 1u);   // only the question itself

    // A saved client with its secret: Cancel keeps both, Delete removes both.
    core::ClientDraft draft;
    draft.name = "web";
    draft.protocolName = "ssh";
    draft.host = "web.example.test";
    draft.newSecret = core::ClientSecret{std::string("hunter2"), std::nullopt, std::nullopt, std::nullopt};
    const auto web = workspace->saveClient(draft);
    ASSERT_TRUE(workspace->secret(web, core::SecretRead::Unrecorded));
    alerts->presses = {1};   // Cancel
    app->deleteClient(web);
    EXPECT_EQ(alerts->shown.back().messageText, "Delete web?");
    EXPECT_TRUE(workspace->client(web.id));
    ASSERT_TRUE(workspace->secret(web, core::SecretRead::Unrecorded));
    EXPECT_EQ(workspace->secret(web, core::SecretRead::Unrecorded)->password, "hunter2");
    alerts->presses = {0};   // Delete
    app->deleteClient(web);
    EXPECT_FALSE(workspace->client(web.id));
    EXPECT_FALSE(workspace->secret(web, core::SecretRead::Unrecorded));
}
