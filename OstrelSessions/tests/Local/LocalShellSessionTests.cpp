#include "OstrelSessions/Local/AbandonedChildren.h"
#include "OstrelSessions/Local/LocalShellSession.h"
#include "OstrelSessions/Local/LocalShells.h"
#include "OstrelSessions/Local/Pty.h"

#include "OstrelPlatform/CoreDumps.h"
#include "OstrelPlatform/ProcessTree.h"
#include "OstrelPlatform/SandboxEntry.h"
#include "OstrelPlatform/UserNamespaces.h"

#include "SessionProbe.h"
#include "testsupport/OrdinaryAccount.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace ostrel::sessions;
using ostrel::sessions::test::SessionProbe;

namespace {

using Environment = std::map<std::string, std::string>;

LocalShellOptions shell(std::string script, bool login = false)
{
    LocalShellOptions options;
    options.executable = "/bin/sh";
    options.arguments = {"-c", std::move(script)};
    options.loginShell = login;
    return options;
}

struct ShellRun {
    std::shared_ptr<LocalShellSession> session;
    SessionProbe probe;
    explicit ShellRun(LocalShellOptions options) : session(std::make_shared<LocalShellSession>(std::move(options)))
    {
        probe.attach(*session);
    }
    SessionClosed runToEnd()
    {
        session->connect();
        EXPECT_TRUE(probe.waitForClosed(20s)) << probe.output();
        auto events = probe.closedEvents();
        return events.empty() ? SessionClosed{CloseReason::ConnectionLost} : events[0];
    }
};

std::string tempFolder()
{
    std::string folder = (std::filesystem::temp_directory_path() / "ostrel-shells-XXXXXX").string();
    EXPECT_TRUE(::mkdtemp(folder.data()));
    return folder;
}

void writeFile(const std::string& path, const std::string& text, mode_t mode)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
}

// Whether any process (a child or not) ends within `limit`.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return true;
    pollfd wait{fd, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(limit.count()));
    ::close(fd);
    return ready > 0;
}

// This process's children that still run, named by their command lines; those that ended are
// reaped.
std::map<pid_t, std::string> runningChildren()
{
    std::map<pid_t, std::string> out;
    DIR* folder = ::opendir("/proc");
    while (const dirent* item = folder ? ::readdir(folder) : nullptr) {
        const std::string name = item->d_name;
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat("/proc/" + name + "/stat");
        const std::string text((std::istreambuf_iterator<char>(stat)), {});
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(text.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        fields >> state >> parent;
        if (parent != ::getpid())
            continue;
        const pid_t pid = std::stoi(name);
        if (state == 'Z') {
            ::waitpid(pid, nullptr, 0);
            continue;
        }
        std::ifstream cmdline("/proc/" + name + "/cmdline");
        std::string command((std::istreambuf_iterator<char>(cmdline)), {});
        std::replace(command.begin(), command.end(), '\0', ' ');
        out.emplace(pid, command);
    }
    if (folder)
        ::closedir(folder);
    return out;
}

} // namespace

TEST(LocalShellSession, BuildsTheChildsEnvironment)
{
    LocalShellOptions options;
    options.executable = "/bin/bash";
    struct Case { const char* name; Environment base; Environment extra; Environment expected; };
    const Case cases[] = {
        {"nothing set gets a UTF-8 LANG", {{"HOME", "/h"}}, {},
         {{"HOME", "/h"}, {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Ostrel"},
          {"LANG", "C.UTF-8"}, {"SHELL", "/bin/bash"}}},
        {"LC_CTYPE without LANG gets no LANG", {{"LC_CTYPE", "de_DE.UTF-8"}}, {},
         {{"LC_CTYPE", "de_DE.UTF-8"}, {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"},
          {"TERM_PROGRAM", "Ostrel"}, {"SHELL", "/bin/bash"}}},
        {"the person's UTF-8 LANG stays", {{"LANG", "fr_FR.utf8"}}, {},
         {{"LANG", "fr_FR.utf8"}, {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"},
          {"TERM_PROGRAM", "Ostrel"}, {"SHELL", "/bin/bash"}}},
        {"a LANG that is no UTF-8 locale is replaced", {{"LANG", "C"}}, {},
         {{"LANG", "C.UTF-8"}, {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"},
          {"TERM_PROGRAM", "Ostrel"}, {"SHELL", "/bin/bash"}}},
        {"the options override everything", {{"TERM", "dumb"}}, {{"TERM", "vt100"}, {"SHELL", "/x"}},
         {{"TERM", "vt100"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Ostrel"}, {"LANG", "C.UTF-8"},
          {"SHELL", "/x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        options.environment = c.extra;
        EXPECT_EQ(LocalShellSession::environmentFor(c.base, options), c.expected);
    }
    // A fenced shell inherits nothing that names what lies outside its fence; what its own
    // options set, it gets.
    options.fence = ShellFence::Sandbox;
    options.environment = {{"SSH_AUTH_SOCK", "/fenced/agent.sock"}};
    const auto fenced = LocalShellSession::environmentFor(
        {{"HOME", "/h"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/b"},
         {"XAUTHORITY", "/h/.Xauthority"}, {"SSH_AUTH_SOCK", "/tmp/ssh-x/agent.1"}, {"TMUX", "/tmp/tmux-1/default,1,0"}},
        options);
    EXPECT_EQ(fenced, (Environment{{"HOME", "/h"}, {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"},
                                   {"TERM_PROGRAM", "Ostrel"}, {"LANG", "C.UTF-8"}, {"SHELL", "/bin/bash"},
                                   {"SSH_AUTH_SOCK", "/fenced/agent.sock"}}));
}

TEST(LocalShellSession, StartsTheProgramWithItsNameAndSize)
{
    // argv[0] as the program sees it, the size of its terminal, its folder and environment.
    ShellRun run(shell("tr '\\0' ' ' < /proc/$$/cmdline; echo; stty size; pwd; echo $TERM_PROGRAM $SHELL", true));
    EXPECT_EQ(LocalShellSession::argumentsFor(shell("x", true))[0], "-sh");
    EXPECT_EQ(LocalShellSession::argumentsFor(shell("x", false))[0], "sh");
    const auto end = run.runToEnd();
    EXPECT_EQ(end, (SessionClosed{CloseReason::Exited, 0}));
    const std::string out = run.probe.output();
    EXPECT_NE(out.find("-sh -c "), std::string::npos) << out;
    EXPECT_NE(out.find("24 80"), std::string::npos) << out;
    EXPECT_NE(out.find(std::getenv("HOME")), std::string::npos) << out;   // the home folder by default
    EXPECT_NE(out.find("Ostrel /bin/sh"), std::string::npos) << out;
    for (const auto& id : run.probe.outputThreads())
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(LocalShellSession, OddSizesFallBackAndResizeReachesTheTerminal)
{
    auto options = shell("stty size; read line; stty size");
    options.columns = 0;
    options.rows = -3;
    options.workingDirectory = "/";
    ShellRun run(options);
    run.session->resize(50, 10);                 // before connect: nothing
    run.session->connect();
    ASSERT_TRUE(run.probe.waitForOutput("24 80"));
    run.session->resize(132, 43);
    run.session->write("go\r");
    ASSERT_TRUE(run.probe.waitForClosed(20s));
    EXPECT_NE(run.probe.output().find("43 132"), std::string::npos) << run.probe.output();
    run.session->resize(10, 10);                 // after the end: nothing
}

TEST(LocalShellSession, ReportsHowTheShellEnded)
{
    struct Case { const char* name; std::string script; SessionClosed end; };
    const Case cases[] = {
        {"exit status", "exit 3", {CloseReason::Exited, 3}},
        {"killed", "kill -9 $$", {CloseReason::Exited, 137}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRun run(shell(c.script));
        EXPECT_EQ(run.runToEnd(), c.end);
        EXPECT_EQ(run.session->state(), SessionState::Closed);
    }
}

TEST(LocalShellSession, ACharacterCutByTheShellsEndShowsAsReplacement)
{
    ShellRun run(shell("printf 'end\\342\\202'"));
    EXPECT_EQ(run.runToEnd(), (SessionClosed{CloseReason::Exited, 0}));
    EXPECT_EQ(run.probe.outputAtClose(), "end\xEF\xBF\xBD");
}

// A program that does not read its input while text for it keeps coming: past the bound the
// session stops reading its output, and once it reads, every byte arrives.
TEST(LocalShellSession, TextAProgramDoesNotReadHoldsItsOutputPastTheBound)
{
    const std::string folder = tempFolder();
    const std::string flag = folder + "/go";
    const size_t total = 2 * WriteBacklog::Max;
    ShellRun run(shell("stty raw -echo; printf ready; while [ ! -e '" + flag + "' ]; do sleep 0.02; done; "
                       "printf 'got:%s:' $(head -c " + std::to_string(total) + " | wc -c)"));
    run.session->connect();
    ASSERT_TRUE(run.probe.waitForOutput("ready")) << run.probe.output();
    for (size_t sent = 0; sent < total; sent += 1024)
        run.session->write(std::string(1023, 'x') + "\n");
    EXPECT_TRUE(run.session->isReadingHeldForBacklog());
    EXPECT_LE(run.session->writeBacklog(), total);
    writeFile(flag, "", 0644);
    ASSERT_TRUE(run.probe.waitForOutput("got:" + std::to_string(total) + ":", 20s)) << run.probe.output();
    EXPECT_TRUE(run.probe.waitForClosed());
    EXPECT_FALSE(run.session->isReadingHeldForBacklog());
    EXPECT_EQ(run.session->writeBacklog(), 0u);
    std::filesystem::remove_all(folder);
}

TEST(LocalShellSession, CloseHangsUpAndKillsWhatIgnoresTheHangUp)
{
    // The last one's background job ignores the hang-up too, in a session of its own as
    // sudo's monitor is: it ends with the shell.
    struct Case { const char* name; std::string script; int64_t status; };
    const Case cases[] = {
        {"hang-up ends it", "echo ready; exec sleep 30", 129},
        {"hang-up ignored, killed later", "trap '' HUP; echo ready; sleep 30; sleep 30", 137},
        {"and what it started", "trap '' HUP; setsid sleep 300 & echo ready $!; wait; wait", 137},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellRun run(shell(c.script));
        run.session->connect();
        ASSERT_TRUE(run.probe.waitForOutput("\n"));
        ASSERT_TRUE(run.session->processId());
        std::istringstream said(run.probe.output());
        std::string word;
        pid_t started = 0;
        said >> word >> started;
        run.session->close();
        run.session->close();
        ASSERT_TRUE(run.probe.waitForClosed(20s));
        EXPECT_EQ(run.probe.closedEvents(), (std::vector<SessionClosed>{{CloseReason::UserClosed, c.status}}));
        EXPECT_FALSE(run.session->processId());
        if (started > 0) {
            EXPECT_TRUE(endsWithin(started, 10s));
        }
    }
}

// sudo in a terminal forks a monitor into a session of its own, and the monitor's child waits
// to be given sudo's own terminal before it starts the shell; a hang-up in that moment left all
// three running as root, the innermost spinning, and killing the outer sudo alone strands the
// other two. Sessions closed or dropped across the first moments of sudo's start, side by side,
// leave nothing. (Run as root, sudo asks nothing and reaches that moment; elsewhere it asks
// for a password, and the hang-up ends it while it asks.)
TEST(LocalShellSession, SudoEndedAsItStartsLeavesNothing)
{
    if (::access("/usr/bin/sudo", X_OK) != 0)
        GTEST_SKIP() << "sudo is missing; scripts/bootstrap installs it for the tests";
    // What loses its parent comes to this process instead of the system's first one, so
    // nothing left over escapes the count below.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    constexpr int Count = 32;
    std::vector<std::thread> starts;
    for (int i = 0; i < Count; ++i)
        starts.emplace_back([i] {
            LocalShellOptions options;
            options.executable = "/usr/bin/sudo";
            options.arguments = {"-s"};
            options.loginShell = false;
            options.environment = {{"SHELL", "/bin/sh"}};
            auto session = std::make_shared<LocalShellSession>(options);
            session->connect();
            // Ended at a different moment of sudo's start each (not a measurement).
            std::this_thread::sleep_for(std::chrono::milliseconds(i));
            if (i % 2)
                session->close();
        });
    for (auto& start : starts)
        start.join();
    EXPECT_TRUE(AbandonedChildren::drain(30s));
    const auto left = runningChildren();
    std::string named;
    for (const auto& [pid, command] : left)
        named += " " + std::to_string(pid) + ": " + command + ";";
    EXPECT_TRUE(left.empty()) << "left running:" << named;
    // Even a failed run leaves nothing.
    for (const auto& [pid, command] : left) {
        ostrel::platform::ProcessTree::end(pid);
        ::waitpid(pid, nullptr, 0);
    }
    runningChildren();
    ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

TEST(LocalShellSession, TypedTextReachesTheShell)
{
    ShellRun run(shell("read a; read b; echo \"got:$a:$b\""));
    run.session->connect();
    run.session->write("");
    run.session->write("héllo\r");
    run.session->write("wörld\r");
    ASSERT_TRUE(run.probe.waitForClosed(20s));
    EXPECT_NE(run.probe.output().find("got:héllo:wörld"), std::string::npos) << run.probe.output();
    run.session->write("after the end");
}

TEST(LocalShellSession, TheChildInheritsNoDescriptors)
{
    // Descriptors this process opened without close-on-exec, one far above 4095. Both sit
    // above the low numbers the shell itself uses for its pipeline while ls looks.
    const int opened = ::open("/dev/null", O_RDONLY);
    const int plain = ::fcntl(opened, F_DUPFD, 100);
    ::close(opened);
    const int high = ::fcntl(plain, F_DUPFD, 5000);
    ASSERT_GE(high, 5000);
    ShellRun run(shell("ls /proc/$$/fd | tr '\\n' ' '"));
    EXPECT_EQ(run.runToEnd().exitCode, 0);
    std::set<std::string> listed;
    std::istringstream words(run.probe.output());
    for (std::string word; words >> word;)
        listed.insert(word);
    EXPECT_TRUE(listed.contains("0") && listed.contains("2")) << run.probe.output();
    EXPECT_FALSE(listed.contains(std::to_string(plain))) << run.probe.output();
    EXPECT_FALSE(listed.contains(std::to_string(high))) << run.probe.output();
    ::close(plain);
    ::close(high);
}

TEST(LocalShellSession, ConnectFailuresAndConnectOnce)
{
    const std::string folder = tempFolder();
    auto refused = std::make_shared<LocalShellSession>(LocalShellOptions{folder + "/fish"});
    try {
        refused->connect();
        ADD_FAILURE() << "connected";
    } catch (const SessionError& error) {
        EXPECT_EQ(std::string(error.what()), folder + "/fish isn't a program that can be started.");
    }
    EXPECT_EQ(refused->state(), SessionState::Closed);

    // An executable file the system cannot run: the child ends with 127 at once.
    writeFile(folder + "/broken", "\x01\x02\x03", 0755);
    ShellRun broken(LocalShellOptions{folder + "/broken"});
    EXPECT_EQ(broken.runToEnd(), (SessionClosed{CloseReason::Exited, 127}));
    EXPECT_THROW(broken.session->connect(), SessionError);

    ShellRun never(shell("true"));
    never.session->close();
    EXPECT_EQ(never.session->state(), SessionState::Closed);
    EXPECT_THROW(never.session->connect(), SessionError);
    EXPECT_TRUE(never.probe.closedEvents().empty());
    std::filesystem::remove_all(folder);
}

// A fenced shell and everything it starts, a process that left its session and its parent
// (setsid and a double fork) and one in a namespace of its own nested inside included, run
// where the fence's namespace is in their chain; the caller hears of the namespace before the
// shell's first step, and an unfenced shell runs in this process's own namespace.
TEST(LocalShellSession, AFencedShellAndWhatItStartsCannotLeaveItsNamespace)
{
    namespace Spaces = ostrel::platform::UserNamespaces;
    const std::string folder = tempFolder();
    const std::string first = folder + "/first", pids = folder + "/pids";
    const std::string quiet = " </dev/null >/dev/null 2>&1";
    LocalShellOptions options = shell("echo started > " + first + "; (setsid sh -c 'echo $$ > " + pids
                                      + ".detached; exec sleep 30'" + quiet + " &); unshare -U sh -c 'echo $$ > " + pids
                                      + ".nested; exec sleep 30'" + quiet + " & sleep 30");
    options.fence = ShellFence::Sandbox;
    ShellRun run(options);
    std::optional<uint64_t> told;
    bool shellRanFirst = true;
    run.session->fenced = [&](uint64_t space) {
        told = space;
        shellRanFirst = std::filesystem::exists(first);
    };
    run.session->connect();
    ASSERT_TRUE(told.has_value());
    EXPECT_FALSE(shellRanFirst);
    EXPECT_NE(told, Spaces::own());
    const auto pidIn = [&](const std::string& name) {
        pid_t pid = 0;
        for (int tries = 0; tries < 400 && pid <= 0; ++tries) {
            std::ifstream file(pids + "." + name);
            if (!(file >> pid))
                std::this_thread::sleep_for(25ms);
        }
        return pid;
    };
    for (const char* name : {"detached", "nested"}) {
        SCOPED_TRACE(name);
        const pid_t pid = pidIn(name);
        ASSERT_GT(pid, 0);
        const auto chain = Spaces::chainOf(pid);
        ASSERT_TRUE(chain.has_value());
        EXPECT_NE(std::find(chain->begin(), chain->end(), *told), chain->end());
        ::kill(pid, SIGKILL);
    }
    run.session->close();
    EXPECT_TRUE(run.probe.waitForClosed(20s));

    ShellRun plain(shell("sleep 2"));
    plain.session->connect();
    const auto pid = plain.session->processId();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(Spaces::chainOf(*pid), std::vector<uint64_t>{});
    plain.session->close();
    EXPECT_TRUE(plain.probe.waitForClosed(20s));
    std::filesystem::remove_all(folder);
}

// Ostrel is not dumpable, and a child forked from a process that is not cannot write its own
// uid_map (its /proc files belong to root): as an ordinary account, a fenced shell of such a
// process still starts in a namespace of its own with the account mapped to itself, named to
// the caller before it runs, and gets the person's own core limit back.
TEST(LocalShellSession, AFencedShellStartsFromAProgramThatIsNotDumpable)
{
    namespace Spaces = ostrel::platform::UserNamespaces;
    const int status = ostrel::testsupport::OrdinaryAccount::run([] {
        rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        ostrel::platform::CoreDumps::refuse();
        const char* argv[] = {"sh", "-c", "cat /proc/self/uid_map; ulimit -c", nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        pid_t pid = 0;
        ostrel::platform::SandboxEntry sandbox{ostrel::platform::Sandbox::Plan{}};
        PtyFence fence;
        fence.sandbox = &sandbox;
        const int master = ostrel_pty_spawn("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp),
                                            nullptr, 80, 24, &pid, &fence);
        if (master < 0)
            return 20;   // the fence was refused
        const auto space = Spaces::of(pid);
        ::close(fence.release);
        std::string output;
        char buffer[512];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            output.append(buffer, size_t(n));
        ::close(master);
        ::waitpid(pid, nullptr, 0);
        std::istringstream words(output);   // the map's columns are padded
        output.clear();
        for (std::string word; words >> word;)
            output += word + " ";
        if (!space || space == Spaces::own())
            return 21;   // not named in a namespace of its own
        const std::string self = std::to_string(::geteuid());
        if (output.find(self + " " + self + " 1") == std::string::npos)
            return 22;
        if (output.find("unlimited") == std::string::npos)
            return 23;
        return 0;
    });
    EXPECT_EQ(status, 0) << "20: refused; 21: not named; 22: the account not mapped to itself; 23: no core limit back";
}

// A fenced shell's child waits inside its fence until the caller lets it go, and while it does
// another process of the account reads its memory (it must be dumpable to map its namespace):
// so by then it holds nothing of the program it was forked from. The secret is made at run
// time, so no image of the program holds it but the running one.
TEST(LocalShellSession, AFencedShellsChildHoldsNoneOfTheProgramsMemoryWhileItIsOpen)
{
    const int status = ostrel::testsupport::OrdinaryAccount::run([] {
        ostrel::platform::CoreDumps::refuse();
        std::string secret(64, '\0');
        if (::getrandom(secret.data(), secret.size(), 0) != ssize_t(secret.size()))
            return 19;
        const char* argv[] = {"sh", "-c", "exit 0", nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
        pid_t pid = 0;
        ostrel::platform::SandboxEntry sandbox{ostrel::platform::Sandbox::Plan{}};
        PtyFence fence;
        fence.sandbox = &sandbox;
        const int master = ostrel_pty_spawn("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp),
                                            nullptr, 80, 24, &pid, &fence);
        if (master < 0)
            return 20;
        // The child is inside and waits for the release: what a process of the account reads there.
        std::string seen(secret.size(), '\0');
        const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = memory >= 0
            && ::pread(memory, seen.data(), seen.size(), off_t(reinterpret_cast<uintptr_t>(secret.data())))
                == ssize_t(seen.size());
        if (memory >= 0)
            ::close(memory);
        ::close(fence.release);
        ::close(master);
        ::waitpid(pid, nullptr, 0);
        return read && seen == secret ? 21 : 0;
    });
    EXPECT_EQ(status, 0) << "20: refused; 21: the fenced child's memory showed the program's secret";
}

// A plan the size of ten thousand sockets, which outgrows a pipe, reaches the fenced shell's
// first step whole (the last file in it is hidden), and a step the system refuses that far
// into the plan is named by its own number.
TEST(LocalShellSession, AFencedShellsLargePlanReachesItsStepWhole)
{
    namespace Sandbox = ostrel::platform::Sandbox;
    const std::string folder = tempFolder();
    const std::string secret = folder + "/secret";
    writeFile(secret, "hidden\n", 0600);
    Sandbox::Plan plan;
    for (int i = 0; i < 10000; ++i)
        plan.nulled.push_back(folder + "/a-socket-that-has-gone-since-it-was-seen-" + std::to_string(i));
    plan.nulled.push_back(secret);
    const std::string script = "cat " + secret + "; echo read";
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};

    ostrel::platform::SandboxEntry sandbox(plan);
    ASSERT_GT(sandbox.encodedPlan().size(), size_t(1) << 19);
    PtyFence fence;
    fence.sandbox = &sandbox;
    pid_t pid = 0;
    const int master = ostrel_pty_spawn("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp),
                                        nullptr, 80, 24, &pid, &fence);
    ASSERT_GE(master, 0) << std::strerror(errno) << " " << sandbox.stepName(fence.failedStep);
    ::close(fence.release);
    std::string output;
    char buffer[512];
    for (pollfd wait{master, POLLIN, 0}; ::poll(&wait, 1, 10000) == 1;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, size_t(n));
    }
    ::close(master);
    EXPECT_TRUE(endsWithin(pid, 10s));
    ::waitpid(pid, nullptr, 0);
    EXPECT_NE(output.find("read"), std::string::npos) << output;
    EXPECT_EQ(output.find("hidden"), std::string::npos) << output;

    // A file where a folder should be: the tmpfs cannot go over it.
    plan.emptied = {{secret, 0700}};
    ostrel::platform::SandboxEntry refused(plan);
    fence = {};
    fence.sandbox = &refused;
    EXPECT_LT(ostrel_pty_spawn("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp), nullptr, 80,
                               24, &pid, &fence),
              0);
    EXPECT_EQ(fence.failedStep, plan.nulled.size());
    EXPECT_EQ(refused.stepName(fence.failedStep), "emptying " + secret);
    std::filesystem::remove_all(folder);
}

// A fenced shell's first step that stops before its word (a mount that hangs, SIGSTOP) once
// held its caller for ever: with no word within the bound the call fails with ETIMEDOUT, and
// the step is killed and reaped, so no child of the caller is left.
TEST(LocalShellSession, AFencedShellsStepWithNoWordIsKilledWithinItsBound)
{
    const int status = ostrel::testsupport::OrdinaryAccount::run(
        [] {
            ::setenv("OSTREL_TEST_STEP_STOPS", "1", 1);
            const char* argv[] = {"sh", "-c", "exit 0", nullptr};
            const char* envp[] = {"PATH=/usr/bin:/bin", nullptr};
            ostrel::platform::SandboxEntry sandbox{ostrel::platform::Sandbox::Plan{}};
            PtyFence fence;
            fence.sandbox = &sandbox;
            fence.reportWithin = 300ms;
            pid_t pid = 0;
            const int master = ostrel_pty_spawn("/bin/sh", const_cast<char* const*>(argv),
                                                const_cast<char* const*>(envp), nullptr, 80, 24, &pid, &fence);
            if (master >= 0)
                return 20;
            if (errno != ETIMEDOUT)
                return 21;
            return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD ? 0 : 22;
        },
        5s);
    EXPECT_EQ(status, 0) << "20: started; 21: another error; 22: the step was left behind; 124: it waited for ever";
}

// The fenced shell's first step starts outside the fence, where a loader's variable among the
// shell's (a login's values may have any name: LD_PRELOAD, LD_LIBRARY_PATH) would run code no
// fence holds: the step is loaded with the program's own environment, and the shell still gets
// its own.
TEST(LocalShellSession, AFencedShellsFirstStepIsLoadedWithTheProgramsOwnEnvironment)
{
    const int status = ostrel::testsupport::OrdinaryAccount::run([] {
        ostrel::platform::CoreDumps::refuse();
        ::setenv("OSTREL_PROGRAMS_OWN", "kept", 1);
        const char* argv[] = {"sh", "-c", "echo \"seen:$OSTREL_SHELLS_ONLY:${OSTREL_PROGRAMS_OWN-unset}\"", nullptr};
        const char* envp[] = {"PATH=/usr/bin:/bin", "OSTREL_SHELLS_ONLY=given", "LD_PRELOAD=/nonexistent/ostrel-x.so",
                              nullptr};
        pid_t pid = 0;
        ostrel::platform::SandboxEntry sandbox{ostrel::platform::Sandbox::Plan{}};
        PtyFence fence;
        fence.sandbox = &sandbox;
        const int master = ostrel_pty_spawn("/bin/sh", const_cast<char* const*>(argv), const_cast<char* const*>(envp),
                                            nullptr, 80, 24, &pid, &fence);
        if (master < 0)
            return 20;
        // The step waits for the release: its environment is still the one it was loaded with.
        std::string loaded;
        if (std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary); file)
            loaded.assign(std::istreambuf_iterator<char>(file), {});
        ::close(fence.release);
        std::string output;
        char buffer[512];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            output.append(buffer, size_t(n));
        ::close(master);
        ::waitpid(pid, nullptr, 0);
        if (loaded.find("OSTREL_SHELLS_ONLY") != std::string::npos || loaded.find("LD_PRELOAD") != std::string::npos)
            return 21;
        if (loaded.find("OSTREL_PROGRAMS_OWN=kept") == std::string::npos)
            return 22;
        if (output.find("seen:given:unset") == std::string::npos)
            return 23;
        return 0;
    });
    EXPECT_EQ(status, 0) << "20: refused; 21: the step was loaded with the shell's environment; "
                            "22: the step lost the program's own; 23: the shell's environment did not reach it whole "
                            "and alone";
}

TEST(LocalShells, OffersEachShellOnceInOrder)
{
    const std::string root = tempFolder();
    for (const char* path : {"/bin/bash", "/bin/zsh", "/bin/ksh", "/bin/dash", "/bin/rbash", "/usr/bin/tmux",
                             "/usr/bin/screen", "/opt/bin/bash", "/opt/bin/pwsh", "/opt/bin/nu", "/bin/plain"})
        writeFile(root + path, "#!/bin/sh\n", 0755);
    writeFile(root + "/bin/notrun", "", 0644);
    writeFile(root + "/shells", "# comment\n\n  " + root + "/bin/bash\t\n" + root + "/bin/ksh\n" + root
                  + "/bin/dash\n" + root + "/bin/rbash\n" + root + "/usr/bin/tmux\n" + root + "/usr/bin/screen\n"
                  + root + "/bin/notrun\n" + root + "/bin/missing\n" + root + "/bin/zsh\nrelative\n",
              0644);
    ShellSources sources;
    sources.shellsFile = root + "/shells";
    sources.knownPlaces = {root + "/opt/bin/bash", root + "/opt/bin/pwsh", root + "/opt/bin/nu"};
    auto ids = [](const std::vector<LocalShellProfile>& profiles) {
        std::vector<std::string> out;
        for (const auto& p : profiles)
            out.push_back(p.id + "=" + p.executable);
        return out;
    };
    EXPECT_EQ(ids(LocalShells::discover(sources)), (std::vector<std::string>{
        "bash=" + root + "/bin/bash", "zsh=" + root + "/bin/zsh", "pwsh=" + root + "/opt/bin/pwsh",
        "nu=" + root + "/opt/bin/nu"}));
    const auto profiles = LocalShells::discover(sources);
    EXPECT_EQ(profiles[2].name, "PowerShell");
    EXPECT_EQ(profiles[2].arguments, std::vector<std::string>{"-NoLogo"});
    EXPECT_EQ(profiles[3].name, "Nushell");

    // The login shell comes first and wins its file name.
    sources.loginShell = root + "/opt/bin/bash";
    EXPECT_EQ(LocalShells::discover(sources)[0].executable, root + "/opt/bin/bash");
    EXPECT_EQ(LocalShells::discover(sources)[1].id, "zsh");

    ShellSources none;
    none.shellsFile = root + "/missing";
    EXPECT_TRUE(LocalShells::discover(none).empty());
    EXPECT_EQ(LocalShells::defaultProfile(none), (LocalShellProfile{"sh", "sh", "/bin/sh", {}}));
    EXPECT_EQ(LocalShells::defaultProfile(sources).id, "bash");

    const auto options = profiles[0].options(100, 30, "/tmp");
    EXPECT_TRUE(options.loginShell);
    EXPECT_EQ(options.columns, 100);
    EXPECT_EQ(options.workingDirectory, "/tmp");
    EXPECT_TRUE(options.environment.empty());
    std::filesystem::remove_all(root);
}
