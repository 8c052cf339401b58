#include "ComposedApp.h"

#include "Ostrel/Import/ImportDialog.h"
#include "Ostrel/Import/ImportDialogModel.h"
#include "Ostrel/Transfer/TransferService.h"
#include "Ostrel/App/SheetPresenter.h"
#include "OstrelAppCore/tests/WorkspaceFixture.h"
#include "OstrelSessions/Import/KnownHostsParser.h"
#include "OstrelPlatform/Crypto.h"

#include "testsupport/Waits.h"

#include <QApplication>
#include <QCheckBox>
#include <QListView>
#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <future>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
namespace ts = ostrel::testsupport;

namespace {

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string run(const std::string& command)
{
    const auto result = ts::runCommand(command);
    EXPECT_EQ(result.exitCode, 0) << command;
    return result.output;
}

ImportDialog* openDialog(AppWindow& window)
{
    ImportDialog* found = nullptr;
    waitFor([&] { return (found = dynamic_cast<ImportDialog*>(window.sheets()->appSheetContent())) != nullptr; });
    return found;
}

// A line of the dialog's lists by its text, or an invalid index.
QModelIndex line(const QWidget& root, const QString& text)
{
    for (const auto* view : root.findChildren<QListView*>()) {
        const auto* model = view->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, 0).data().toString() == text)
                return model->index(row, 0);
    }
    return {};
}

bool isTicked(const QModelIndex& index)
{
    return index.data(Qt::CheckStateRole).toInt() == Qt::Checked;
}

// What a click on the line's check box does.
void toggle(const QModelIndex& index)
{
    ASSERT_TRUE(index.flags() & Qt::ItemIsUserCheckable);
    const_cast<QAbstractItemModel*>(index.model())
        ->setData(index, isTicked(index) ? Qt::Unchecked : Qt::Checked, Qt::CheckStateRole);
}

std::string statusOf(const QWidget& root)
{
    const auto* label = root.findChild<QLabel*>(QStringLiteral("status"));
    return label ? label->text().toStdString() : std::string();
}

QStringList texts(const QWidget& root)
{
    QStringList out;
    for (const auto* label : root.findChildren<QLabel*>())
        if (label->isVisibleTo(&root))
            out << label->text();
    for (const auto* view : root.findChildren<QListView*>()) {
        if (!view->isVisibleTo(&root))
            continue;
        for (int row = 0; row < view->model()->rowCount(); ++row)
            out << view->model()->index(row, 0).data().toString();
    }
    return out;
}

class ImportClients : public ComposedApp {
protected:
    // ComposedApp::signIn, keeping the vault's key so the file can be opened again.
    void signInKeepingKey()
    {
        const fs::path folder = platform::Paths::home() / "app";
        fs::create_directories(folder);
        std::ofstream(folder / "supabase.json") << R"({"url": "https://backend.invalid", "publishableKey": "k"})";
        AppParts parts = AppComposition::parts();
        parts.makeSession = [folder](data::SupabaseConfig config, std::optional<fs::path>, std::optional<Bytes>) {
            return std::make_shared<core::AppSession>(std::move(config), nullptr, folder, platform::Crypto::randomBytes(32),
                                                      core::AppSession::openVaultFile);
        };
        std::function<void()> finished;
        parts.makeSignIn = [&finished](AppState&, std::function<void()> done) {
            finished = std::move(done);
            return std::make_shared<SignInFlow>();
        };
        ConfigSearch search;
        search.resources = folder;
        app = AppState::make({"ostrel"}, parts, search);
        ASSERT_TRUE(finished);
        data::Profile profile;
        profile.userId = data::Guid::random();
        profile.email = "person@example.com";
        key = platform::Crypto::randomBytes(32);
        vaultPath = core::AppSession::vaultPathFor(folder, profile.userId);
        vault::VaultStore::create(vaultPath, std::make_shared<vault::VaultData>(), key, security::KeyVault::newRecoveryKey());
        app->session->signInLocally(profile, std::nullopt, "owner", key);
        finished();
        ASSERT_TRUE(app->signedIn.get());
        openWindow();
    }

    Bytes key;
    fs::path vaultPath;

    QAbstractButton* homeButton(const QString& title)
    {
        QAbstractButton* found = nullptr;
        waitFor([&] { return (found = button(*windowed.window, title)) != nullptr; });
        return found;
    }
    // The home page's import button, and the dialog it opens.
    ImportDialog* openImport()
    {
        QTest::mouseClick(homeButton(QStringLiteral("Import clients\u2026")), Qt::LeftButton);
        return openDialog(*windowed.window);
    }
};

} // namespace

// A home holding another computer's habits: an ssh config with a jump chain, identity files of
// three kinds, PuTTY's folder, a PC's UTF-16 export, and known_hosts plain and hashed.
TEST_F(ImportClients, BringsClientsLinksTunnelsAndHostKeysIntoTheVault)
{
    auto& sshd = ts::Sshd::shared();
    signInKeepingKey();
    auto& workspace = *app->workspace.get();
    const fs::path home = platform::Paths::home();
    const fs::path ssh = home / ".ssh";
    fs::create_directories(ssh);
    run("ssh-keygen -q -t ed25519 -N '' -f " + ts::shellQuote((ssh / "id_ed25519").string()));
    run("ssh-keygen -q -t ed25519 -N '' -f " + ts::shellQuote((ssh / "other").string()));
    run("puttygen " + ts::shellQuote((ssh / "other").string()) + " -O private -o " + ts::shellQuote((ssh / "other.ppk").string()));
    write(ssh / "config",
          "Host bastion\n  HostName 127.0.0.1\n  Port " + std::to_string(sshd.port()) + "\n  User ops\n"
          "  IdentityFile ~/.ssh/id_ed25519\n"
          "Host app\n  HostName 10.1.1.1\n  ProxyJump jump0,bastion\n  LocalForward 15432 127.0.0.1:5432\n"
          "  IdentityFile ~/.ssh/other.pub\n  IdentityFile ~/.ssh/id_ed25519\n  ProxyCommand nc %h %p\n"
          "Host web\n  HostName web.example\n  ProxyJump nowhere.example\n  IdentityFile ~/.ssh/other.ppk\n"
          "  DynamicForward *:1080\n"
          "Host existing\n  HostName hashed.example\n");
    write(home / ".putty" / "sessions" / "sw%20one", "HostName=switch.example\nProtocol=telnet\nPortNumber=0\n");
    write(home / "pc" / "utf8.reg",
          "Windows Registry Editor Version 5.00\r\n\r\n"
          "[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions\\pc%20box]\r\n"
          "\"HostName\"=\"admin@pc.example\"\r\n\"PortNumber\"=dword:00000016\r\n");
    run("iconv -f UTF-8 -t UTF-16LE " + ts::shellQuote((home / "pc" / "utf8.reg").string()) + " > "
        + ts::shellQuote((home / "pc" / "putty.reg").string()));

    // known_hosts: the fixture's three keys, one of them trusted already; a hashed line for the
    // saved "Existing"; a host whose key differs from the one the vault trusts.
    const std::string scanned = run("ssh-keyscan -p " + std::to_string(sshd.port()) + " 127.0.0.1 2>/dev/null");
    const auto scannedKeys = sessions::KnownHostsParser::parse(scanned);
    ASSERT_EQ(scannedKeys.size(), 3u);
    const std::string otherKey = fileText((ssh / "other.pub").string());
    write(ssh / "hashed", "hashed.example " + otherKey);
    run("ssh-keygen -H -f " + ts::shellQuote((ssh / "hashed").string()) + " >/dev/null 2>&1");
    write(ssh / "known_hosts", scanned + fileText((ssh / "hashed").string()) + "other.example " + otherKey);
    const auto first = *sessions::KnownHostsParser::parseLine(scanned.substr(0, scanned.find('\n')));
    workspace.trustHostKey("127.0.0.1", sshd.port(), first.keyType, first.fingerprintSha256());
    workspace.trustHostKey("other.example", 22, "ssh-ed25519", std::string(43, 'A'));
    core::ClientDraft existing;
    existing.name = "Existing";
    existing.protocolName = "ssh";
    existing.host = "hashed.example";
    save(existing);

    ImportDialog* dialog = openImport();
    ASSERT_TRUE(dialog);
    auto model = dialog->model();
    ASSERT_TRUE(waitFor([&] { return !*model->working; }));
    EXPECT_EQ(model->sources().sshConfigPath, (ssh / "config").string());
    EXPECT_EQ(model->candidates->size(), 5u);
    EXPECT_EQ(model->intro(), "Found 5 on this computer. Tick the ones to bring in. Passwords are never stored by "
                              "PuTTY or SSH config, so those clients will ask the first time.");
    ASSERT_TRUE(waitFor([&] { return line(*dialog, "existing    hashed.example:22    (ssh_config)   already saved").isValid(); }));
    EXPECT_FALSE(isTicked(line(*dialog, "existing    hashed.example:22    (ssh_config)   already saved")));

    // What a client brings besides its address is in its row: forwards, key files, dropped
    // settings. A forward is off and on loopback until it is ticked, and then says who can reach it.
    const QString webForward = QStringLiteral("dynamic forward (SOCKS) 0.0.0.0:1080: start with every connection");
    ASSERT_TRUE(line(*dialog, webForward).isValid());
    EXPECT_FALSE(isTicked(line(*dialog, webForward)));
    EXPECT_FALSE(texts(*dialog).filter(QStringLiteral("Saved switched off, listening on 127.0.0.1 only.")).isEmpty());
    EXPECT_FALSE(texts(*dialog).filter(QString::fromStdString(core::ClientImport::keyFileText((ssh / "other.ppk").string()))).isEmpty());
    EXPECT_FALSE(texts(*dialog).filter(QStringLiteral("ProxyCommand is not supported and was not imported.")).isEmpty());
    const QString reach = QStringLiteral("It listens on every network interface of this computer");
    EXPECT_TRUE(texts(*dialog).filter(reach).isEmpty());
    toggle(line(*dialog, webForward));
    ASSERT_TRUE(waitFor([&] { return !texts(*dialog).filter(reach).isEmpty(); }));

    model->chooseExport = [&] { return std::optional(home / "pc" / "putty.reg"); };
    QTest::mouseClick(button(*dialog, QStringLiteral("Add a PuTTY export file\u2026")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return statusOf(*dialog) == "Added 1 from putty.reg."; })) << statusOf(*dialog);

    // Keys: the hashed one matched the saved host and is new; the fixture's two other types
    // are second types of a host the vault trusts, and one differs: none of those is ticked.
    EXPECT_EQ(model->hostKeys->size(), 5u);
    EXPECT_EQ(model->newKeys().size(), 4u);
    EXPECT_EQ(model->tickedKeys->size(), 1u);
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("keysHeader")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return button(*dialog, QStringLiteral("Tick all")) != nullptr; }));
    EXPECT_TRUE(waitFor([&] { return !texts(*dialog).filter(QStringLiteral("1 more is already trusted in Ostrel.")).isEmpty(); }));
    EXPECT_EQ(texts(*dialog).filter(QStringLiteral("Ostrel already trusts this host under another key type (")
                                    + QString::fromStdString(first.keyType)).size(), 2);
    QTest::mouseClick(button(*dialog, QStringLiteral("None")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return model->tickedKeys->empty(); }));
    QTest::mouseClick(button(*dialog, QStringLiteral("Tick all")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return model->tickedKeys->size() == 1u; })) << "a key that differs needs its own tick";
    const std::string fixture = "127.0.0.1:" + std::to_string(sshd.port()) + "    ";
    const std::vector<std::string> second{fixture + scannedKeys[1].keyType, fixture + scannedKeys[2].keyType};
    for (const auto* key : {"other.example    ssh-ed25519", second[0].c_str(), second[1].c_str()}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(waitFor([&] { return line(*dialog, key).isValid(); }));
        EXPECT_FALSE(isTicked(line(*dialog, key)));
        toggle(line(*dialog, key));
    }
    ASSERT_TRUE(waitFor([&] { return model->tickedKeys->size() == 4u; }));

    QTest::mouseClick(button(*dialog, QStringLiteral("Import")), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return *model->finished; }));
    EXPECT_EQ(*model->status,
              "Imported 5 clients.\nTrusted 4 host keys.\n"
              "app goes through 2 jump hosts. It is linked to the last one (bastion); check that bastion has its own jump "
              "host set.\n"
              "web connects through nowhere.example, which isn't a saved client. Add it, then choose it as the jump host "
              "under Advanced.");
    EXPECT_FALSE(*model->statusIsError);
    ASSERT_TRUE(waitFor([&] { return button(*dialog, QStringLiteral("Close")) != nullptr; }));

    // Read back from the vault file as another opening of it reads it.
    app->session->vault()->flush();
    auto reopened = vault::VaultStore::open(vaultPath, key);
    ASSERT_TRUE(reopened);
    const auto data = reopened->data();
    std::map<std::string, data::ClientRow> rows;
    for (const auto& row : data->clients)
        rows[row.name] = row;
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows["bastion"].port, sshd.port());
    EXPECT_EQ(rows["bastion"].settings().auth, "key");
    EXPECT_EQ(rows["app"].settings().jumpClientId, rows["bastion"].id);
    EXPECT_EQ(rows["app"].settings().auth, "ask") << "the first readable identity was a public key";
    ASSERT_EQ(rows["app"].settings().tunnels.size(), 1u);
    EXPECT_EQ(rows["app"].settings().tunnels[0].bindPort, 15432);
    EXPECT_FALSE(rows["app"].settings().tunnels[0].autoStart);
    ASSERT_EQ(rows["web"].settings().tunnels.size(), 1u);
    EXPECT_EQ(rows["web"].settings().tunnels[0], (data::TunnelSpec{"dynamic", "0.0.0.0", 1080, std::nullopt, 0, true}));
    EXPECT_EQ(rows["web"].settings().auth, "key") << "a PuTTY key file";
    EXPECT_EQ(rows["sw one"].protocol, "telnet");
    EXPECT_EQ(rows["sw one"].port, 23);
    EXPECT_EQ(rows["pc box"].username, "admin");
    EXPECT_EQ(rows["pc box"].port, 22);
    const auto secrets = workspace.secret(rows["bastion"], core::SecretRead::Unrecorded);
    ASSERT_TRUE(secrets && secrets->privateKey);
    EXPECT_EQ(*secrets->privateKey, fileText((ssh / "id_ed25519").string()));
    for (const auto& key : scannedKeys)
        EXPECT_EQ(core::KnownHosts::check(data->knownHosts, "127.0.0.1", sshd.port(), key.keyType, key.fingerprintSha256()).verdict,
                  core::HostKeyVerdict::Trusted);
    const auto other = *sessions::KnownHostsParser::parseLine("x " + otherKey);
    EXPECT_EQ(core::KnownHosts::check(data->knownHosts, "other.example", 22, "ssh-ed25519", other.fingerprintSha256()).verdict,
              core::HostKeyVerdict::Trusted);
    EXPECT_EQ(core::KnownHosts::check(data->knownHosts, "hashed.example", 22, "ssh-ed25519", other.fingerprintSha256()).verdict,
              core::HostKeyVerdict::Trusted);

    QTest::mouseClick(button(*dialog, QStringLiteral("Close")), Qt::LeftButton);
    EXPECT_TRUE(waitFor([&] { return !app->sheet.get(); }));
}

TEST_F(ImportClients, TheDemoOffersItsOwnMadeUpFiles)
{
    startDemo();
    const auto service = TransferFeature::transfer(*app);
    ASSERT_TRUE(service);
    const fs::path folder = service->sources.homeDirectory;
    EXPECT_EQ(folder.parent_path(), platform::Paths::privateTemp());
    ImportDialog* dialog = openImport();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(waitFor([&] { return !*dialog->model()->working; }));
    const auto& rows = *dialog->model()->candidates;
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].label(), "Core switch    switch.example.net:23    (putty)");
    EXPECT_EQ(rows[2].client.proxyJump.size(), 1u);
    EXPECT_EQ(rows[2].client.forwards.size(), 1u);
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return !app->sheet.get(); }));
    app->signOut();
    EXPECT_TRUE(waitFor([&] { return !fs::exists(folder); })) << "the demo's files go at sign-out";
}

bool ready(const ImportDialogModel& model)
{
    return platform::MainQueue::runUntil([&] { return !*model.working; }, std::chrono::seconds(60));
}

// A vault's workspace and an empty folder in place of the home the import reads.
struct ModelHome {
    ModelHome() { test::qtApp(); }
    core::testing::VaultHome home;
    std::shared_ptr<core::Workspace> ws{home.ws.get(), [](core::Workspace*) {}};
    ts::TempDir dir;
    core::ImportSources sources{(dir / "config").string(), (dir / "known_hosts").string(), (dir / "putty").string(),
                                dir.path().string()};
};

// The model on its own over a workspace fixture: texts, ticks and the closing rule.
TEST(ImportDialogModel, TextsTicksAndTheClosingRule)
{
    ModelHome fixture;
    auto& [home, ws, dir, sources] = fixture;
    ImportDialogModel empty(ws, sources);
    ASSERT_TRUE(ready(empty));
    EXPECT_EQ(empty.intro(), "No PuTTY sessions and no ~/.ssh/config hosts were found on this computer.");
    EXPECT_FALSE(empty.canImport());
    empty.run();
    EXPECT_EQ(*empty.status, "Tick at least one.");
    EXPECT_TRUE(*empty.statusIsError);

    write(dir / "not.reg", "just text\n");
    empty.addExportFile(dir / "not.reg");
    EXPECT_EQ(*empty.status, "That isn't a registry export file. On the PC, run: reg export "
                             "HKCU\\Software\\SimonTatham\\PuTTY putty.reg");
    EXPECT_TRUE(*empty.statusIsError);
    write(dir / "none.reg", "REGEDIT4\n[HKEY_CURRENT_USER\\Software\\SimonTatham\\PuTTY\\Sessions]\n");
    empty.addExportFile(dir / "none.reg");
    EXPECT_EQ(*empty.status, "That file has no PuTTY sessions Ostrel can use.");
    EXPECT_FALSE(*empty.statusIsError);
    ::mkfifo((dir / "pipe.reg").c_str(), 0600);
    empty.addExportFile(dir / "pipe.reg");
    EXPECT_TRUE(*empty.statusIsError) << "a FIFO is refused, never read";

    write(dir / "config", "Host a\n  HostName a.example\nHost b\n  HostName b.example\n");
    ImportDialogModel model(ws, sources);
    ASSERT_TRUE(ready(model));
    EXPECT_EQ(*model.ticked, (std::set<int64_t>{0, 1}));
    model.setTicked(1, false);
    bool closed = false;
    model.closed = [&] { closed = true; };
    model.run();
    EXPECT_TRUE(platform::MainQueue::runUntil([&] { return closed; }, std::chrono::seconds(60)))
        << "nothing failed and no notes: the dialog closes at once";
    EXPECT_EQ(home.ws->clients().size(), 1u);

    // Saving fails without a vault: counted, summarised in the danger colour.
    core::testing::VaultHome vaultless(std::nullopt, "owner", false);
    std::shared_ptr<core::Workspace> none(vaultless.ws.get(), [](core::Workspace*) {});
    ImportDialogModel failing(none, sources);
    ASSERT_TRUE(ready(failing));
    failing.run();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return *failing.finished; }, std::chrono::seconds(60)));
    EXPECT_EQ(*failing.status, "Imported 0; 2 could not be saved.");
    EXPECT_TRUE(*failing.statusIsError);
}

// A config of 10,000 hosts: read on a worker (the model is made before anything is read),
// listed without a widget per row, imported in one vault edit. Cancel drops what is read.
TEST(ImportDialogModel, ManyHostsAreReadAndImportedOffTheMainThread)
{
    ModelHome fixture;
    auto& [home, ws, dir, sources] = fixture;
    std::string config = "Host gate\n  HostName gate.example\n";
    for (int i = 0; i < 10000; ++i)
        config += "Host h" + std::to_string(i) + "\n  HostName 10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)
            + "\n  ProxyJump gate\n";
    write(dir / "config", config);

    {
        ImportDialogModel dropped(ws, sources);
        EXPECT_TRUE(*dropped.working);
        dropped.cancel();
    }
    auto model = std::make_shared<ImportDialogModel>(ws, sources);
    EXPECT_TRUE(*model->working) << "nothing is read on the thread that made the model";
    EXPECT_TRUE(model->candidates->empty());
    EXPECT_FALSE(model->status->empty());
    ImportDialog dialog(model, {});
    ASSERT_TRUE(ready(*model));
    ASSERT_EQ(model->candidates->size(), 10001u);
    QApplication::processEvents();
    EXPECT_LT(dialog.findChildren<QWidget*>().size(), 200) << "no widget per row";
    EXPECT_TRUE(line(dialog, "h9999    10.0.39.15:22    (ssh_config)").isValid());

    const int editsBefore = home.notified;
    bool closed = false;
    model->closed = [&] { closed = true; };
    model->run();
    // The import says how far it is as it goes: one that stops, or ends without closing the
    // dialog, fails then; the long bound is for a loaded machine only.
    const auto waited = testsupport::waitWhileMoving(
        platform::MainQueue::runUntil, [&] { return closed || (!*model->working && !*model->finished); },
        [&] { return uint64_t(std::hash<std::string>()(*model->status)); }, std::chrono::seconds(20),
        std::chrono::seconds(120));
    ASSERT_TRUE(closed) << *model->status << (waited == testsupport::Waited::Stood ? " (and nothing moved)" : "");
    EXPECT_EQ(home.notified - editsBefore, 1) << "one vault edit for every client and its jump host";
    const auto clients = home.ws->clients();
    ASSERT_EQ(clients.size(), 10001u);
    EXPECT_EQ(clients.back().settings().jumpClientId, clients.front().id);
}

// A reading that takes long (every hashed known_hosts line against every saved host) ends at
// once when its dialog is cancelled, and a dialog opened again meanwhile waits for the one
// reading thread instead of starting a second reading beside it.
TEST(ImportDialogModel, ACancelledReadingEndsAndNeverRunsBesideASecond)
{
    ModelHome fixture;
    auto& [home, ws, dir, sources] = fixture;
    std::vector<core::ClientDraft> drafts(4000);
    for (size_t i = 0; i < drafts.size(); ++i) {
        drafts[i].name = "s" + std::to_string(i);
        drafts[i].protocolName = "ssh";
        drafts[i].host = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        drafts[i].port = 22;
    }
    home.ws->saveNewClients(std::move(drafts));
    const std::string key = platform::Crypto::base64(Bytes{0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9'});
    std::string hashed;
    for (int i = 0; i < 20000; ++i)
        hashed += "|1|" + platform::Crypto::base64(platform::Crypto::randomBytes(20)) + "|"
            + platform::Crypto::base64(platform::Crypto::randomBytes(20)) + " ssh-ed25519 " + key + "\n";
    write(dir / "known_hosts", hashed);

    const auto behind = [] {
        auto reached = std::make_shared<std::promise<void>>();
        ImportDialogModel::readingQueue().async([reached] { reached->set_value(); });
        return reached->get_future();
    };
    std::future<void> afterFirst;
    {
        ImportDialogModel first(ws, sources);
        afterFirst = behind();
        ASSERT_EQ(afterFirst.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
            << "the reading takes long enough to be cancelled in the middle";
        // The dialog goes: cancelled.
    }
    ts::TempDir elsewhere;
    ImportDialogModel second(ws, {(elsewhere / "config").string(), (elsewhere / "known_hosts").string(),
                                  (elsewhere / "putty").string(), elsewhere.path().string()});
    EXPECT_EQ(afterFirst.wait_for(std::chrono::seconds(1)), std::future_status::ready) << "the reading ended at its cancel";
    ASSERT_TRUE(ready(second));
    EXPECT_TRUE(second.hostKeys->empty());
}

// A known_hosts of 10,000 keys, every one ticked: a vault edit and save for each key, on the
// main thread, froze the window for minutes. The keys go into the import's one edit with its
// clients, the status counts them as they are listed, and a cancel saves none of them.
TEST(ImportDialogModel, TenThousandHostKeysGoInTheImportsOneVaultEdit)
{
    ModelHome fixture;
    auto& [home, ws, dir, sources] = fixture;
    constexpr int Keys = 10000;
    const auto keyText = [](int i) {
        std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
        for (int b = 0; b < 32; ++b)
            blob.push_back(static_cast<char>(i * 31 + b * 7 + (i >> 8)));
        return "ssh-ed25519 " + platform::Crypto::base64(asBytes(blob));
    };
    std::string knownHosts;
    for (int i = 0; i < Keys; ++i)
        knownHosts += (i % 4 == 0 ? "[k" + std::to_string(i) + ".example]:2222 " : "k" + std::to_string(i) + ".example ")
            + keyText(i) + "\n";
    write(dir / "known_hosts", knownHosts);
    write(dir / "config", "Host a\n  HostName a.example\nHost b\n  HostName b.example\n");

    {
        ImportDialogModel cancelled(ws, sources);
        ASSERT_TRUE(ready(cancelled));
        ASSERT_EQ(cancelled.tickedKeys->size(), size_t(Keys));
        cancelled.run();
        cancelled.cancel();
        platform::MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(home.notified, 0) << "a cancelled import saves nothing";
    }

    ImportDialogModel model(ws, sources);
    ASSERT_TRUE(ready(model));
    ASSERT_EQ(model.newKeys().size(), size_t(Keys));
    std::vector<std::string> said;
    model.status.observe([&] { said.push_back(*model.status); });
    bool closed = false;
    model.closed = [&] { closed = true; };
    model.run();
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return closed; }, std::chrono::seconds(60))) << *model.status;
    EXPECT_EQ(home.notified, 1) << "one vault edit for the clients and every key";
    EXPECT_EQ(home.ws->clients().size(), 2u);
    const std::pair<const char*, int64_t> checks[] = {{"k1.example", 22}, {"k4.example", 2222}, {"k9999.example", 22}};
    for (const auto& [host, port] : checks)
        EXPECT_EQ(home.ws->checkHostKey(host, port, "ssh-ed25519", "x").verdict, core::HostKeyVerdict::Changed) << host;
    const auto entries = home.ws->auditEntries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.event == "hostkey.trust"; }), Keys);
    EXPECT_NE(std::find(said.begin(), said.end(), "Importing 5000 of 10002\u2026"), said.end())
        << "the status counts the keys with the clients";
}
