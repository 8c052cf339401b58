#include "ComposedApp.h"
#include "QtApp.h"

#include "Ostrel/App/AppComposition.h"
#include "Ostrel/App/AppWindow.h"
#include "Ostrel/Home/Sidebar.h"
#include "Ostrel/Tabs/TabTerminalView.h"
#include "Ostrel/Tabs/TabsModel.h"
#include "OstrelAppCore/Launch/InstanceLock.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Product.h"
#include "OstrelTerminalView/TerminalView.h"

#include "testsupport/Command.h"
#include "testsupport/Keyring.h"
#include "testsupport/McpSdkClient.h"
#include "OstrelAI/Json/JSON.h"

#include <QClipboard>
#include <QMenu>
#include <QMenuBar>
#include <QGuiApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel::app::test::mainWindowOf;
using ostrel::app::test::xdotool;

namespace {

// The child's temporary folder: its own, so other tests' demo folders never mix in.
fs::path childTemp()
{
    return ostrel::platform::Paths::home() / "tmp";
}

bool hasVault(const fs::path& folder);

enum class Need { Folder, Vault };

// The demo's own folder (once it holds its vault, when that is needed).
std::optional<fs::path> demoFolder(Need need = Need::Vault)
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(childTemp(), ignored)) {
        if (entry.path().filename().string().rfind("ostrel-demo-", 0) == 0
            && (need == Need::Folder || hasVault(entry.path())))
            return entry.path();
    }
    return std::nullopt;
}

// What changes in a folder tree, as it happens: waitFor() looks again after each change (every
// folder in the tree watched, new ones as they come), and gives up when the child ends.
class FolderEvents {
public:
    explicit FolderEvents(fs::path root) : m_root(std::move(root)), m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        fs::create_directories(m_root);
        watchTree();
    }
    ~FolderEvents() { ::close(m_fd); }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    bool waitFor(const std::function<bool()>& reached, pid_t child, std::chrono::seconds limit)
    {
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool done = reached();
        while (!done && std::chrono::steady_clock::now() < deadline) {
            pollfd waits[] = {{m_fd, POLLIN, 0}, {ended, POLLIN, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (::poll(waits, 2, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0 || (waits[1].revents & POLLIN))
                break;
            char buffer[4096];
            while (::read(m_fd, buffer, sizeof buffer) > 0) {
            }
            watchTree();
            done = reached();
        }
        ::close(ended);
        return done;
    }

private:
    void watchTree()
    {
        constexpr uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE;
        ::inotify_add_watch(m_fd, m_root.c_str(), mask);
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(m_root, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            if (it->is_directory(ignored))
                ::inotify_add_watch(m_fd, it->path().c_str(), mask);
    }

    fs::path m_root;
    int m_fd;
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

std::string childLog()
{
    std::ifstream in(childTemp() / "ostrel.log");
    std::string text(std::istreambuf_iterator<char>(in), {});
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(ostrel::platform::Paths::home(), ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored))
        text += "\n  " + it->path().string();
    return text;
}

// Starts the executable on the platform given, the demo unless `argument` says otherwise, its
// output in the log.
pid_t startChild(const char* platform, const std::vector<std::pair<std::string, std::string>>& environment = {},
                 const char* argument = "--demo")
{
    fs::create_directories(childTemp());
    const pid_t child = ::fork();
    if (child == 0) {
        for (const auto& [name, value] : environment)
            ::setenv(name.c_str(), value.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", platform, 1);
        ::setenv("TMPDIR", childTemp().c_str(), 1);
        const int log = ::open((childTemp() / "ostrel.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execl(OSTREL_EXECUTABLE, OSTREL_EXECUTABLE, argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// Every path under the home folder, but the child's log and temporary folder.
std::set<std::string> homeTree()
{
    std::set<std::string> out;
    std::error_code ignored;
    const fs::path home = ostrel::platform::Paths::home();
    for (auto it = fs::recursive_directory_iterator(home, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        const std::string relative = fs::relative(it->path(), home).string();
        if (relative != "tmp" && relative != "tmp/ostrel.log" && relative.rfind(".cache", 0) != 0)
            out.insert(relative);
    }
    return out;
}

bool hasVault(const fs::path& folder)
{
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        if (it->path().extension() == ".ovault")
            return true;
    }
    return false;
}

} // namespace

// The real executable: the demo makes a folder of its own and a vault in it, and SIGTERM, SIGINT
// or SIGHUP at any moment of that ends it through the event loop, which removes the folder. (A
// signal that came before the window was up once killed it there and left the folder.)
TEST(WindowedStart, DemoEndsCleanlyOnAQuitSignalAtAnyMoment)
{
    enum class Moment { AtOnce, FolderMade, VaultMade };
    struct Case { const char* name; int signal; Moment moment; };
    const Case cases[] = {
        {"SIGTERM as it starts", SIGTERM, Moment::AtOnce},
        {"SIGTERM once its folder is made", SIGTERM, Moment::FolderMade},
        {"SIGINT once its folder is made", SIGINT, Moment::FolderMade},
        {"SIGTERM once its vault is made", SIGTERM, Moment::VaultMade},
        {"SIGINT once its vault is made", SIGINT, Moment::VaultMade},
        {"SIGHUP once its vault is made", SIGHUP, Moment::VaultMade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderEvents events(childTemp());
        const pid_t child = startChild("offscreen");
        ASSERT_GE(child, 0);
        Reaper reaper{child};
        std::optional<fs::path> folder;
        if (c.moment != Moment::AtOnce) {
            const auto reached = [&] {
                folder = demoFolder(Need::Folder);
                return folder && (c.moment == Moment::FolderMade || hasVault(*folder));
            };
            ASSERT_TRUE(events.waitFor(reached, child, 60s)) << "the demo did not get there: " << childLog();
        }
        ::kill(child, c.signal);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        reaper.pid = 0;
        if (c.moment == Moment::AtOnce) {
            // Before its handler is set the signal ends it, but then it has made nothing yet.
            EXPECT_TRUE(WIFEXITED(status) ? WEXITSTATUS(status) == 0 : WTERMSIG(status) == c.signal) << status;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << childLog();
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_FALSE(fs::exists(*folder));
        }
        EXPECT_FALSE(demoFolder(Need::Folder)) << childLog();
    }
}

// The real executable's window on an X server: a click of the test's own on the sidebar's row
// for this computer's shell opens a tab, typing reaches its shell, and the tab's screen shows
// the answer, read back through the primary selection a mouse drag over it makes.
TEST(WindowedStart, ShellTabFromTheSidebarOnAScreen)
{
    using namespace ostrel::app;
    test::qtApp();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    ASSERT_EQ(ostrel::testsupport::runCommand("command -v xdotool >/dev/null").exitCode, 0)
        << "xdotool is missing; scripts/bootstrap installs it for the tests";

    // Where things are in the executable's window: the same window, built here over the same
    // demo on the same display, lays out alike.
    QPoint rowAt;
    QRect terminalAt;
    QSize windowSize;
    {
        const auto app = AppState::make({"ostrel", "--demo"}, AppComposition::parts());
        const auto twin = AppComposition::window(app);
        twin.window->show();
        SidebarTree* tree = nullptr;
        QModelIndex row;
        ASSERT_TRUE(test::waitFor([&] {
            // The last row (a shell of this computer) that the sidebar's list shows: later ones
            // may lie below its scrolled end, where a click at the same spot lands on nothing.
            for (auto* each : twin.window->findChildren<QWidget*>())
                if (auto* candidate = dynamic_cast<SidebarTree*>(each); candidate && candidate->isVisible())
                    tree = candidate;
            if (!tree)
                return false;
            for (int at = 0; at < tree->rows()->rowCount(); ++at) {
                const QModelIndex index = tree->rows()->index(at);
                if (std::holds_alternative<SidebarEntry::Shell>(tree->rows()->row(at).item)
                    && tree->viewport()->rect().contains(tree->visualRect(index).center()))
                    row = index;
            }
            return row.isValid();
        }));
        windowSize = twin.window->size();
        rowAt = tree->viewport()->mapTo(twin.window, tree->visualRect(row).center());
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(row).center());
        ASSERT_TRUE(test::waitFor([&] { return twin.model->current() != nullptr; }));
        auto* view = dynamic_cast<TabTerminalView&>(twin.model->current()->view()).widget();
        ASSERT_TRUE(test::waitFor([&] { return view->isVisible() && view->width() > 200; }));
        terminalAt = QRect(view->mapTo(twin.window, QPoint(0, 0)), view->size());
        twin.model->closeAll();
        delete twin.window;
    }

    const pid_t child = startChild("xcb");
    ASSERT_GE(child, 0);
    Reaper reaper{child};
    const std::string window = mainWindowOf(child);
    ASSERT_FALSE(window.empty()) << childLog();
    const std::string geometry = xdotool("getwindowgeometry " + window);
    ASSERT_NE(geometry.find(std::to_string(windowSize.width()) + "x" + std::to_string(windowSize.height())),
              std::string::npos)
        << geometry;
    // The desktop matches the window to its entry by class, and shows its own icon.
    const auto properties = ostrel::testsupport::runCommand("xprop -id " + window + " WM_CLASS _NET_WM_ICON").output;
    EXPECT_NE(properties.find("WM_CLASS(STRING) = \"ostrel\", \"Ostrel\""), std::string::npos) << properties;
    EXPECT_NE(properties.find("Icon (16 x 16)"), std::string::npos);

    const auto at = [&](QPoint point) {
        return "--window " + window + " " + std::to_string(point.x()) + " " + std::to_string(point.y());
    };
    xdotool("mousemove " + at(rowAt) + " click 1");
    xdotool("windowfocus --sync " + window);

    // Drag over the whole terminal until its text shows the answer (or the time runs out). Each
    // drag makes the child take the primary selection anew, and it refuses a request stamped
    // before it took it: so the selection is read only once this process has heard of the new
    // owner (its clock then stands past that moment). A drag that takes no selection found no
    // terminal: on a loaded machine the first click can come before the window takes clicks, so
    // the row is clicked again, and nothing is typed until a terminal is there (without one a
    // key reaches whatever holds the focus: the space in the command presses the button that
    // hides the sidebar, and the row's spot is gone for good). The command is typed again while
    // the screen does not show it yet: keys typed before the new tab took the focus go elsewhere.
    int owners = 0;
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::selectionChanged, [&owners] { ++owners; });
    const QRect inside = terminalAt.adjusted(6, 6, -6, -6);
    std::string shown;
    const bool seen = test::waitFor(
        [&] {
            const int before = owners;
            xdotool("mousemove " + at(inside.topLeft()) + " mousedown 1 mousemove " + at(inside.center())
                    + " mousemove " + at(inside.bottomRight()) + " mouseup 1");
            if (!test::waitFor([&] { return owners > before; }, 10s)) {
                xdotool("mousemove " + at(rowAt) + " click 1");
                xdotool("windowfocus --sync " + window);
                return false;
            }
            shown = QGuiApplication::clipboard()->text(QClipboard::Selection).toStdString();
            if (shown.find("echo seen-") == std::string::npos) {
                xdotool("type --delay 30 'echo seen-$((6*7))'");
                xdotool("key Return");
            }
            return shown.find("seen-42") != std::string::npos;
        },
        120s);
    EXPECT_TRUE(seen) << "the screen showed: " << shown << "\n" << childLog();
}

// Quitting hung for ever while a pop-out window was open (the windows vanished, the process
// stayed, the demo's folder was left). Both ways of quitting, with a pop-out open: the process
// ends, and the demo leaves nothing behind in the person's folders.
TEST(WindowedStart, QuitsWithAPopOutOpenAndLeavesNothingBehindOnAScreen)
{
    using namespace ostrel::app;
    test::qtApp();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    ASSERT_EQ(ostrel::testsupport::runCommand("command -v xdotool >/dev/null").exitCode, 0)
        << "xdotool is missing; scripts/bootstrap installs it for the tests";

    // Where the File menu and its "Move Tab to Its Own Window" open, from a twin window.
    QPoint fileAt, moveAt;
    {
        const auto app = AppState::make({"ostrel", "--demo"}, AppComposition::parts());
        const auto twin = AppComposition::window(app);
        twin.window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(twin.window));
        auto* bar = twin.window->findChild<QMenuBar*>();
        ASSERT_TRUE(bar);
        QAction* file = bar->actions().front();
        ASSERT_EQ(file->text(), "File");
        QAction* move = nullptr;
        for (QAction* action : file->menu()->actions())
            if (action->text() == "Move Tab to Its Own Window")
                move = action;
        ASSERT_TRUE(move);
        const QRect fileRect = bar->actionGeometry(file);
        fileAt = bar->mapTo(twin.window, fileRect.center());
        moveAt = bar->mapTo(twin.window, fileRect.bottomLeft()) + file->menu()->actionGeometry(move).center();
        delete twin.window;
    }

    for (const std::string way : {"SIGTERM", "Ctrl+Q"}) {
        SCOPED_TRACE(way);
        const auto before = homeTree();
        const pid_t child = startChild("xcb");
        ASSERT_GE(child, 0);
        Reaper reaper{child};
        const std::string pid = std::to_string(child);
        const std::string window = mainWindowOf(child);
        ASSERT_FALSE(window.empty()) << childLog();
        const auto at = [&](QPoint point) {
            return "--window " + window + " " + std::to_string(point.x()) + " " + std::to_string(point.y());
        };
        xdotool("windowfocus --sync " + window);
        xdotool("key ctrl+shift+t");
        // Until the tab is there the menu item is greyed: try again until a window pops out.
        const auto windows = [&] {
            const std::string found = xdotool("search --onlyvisible --pid " + pid + " --name '.'");
            return std::count(found.begin(), found.end(), '\n');
        };
        ASSERT_TRUE(test::waitFor(
            [&] {
                xdotool("mousemove " + at(fileAt) + " click 1");
                xdotool("mousemove " + at(moveAt) + " click 1");
                if (windows() >= 2)
                    return true;
                xdotool("key Escape");
                return false;
            },
            60s))
            << childLog();

        if (way == "SIGTERM") {
            ::kill(child, SIGTERM);
        } else {
            xdotool("key ctrl+q");   // the pop-out has the focus: an application shortcut all the same
        }
        int status = 0;
        const bool ended = test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 60s);
        ASSERT_TRUE(ended) << "the process did not end: " << childLog();
        reaper.pid = 0;
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_FALSE(demoFolder()) << childLog();
        const auto after = homeTree();
        std::vector<std::string> added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
        EXPECT_TRUE(added.empty()) << "left behind: " << (added.empty() ? "" : added.front());
    }
}

// The real executable, signed out, while the keyring holds its call (its unlock prompt up, which
// it is given two minutes for): the window is up meanwhile, and SIGTERM or SIGHUP ends the
// process at once, through the event loop, with the single-instance lock let go. The start
// used to sit in the keyring's call with no window and no ear for the signals.
TEST(WindowedStart, AQuitSignalEndsAStartThatWaitsForTheKeyringOnAScreen)
{
    using namespace ostrel::app;
    test::qtApp();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs an X server; make test starts one";
    ASSERT_TRUE(test::hasXdotool()) << "xdotool is missing; scripts/bootstrap installs it for the tests";
    const fs::path config = ostrel::platform::Paths::configHome() / "Ostrel";
    fs::create_directories(config);
    std::ofstream(config / "supabase.json") << R"({"url": "https://backend.invalid", "publishableKey": "k"})";
    const std::string lock = ostrel::core::InstanceLock::defaultPath(std::string(ostrel::product::applicationId));

    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        ostrel::testsupport::StubbornKeyring prompting(ostrel::testsupport::StubbornKeyring::Answer::Prompting);
        const pid_t child = startChild("xcb", {}, "--no-activate");
        ASSERT_GE(child, 0);
        Reaper reaper{child};
        ASSERT_FALSE(mainWindowOf(child).empty()) << childLog();
        // The start's first call is still out: a start that waited for it before its window made
        // more calls once it ended (libsecret's own wait for an answer ends it in 25 s).
        ASSERT_EQ(prompting.held(), 1u) << "the window did not show while the keyring's call was out: " << childLog();
        EXPECT_EQ(ostrel::core::InstanceLock::holder(lock), child);

        ::kill(child, signal);
        int status = 0;
        const bool ended = test::waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s);
        ASSERT_TRUE(ended) << "the process waited on for the keyring: " << childLog();
        reaper.pid = 0;
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << ": " << childLog();
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ostrel::core::InstanceLock::holder(lock), std::nullopt);
        EXPECT_GT(prompting.held(), 0u) << "the keyring answered: the signal ended no wait";
    }
    ostrel::testsupport::Keyring::running();
}

// The executable answers before Qt starts: help and version on standard output, a mistake or
// a missing display as one line on standard error (where Qt used to abort).
TEST(WindowedStart, AnswersOnTheCommandLineBeforeAnyWindow)
{
    using ostrel::testsupport::runCommand;
    using ostrel::testsupport::shellQuote;
    const std::string program = shellQuote(OSTREL_EXECUTABLE);
    const std::string errors = shellQuote((ostrel::platform::Paths::home() / "errors.txt").string());
    const auto errorText = [&] {
        std::ifstream in(ostrel::platform::Paths::home() / "errors.txt");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        const char* arguments;
        const char* environment;
        int status;
        const char* output;   // the start of standard output
        const char* error;    // standard error, whole
    };
    const Case cases[] = {
        {"--help", "", 0, "Usage: ostrel [OPTION]...\n", ""},
        {"--version", "", 0, "Ostrel " OSTREL_VERSION "\n", ""},
        {"--demo --no-such-thing", "", 2, "", "ostrel: unknown option '--no-such-thing'; see ostrel --help\n"},
        {"--demo", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ", 1, "",
         "Ostrel needs a graphical session: no X or Wayland display was found.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto result = runCommand(std::string(c.environment) + program + " " + c.arguments + " 2>" + errors);
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_EQ(result.output.rfind(c.output, 0), 0u) << result.output;
        EXPECT_EQ(errorText(), c.error);
    }
}

// The real executable as an AI tool meets it: the running demo serves the control socket, a
// second process, `ostrel --mcp` under the official SDK client, lists the tools and calls one
// that reads the demo's hosts; the demo then ends and leaves neither its folder nor the socket.
TEST(WindowedStart, AnAiToolReachesTheRunningDemoThroughItsMcpHelper)
{
    const fs::path socket = childTemp() / "control.sock";
    const pid_t child = startChild("offscreen", {{"OSTREL_CONTROL_SOCKET", socket.string()}});
    ASSERT_GE(child, 0);
    Reaper reaper{child};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::optional<fs::path> folder;
    while (std::chrono::steady_clock::now() < deadline && !(fs::exists(socket) && folder)) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            reaper.pid = 0;
            FAIL() << "the demo ended early (status " << status << "): " << childLog();
        }
        folder = demoFolder();
        std::this_thread::sleep_for(50ms);   // another process's files: no event to wait on
    }
    ASSERT_TRUE(fs::exists(socket)) << "the demo serves no control socket: " << childLog();

    const auto drive = ostrel::testsupport::McpSdkClient::drive(
        R"([{"op":"list"},{"op":"call","name":"list_clients","arguments":{}}])", OSTREL_EXECUTABLE, {"--mcp"},
        {{"OSTREL_CONTROL_SOCKET", socket.string()}, {"MCP_CLIENT_NAME", "Test Agent"}});
    ASSERT_EQ(drive.exitCode, 0) << childLog();
    ASSERT_GE(drive.lines.size(), 3u);
    using ostrel::ai::JSON;
    EXPECT_EQ(JSON::parse(drive.lines[1]).value_or(JSON())["tools"].items().size(), 26u);
    const auto listed = JSON::parse(drive.lines[2]).value_or(JSON())["result"]["content"][0]["text"].str().value_or("");
    EXPECT_NE(listed.find("Servers"), std::string::npos) << listed;   // the demo's folder of hosts

    ::kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaper.pid = 0;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(socket));
    if (folder) {
        EXPECT_FALSE(fs::exists(*folder));
    }
}
