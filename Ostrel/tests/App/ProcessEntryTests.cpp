#include "Ostrel/App/ProcessEntry.h"

#include "OstrelAppCore/Launch/ShowChannel.h"
#include "OstrelPlatform/Paths.h"

#include <gtest/gtest.h>

#include <chrono>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrel::app;
using Args = std::vector<std::string>;

namespace {

struct Captured {
    std::string output, errors;
    ModeConsole console()
    {
        return {[](size_t) -> std::optional<std::string> { return std::string(); }, [this](std::string_view t) { output += t; },
                [this](std::string_view t) { errors += t; }};
    }
};

// Another copy: a child process that holds the lock and answers the show channel, reporting
// each show request through a pipe.
class RunningCopy {
public:
    // `shows`: whether it shows its window when asked; a stuck one hears and does nothing.
    // `starting`: how long it holds the lock before its show channel is there.
    explicit RunningCopy(bool shows = true, std::chrono::milliseconds starting = std::chrono::milliseconds(0))
    {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(m_shown), 0);
        EXPECT_EQ(::pipe(m_quit), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            auto lock = ostrel::core::InstanceLock::tryAcquire(
                ostrel::core::InstanceLock::defaultPath(std::string("app.ostrel.Ostrel")));
            if (starting.count() > 0) {
                (void)!::write(ready[1], lock ? "y" : "n", 1);
                ::usleep(static_cast<useconds_t>(starting.count() * 1000));
            }
            ostrel::core::ShowChannel channel(ProcessEntry::lockName(), [this, shows] {
                (void)!::write(m_shown[1], "s", 1);
                return shows;
            });
            if (starting.count() == 0)
                (void)!::write(ready[1], lock ? "y" : "n", 1);
            char byte;
            (void)!::read(m_quit[0], &byte, 1);
            _exit(0);
        }
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        EXPECT_EQ(byte, 'y');
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~RunningCopy()
    {
        (void)!::write(m_quit[1], "q", 1);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        for (int fd : {m_shown[0], m_shown[1], m_quit[0], m_quit[1]})
            ::close(fd);
    }
    bool wasShown()
    {
        pollfd watch{m_shown[0], POLLIN, 0};
        if (::poll(&watch, 1, 10000) != 1)
            return false;
        char byte;
        return ::read(m_shown[0], &byte, 1) == 1;
    }
    pid_t pid() const { return m_pid; }
    bool shownSince()
    {
        pollfd watch{m_shown[0], POLLIN, 0};
        return ::poll(&watch, 1, 0) == 1;
    }

private:
    pid_t m_pid = -1;
    int m_shown[2];
    int m_quit[2];
};

} // namespace

// Every mode a person or another program may start is in the help, with its line.
TEST(ProcessEntry, TheHelpListsEveryMode)
{
    const std::string help = ProcessEntry::usage();
    for (const char* mode : {"  --mcp  ", "  --mcp-host  ", "  --git-credential OPERATION", "  --phone-prompt  ",
                             "  --phone-test-prompt\n", "  --register-guide-host, --unregister-guide-host\n",
                             "  --crash-report-test\n"})
        EXPECT_NE(help.find(mode), std::string::npos) << mode;
}

TEST(ProcessEntry, FirstPlainStartHoldsTheLock)
{
    Captured captured;
    auto decision = ProcessEntry::decide({"ostrel"}, captured.console());
    EXPECT_FALSE(decision.exitStatus);
    ASSERT_NE(decision.lock, nullptr);
    EXPECT_FALSE(decision.background);
    EXPECT_EQ(ostrel::core::InstanceLock::holder(decision.lock->path()), ::getpid());

    auto helper = ProcessEntry::decide({"ostrel", "--phone-prompt"}, captured.console());
    EXPECT_EQ(helper.exitStatus, 0);                // a helper role, not a windowed start
    EXPECT_EQ(helper.lock, nullptr);
    decision.lock->release();
}

TEST(ProcessEntry, SecondStartsHandOverOrEndQuietly)
{
    RunningCopy running;
    Captured captured;
    const auto second = ProcessEntry::decide({"ostrel", "--theme", "dark"}, captured.console());
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_EQ(second.lock, nullptr);
    EXPECT_TRUE(running.wasShown());

    const auto quiet = ProcessEntry::decide({"ostrel", "--background"}, captured.console());
    EXPECT_EQ(quiet.exitStatus, 0);
    EXPECT_FALSE(running.shownSince());             // a background start posts nothing
    EXPECT_TRUE(captured.output.empty());

    // Starts that would open the same vault beside the running copy are refused.
    for (const char* option : {"--no-activate", "--bench", "--signin-screen"}) {
        Captured refused;
        const auto decision = ProcessEntry::decide({"ostrel", option}, refused.console());
        EXPECT_EQ(decision.exitStatus, 1) << option;
        EXPECT_NE(refused.errors.find("Another copy of Ostrel is running"), std::string::npos);
    }
    // The demo opens nothing of the person's and may run beside it.
    const auto demo = ProcessEntry::decide({"ostrel", "--demo"}, captured.console());
    EXPECT_FALSE(demo.exitStatus);
    EXPECT_EQ(demo.lock, nullptr);
}

// A copy that holds the lock but does not show its window when asked (its main thread is
// stuck): the start says so, with the process to end, instead of ending silently.
TEST(ProcessEntry, ACopyThatDoesNotShowItsWindowIsNamed)
{
    RunningCopy stuck(false);
    Captured captured;
    const auto second = ProcessEntry::decide({"ostrel"}, captured.console());
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.lock, nullptr);
    EXPECT_TRUE(stuck.wasShown());   // it was asked
    EXPECT_NE(captured.errors.find("didn't show its window"), std::string::npos) << captured.errors;
    EXPECT_NE(second.notice.value_or("").find("didn't show its window"), std::string::npos);   // in a window too
    EXPECT_NE(captured.errors.find("kill " + std::to_string(stuck.pid())), std::string::npos) << captured.errors;
}

// Two starts at the same instant (a double click on the launcher): the second finds the lock
// held by a copy still starting, with no show channel yet. It waits for it, and once that copy
// shows its window ends without a word (it used to say the copy "didn't show its window").
TEST(ProcessEntry, ACopyStillStartingIsWaitedForAndTheSecondEndsQuietly)
{
    RunningCopy starting(true, std::chrono::milliseconds(1500));
    Captured captured;
    const auto second = ProcessEntry::decide({"ostrel"}, captured.console());
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_EQ(second.lock, nullptr);
    EXPECT_FALSE(second.notice) << *second.notice;
    EXPECT_TRUE(captured.errors.empty()) << captured.errors;
    EXPECT_TRUE(starting.wasShown());
}

TEST(ProcessEntry, ALockThatCannotBeTakenStopsTheStart)
{
    // A lock file nobody holds but that this user cannot open.
    const auto path = ostrel::core::InstanceLock::defaultPath(std::string("app.ostrel.Ostrel"));
    ::mkdir(path.c_str(), 0700);               // a folder where the file should be
    Captured captured;
    const auto decision = ProcessEntry::decide({"ostrel"}, captured.console());
    EXPECT_EQ(decision.exitStatus, 1);
    EXPECT_NE(captured.errors.find("couldn't take its instance lock"), std::string::npos);
    ::rmdir(path.c_str());
}

// The command line a person types: help and version answer at once; a mistake is one line.
TEST(ProcessEntry, HelpVersionAndMistakesAnswerBeforeAnyWindow)
{
    struct Case {
        Args args;
        int status;
        const char* output;   // the start of standard output
        const char* errors;   // standard error, whole
    };
    const Case cases[] = {
        {{"ostrel", "--help"}, 0, "Usage: ostrel [OPTION]...\n", ""},
        {{"ostrel", "--demo", "-h"}, 0, "Usage: ostrel [OPTION]...\n", ""},
        {{"ostrel", "--version"}, 0, "Ostrel " OSTREL_VERSION "\n", ""},
        {{"ostrel", "--frobnicate"}, 2, "", "ostrel: unknown option '--frobnicate'; see ostrel --help\n"},
        {{"ostrel", "--demo", "stray"}, 2, "", "ostrel: unexpected argument 'stray'; see ostrel --help\n"},
        {{"ostrel", "--theme"}, 2, "", "ostrel: --theme needs a value; see ostrel --help\n"},
        {{"ostrel", "-platformpluginpath", "/tmp/x"}, 2, "",
         "ostrel: -platformpluginpath would load code from a folder into Ostrel, which it doesn't take on its command "
         "line; see ostrel --help\n"},
        {{"ostrel", "--platformpluginpath=/tmp/x"}, 2, "", "ostrel: unknown option '--platformpluginpath=/tmp/x'; see ostrel --help\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        Captured captured;
        const auto decision = ProcessEntry::decide(c.args, captured.console());
        EXPECT_EQ(decision.exitStatus, c.status);
        EXPECT_EQ(decision.lock, nullptr);
        EXPECT_EQ(captured.output.rfind(c.output, 0), 0u) << captured.output;
        EXPECT_EQ(captured.errors, c.errors);
    }
    // What the toolkit, the desktop and our own switches pass is no mistake.
    for (const Args& fine : {Args{"--demo", "--theme", "light", "--no-activate"}, Args{"--bench", "report.txt"},
                             Args{"-platform", "xcb", "--style", "Fusion", "-reverse"}, Args{"-session", "1234_5"},
                             Args{"--bench", "--demo"}})
        EXPECT_EQ(ProcessEntry::unknownArgument(fine), std::nullopt) << fine.front();
}
