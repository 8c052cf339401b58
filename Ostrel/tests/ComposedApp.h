#pragma once
// The running application as its tests see it: the root state made with the application's own
// parts, its real main window, tab model and terminal area (offscreen unless a screen test),
// real peers behind the saved clients, and alerts answered with their first button. Only the
// sign-in, which has no window yet, is played by the fixture, and the sudo an administrator
// tab runs by a stand-in session.

#include "FakeSession.h"
#include "QtApp.h"

#include "Ostrel/App/AppComposition.h"
#include "Ostrel/App/AppWindow.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Home/FavoritesBar.h"
#include "Ostrel/Home/ClientCards.h"
#include "Ostrel/Home/Sidebar.h"
#include "Ostrel/Home/SidebarTree.h"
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
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelSessions/Local/LocalShellSession.h"
#include "OstrelSessions/Local/LocalShells.h"
#include "OstrelTerminalView/TerminalView.h"
#include "OstrelVault/VaultStore.h"

#include "testsupport/Backend.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"

#include <chrono>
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

namespace ostrel::app::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

inline std::string screenText(const terminal::TerminalEmulator& emulator)
{
    return emulator.textBetween(0, 0, emulator.scrollbackCount() + emulator.rows() - 1, emulator.cols());
}

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// xdotool on the test's X server: its output, or nothing when it failed.
inline std::string xdotool(const std::string& arguments)
{
    const auto result = testsupport::runCommand("timeout 60 xdotool " + arguments);
    return result.exitCode == 0 ? result.output : std::string();
}

// The X window of a child's main window ("Ostrel"), once it shows; nothing when it never did.
inline std::string mainWindowOf(pid_t child)
{
    // xdotool dies of an X error when a window it is looking at goes away meanwhile (one of the
    // child's passing windows), so it is asked again until the time is up.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        const std::string found =
            xdotool("search --sync --onlyvisible --pid " + std::to_string(child) + " --name '^Ostrel$'");
        if (!found.empty())
            return found.substr(0, found.find('\n'));
    } while (std::chrono::steady_clock::now() < until);
    return {};
}

inline bool hasXdotool()
{
    return testsupport::runCommand("command -v xdotool >/dev/null").exitCode == 0;
}

// A loopback port that nothing listens on.
inline uint16_t closedPort()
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

class ComposedApp : public testing::Test {
protected:
    ComposedApp()
    {
        qtApp();
        ThemeController::apply("dark");
        Prompts::setPresenter(alerts);
        SettingsCenter::setChecker([](const core::AppVersion&) { return std::nullopt; });
    }
    ~ComposedApp() override
    {
        if (windowed.model)
            windowed.model->closeAll();
        if (app && app->connections)
            app->connections->closeAll();
        // As the application's end does: a save still waiting or running finishes now, not on
        // its queue after the test's home is gone.
        if (const auto open = app && app->session ? app->session->vault() : nullptr) {
            try {
                open->flush();
            } catch (const std::exception&) {
                // A test that made saves fail has checked that already.
            }
        }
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
        // Kept by the fixture: signing out makes the next sign-in with it.
        auto finished = m_finishSignIn;
        parts.makeSignIn = [finished](AppState&, std::function<void()> done) {
            *finished = std::move(done);
            return std::make_shared<SignInFlow>();
        };
        ConfigSearch search;
        search.resources = folder;
        app = AppState::make({"ostrel"}, parts, search);
        ASSERT_TRUE(*finished) << app->startupError.get();

        data::Profile profile;
        profile.userId = data::Guid::random();
        profile.email = "person@example.com";
        const Bytes key = platform::Crypto::randomBytes(32);
        vault::VaultStore::create(core::AppSession::vaultPathFor(folder, profile.userId),
                                  std::make_shared<vault::VaultData>(), key, security::KeyVault::newRecoveryKey());
        app->session->signInLocally(profile, std::nullopt, "owner", key);
        (*finished)();
        ASSERT_TRUE(app->signedIn.get());
        ASSERT_TRUE(app->connections);
        openWindow();
    }

    // The application on the backend stand-in, Ann signed up there with a new vault and the
    // owner of an organisation named `org`. Her sign-in is left for the test to end with
    // `finish`, once it has made what the signed-in application should find.
    void startAsOwner(const testsupport::Backend& backend, const std::string& org, std::function<void()>& finish)
    {
        const fs::path config = platform::Paths::home() / "config";
        fs::create_directories(config);
        platform::Files::writeAtomic(config / "supabase.json", R"({"url":")" + backend.url() + R"(","publishableKey":")"
                                                                   + backend.publishableKey() + R"("})");
        AppParts parts = AppComposition::parts();
        parts.makeSignIn = [&finish](AppState&, std::function<void()> done) {
            finish = std::move(done);
            return std::make_shared<SignInFlow>();
        };
        ConfigSearch search;
        search.configFolder = config;
        app = AppState::make({"ostrel"}, parts, search);
        ASSERT_TRUE(waitFor([&] { return !app->waitingForKeyring.get(); }, 60s));
        ASSERT_TRUE(app->session) << app->startupError.get();
        auto& session = *app->session;
        ASSERT_TRUE(session.signUp("ann@example.test", "Ann", "correct horse battery staple"));
        session.startNewVault(std::make_shared<vault::VaultData>());
        session.setVaultPassword("Vault password 2024 x");
        session.beginRecoveryKey();
        session.commitNewVault();
        session.createOrg(org);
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
        // sudo is never run for real here: as root it asks nothing and starts a root shell.
        // What an administrator tab would run is kept instead.
        windowed.model->startLocal = [sudo = sudoLaunches](const sessions::LocalShellOptions& options)
            -> std::shared_ptr<sessions::TerminalSession> {
            if (options.executable != "/usr/bin/sudo")
                return std::make_shared<sessions::LocalShellSession>(options);
            sudo->push_back(options);
            return std::make_shared<FakeSession>();
        };
        windowed.window->resize(1100, 700);
        windowed.window->show();
        ASSERT_TRUE(waitFor([&] { return !all<Sidebar>(*windowed.window).isEmpty(); }));
    }

    data::ClientRow save(core::ClientDraft draft)
    {
        return app->workspace.get()->saveClient(draft);
    }

    // A client of an SSH server fixture signing in as `user` with the fixture's key, for a test
    // to change before it saves it.
    static core::ClientDraft sshDraft(const std::string& name, const testsupport::SshServer& server,
                                      const std::string& user)
    {
        core::ClientDraft draft;
        draft.name = name;
        draft.protocolName = "ssh";
        draft.host = server.host();
        draft.port = server.port();
        draft.username = user;
        draft.options.shellIntegration = false;
        draft.newSecret = core::ClientSecret{std::nullopt, fileText(server.clientKeyPath(testsupport::SshKeyKind::Ed25519)),
                                             std::nullopt, std::nullopt};
        return draft;
    }

    // A client of an sshd fixture (the suite's shared one unless told) signing in with its key.
    data::ClientRow sshClient(const std::string& name, const testsupport::Sshd& sshd = testsupport::Sshd::shared())
    {
        return save(sshDraft(name, sshd, testsupport::sshTestAccount().user));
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

    // A client's card on the home page, scrolled into view, once it shows.
    struct ShownCard {
        ClientCardsView* view = nullptr;
        QPersistentModelIndex index;
        explicit operator bool() const { return view && index.isValid(); }
        // A click of one of its parts, as a person's pointer gives it.
        void click(CardPart part) const
        {
            view->scrollTo(index);
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->partRect(index, part).center());
        }
    };
    ShownCard card(const std::string& name)
    {
        ShownCard found;
        waitFor([&] {
            for (auto* view : all<ClientCardsView>(*windowed.window))
                if (const auto index = view->indexOfClient(name); index.isValid())
                    found = {view, index};
            return bool(found);
        });
        return found;
    }

    // Clicks a saved client's row in the sidebar, as a person's pointer does; false when the
    // sidebar does not list it.
    bool clickSidebarClient(const std::string& name)
    {
        const auto sidebars = all<Sidebar>(*windowed.window);
        if (sidebars.isEmpty())
            return false;
        auto* tree = sidebars.front()->clientTree();
        const auto* workspace = app->workspace.get().get();
        const auto clients = workspace ? workspace->clients() : std::vector<data::ClientRow>{};
        const auto client = std::find_if(clients.begin(), clients.end(), [&](const auto& c) { return c.name == name; });
        const QModelIndex index = client == clients.end() ? QModelIndex() : tree->indexOfClient(client->id);
        if (!index.isValid())
            return false;
        tree->scrollTo(index);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(index).center());
        return true;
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
        const auto found = card(name);
        if (!found)
            return nullptr;
        const size_t before = windowed.model->tabs->size();
        found.click(CardPart::Connect);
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
                result->connection = connections->ssh(row, Questions::Never, "files");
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
    std::shared_ptr<std::function<void()>> m_finishSignIn = std::make_shared<std::function<void()>>();
    std::shared_ptr<AppState> app;
    WindowedParts windowed;
    // Main thread only, as the tabs' sessions are made there.
    std::shared_ptr<std::vector<sessions::LocalShellOptions>> sudoLaunches =
        std::make_shared<std::vector<sessions::LocalShellOptions>>();
};

} // namespace ostrel::app::test
