#include "OstrelAppCore/Launch/BackgroundLogic.h"
#include "OstrelAppCore/Launch/InstanceLock.h"
#include "OstrelAppCore/Launch/LaunchOptions.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ostrel::core;
using Args = std::vector<std::string>;

TEST(LaunchOptions, PlainStarts)
{
    struct Case { Args args; bool plain; };
    const Case cases[] = {
        {{}, true},
        {{"--background"}, true},
        {{"--theme", "dark"}, true},
        {{"--theme"}, true},
        {{"-psn_0_1234"}, true},
        {{"-NSDocumentRevisionsDebugMode", "YES"}, true},
        {{"-AppleLanguages", "(en)", "--background"}, true},
        {{"--no-activate"}, false},
        {{"--demo"}, false},
        {{"--theme", "dark", "--bench"}, false},
        {{"--signin-screen"}, false},
        {{"--Background"}, false},
        {{"--background", "--demo"}, false},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(LaunchOptions::isPlainStart(c.args), c.plain);
    }
    EXPECT_TRUE(LaunchOptions::background({"--background"}, false));
    EXPECT_TRUE(LaunchOptions::background({}, true));
    EXPECT_FALSE(LaunchOptions::background({"--backgrounded"}, false));
}

TEST(InstanceLock, NamesAndPath)
{
    EXPECT_EQ(InstanceLock::name(std::nullopt), "instance-dev");
    EXPECT_EQ(InstanceLock::name(std::string()), "instance-dev");
    EXPECT_EQ(InstanceLock::name(std::string("app.ostrel")), "instance-app.ostrel");
    EXPECT_EQ(InstanceLock::defaultPath(std::nullopt),
              (ostrel::platform::Paths::dataFolder() / "instance-dev.lock").string());
}

namespace {

// A process the test forks to hold the lock: it says whether it took the lock, and keeps it until
// the test tells it to end.
class LockHolder {
public:
    // `hold` runs in the child, which exits after it.
    explicit LockHolder(const std::function<void(LockHolder&)>& hold)
    {
        EXPECT_EQ(pipe(m_ready), 0);
        EXPECT_EQ(pipe(m_done), 0);
        m_pid = fork();
        if (m_pid == 0) {
            hold(*this);
            _exit(0);
        }
    }
    ~LockHolder()
    {
        end();
        for (int fd : {m_ready[0], m_ready[1], m_done[0], m_done[1]})
            close(fd);
    }
    pid_t pid() const { return m_pid; }

    // In the child.
    void say(bool took)
    {
        const char byte = took ? 'y' : 'n';
        (void)!write(m_ready[1], &byte, 1);
    }
    void waitForEnd()
    {
        char wait;
        (void)!read(m_done[0], &wait, 1);
    }

    // In the test.
    bool tookLock()
    {
        char byte = 0;
        return read(m_ready[0], &byte, 1) == 1 && byte == 'y';
    }
    void end()
    {
        if (m_pid <= 0)
            return;
        (void)!write(m_done[1], "x", 1);
        waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }

private:
    int m_ready[2] = {-1, -1};
    int m_done[2] = {-1, -1};
    pid_t m_pid = -1;
};

} // namespace

// A holder in another process keeps the lock and its id until it releases.
TEST(InstanceLock, HeldByAnotherProcess)
{
    const std::string path = InstanceLock::defaultPath(std::nullopt);
    LockHolder child([&](LockHolder& self) {
        auto lock = InstanceLock::tryAcquire(path);
        self.say(lock != nullptr);
        self.waitForEnd();
        lock->release();
    });
    const pid_t childPid = child.pid();
    ASSERT_GE(childPid, 0);
    ASSERT_TRUE(child.tookLock());

    EXPECT_EQ(InstanceLock::tryAcquire(path), nullptr);
    EXPECT_EQ(InstanceLock::holder(path), childPid);
    EXPECT_EQ(ostrel::platform::Files::modeOf(path), 0600u);

    child.end();

    auto mine = InstanceLock::tryAcquire(path);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ostrel::platform::Files::readText(path), std::to_string(getpid()) + "\n");
    mine->release();
    EXPECT_EQ(InstanceLock::holder(path), std::nullopt);   // the old id stays, but nobody holds it
}

// Two starts at the same instant: the second reads the lock between the first one's flock and
// its number's write, and waits that moment for the number instead of naming process 0.
TEST(InstanceLock, AHolderStillWritingItsNumberIsWaitedFor)
{
    const std::string path = InstanceLock::defaultPath(std::nullopt);
    LockHolder child([&](LockHolder& self) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        self.say(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0);
        ::usleep(300000);
        const std::string pid = std::to_string(getpid()) + "\n";
        (void)!::pwrite(fd, pid.data(), pid.size(), 0);
        self.waitForEnd();
    });
    ASSERT_GE(child.pid(), 0);
    ASSERT_TRUE(child.tookLock());
    EXPECT_EQ(InstanceLock::holder(path), child.pid());
}

TEST(InstanceLock, HolderReadsWhatTheFileSays)
{
    const std::string path = InstanceLock::defaultPath(std::nullopt);
    EXPECT_EQ(InstanceLock::holder(path), std::nullopt);   // no file
    struct Case { std::string content; int32_t pid; };
    for (const Case& c : {Case{" 4242\n", 4242}, Case{"abc", 0}, Case{"", 0}, Case{"+17", 17}}) {
        SCOPED_TRACE(c.content);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, c.content.data(), c.content.size()), static_cast<ssize_t>(c.content.size()));
        EXPECT_EQ(InstanceLock::holder(path), std::nullopt);   // written, but nobody holds it
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(InstanceLock::holder(path), c.pid);
        ::close(fd);
    }
}

TEST(BackgroundLogic, ConfirmTexts)
{
    EXPECT_EQ(BackgroundLogic::confirmText(OpenWork::none(), "Quitting Ostrel"), std::nullopt);

    OpenWork tunnel;
    tunnel.tunnels = {"t1"};
    EXPECT_EQ(BackgroundLogic::quitQuestion(tunnel, false),
              "Quitting Ostrel will end:\n\n1 open tunnel:\n  \u2022 t1\n\nContinue?");
    EXPECT_EQ(BackgroundLogic::quitQuestion(tunnel, true), std::nullopt);

    OpenWork busy;
    busy.aiSessions = {"a", "b"};
    for (int i = 0; i < 11; ++i)
        busy.transfers.push_back("f" + std::to_string(i));
    const auto text = *BackgroundLogic::confirmText(busy, "Locking Ostrel");
    EXPECT_EQ(text.substr(0, 58), "Locking Ostrel will end:\n\n2 sessions opened by AI tools:\n ");
    EXPECT_NE(text.find("11 file transfers in progress:\n  \u2022 f0"), std::string::npos);
    EXPECT_NE(text.find("  \u2022 f7\n  \u2022 and 3 more\n\nContinue?"), std::string::npos);
    EXPECT_EQ(text.find("f8"), std::string::npos);

    busy.transfers.resize(8);
    EXPECT_EQ(BackgroundLogic::confirmText(busy, "x")->find("more"), std::string::npos);
}

TEST(BackgroundLogic, StatusAndHiding)
{
    OpenWork work;
    work.aiSessions = {"a"};
    work.tunnels = {"t"};
    work.transfers = {"x", "y"};
    EXPECT_EQ(BackgroundLogic::status(true, work), "Signed in: 1 AI session, 1 tunnel");
    EXPECT_EQ(BackgroundLogic::status(true, OpenWork::none()), "Signed in: 0 AI sessions, 0 tunnels");
    EXPECT_EQ(BackgroundLogic::status(false, work), "Locked: click to sign in");
    EXPECT_EQ(BackgroundLogic::tooltip(false, work), "Ostrel\nLocked: click to sign in");

    using BackgroundLogic::shouldHideOnClose;
    EXPECT_TRUE(shouldHideOnClose({.menuBarAvailable = true, .keepRunning = true, .signedIn = true}));
    EXPECT_FALSE(shouldHideOnClose({.menuBarAvailable = true, .keepRunning = true, .quitting = true, .signedIn = true,
                                    .waitsWhenLocked = true}));
    EXPECT_FALSE(shouldHideOnClose({.keepRunning = true, .signedIn = true, .waitsWhenLocked = true}));   // no tray item
    EXPECT_FALSE(shouldHideOnClose({.menuBarAvailable = true, .keepRunning = true, .signedIn = true,
                                    .waitsWhenLocked = true, .sessionEnding = true}));
    EXPECT_TRUE(shouldHideOnClose({.menuBarAvailable = true, .waitsWhenLocked = true}));   // locked: it waits
    EXPECT_FALSE(shouldHideOnClose({.menuBarAvailable = true, .keepRunning = true}));
    EXPECT_FALSE(shouldHideOnClose({.menuBarAvailable = true, .signedIn = true, .waitsWhenLocked = true}));   // the setting
}
