// The real executable as a person meets it on a screen: it signs in against the backend
// stand-in, opens a saved SSH client of the sshd fixture, types a command and reads its answer
// back, copies a file each way through the tab's files panel, asks the assistant of a loopback
// provider, is reached from `ostrel --mcp` in a second process, and quits from its menu, leaving
// nothing running or behind. Every step is real input (xdotool) on the child's window; where a
// widget has to be found, a twin window of this process, laid out alike, says where it is.

#include "ComposedApp.h"

#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Assistant/ChatPanel.h"
#include "Ostrel/Assistant/ChatModel.h"
#include "Ostrel/Files/FileListView.h"
#include "Ostrel/Files/FilesPanelView.h"
#include "Ostrel/Files/IconButton.h"
#include "Ostrel/SignIn/SignInView.h"
#include "OstrelAI/Json/JSON.h"
#include "OstrelAI/Providers/ProviderConfig.h"
#include "OstrelAppCore/AiService/AiService.h"
#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Launch/InstanceLock.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Product.h"
#include "OstrelSecurity/KeyVault.h"

#include "testsupport/Backend.h"
#include "testsupport/Keyring.h"
#include "testsupport/McpSdkClient.h"
#include "testsupport/ProviderServer.h"

#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QScreen>
#include <QTextEdit>

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

constexpr const char* Email = "ann@example.test";
constexpr const char* Password = "correct horse battery staple";
constexpr const char* Question = "What is six times seven?";
constexpr const char* Answer = "Six times seven is walkabout-42.";

// A folder both this process and the fixture's account may write in.
struct SharedFolder {
    testsupport::TempDir dir{"ostrel-walk"};
    SharedFolder() { fs::permissions(dir.path(), fs::perms::all); }
    fs::path operator/(const std::string& name) const { return dir.path() / name; }
};

QPoint centerIn(const QWidget* widget, const QWidget* window)
{
    return widget->mapTo(window, widget->rect().center());
}

// Where the twin window showed what the walk clicks, in window coordinates.
struct Layout {
    QSize window;
    QPoint emailField;
    QPoint fileMenu, quitItem;
    QPoint pathField, firstRow, upload, download;
    QRect answer;
};

// Ends the child however the test leaves.
struct Reaper {
    pid_t pid;
    ~Reaper()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The processes whose environment holds the marker: the child and whatever it started.
std::vector<pid_t> marked(const std::string& marker)
{
    std::vector<pid_t> out;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        const std::string environment(std::istreambuf_iterator<char>(in), {});
        if (environment.find(marker) != std::string::npos)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

std::vector<std::string> filesIn(const fs::path& folder)
{
    std::vector<std::string> out;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        out.push_back(fs::relative(it->path(), folder).string());
    return out;
}

class ExecutableWalk : public ComposedApp {
protected:
    void SetUp() override
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "needs an X server; make test starts one";
        ASSERT_TRUE(hasXdotool()) << "xdotool is missing; scripts/bootstrap installs it for the tests";
    }

    fs::path childTemp() const { return platform::Paths::home() / "tmp"; }

    std::string childLog() const
    {
        std::ifstream in(platform::Paths::home() / "ostrel.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The sign-in window of a signed-out start over the same backend, and the main window of a
    // signed-in period with the same client, its files panel on the shared folder and an
    // answer of the same provider: where their parts lie.
    void measure(const ConfigSearch& search, const fs::path& remote, const std::string& providerUrl, Layout& out)
    {
        {
            const auto signedOut = AppState::make({"ostrel"}, AppComposition::parts(), search);
            const auto twin = AppComposition::window(signedOut);
            twin.window->show();
            QLineEdit* email = nullptr;
            ASSERT_TRUE(waitFor([&] {
                for (auto* view : all<SignInView>(*twin.window))
                    for (auto* field : view->findChildren<QLineEdit*>())
                        if (field->isVisible() && !email)
                            email = field;
                return email != nullptr;
            }));
            out.window = twin.window->size();
            out.emailField = centerIn(email, twin.window);
            delete twin.window;
        }

        signIn();
        windowed.window->resize(out.window);
        sshClient("build box");
        const auto tab = connectFromCard("build box");
        ASSERT_TRUE(tab);
        ASSERT_TRUE(settled(tab));

        auto* bar = windowed.window->findChild<QMenuBar*>();
        ASSERT_TRUE(bar);
        QAction* file = bar->actions().front();
        ASSERT_EQ(file->text(), "File");
        emit file->menu()->aboutToShow();
        QAction* quit = file->menu()->actions().back();
        ASSERT_EQ(quit->text(), "Quit");
        const QRect fileRect = bar->actionGeometry(file);
        out.fileMenu = bar->mapTo(windowed.window, fileRect.center());
        out.quitItem = bar->mapTo(windowed.window, fileRect.bottomLeft()) + file->menu()->actionGeometry(quit).center();
        emit file->menu()->aboutToHide();

        tab->panel.set(SidePanel::Files);
        FilesPanelBody* body = nullptr;
        ASSERT_TRUE(waitFor([&] {
            for (auto* view : all<FilesPanelView>(*windowed.window))
                if (view->body() && view->body()->model()->list->fs.get() && !view->body()->model()->list->loading.get())
                    body = view->body();
            return body != nullptr;
        }, 30s));
        out.pathField = centerIn(body->list()->pathField(), windowed.window);
        out.upload = centerIn(body->tool("Upload files"), windowed.window);
        out.download = centerIn(body->tool("Download selected"), windowed.window);
        auto& list = *body->model()->list;
        list.go(remote.string(), Record::Yes);
        ASSERT_TRUE(waitFor([&] { return list.current.get() == remote.string() && !list.loading.get(); }));
        auto* table = body->list()->table();
        ASSERT_TRUE(waitFor([&] { return table->model()->rowCount() == 1; }));
        const QRect row = table->visualRect(table->model()->index(0, 0));
        out.firstRow = table->viewport()->mapTo(windowed.window, row.center());

        const auto center = app->assistant();
        ASSERT_TRUE(center);
        center->ai->save(provider(providerUrl));
        center->ask(Question, nullptr);
        ASSERT_TRUE(waitFor([&] {
            for (auto* view : all<AnswerView>(*windowed.window))
                for (auto* label : view->findChildren<QWidget*>()) {
                    const auto* text = qobject_cast<QLabel*>(label);
                    const auto* edit = qobject_cast<QTextEdit*>(label);
                    const QString shown = text ? text->text() : edit ? edit->toPlainText() : QString();
                    if (label->isVisible() && shown.contains("walkabout-42") && !center->chat->running.get()) {
                        out.answer = QRect(label->mapTo(windowed.window, QPoint(0, 0)), label->size());
                        return true;
                    }
                }
            return false;
        }, 30s));

        windowed.model->closeAll();
        app->connections->closeAll();
        delete windowed.window;
        windowed = {};
        app.reset();
    }

    // The person's account on the backend, owner of an organisation whose AI rules let the
    // assistant answer, and a vault on this computer that holds the sshd fixture's client (its
    // host keys trusted) and the loopback provider.
    static void prepareAccount(testsupport::Backend& backend, const std::string& providerUrl)
    {
        core::AppSession session(data::SupabaseConfig(backend.url(), backend.publishableKey()), nullptr, std::nullopt,
                                 std::nullopt, core::AppSession::openVaultFile);
        ASSERT_TRUE(session.signUp(Email, "Ann", Password));
        vault::VaultStore::create(session.vaultPath(), std::make_shared<vault::VaultData>(),
                                  security::KeyVault::derive(Email, Password, security::KdfParams::current).vaultKey,
                                  security::KeyVault::newRecoveryKey());
        session.createOrg("Acme");
        backend.sql("insert into public.team_settings (org_id, ai) values (%s, '{\"version\":1,\"defaultAction\":\"allow\",\"logEveryCommand\":false}')",
                    "[\"" + session.org()->id.description() + "\"]");
        session.signOut(core::UnsavedChanges::Keep);
        session.signIn(Email, Password);
        ASSERT_EQ(session.vaultStatus(), core::VaultStatus::Open);
        {
            core::Workspace workspace(session);
            auto& sshd = testsupport::Sshd::shared();
            core::ClientDraft draft;
            draft.name = "build box";
            draft.protocolName = "ssh";
            draft.host = sshd.host();
            draft.port = sshd.port();
            draft.username = testsupport::sshTestAccount().user;
            draft.options.shellIntegration = false;
            draft.newSecret = core::ClientSecret{
                std::nullopt, fileText(sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519)), std::nullopt, std::nullopt};
            workspace.saveClient(draft);
            for (const char* type : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"})
                workspace.trustHostKey(sshd.host(), sshd.port(), type, sshd.hostKeyFingerprint(type));
            workspace.setSetting(core::AiService::configKey, provider(providerUrl).toJson());
        }
        session.signOut(core::UnsavedChanges::Keep);
    }

    static ai::ProviderConfig provider(const std::string& url)
    {
        auto entry = std::make_shared<ai::ProviderEntry>();
        entry->id = "walk";
        entry->kind = "openai_compatible";
        entry->model = "m1";
        entry->baseUrl = url + "/v1";
        entry->tested = ai::TestResult{1, true, true, "Answered", std::nullopt};
        return ai::ProviderConfig({entry}, {}, std::nullopt);
    }

    pid_t startChild(const std::vector<std::pair<std::string, std::string>>& environment)
    {
        fs::create_directories(childTemp());
        const pid_t child = ::fork();
        if (child == 0) {
            for (const auto& [name, value] : environment)
                ::setenv(name.c_str(), value.c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            ::setenv("TMPDIR", childTemp().c_str(), 1);
            const int log = ::open((platform::Paths::home() / "ostrel.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, STDOUT_FILENO);
            ::dup2(log, STDERR_FILENO);
            ::execl(OSTREL_EXECUTABLE, OSTREL_EXECUTABLE, static_cast<char*>(nullptr));
            _exit(127);
        }
        return child;
    }

    // The child's window as the screen shows it, kept with the other pictures.
    void photograph(const std::string& window, const std::string& name)
    {
        const QImage shot = QGuiApplication::primaryScreen()->grabWindow(std::stoul(window)).toImage();
        fs::create_directories(OSTREL_TEST_ARTIFACTS);
        EXPECT_TRUE(shot.save(QStringLiteral(OSTREL_TEST_ARTIFACTS "/walk-") + QString::fromStdString(name) + ".png"));
    }
};

} // namespace

TEST_F(ExecutableWalk, SignInShellFilesAssistantMcpAndQuitOnAScreen)
{
    testsupport::Keyring::running();
    testsupport::Backend backend;
    testsupport::ProviderServer provider;
    provider.route("/v1/chat/completions",
                   testsupport::ProviderFixture::parse(std::string("HTTP 200\nContent-Type: text/event-stream\n\n"
                                                                   "data: {\"choices\":[{\"delta\":{\"content\":\"")
                                                       + Answer + "\"}}]}\n\ndata: [DONE]\n\n"));
    SharedFolder remote;
    std::ofstream(remote / "from-server.txt") << "made on the server\n";
    fs::permissions(remote / "from-server.txt", fs::perms::all);
    const fs::path config = platform::Paths::configHome() / "Ostrel";
    fs::create_directories(config);
    platform::Files::writeAtomic(config / "supabase.json", R"({"url":")" + backend.url() + R"(","publishableKey":")"
                                                               + backend.publishableKey() + R"("})");
    ConfigSearch search;
    search.configFolder = config;

    Layout at;
    measure(search, remote.dir.path(), provider.url(), at);
    if (HasFatalFailure())
        return;
    const size_t twinAsked = provider.requestCount();
    prepareAccount(backend, provider.url());
    if (HasFatalFailure())
        return;

    const fs::path local = platform::Paths::home() / "walk";
    fs::create_directories(local);
    std::ofstream(local / "from-here.txt") << "made on this computer\n";
    const fs::path downloads = platform::Paths::home() / "Downloads";
    fs::create_directories(downloads);

    const fs::path socket = platform::Paths::home() / "walk-control.sock";
    const std::string marker = "OSTREL_WALK_MARK=" + data::Guid::random().description();
    const pid_t child = startChild({{"OSTREL_CONTROL_SOCKET", socket.string()},
                                    {marker.substr(0, marker.find('=')), marker.substr(marker.find('=') + 1)}});
    ASSERT_GT(child, 0);
    Reaper reaper{child};
    const std::string pid = std::to_string(child);
    const std::string window = mainWindowOf(child);
    ASSERT_FALSE(window.empty()) << childLog();
    const auto point = [&](QPoint p) {
        return "--window " + window + " " + std::to_string(p.x()) + " " + std::to_string(p.y());
    };
    const auto click = [&](QPoint p) { xdotool("mousemove " + point(p) + " click 1"); };
    const auto geometry = [&] { return xdotool("getwindowgeometry " + window); };
    const std::string size = std::to_string(at.window.width()) + "x" + std::to_string(at.window.height());
    ASSERT_NE(geometry().find(size), std::string::npos) << geometry();

    // Sign in: the e-mail, the account password, Return; the vault opens with it and the
    // control socket comes up with the signed-in period.
    xdotool("windowfocus --sync " + window);
    click(at.emailField);
    xdotool("type --delay 20 '" + std::string(Email) + "'");
    xdotool("key Tab");
    xdotool("type --delay 20 '" + std::string(Password) + "'");
    xdotool("key Return");
    ASSERT_TRUE(waitFor([&] { return fs::exists(socket); }, 90s)) << childLog();
    photograph(window, "signed-in");

    // The palette opens the saved client; the sshd fixture sees its key.
    const auto accepted = [] {
        const std::string log = testsupport::Sshd::shared().log();
        size_t count = 0;
        for (size_t found = log.find("Accepted publickey"); found != std::string::npos;
             found = log.find("Accepted publickey", found + 1))
            ++count;
        return count;
    };
    const size_t acceptedBefore = accepted();
    ASSERT_TRUE(waitFor([&] {
        xdotool("windowfocus --sync " + window);
        xdotool("key ctrl+shift+k");
        xdotool("type --delay 30 'build box'");
        xdotool("key Return");
        return waitFor([&] { return accepted() > acceptedBefore; }, 10s);
    }, 90s)) << testsupport::Sshd::shared().logTail() << childLog();

    // A command typed into the tab, its answer read back through the selection a drag over the
    // terminal makes. The answer fills the screen, so a drag anywhere on it finds it.
    const int w = at.window.width(), h = at.window.height();
    // Typed again only when a while goes by without the answer: keys typed before the new tab
    // took the focus go elsewhere, and new output ends a selection.
    std::string shown;
    const auto drag = [&](QPoint from, QPoint to) {
        xdotool("mousemove " + point(from) + " mousedown 1 mousemove " + point((from + to) / 2) + " mousemove "
                + point(to) + " mouseup 1");
    };
    const bool seen = waitFor([&] {
        xdotool("windowfocus --sync " + window);
        xdotool("type --delay 30 'seq 60 | sed \"s/.*/seen-$((6*7))/\"'");
        xdotool("key Return");
        return waitFor([&] {
            drag({w * 45 / 100, h / 2}, {w * 90 / 100, h / 2 + 60});
            return waitFor([&] {
                shown = QGuiApplication::clipboard()->text(QClipboard::Selection).toStdString();
                return shown.find("seen-42") != std::string::npos;
            }, 2s);
        }, 15s);
    }, 90s);
    EXPECT_TRUE(seen) << "the screen showed: " << shown << "\n" << childLog();
    photograph(window, "shell");

    // The files panel: to the shared folder by its path field, the server's file down into the
    // Downloads folder the dialog opens on, and this computer's file up.
    xdotool("key ctrl+shift+f");
    // A window of the child's other than the main one whose title starts so (a dialog, which
    // takes the focus itself).
    const auto dialog = [&](const std::string& title) {
        std::istringstream found(xdotool("search --onlyvisible --pid " + pid + " --name ."));
        for (std::string line; std::getline(found, line);)
            if (!line.empty() && line != window && xdotool("getwindowname " + line + " 2>/dev/null").rfind(title, 0) == 0)
                return line;
        return std::string();
    };
    ASSERT_TRUE(waitFor([&] {
        if (!dialog("Download to").empty())
            xdotool("key Escape");
        click(at.pathField);
        xdotool("key ctrl+a");
        xdotool("type --delay 20 '" + remote.dir.path().string() + "'");
        xdotool("key Return");
        click(at.firstRow);
        click(at.download);
        if (!waitFor([&] { return !dialog("Download to").empty(); }, 5s))
            return false;
        xdotool("type --delay 20 '" + downloads.string() + "'");
        xdotool("key Return");
        return waitFor([&] { return fileText((downloads / "from-server.txt").string()) == "made on the server\n"; }, 20s);
    }, 90s)) << "downloaded: " << ::testing::PrintToString(filesIn(downloads)) << childLog();
    ASSERT_TRUE(waitFor([&] {
        if (!dialog("Upload to").empty())
            xdotool("key Escape");
        click(at.upload);
        if (!waitFor([&] { return !dialog("Upload to").empty(); }, 5s))
            return false;
        xdotool("type --delay 20 '" + (local / "from-here.txt").string() + "'");
        // A completion list can take the first Return.
        return waitFor([&] {
            if (!dialog("Upload to").empty())
                xdotool("key Return");
            return fileText((remote / "from-here.txt").string()) == "made on this computer\n";
        }, 20s);
    }, 90s)) << childLog();
    photograph(window, "files");

    // A file of the server in its own editor window, edited and not saved, is still open at the
    // quit below: quitting used to leave the process running for ever, holding the lock.
    std::string editor;
    ASSERT_TRUE(waitFor([&] {
        xdotool("windowfocus --sync " + window);
        xdotool("mousemove " + point(at.firstRow) + " click --repeat 2 --delay 100 1");
        return waitFor([&] {
            // Its title ends in the file's path; the main window's may name the file too.
            std::istringstream found(xdotool("search --onlyvisible --pid " + pid + " --name 'from-[a-z]+[.]txt$'"));
            for (std::string line; std::getline(found, line);)
                if (!line.empty() && line != window)
                    editor = line;
            return !editor.empty();
        }, 10s);
    }, 60s)) << childLog();
    xdotool("windowfocus --sync " + editor);
    xdotool("type --delay 20 'unsaved '");
    ASSERT_TRUE(waitFor([&] { return xdotool("getwindowname " + editor).rfind("\u25CF", 0) == 0; }, 20s))
        << xdotool("getwindowname " + editor);
    // Out of the way of the main window, which the steps below read.
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    xdotool("windowmove " + editor + " " + std::to_string(screen.right() - 40) + " " + std::to_string(screen.bottom() - 40));

    // The assistant, asked from the palette; its answer read back from the chat panel.
    ASSERT_TRUE(waitFor([&] {
        xdotool("windowfocus --sync " + window);
        xdotool("key ctrl+shift+k");
        xdotool("type --delay 20 '?" + std::string(Question) + "'");
        xdotool("key Return");
        return provider.waitForRequests(twinAsked + 1, 10s);
    }, 60s)) << childLog();
    EXPECT_NE(provider.requests().back().body.find("six times seven"), std::string::npos);
    std::string answered;
    EXPECT_TRUE(waitFor([&] {
        const QRect line = at.answer.adjusted(1, 0, -1, 0);
        drag({line.left(), line.top() + 4}, {line.right(), line.bottom() - 2});
        return waitFor([&] {
            answered = QGuiApplication::clipboard()->text(QClipboard::Selection).toStdString();
            return answered.find("walkabout-42") != std::string::npos;
        }, 2s);
    }, 30s)) << "selected: " << answered;
    photograph(window, "assistant");

    // An AI tool reaches the running application through `ostrel --mcp`.
    const auto drive = testsupport::McpSdkClient::drive(
        R"([{"op":"list"},{"op":"call","name":"list_clients","arguments":{}}])", OSTREL_EXECUTABLE, {"--mcp"},
        {{"OSTREL_CONTROL_SOCKET", socket.string()}, {"MCP_CLIENT_NAME", "Test Agent"}});
    ASSERT_EQ(drive.exitCode, 0) << childLog();
    ASSERT_GE(drive.lines.size(), 3u);
    using ai::JSON;
    EXPECT_GT(JSON::parse(drive.lines[1]).value_or(JSON())["tools"].items().size(), 0u);
    const auto listed = JSON::parse(drive.lines[2]).value_or(JSON())["result"]["content"][0]["text"].str().value_or("");
    EXPECT_NE(listed.find("build box"), std::string::npos) << listed;

    // Quit from the File menu; its question about open work (the unsaved editor) is answered
    // with Quit, which takes Ctrl+Return.
    int status = 0;
    bool ended = false;
    ASSERT_TRUE(waitFor([&] {
        if (::waitpid(child, &status, WNOHANG) == child)
            return ended = true;
        xdotool("windowfocus --sync " + window);
        click(at.fileMenu);
        click(at.quitItem);
        return waitFor([&] {
            if (::waitpid(child, &status, WNOHANG) == child)
                return ended = true;
            // The question is a sheet of the main window, deaf to keys for its first second.
            xdotool("key ctrl+Return");
            return false;
        }, 10s);
    }, 90s)) << childLog();
    reaper.pid = 0;
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << childLog();

    // Nothing left: no process of its own, no socket, no temporary file, and the lock is free.
    const auto lock = core::InstanceLock::tryAcquire(core::InstanceLock::defaultPath(std::string(product::applicationId)));
    EXPECT_TRUE(lock) << "the instance lock is still held";
    EXPECT_TRUE(waitFor([&] { return marked(marker).empty(); }, 30s))
        << "still running: " << ::testing::PrintToString(marked(marker));
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_EQ(filesIn(childTemp()), std::vector<std::string>{});
}
