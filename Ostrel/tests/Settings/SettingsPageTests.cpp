#include "ComposedApp.h"

#include "Ostrel/Appearance/AppearanceEditor.h"
#include "Ostrel/Backups/BackupFlows.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "Ostrel/Backups/PcTransfer.h"
#include "Ostrel/App/RootWindowHost.h"
#include "Ostrel/Home/MainView.h"
#include "Ostrel/UI/AlertDialog.h"
#include "RealDialog.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/Settings/NewRecoveryKeyDialog.h"
#include "Ostrel/Settings/SettingsPage.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/Backups/Backups.h"
#include "OstrelPairing/Beacon.h"
#include "OstrelPlatform/Files.h"
#include "OstrelVault/BackupManager.h"
#include "OstrelVault/VaultBackup.h"
#include "testsupport/Fifo.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>

#include <deque>
#include <future>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::app::test {

namespace {

// Alerts answered from a script, in order; an alert past the script is cancelled. An answer
// may instead leave its alert up until the other side ends it, as a progress alert is, or
// hand it to the real dialog.
class ScriptedAlerts : public AlertPresenter {
public:
    using Present = std::function<AlertAnswer(const Alert&, const std::shared_ptr<AlertEnding>&)>;
    struct Answer {
        std::optional<size_t> button;
        std::vector<std::string> texts;
        bool untilEnded = false;
        Present present;
    };
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>& ending) override
    {
        seen.push_back(alert);
        AlertAnswer answer;
        if (script.empty())
            return answer;
        const Answer next = script.front();
        script.pop_front();
        if (next.present)
            return next.present(alert, ending);
        if (next.untilEnded) {
            bool ended = false;
            ending->attach([&ended] { ended = true; });
            EXPECT_TRUE(waitFor([&] { return ended; }, std::chrono::seconds(60))) << alert.messageText;
            ending->detach();
        }
        answer.button = next.button;
        answer.texts = next.texts;
        return answer;
    }
    std::deque<Answer> script;
    std::vector<Alert> seen;
};

class ChosenFiles : public FilePanels::Presenter {
public:
    std::optional<fs::path> open(const FilePanels::OpenRequest& request) override
    {
        opened.push_back(request);
        return next();
    }
    std::optional<fs::path> save(const FilePanels::SaveRequest& request) override
    {
        saved.push_back(request);
        return next();
    }
    std::optional<fs::path> next()
    {
        if (answers.empty())
            return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<std::optional<fs::path>> answers;
    std::vector<FilePanels::OpenRequest> opened;
    std::vector<FilePanels::SaveRequest> saved;
};

const std::string vaultPassword = "correct horse battery";
// The progress alert while a backup opens, left up until the opening ends it.
const ScriptedAlerts::Answer untilOpened{std::nullopt, {}, true, {}};
const std::string backupPassword = "Tr0ub4dor&3 backups";

class SettingsTest : public ComposedApp {
protected:
    SettingsTest()
    {
        Prompts::setPresenter(script);
        FilePanels::setPresenter(files);
    }
    ~SettingsTest() override { FilePanels::setPresenter(nullptr); }

    // A signed-in period whose vault key comes from a known vault password.
    void signInWithPassword()
    {
        folder = platform::Paths::home() / "app";
        fs::create_directories(folder);
        std::ofstream(folder / "supabase.json") << R"({"url": "https://backend.invalid", "publishableKey": "k"})";
        AppParts parts = AppComposition::parts();
        parts.makeSession = [this](data::SupabaseConfig config, std::optional<fs::path>, std::optional<Bytes>) {
            return std::make_shared<core::AppSession>(std::move(config), nullptr, folder,
                                                      platform::Crypto::randomBytes(32),
                                                      core::AppSession::openVaultFile);
        };
        parts.makeSignIn = [this](AppState&, std::function<void()> done) {
            finished = std::move(done);
            return std::make_shared<SignInFlow>();
        };
        ConfigSearch search;
        search.resources = folder;
        app = AppState::make({"ostrel"}, parts, search);
        ASSERT_TRUE(finished) << app->startupError.get();
        data::Profile profile;
        profile.userId = data::Guid::random();
        profile.email = "person@example.com";
        const Bytes key =
            security::KeyVault::derive(profile.email, vaultPassword, security::KdfParams::current).vaultKey;
        vaultFile = core::AppSession::vaultPathFor(folder, profile.userId);
        vault::VaultStore::create(vaultFile, std::make_shared<vault::VaultData>(), key, oldRecovery);
        vaultKey = key;
        app->session->signInLocally(profile, std::nullopt, "owner", key);
        finished();
        ASSERT_TRUE(app->signedIn.get());
        openWindow();
    }

    SettingsPage* openSettings()
    {
        app->page.set(Page::Settings);
        SettingsPage* page = nullptr;
        waitFor([&] {
            const auto pages = all<SettingsPage>(*windowed.window);
            page = pages.isEmpty() ? nullptr : pages.front();
            return page != nullptr && named<QWidget>(*page, "signOut") != nullptr;
        });
        return page;
    }

    // The root state's sheet as the main window presents it.
    template <class T> T* presented()
    {
        T* found = nullptr;
        waitFor([&] {
            for (auto* widget : QApplication::allWidgets())
                if (auto* typed = dynamic_cast<T*>(widget); typed && typed->isVisible())
                    found = typed;
            return found != nullptr;
        });
        return found;
    }

    template <class T> static T* named(QWidget& root, const char* name)
    {
        for (auto* each : root.findChildren<T*>(QString::fromLatin1(name)))
            if (each->isVisibleTo(&root))
                return each;
        return nullptr;
    }

    static QStringList headers(QWidget& root)
    {
        QStringList out;
        for (auto* each : all<SectionHeader>(root))
            out << each->text();
        return out;
    }

    std::shared_ptr<ScriptedAlerts> script = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<ChosenFiles> files = std::make_shared<ChosenFiles>();
    std::string oldRecovery = security::KeyVault::newRecoveryKey();
    fs::path folder;
    fs::path vaultFile;
    Bytes vaultKey;
    std::function<void()> finished;
};

} // namespace

TEST(SettingsPageRules, KeepFieldAcceptsOnlyPositiveDecimalIntegers)
{
    struct Case {
        std::string typed;
        std::optional<int64_t> stored;
    };
    for (const auto& c : std::vector<Case>{{" 12 ", 12}, {"+7", 7}, {"\t5000", 5000}, {"0", std::nullopt},
                                           {"-3", std::nullopt}, {"abc", std::nullopt}, {"1e3", std::nullopt},
                                           {"1 2", std::nullopt}, {"", std::nullopt}, {"++1", std::nullopt},
                                           {"99999999999999999999", std::nullopt}})
        EXPECT_EQ(SettingsPage::keepNumber(c.typed), c.stored) << c.typed;
    EXPECT_EQ(SettingsPage::productPage("ostrel.invalid", "terms"), "https://ostrel.invalid/terms");
    EXPECT_EQ(SettingsPage::productPage("ostrel.invalid", "elsewhere"), std::nullopt);
}

TEST_F(SettingsTest, ThePageShowsItsCardsAndTheBackupOnesOnlyWithAnOpenVault)
{
    signInWithPassword();
    auto* page = openSettings();
    ASSERT_TRUE(page);
    const QStringList withVault = headers(*page);
    EXPECT_TRUE(withVault.contains("BACKUP") || withVault.contains("Backup")) << withVault.join(",").toStdString();
    EXPECT_TRUE(named<QWidget>(*page, "copyToAnotherPc"));
    EXPECT_EQ(named<QLabel>(*page, "email")->text(), "person@example.com");
    EXPECT_EQ(named<QLabel>(*page, "scheduleNote")->text(), "Automatic backups are off.");
    EXPECT_EQ(named<QLabel>(*page, "lastBackup")->text(), "Last backup: never.");
    EXPECT_TRUE(named<QLabel>(*page, "version")->text().contains("for Linux"));

    // The keep field stores what it accepts and keeps what it does not.
    auto* keep = named<PlainField>(*page, "keep");
    keep->editor()->selectAll();
    QTest::keyClicks(keep->editor(), " 12 ");
    EXPECT_EQ(vault::BackupManager(app->session->vault()).keep(), 12);
    keep->editor()->selectAll();
    QTest::keyClicks(keep->editor(), "abc");
    EXPECT_EQ(keep->text(), "abc");
    EXPECT_EQ(vault::BackupManager(app->session->vault()).keep(), 12);

    // The default look is edited in place; Reset stores the empty look.
    EXPECT_TRUE(named<AppearanceEditor>(*page, "") || !all<AppearanceEditor>(*page).isEmpty());
    auto& settings = SettingsFeature::settings(app->arguments());
    core::TerminalLook big;
    big.fontSize = 15;
    settings.setTerminalDefaults(big);
    QPointer<SettingsPage> old(page);
    app->page.set(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return old.isNull(); }));
    page = openSettings();
    ASSERT_TRUE(page);
    QTest::mouseClick(named<QAbstractButton>(*page, "resetLook"), Qt::LeftButton);
    EXPECT_EQ(settings.terminalDefaults(), core::TerminalLook());

    // Sign out closes the tabs, leaves the page and ends the signed-in period.
    app->tabs.lock()->newLocalTab(false);
    ASSERT_TRUE(waitFor([&] { return windowed.model->tabs->size() == 1; }));
    app->page.set(Page::Settings);
    page = openSettings();
    ASSERT_TRUE(page);
    QTest::mouseClick(named<QAbstractButton>(*page, "signOut"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return !app->signedIn.get(); }));
    EXPECT_EQ(windowed.model->tabs->size(), 0u);
    EXPECT_EQ(app->page.get(), std::nullopt);

    // Before a sign-in the page has nothing to show but the hint.
    AppParts parts = AppComposition::parts();
    parts.makeSignIn = [](AppState&, std::function<void()>) { return std::make_shared<SignInFlow>(); };
    ConfigSearch search;
    search.resources = folder;
    const auto waiting = AppState::make({"ostrel"}, parts, search);
    ASSERT_FALSE(waiting->settingsCenter());
    RootWindowHost host(waiting);
    SettingsPage signedOut(host);
    EXPECT_EQ(all<SettingsPage>(signedOut).size(), 0);
    bool hint = false;
    for (auto* label : signedOut.findChildren<QLabel*>())
        hint = hint || label->text() == "Sign in to see your settings.";
    EXPECT_TRUE(hint);
}

// Scrolling the page with the wheel over a menu changed the menu (the terminal font): the wheel
// scrolls the page unless the menu has the focus.
TEST_F(SettingsTest, TheWheelOverAMenuScrollsThePageUnlessTheMenuHasTheFocusOnAScreen)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    ASSERT_TRUE(hasXdotool()) << "xdotool is missing; scripts/bootstrap installs it for the tests";
    signInWithPassword();
    auto* page = openSettings();
    ASSERT_TRUE(page);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(windowed.window));
    const std::string window = std::to_string(windowed.window->winId());
    xdotool("windowfocus --sync " + window);
    Choice* menu = nullptr;
    QScrollBar* bar = nullptr;
    for (auto* each : all<Choice>(*page)) {
        for (QWidget* up = each->parentWidget(); up && !bar; up = up->parentWidget())
            if (auto* area = qobject_cast<QScrollArea*>(up))
                bar = area->verticalScrollBar();
        const QPoint at = each->mapTo(windowed.window, each->rect().center());
        if (bar && windowed.window->rect().contains(at) && each->count() > 2) {
            menu = each;
            break;
        }
    }
    ASSERT_TRUE(menu && bar);
    bar->setValue(0);
    const int picked = menu->currentIndex();
    const QPoint at = menu->mapTo(windowed.window, menu->rect().center());
    const std::string wheelDown = "mousemove --window " + window + " " + std::to_string(at.x()) + " "
        + std::to_string(at.y()) + " click --repeat 3 5";
    xdotool(wheelDown);
    EXPECT_TRUE(waitFor([&] { return bar->value() > 0; })) << "the page did not scroll";
    EXPECT_EQ(menu->currentIndex(), picked);
    EXPECT_FALSE(menu->hasFocus());

    // With the focus, the wheel picks in the menu as it always did.
    bar->setValue(0);
    menu->setFocus();
    ASSERT_TRUE(waitFor([&] { return menu->hasFocus(); }));
    const QPoint moved = menu->mapTo(windowed.window, menu->rect().center());
    const std::string button = picked + 1 < menu->count() ? "5" : "4";   // away from the end
    xdotool("mousemove --window " + window + " " + std::to_string(moved.x()) + " " + std::to_string(moved.y())
            + " click " + button);
    EXPECT_TRUE(waitFor([&] { return menu->currentIndex() != picked; }));
}

TEST_F(SettingsTest, BackUpNowThenRestoreByMergeAndByReplace)
{
    signInWithPassword();
    const fs::path out = platform::Paths::home() / "out";
    fs::create_directories(out);
    // A first mismatch is asked again under one problem line; then the two agree.
    script->script = {{0, {backupPassword, "something else"}}, {0, {backupPassword, backupPassword}}};
    files->answers = {out / "mine.obackup"};
    const auto written = BackupFlows::backUpNow(*app, false);
    ASSERT_EQ(written, out / "mine.obackup");
    ASSERT_EQ(script->seen.size(), 2u);
    EXPECT_EQ(script->seen[0].messageText, "Set a backup password");
    EXPECT_EQ(script->seen[1].informativeText,
              std::string("The two passwords don't match.\n\n") + core::Backups::setPasswordNote);
    EXPECT_EQ(files->saved.back().title, "Save the backup");
    vault::BackupManager manager(app->session->vault());
    EXPECT_EQ(manager.password(), backupPassword);
    const auto contents = vault::VaultBackup::open(*platform::Files::read(*written), backupPassword);
    EXPECT_EQ(contents.data->clients.size(), 0u);

    // A saved client after the backup; merge keeps it and replace takes it away.
    core::ClientDraft draft;
    draft.name = "after";
    draft.protocolName = "ssh";
    draft.host = "example.invalid";
    save(draft);
    script->seen.clear();
    // Wrong password first, then the right one, then Merge.
    script->script = {{0, {"wrong one"}}, untilOpened, {0, {backupPassword}}, untilOpened, {1, {}}, {0, {}}};
    files->answers = {*written};
    EXPECT_TRUE(BackupFlows::restore(*app));
    ASSERT_EQ(script->seen.size(), 6u);
    EXPECT_EQ(script->seen[1].messageText, "Opening the backup…");
    EXPECT_EQ(script->seen[1].buttons, std::vector<std::string>{"Cancel"});
    EXPECT_EQ(script->seen[2].informativeText, "That wasn't the right password. Try again.");
    EXPECT_EQ(script->seen[4].messageText, "Restore this backup?");
    EXPECT_EQ(script->seen[4].buttons, (std::vector<std::string>{"Replace", "Merge", "Cancel"}));
    EXPECT_EQ(script->seen[5].informativeText.rfind("Merged. Added 0, updated 0", 0), 0u);
    EXPECT_EQ(app->session->vault()->data()->clients.size(), 1u);

    // Replace: the stored backup password protects the safety copy, no question asked for it.
    script->seen.clear();
    script->script = {{0, {backupPassword}}, untilOpened, {0, {}}, {0, {}}};
    files->answers = {*written};
    EXPECT_TRUE(BackupFlows::restore(*app));
    ASSERT_EQ(script->seen.size(), 4u);
    EXPECT_EQ(script->seen[3].informativeText.rfind("Restored. Your previous vault was backed up first:\n\n", 0), 0u);
    EXPECT_EQ(app->session->vault()->data()->clients.size(), 0u);
    const fs::path safety = script->seen[3].informativeText.substr(script->seen[3].informativeText.rfind('\n') + 1);
    EXPECT_EQ(safety.parent_path(), folder / "before-restore");
    EXPECT_EQ(vault::VaultBackup::open(*platform::Files::read(safety), backupPassword).data->clients.size(), 1u);

    // A file that is not a backup: its own sentence, nothing restored.
    script->seen.clear();
    platform::Files::writeAtomic(out / "not.obackup", std::string("hello"));
    script->script = {{0, {backupPassword}}, untilOpened, {0, {}}};
    files->answers = {out / "not.obackup"};
    EXPECT_FALSE(BackupFlows::restore(*app));
    ASSERT_EQ(script->seen.size(), 3u);
    EXPECT_EQ(script->seen[2].messageText, "Ostrel");
    // A FIFO named like a backup is refused at once: the window never waits for a writer.
    const testsupport::Fifo fifo(out / "pipe.obackup");
    script->seen.clear();
    script->script = {{0, {}}};
    files->answers = {fifo.path()};
    {
        // Should the read wait for a writer after all, a writer comes after a while and the
        // test fails on the sentence instead of hanging.
        std::promise<void> done;
        std::thread writer([&, ended = done.get_future()] {
            if (ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready)
                return;
            const int fd = ::open(fifo.path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        });
        EXPECT_FALSE(BackupFlows::restore(*app));
        done.set_value();
        writer.join();
    }
    ASSERT_EQ(script->seen.size(), 1u);
    EXPECT_NE(script->seen[0].informativeText.find(" isn't a regular file, so Ostrel didn't read it."), std::string::npos)
        << script->seen[0].informativeText;
    // Cancel in the password question: nothing.
    script->script = {{std::nullopt, {}}};
    files->answers = {*written};
    EXPECT_FALSE(BackupFlows::restore(*app));
}

// A backup chooses its own Argon2id work, up to the caps. While one at the cap opens, the
// progress alert's Cancel stops the wait and nothing more is shown; the next backup then opens,
// its alert going by itself when the opening ends. Both on the real dialog.
TEST_F(SettingsTest, CancelWhileABackupOpensStopsItAndTheNextOneOpens)
{
    signInWithPassword();
    const fs::path out = platform::Paths::home() / "out";
    fs::create_directories(out);
    const Bytes made = vault::VaultBackup::create(*app->session->vault()->data(), backupPassword);
    const std::string good(made.begin(), made.end());
    // The checksum covers the ciphertext only, so the settings can be raised in place.
    const std::string ours = R"("ops":3,"memKib":65536)";
    std::string heavy = good;
    ASSERT_NE(heavy.find(ours), std::string::npos) << good.substr(0, 200);
    heavy.replace(heavy.find(ours), ours.size(), R"("ops":4,"memKib":262144)");
    platform::Files::writeAtomic(out / "good.obackup", good);
    platform::Files::writeAtomic(out / "heavy.obackup", heavy);

    script->script = {{0, {backupPassword}}, {std::nullopt, {}, false, test::cancelOnTheDialog}};
    files->answers = {out / "heavy.obackup"};
    EXPECT_FALSE(BackupFlows::pickAndOpen());
    ASSERT_EQ(script->seen.size(), 2u);
    EXPECT_EQ(script->seen[1].messageText, "Opening the backup…");
    EXPECT_EQ(script->seen[1].buttons, std::vector<std::string>{"Cancel"});

    script->seen.clear();
    script->script = {{0, {backupPassword}}, {std::nullopt, {}, false, test::onTheDialog}};
    files->answers = {out / "good.obackup"};
    const auto contents = BackupFlows::pickAndOpen();
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->machine, vault::VaultBackup::machineName());
    EXPECT_EQ(script->seen.size(), 2u);
}

TEST_F(SettingsTest, ANewRecoveryKeyIsShownOnceAndOnlyThenPutInUse)
{
    signInWithPassword();
    auto* page = openSettings();
    ASSERT_TRUE(page);
    QTest::mouseClick(named<QAbstractButton>(*page, "newRecoveryKey"), Qt::LeftButton);
    auto* dialog = presented<NewRecoveryKeyDialog>();
    ASSERT_TRUE(dialog);
    auto model = dialog->model();

    model->make();
    EXPECT_EQ(model->status, "Enter your vault password.");
    model->password = "not it";
    model->make();
    EXPECT_TRUE(model->busy);
    model->make();   // a second check while one runs starts nothing
    ASSERT_TRUE(waitFor([&] { return !model->busy; }, 30s));
    EXPECT_EQ(model->status, "That isn't your vault password.");
    EXPECT_TRUE(model->isError);
    model->password = vaultPassword;
    model->make();
    ASSERT_TRUE(waitFor([&] { return model->key.has_value(); }, 30s));
    EXPECT_EQ(model->password, "");
    const std::string fresh = *model->key;
    const std::string before = *platform::Files::readText(vaultFile);

    // Nothing is used before the key was kept somewhere and the box ticked.
    model->finish();
    model->setTicked(true);
    EXPECT_FALSE(model->ticked);
    files->answers = {platform::Paths::home() / "missing folder" / "key.txt"};
    model->download();
    EXPECT_TRUE(model->isError);
    EXPECT_FALSE(model->saved);
    const fs::path keyFile = platform::Paths::home() / "Ostrel recovery key.txt";
    files->answers = {keyFile};
    model->download();
    ASSERT_TRUE(model->saved) << model->status;
    EXPECT_EQ(platform::Files::modeOf(keyFile), 0600u);
    const std::string text = *platform::Files::readText(keyFile);
    EXPECT_EQ(text.rfind("Ostrel recovery key\n\nAccount: person@example.com\nCreated: ", 0), 0u);
    EXPECT_NE(text.find("\n\n" + fresh + "\n\n"), std::string::npos);
    EXPECT_EQ(*platform::Files::readText(vaultFile), before);
    model->setTicked(true);

    model->finish();
    EXPECT_EQ(app->sheet.get(), std::nullopt);
    EXPECT_TRUE(vault::VaultStore::openWithRecovery(vaultFile, fresh));
    EXPECT_FALSE(vault::VaultStore::openWithRecovery(vaultFile, oldRecovery));
    EXPECT_TRUE(vault::VaultStore::open(vaultFile, vaultKey));
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "recovery.new"), 1u);
    EXPECT_EQ(script->seen.back().informativeText,
              "The new recovery key is in use. The old one no longer opens this computer's vault.");
}

TEST_F(SettingsTest, CopyingTheVaultToAnotherPcInTheDemoWaitsOnLoopbackWithAPin)
{
    startDemo();
    PcTransferOpen::origin(*app);
    auto* dialog = presented<TransferOriginDialog>();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(waitFor([&] {
        return std::holds_alternative<core::TransferOriginModel::Waiting>(dialog->model()->phase());
    }));
    EXPECT_EQ(dialog->model()->pin().size(), 9u);
    const int port = dialog->model()->listeningPort();
    ASSERT_GT(port, 0);
    // Listening on loopback only: the port answers there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The offer takes one peer at a time, and this one says nothing and goes: the other side
    // starts once the offer has let it go (it closes its end after that), or it is refused as busy.
    ::shutdown(fd, SHUT_WR);
    bool letGo = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (char buffer[256]; !letGo && std::chrono::steady_clock::now() < until;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) == 1)
            letGo = ::recv(fd, buffer, sizeof buffer, 0) <= 0;
    }
    EXPECT_TRUE(letGo);
    ::close(fd);
    bool pinShown = false;
    for (auto* label : dialog->findChildren<QLabel*>())
        pinShown = pinShown || label->text().toStdString() == dialog->model()->pin();
    EXPECT_TRUE(pinShown);

    // The other side types the address and the PIN; this side allows, and both end done.
    std::shared_ptr<vault::VaultData> received;
    pairing::TransferOptions loopback;
    loopback.allowLoopback = true;
    auto destination = std::make_shared<core::TransferDestinationModel>(
        app->session->userId().description(), "Other laptop", loopback, nullptr, nullptr,
        [&](std::shared_ptr<vault::VaultData> vault, std::shared_ptr<pairing::TransferReceipt>) { received = vault; });
    bool closed = false;
    TransferDestinationDialog receiving(destination, [&] { closed = true; });
    receiving.show();
    QTest::keyClicks(receiving.addressField()->editor(), QString("127.0.0.1:%1").arg(port));
    QTest::keyClicks(receiving.pinField()->editor(), QString::fromStdString(dialog->model()->pin()));
    QTest::mouseClick(receiving.startButton(), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        return std::holds_alternative<core::TransferOriginModel::Asking>(dialog->model()->phase());
    }, 30s)) << destination->message();
    EXPECT_FALSE(receiving.startButton()->isVisibleTo(&receiving));
    QAbstractButton* allow = nullptr;
    ASSERT_TRUE(waitFor([&] { return (allow = button(*dialog, "Allow")) != nullptr; }));
    QTest::mouseClick(allow, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] {
        return std::holds_alternative<core::TransferDestinationModel::Done>(destination->phase()) &&
               std::holds_alternative<core::TransferOriginModel::Done>(dialog->model()->phase());
    }, 30s)) << destination->message();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->clients.size(), app->session->vault()->data()->clients.size());
    EXPECT_TRUE(waitFor([&] { return button(*dialog, "Close") != nullptr; }));
    EXPECT_GE(count(app->workspace.get()->auditEntries(), "vault.transfer"), 1u);
    // Nothing runs any more, so Cancel closes the receiving dialog.
    QTest::mouseClick(receiving.cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(closed);
}

// A keyboard user on a found computer keeps the focus and the pick while beacons keep
// coming and other computers appear: the rows are updated in place, not made again.
TEST(TransferDestinationDialog, FocusAndPickSurviveBeaconsOnAScreen)
{
    qtApp();
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    struct StillClock final : pairing::MonotonicClock {
        int64_t millis() const override { return now.load(); }
        std::atomic<int64_t> now{1'000'000};
    };
    auto clock = std::make_shared<StillClock>();
    auto discovery = pairing::PcDiscovery::make(clock, false, 0, *pairing::IPAddr::parse("127.0.0.1"));
    const Bytes tag(8, 7);
    auto beacons = [&](std::vector<std::pair<const char*, const char*>> senders) {
        for (const auto& [name, address] : senders)
            discovery->feed(pairing::Beacon::encode(name, 47731, tag), *pairing::IPAddr::parse(address));
    };
    beacons({{"Desk", "192.168.1.20"}, {"Laptop", "192.168.1.21"}});
    auto model = std::make_shared<core::TransferDestinationModel>("acct", "Here", pairing::TransferOptions{}, discovery,
                                                                  nullptr, nullptr);
    TransferDestinationDialog dialog(model, [] {});
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    ASSERT_TRUE(waitFor([&] { return dialog.foundRows().size() == 2; }));
    QWidget* laptop = dialog.foundRows()[1];
    laptop->setFocus(Qt::TabFocusReason);
    QTest::keyClick(laptop, Qt::Key_Space);   // picks it
    ASSERT_TRUE(model->chosen());
    EXPECT_EQ(model->chosen()->name, "Laptop");
    ASSERT_EQ(QApplication::focusWidget(), laptop);

    for (int second = 0; second < 3; ++second) {
        SCOPED_TRACE(second);
        clock->now += 1000;
        beacons({{"Desk", "192.168.1.20"}, {"Laptop", "192.168.1.21"}});
        if (second == 1)
            beacons({{"Alpha", "192.168.1.30"}});   // sorts first: the focused row moves down
        waitFor([] { return false; }, 700ms);     // past the model's 0.5 s refresh
        EXPECT_EQ(QApplication::focusWidget(), laptop);
        ASSERT_TRUE(model->chosen());
        EXPECT_EQ(model->chosen()->name, "Laptop");
    }
    const auto rows = dialog.foundRows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2], laptop);
    EXPECT_TRUE(laptop->property("picked").toBool());
    EXPECT_FALSE(rows[0]->property("picked").toBool());
}

} // namespace ostrel::app::test
