// The running application's wiring, end to end: the root state made with the application's own
// parts, its real main window, tab model and terminal area (offscreen), and real peers behind
// the saved clients. Only the sign-in, which has no window yet, is played by the test.

#include "QtApp.h"

#include "Ostrel/App/AppComposition.h"
#include "Ostrel/App/AppWindow.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Home/ClientCard.h"
#include "Ostrel/Home/Sidebar.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Tabs/AppTabsRoot.h"
#include "Ostrel/Tabs/TabBar.h"
#include "Ostrel/Tabs/TabListAdapter.h"
#include "Ostrel/Tabs/TabTerminalView.h"
#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/Tabs/TerminalArea.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/OrgRows.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelSessions/Local/LocalShells.h"
#include "OstrelTerminalView/TerminalView.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"

#include <QAbstractButton>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace Socket = ostrel::testsupport::Socket;

namespace {

// Answers every alert with its first button and keeps what was asked.
class FirstButton : public AlertPresenter {
public:
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        std::lock_guard lock(m_mutex);
        m_titles.push_back(alert.messageText);
        AlertAnswer answer;
        answer.button = 0;
        return answer;
    }
    std::vector<std::string> titles() const
    {
        std::lock_guard lock(m_mutex);
        return m_titles;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_titles;
};

template <class T> QList<T*> all(const QWidget& root)
{
    QList<T*> out;
    for (auto* child : root.findChildren<QWidget*>())
        if (auto* typed = dynamic_cast<T*>(child); typed && typed->isVisibleTo(&root))
            out << typed;
    return out;
}

std::string screenText(const terminal::TerminalEmulator& emulator)
{
    return emulator.textBetween(0, 0, emulator.scrollbackCount() + emulator.rows() - 1, emulator.cols());
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A loopback port that nothing listens on.
uint16_t closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

class Composition : public testing::Test {
protected:
    Composition()
    {
        qtApp();
        ThemeController::apply("dark");
        Prompts::setPresenter(alerts);
        SettingsCenter::setChecker([](const core::AppVersion&) { return std::nullopt; });
    }
    ~Composition() override
    {
        if (windowed.model)
            windowed.model->closeAll();
        if (app && app->connections)
            app->connections->closeAll();
        delete windowed.window;
        waitFor([] { return false; }, 50ms);
        Prompts::setPresenter(nullptr);
        SettingsCenter::setChecker(nullptr);
    }

    // A signed-in period over a new, empty vault, entered the way a finished sign-in enters it.
    void signIn()
    {
        const fs::path folder = platform::Paths::home() / "app";
        fs::create_directories(folder);
        std::ofstream(folder / "supabase.json") << R"({"url": "https://backend.invalid", "publishableKey": "k"})";
        AppParts parts = AppComposition::parts();
        parts.makeSession = [folder](data::SupabaseConfig config, std::optional<fs::path>, std::optional<Bytes>) {
            return std::make_shared<core::AppSession>(std::move(config), nullptr, folder,
                                                      platform::Crypto::randomBytes(32),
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
        ASSERT_TRUE(finished) << app->startupError.get();

        data::Profile profile;
        profile.userId = data::Guid::random();
        profile.email = "person@example.com";
        const Bytes key = platform::Crypto::randomBytes(32);
        vault::VaultStore::create(core::AppSession::vaultPathFor(folder, profile.userId),
                                  std::make_shared<vault::VaultData>(), key, security::KeyVault::newRecoveryKey());
        app->session->signedInForTests(profile, std::nullopt, "owner", key);
        finished();
        ASSERT_TRUE(app->signedIn.get());
        ASSERT_TRUE(app->connections);
        openWindow();
    }

    void startDemo()
    {
        app = AppState::make({"ostrel", "--demo"}, AppComposition::parts());
        ASSERT_TRUE(app->signedIn.get());
        openWindow();
    }

    void openWindow()
    {
        windowed = AppComposition::window(app);
        windowed.window->resize(1100, 700);
        windowed.window->show();
        ASSERT_TRUE(waitFor([&] { return !all<Sidebar>(*windowed.window).isEmpty(); }));
    }

    data::ClientRow save(core::ClientDraft draft)
    {
        return app->vault.get()->saveClient(draft);
    }

    // A client of the sshd fixture signing in with the fixture's key.
    data::ClientRow sshClient(const std::string& name)
    {
        auto& sshd = testsupport::Sshd::shared();
        core::ClientDraft draft;
        draft.name = name;
        draft.protocolName = "ssh";
        draft.host = sshd.host();
        draft.port = sshd.port();
        draft.username = testsupport::sshTestAccount().user;
        draft.options.shellIntegration = false;
        draft.newSecret = core::ClientSecret{std::nullopt, fileText(sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519)),
                                             std::nullopt, std::nullopt};
        return save(draft);
    }

    data::ClientRow streamClient(const std::string& name, const std::string& protocol, uint16_t port)
    {
        core::ClientDraft draft;
        draft.name = name;
        draft.protocolName = protocol;
        draft.host = "127.0.0.1";
        draft.port = port;
        return save(draft);
    }

    ClientCard* card(const std::string& name)
    {
        ClientCard* found = nullptr;
        waitFor([&] {
            for (auto* each : all<ClientCard>(*windowed.window))
                if (each->client().name == name)
                    found = each;
            return found != nullptr;
        });
        return found;
    }

    QAbstractButton* button(const QWidget& root, const QString& text)
    {
        for (auto* each : root.findChildren<QAbstractButton*>())
            if (each->text() == text || each->toolTip() == text)
                return each;
        return nullptr;
    }

    // Clicks the card's Connect; the new tab once the home page has made way for it.
    std::shared_ptr<SessionTab> connectFromCard(const std::string& name)
    {
        auto* found = card(name);
        if (!found)
            return nullptr;
        const size_t before = windowed.model->tabs->size();
        QTest::mouseClick(button(*found, "Connect"), Qt::LeftButton);
        if (!waitFor([&] { return windowed.model->tabs->size() == before + 1; }))
            return nullptr;
        return windowed.model->current();
    }

    static bool settled(const std::shared_ptr<SessionTab>& tab)
    {
        return waitFor([&] { return !tab->connecting.get(); }, 30s);
    }

    static void type(const std::shared_ptr<SessionTab>& tab, const QString& line)
    {
        auto* view = dynamic_cast<TabTerminalView&>(tab->view()).widget();
        QTest::keyClicks(view, line);
        QTest::keyClick(view, Qt::Key_Return);
    }

    static bool shows(const std::shared_ptr<SessionTab>& tab, const std::string& text)
    {
        return waitFor([&] { return screenText(*tab->emulator).find(text) != std::string::npos; }, 30s);
    }

    // A background connection asked for from a worker, as the features ask for one.
    struct Background {
        std::atomic<bool> done{false};
        std::shared_ptr<sessions::SshConnection> connection;
        std::string error;
    };
    std::shared_ptr<Background> background(const data::ClientRow& row)
    {
        auto result = std::make_shared<Background>();
        platform::TaskPool::shared().post([connections = app->connections, row, result] {
            try {
                result->connection = connections->ssh(row, false, "files");
            } catch (const std::exception& error) {
                result->error = error.what();
            }
            result->done = true;
        });
        return result;
    }

    static size_t count(const std::vector<data::AuditEntry>& entries, const std::string& event)
    {
        return static_cast<size_t>(
            std::count_if(entries.begin(), entries.end(), [&](const auto& entry) { return entry.event == event; }));
    }

    std::shared_ptr<FirstButton> alerts = std::make_shared<FirstButton>();
    std::shared_ptr<AppState> app;
    WindowedParts windowed;
};

} // namespace

TEST_F(Composition, CardConnectAsksForTheHostKeyAndReachesTheShell)
{
    signIn();
    const auto row = sshClient("lab");
    auto tab = connectFromCard("lab");
    ASSERT_TRUE(tab);
    EXPECT_EQ(tab->name, "lab");
    EXPECT_EQ(app->page.get(), std::nullopt);   // the terminal area came to the front
    ASSERT_TRUE(settled(tab));
    ASSERT_EQ(tab->ended.get(), std::nullopt) << tab->status.get()->text;
    EXPECT_EQ(alerts->titles(), std::vector<std::string>{"Unknown host key"});

    type(tab, "echo marker-$((40+2))");
    ASSERT_TRUE(shows(tab, "marker-42")) << screenText(*tab->emulator);

    const auto audit = app->vault.get()->auditEntries();
    EXPECT_EQ(count(audit, "hostkey.trust"), 1u);
    EXPECT_EQ(count(audit, "session.connect"), 1u);
    EXPECT_EQ(count(audit, "credential.use"), 1u);
    // The pool borrows the open tab's transport instead of opening one of its own.
    auto borrowed = background(row);
    ASSERT_TRUE(waitFor([&] { return borrowed->done.load(); }, 30s));
    ASSERT_TRUE(borrowed->connection) << borrowed->error;
    EXPECT_TRUE(app->connections->openBackground().empty());
}

TEST_F(Composition, FavouriteAndSidebarOpenTabsOnTheSavedClient)
{
    signIn();
    const auto row = sshClient("lab");
    app->vault.get()->pin("client", row.id, row.name, std::string(), row.color, std::nullopt);
    ASSERT_TRUE(card("lab"));

    // The favourite of the home page.
    FavoriteChip* chip = nullptr;
    ASSERT_TRUE(waitFor([&] {
        const auto chips = all<FavoriteChip>(*windowed.window);
        chip = chips.isEmpty() ? nullptr : chips.front();
        return chip != nullptr;
    }));
    QTest::mouseClick(chip, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return windowed.model->tabs->size() == 1; }));
    auto pinned = windowed.model->current();
    ASSERT_TRUE(settled(pinned));
    ASSERT_EQ(pinned->ended.get(), std::nullopt) << pinned->status.get()->text;

    // The sidebar row, once the key is trusted: no question this time.
    auto* sidebar = all<Sidebar>(*windowed.window).front();
    QTest::mouseClick(button(*sidebar, "Connect to lab"), Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return windowed.model->tabs->size() == 2; }));
    auto fromRow = windowed.model->current();
    ASSERT_TRUE(settled(fromRow));
    ASSERT_EQ(fromRow->ended.get(), std::nullopt) << fromRow->status.get()->text;
    EXPECT_EQ(alerts->titles(), std::vector<std::string>{"Unknown host key"});

    // Split and duplicate of a client tab make sessions of the same client.
    windowed.tabs->split(SessionTabItem::wrap(fromRow));
    ASSERT_EQ(fromRow->splits->size(), 1u);
    auto pane = fromRow->splits->front();
    ASSERT_TRUE(settled(pane));
    EXPECT_EQ(pane->ended.get(), std::nullopt);
    type(pane, "echo pane-$((6*7))");
    EXPECT_TRUE(shows(pane, "pane-42")) << screenText(*pane->emulator);
    EXPECT_EQ(count(app->vault.get()->auditEntries(), "session.connect"), 3u);
}

TEST_F(Composition, AHostThatRefusesShowsTheExplainedFailure)
{
    signIn();
    core::ClientDraft draft;
    draft.name = "down";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    draft.port = closedPort();
    draft.username = "nobody";
    draft.options.auth = "agent";   // nothing to ask: the connect itself fails
    save(draft);
    auto tab = connectFromCard("down");
    ASSERT_TRUE(tab);
    ASSERT_TRUE(settled(tab));
    ASSERT_TRUE(tab->ended.get());
    ASSERT_TRUE(tab->status.get());
    EXPECT_TRUE(tab->status.get()->isError);
    EXPECT_TRUE(tab->status.get()->canRetry);
    EXPECT_EQ(tab->status.get()->text.rfind("Couldn't reach the server: ", 0), 0u) << tab->status.get()->text;
    EXPECT_EQ(count(app->vault.get()->auditEntries(), "session.fail"), 1u);
}

TEST_F(Composition, TelnetAndRawTcpClientsOpenTheirTabs)
{
    const uint16_t telnetPort = closedPort();
    testsupport::ChildProcess telnetd(
        {"/bin/busybox", "telnetd", "-F", "-p", std::to_string(telnetPort), "-b", "127.0.0.1", "-l", "/bin/sh"});
    ASSERT_TRUE(waitFor([&] {
        const int probe = Socket::connectLoopback(telnetPort);
        if (probe >= 0)
            ::close(probe);
        return probe >= 0;
    })) << telnetd.log();
    testsupport::TcpServer raw([](int fd) {
        Socket::sendAll(fd, "raw-hello\r\n");
        Socket::readAll(fd, 30s);
    });

    signIn();
    streamClient("old-box", "telnet", telnetPort);
    streamClient("device", "raw", raw.port());

    auto telnet = connectFromCard("old-box");
    ASSERT_TRUE(telnet);
    ASSERT_TRUE(settled(telnet));
    ASSERT_EQ(telnet->ended.get(), std::nullopt) << telnet->status.get()->text;
    type(telnet, "echo telnet-$((6*7))");
    EXPECT_TRUE(shows(telnet, "telnet-42")) << screenText(*telnet->emulator) << telnetd.log();

    app->page.set(Page::Home);
    auto device = connectFromCard("device");
    ASSERT_TRUE(device);
    ASSERT_TRUE(settled(device));
    ASSERT_EQ(device->ended.get(), std::nullopt) << device->status.get()->text;
    EXPECT_TRUE(shows(device, "raw-hello"));
}

TEST_F(Composition, ThisComputersShellsAreListedAndOpenLocalTabs)
{
    startDemo();
    const auto found = sessions::LocalShells::discover();
    ASSERT_FALSE(found.empty());
    std::vector<std::string> listed;
    for (const auto& shell : windowed.tabs->shells())
        listed.push_back(shell.name);
    std::vector<std::string> expected;
    for (const auto& shell : found)
        expected.push_back(shell.name);
    EXPECT_EQ(listed, expected);

    // The new-tab menu offers each shell, plain and as administrator.
    QMenu menu;
    fillNewTabMenu(&menu, TabViews{windowed.model, windowed.tabsRoot, {}});
    QStringList titles;
    for (auto* action : menu.actions())
        titles << action->text();
    for (const auto& name : expected) {
        EXPECT_TRUE(titles.contains(QString::fromStdString(name)));
        EXPECT_TRUE(titles.contains(QString::fromStdString(name + " (administrator)")));
    }

    // The sidebar's row under "THIS COMPUTER" opens a local tab on that shell, in the demo too.
    auto* sidebar = all<Sidebar>(*windowed.window).front();
    auto* row = button(*sidebar, QString::fromStdString("Open " + found.back().name + " in a new tab"));
    ASSERT_TRUE(row);
    QTest::mouseClick(row, Qt::LeftButton);
    ASSERT_TRUE(waitFor([&] { return windowed.model->tabs->size() == 1; }));
    auto tab = windowed.model->current();
    EXPECT_EQ(tab->name, found.back().name);
    ASSERT_TRUE(settled(tab));
    ASSERT_EQ(tab->ended.get(), std::nullopt);
    type(tab, "echo local-$((6*7))");
    EXPECT_TRUE(shows(tab, "local-42")) << screenText(*tab->emulator);
}

// The demo's clients name addresses that may exist on the person's network: nothing is sent.
TEST_F(Composition, TheDemoSendsNothingToItsClients)
{
    testsupport::TcpServer listener([](int) {});
    startDemo();
    streamClient("lab-telnet", "telnet", listener.port());
    core::ClientDraft ssh;
    ssh.name = "lab-ssh";
    ssh.protocolName = "ssh";
    ssh.host = "127.0.0.1";
    ssh.port = listener.port();
    save(ssh);   // no username: the launcher would ask for one first

    for (const std::string name : {"web-01", "lab-telnet", "lab-ssh"}) {
        SCOPED_TRACE(name);
        app->page.set(Page::Home);
        auto tab = connectFromCard(name);
        ASSERT_TRUE(tab);
        ASSERT_TRUE(settled(tab));
        ASSERT_TRUE(tab->ended.get());
        ASSERT_TRUE(tab->status.get());
        EXPECT_EQ(tab->status.get()->text, Connections::demoRefusal);
    }
    // Background connections are refused the same way.
    auto refused = background(app->vault.get()->clients().front());
    ASSERT_TRUE(waitFor([&] { return refused->done.load(); }));
    EXPECT_EQ(refused->error, Connections::demoRefusal);
    // The refusals came before any question, secret read or connect.
    EXPECT_TRUE(alerts->titles().empty());
    EXPECT_EQ(count(app->vault.get()->auditEntries(), "credential.use"), 0u);
    EXPECT_EQ(listener.connectionCount(), 0u);
}
