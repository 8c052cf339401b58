// A start whose keyring will not give Ostrel its key (it refuses, it is locked, or it answers
// too late) goes on to the sign-in: one sentence says what Ostrel can't keep, and the sign-in
// and device id it remembered stay as they were, for the next start at which the keyring
// answers. A refusal used to end the program, and a late answer made a key file in the
// keyring's place, under which neither could be read again.

#include "ComposedApp.h"

#include "Ostrel/App/StartupProblem.h"
#include "Ostrel/SignIn/SignInModel.h"
#include "Ostrel/SignIn/SignInView.h"
#include "OstrelAppCore/Session/DeviceId.h"
#include "OstrelPlatform/Keychain.h"
#include "OstrelSecurity/LocalStore.h"

#include "testsupport/Keyring.h"
#include "testsupport/SmallDisk.h"

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using ostrel::testsupport::Keyring;
using ostrel::testsupport::ScriptedPrompter;
using ostrel::testsupport::StubbornKeyring;

namespace {

enum class Condition { Refused, TooLate, Locked, Absent };

class KeyringStart : public ComposedApp {
protected:
    KeyringStart()
    {
        const fs::path folder = platform::Paths::home() / "config";
        fs::create_directories(folder);
        std::ofstream(folder / "supabase.json") << R"({"url": "https://backend.invalid", "publishableKey": "k"})";
        m_search.resources = folder;
    }

    // The application's own parts. Once the keyring answers, its device poller would start a
    // loop that outlives the test: that start goes without it, and the test reads the id.
    // Waited past any wait for the keyring unless `waited` is false.
    std::shared_ptr<AppState> start(bool withPoller, bool waited = true)
    {
        AppParts parts = AppComposition::parts();
        if (!withPoller)
            parts.startDevicePoller = nullptr;
        auto made = AppState::make({"ostrel"}, parts, m_search);
        if (waited) {
            EXPECT_TRUE(waitFor([&] { return !made->waitingForKeyring.get(); }, 60s));
        }
        return made;
    }

    // The text of the start page the window shows; empty when it shows another.
    std::string startPageText() const
    {
        const auto pages = all<StartupProblem>(*windowed.window);
        return pages.size() == 1 ? pages.front()->shownText().toStdString() : std::string();
    }

    static SignInMode modeOf(const AppState& app)
    {
        const auto model = std::dynamic_pointer_cast<SignInModel>(app.signIn.get());
        return model ? model->mode.get() : SignInMode::ResetEmail;
    }

    static std::string bytesOf(const fs::path& file) { return fileText(file.string()); }

    ConfigSearch m_search;
};

} // namespace

TEST_F(KeyringStart, GoesOnWithOneSentenceAndKeepsTheSignInAndTheDeviceId)
{
    Keyring::running();
    const security::RememberedSession remembered("person@example.com", data::Guid::random().description(), "refresh",
                                                 security::KeyVault::base64(platform::Crypto::randomBytes(32)));
    data::Guid device;
    {
        security::LocalStore store;
        store.save(remembered);
        device = core::DeviceId::thisComputer(store);
    }
    const fs::path data = security::LocalStore::defaultFolder();
    const std::string session = bytesOf(data / "session.dat");
    const std::string deviceFile = bytesOf(data / "device-id.dat");

    for (const Condition condition : {Condition::Refused, Condition::TooLate, Condition::Locked, Condition::Absent}) {
        SCOPED_TRACE(int(condition));
        std::unique_ptr<StubbornKeyring> stubborn;
        if (condition == Condition::Locked)
            Keyring::running().lockKeyring();
        else if (condition == Condition::Absent)
            Keyring::running().stopKeyring();   // an ssh -X login, a bare X session
        else
            stubborn = std::make_unique<StubbornKeyring>(condition == Condition::Refused
                                                             ? StubbornKeyring::Answer::Refused
                                                             : StubbornKeyring::Answer::TooLate);
        const size_t told = alerts->titles().size();
        auto app = start(true);
        EXPECT_EQ(app->startupError.get(), "");
        EXPECT_EQ(modeOf(*app), SignInMode::SignIn);
        ASSERT_TRUE(waitFor([&] { return alerts->titles().size() == told + 1; }));
        EXPECT_EQ(alerts->titles().back(),
                  condition == Condition::Absent ? AppState::keyringAbsentTitle : AppState::keyringTitle);
        if (stubborn) {
            EXPECT_GT(stubborn->calls(), 0u);
        }
        app.reset();
        stubborn.reset();

        // Nothing was replaced, and no key file stood in for the keyring.
        EXPECT_EQ(bytesOf(data / "session.dat"), session);
        EXPECT_EQ(bytesOf(data / "device-id.dat"), deviceFile);
        EXPECT_FALSE(fs::exists(platform::Keychain::keyFileFolder()));

        // The keyring answers again: welcome back, on the same device.
        Keyring::running().stopKeyring();
        Keyring::running();
        auto later = start(false);
        EXPECT_EQ(modeOf(*later), SignInMode::Unlock);
        security::LocalStore store;
        EXPECT_EQ(core::DeviceId::thisComputer(store), device);
    }
}

// The person reset their keyring: its item is gone for good, and the start makes a new key under
// which the remembered sign-in and the old device id can never open; that start says so once. That id is set aside, kept, and the computer gets a new
// one, once: the start that made the key need not ask for the id, and a later start whose keyring
// refuses neither replaces the new one nor sets it aside.
TEST_F(KeyringStart, AResetKeyringGivesTheComputerANewDeviceIdOnceAndKeepsIt)
{
    Keyring::running();
    const security::RememberedSession remembered("person@example.com", data::Guid::random().description(), "refresh",
                                                 security::KeyVault::base64(platform::Crypto::randomBytes(32)));
    data::Guid device;
    {
        security::LocalStore store;
        store.save(remembered);
        device = core::DeviceId::thisComputer(store);
    }
    const fs::path data = security::LocalStore::defaultFolder();
    const std::string deviceFile = bytesOf(data / "device-id.dat");
    security::KeychainKey::remove(security::LocalStore::keychainService, security::LocalStore::keychainAccount);

    // The bare sign-in form says why it is there: the key is gone, the vault is not affected.
    const size_t told = alerts->titles().size();
    {
        auto app = start(false);   // the person quits at the sign-in
        EXPECT_EQ(modeOf(*app), SignInMode::SignIn);
        ASSERT_TRUE(waitFor([&] { return alerts->titles().size() == told + 1; }));
        EXPECT_EQ(alerts->titles().back(), AppState::keyLostTitle);
    }
    ASSERT_EQ(platform::Keychain::find(security::LocalStore::keychainService, security::LocalStore::keychainAccount)
                  .status,
              platform::Keychain::Status::found)
        << "that start made no key";
    data::Guid renewed;
    {
        auto app = start(false);
        renewed = core::DeviceId::thisComputer(app->session->store());
    }
    EXPECT_NE(renewed, device);
    EXPECT_EQ(alerts->titles().size(), told + 1) << "said once";
    EXPECT_EQ(bytesOf(data / "device-id.dat.unreadable-1"), deviceFile);
    const std::string renewedFile = bytesOf(data / "device-id.dat");

    {
        auto stubborn = std::make_unique<StubbornKeyring>(StubbornKeyring::Answer::Refused);
        auto app = start(true);
        ASSERT_TRUE(waitFor([&] { return alerts->titles().size() == told + 2; }));
        EXPECT_THROW(core::DeviceId::thisComputer(app->session->store()), security::LocalKeyUnavailable);
        app.reset();
    }
    EXPECT_EQ(bytesOf(data / "device-id.dat"), renewedFile);
    Keyring::running().stopKeyring();
    Keyring::running();
    auto later = start(false);
    EXPECT_EQ(core::DeviceId::thisComputer(later->session->store()), renewed);
    EXPECT_FALSE(fs::exists(data / "device-id.dat.unreadable-2"));
}

// The keyring reset while the data folder's disk is full: the new id cannot be written. The start
// goes on to the sign-in without a device id this run (it used to end the program), and once
// there is room the next start makes it.
TEST_F(KeyringStart, AResetKeyringOnAFullDiskGoesOnAndMakesTheIdOnceThereIsRoom)
{
    if (!testsupport::SmallDisk::available())
        GTEST_SKIP() << "mounting a small disk needs root";
    testsupport::SmallDisk disk(256 * 1024);
    setenv("XDG_DATA_HOME", disk.path().c_str(), 1);   // the home's own value comes back after the test
    Keyring::running();
    data::Guid device;
    {
        security::LocalStore store;
        device = core::DeviceId::thisComputer(store);
    }
    const fs::path data = security::LocalStore::defaultFolder();
    ASSERT_EQ(data.string().rfind(disk.path().string(), 0), 0u);
    const std::string deviceFile = bytesOf(data / "device-id.dat");
    security::KeychainKey::remove(security::LocalStore::keychainService, security::LocalStore::keychainAccount);
    {
        std::ofstream fill(disk / "fill", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), block.size()))
            ;
    }
    {
        auto app = start(true);
        EXPECT_EQ(app->startupError.get(), "");
        EXPECT_EQ(modeOf(*app), SignInMode::SignIn);
        EXPECT_THROW(core::DeviceId::thisComputer(app->session->store()), security::LocalStoreError);
    }
    fs::remove(disk / "fill");
    EXPECT_EQ(bytesOf(data / "device-id.dat.unreadable-1"), deviceFile);
    auto later = start(false);
    const data::Guid renewed = core::DeviceId::thisComputer(later->session->store());
    EXPECT_NE(renewed, device);
    security::LocalStore store;
    EXPECT_EQ(core::DeviceId::thisComputer(store), renewed);
}

// A login that did not unlock the keyring: the daemon starts with the login collection locked
// and searches it as if it held nothing. The keyring's prompt opens it, and the start welcomes
// the person back under the key, sign-in and device id they had; none is made anew.
TEST_F(KeyringStart, ALoginKeyringStillLockedIsOpenedThroughItsPromptAndWelcomesBack)
{
    Keyring::running();
    ScriptedPrompter& prompter = ScriptedPrompter::running();
    const security::RememberedSession remembered("person@example.com", data::Guid::random().description(), "refresh",
                                                 security::KeyVault::base64(platform::Crypto::randomBytes(32)));
    data::Guid device;
    {
        security::LocalStore store;
        store.save(remembered);
        device = core::DeviceId::thisComputer(store);
    }
    const auto keyOf = [] {
        return platform::Keychain::find(security::LocalStore::keychainService, security::LocalStore::keychainAccount).data;
    };
    const Bytes key = keyOf();
    ASSERT_EQ(key.size(), 32u);
    const fs::path data = security::LocalStore::defaultFolder();
    const std::string session = bytesOf(data / "session.dat");
    const std::string deviceFile = bytesOf(data / "device-id.dat");

    Keyring::running().restartKeyring(Keyring::Login::locked);
    prompter.answerPassword(Keyring::password);
    const size_t told = alerts->titles().size();
    auto app = start(false);
    EXPECT_EQ(modeOf(*app), SignInMode::Unlock);
    EXPECT_EQ(core::DeviceId::thisComputer(app->session->store()), device);
    EXPECT_FALSE(prompter.expecting());
    app.reset();
    EXPECT_EQ(alerts->titles().size(), told);
    EXPECT_EQ(bytesOf(data / "session.dat"), session);
    EXPECT_EQ(bytesOf(data / "device-id.dat"), deviceFile);
    EXPECT_EQ(keyOf(), key);
    EXPECT_FALSE(fs::exists(platform::Keychain::keyFileFolder()));
    Keyring::running().restartKeyring(Keyring::Login::unlocked);
}

// Cancel on the keyring's "Choose password for new keyring": asked once in the run and told
// once; the run's later uses of the store go on without the key and without asking.
TEST_F(KeyringStart, ARefusedNewKeyringIsAskedOnceAndToldOnce)
{
    ScriptedPrompter& prompter = ScriptedPrompter::running();
    Keyring::running().restartKeyring(Keyring::Login::missing);
    prompter.answerCancel();
    prompter.answerCancel();   // left over unless something asks twice
    const size_t told = alerts->titles().size();
    auto app = start(true);
    EXPECT_EQ(modeOf(*app), SignInMode::SignIn);
    ASSERT_TRUE(waitFor([&] { return alerts->titles().size() == told + 1; }));
    EXPECT_EQ(alerts->titles().back(), AppState::keyringTitle);
    security::LocalStore& store = app->session->store();
    EXPECT_THROW(store.saveBlob("identity", "{}"), security::LocalKeyUnavailable);
    EXPECT_THROW(core::DeviceId::thisComputer(store), security::LocalKeyUnavailable);
    EXPECT_EQ(alerts->titles().size(), told + 1);
    EXPECT_TRUE(prompter.expecting());
    app.reset();
    Keyring::running().restartKeyring(Keyring::Login::unlocked);
}

// A keyring that never answers (its daemon stuck): the window is up at once with the wait while
// the call is still out, and at the keyring's time limit the start goes on without it as when it
// refuses: the sign-in, one sentence, nothing it kept replaced. The start used to sit in the
// keyring's call on the main thread, with no window, until the call ended.
TEST_F(KeyringStart, AKeyringThatNeverAnswersShowsTheWaitThenGoesOnWithoutIt)
{
    Keyring::running();
    const security::RememberedSession remembered("person@example.com", data::Guid::random().description(), "refresh",
                                                 security::KeyVault::base64(platform::Crypto::randomBytes(32)));
    {
        security::LocalStore store;
        store.save(remembered);
        core::DeviceId::thisComputer(store);
    }
    const fs::path data = security::LocalStore::defaultFolder();
    const std::string session = bytesOf(data / "session.dat");
    const std::string deviceFile = bytesOf(data / "device-id.dat");
    {
        StubbornKeyring stuck(StubbornKeyring::Answer::Never);
        const size_t told = alerts->titles().size();
        app = start(true, false);
        ASSERT_TRUE(app->waitingForKeyring.get()) << "the start waited for the keyring before any window";
        EXPECT_FALSE(app->signIn.get());
        EXPECT_GT(stuck.calls(), 0u);
        windowed = AppComposition::window(app);
        windowed.window->show();
        EXPECT_EQ(startPageText(), AppState::keyringWaitText);

        ASSERT_TRUE(waitFor([&] { return !app->waitingForKeyring.get(); }, 60s));
        EXPECT_EQ(modeOf(*app), SignInMode::SignIn);
        ASSERT_TRUE(waitFor([&] { return alerts->titles().size() == told + 1; }));
        EXPECT_EQ(alerts->titles().back(), AppState::keyringTitle);
        EXPECT_TRUE(waitFor([&] { return !all<SignInView>(*windowed.window).isEmpty(); }));
        EXPECT_EQ(startPageText(), "");
        delete windowed.window;
        windowed = {};
        app.reset();
    }
    EXPECT_EQ(bytesOf(data / "session.dat"), session);
    EXPECT_EQ(bytesOf(data / "device-id.dat"), deviceFile);
    EXPECT_FALSE(fs::exists(platform::Keychain::keyFileFolder()));
    Keyring::running();
    EXPECT_EQ(modeOf(*start(false)), SignInMode::Unlock);
}

// No keyring in this session, and the home's key has only ever lived in a file (a new home made
// here, then that home again): each run says so once on screen, naming the folder of the file.
// It used to go only to the system log.
TEST_F(KeyringStart, AHomeWhoseKeyLivesInAFileSaysSoOnceARun)
{
    Keyring::running().stopKeyring();
    const fs::path data = security::LocalStore::defaultFolder();
    for (const char* run : {"a new home", "the same home again"}) {
        SCOPED_TRACE(run);
        const size_t told = alerts->titles().size();
        auto started = start(false);
        EXPECT_EQ(modeOf(*started), SignInMode::SignIn);
        ASSERT_TRUE(waitFor([&] { return alerts->titles().size() == told + 1; }));
        EXPECT_EQ(alerts->titles().back(), AppState::keyInAFileTitle);
        EXPECT_NE(AppState::keyInAFileMessage().find(platform::Keychain::keyFileFolder().string()), std::string::npos);
        // The run's later uses of the key say nothing more.
        started->session->store().saveBlob("identity", "{}");
        EXPECT_FALSE(waitFor([&] { return alerts->titles().size() > told + 1; }, 300ms));
        EXPECT_EQ(bytesOf(data / std::string(security::HomeKeys::markerName)).rfind("file", 0), 0u);
    }
    Keyring::running();
}
