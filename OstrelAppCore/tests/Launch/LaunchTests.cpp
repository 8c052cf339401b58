#include "OstrelAppCore/Launch/BackgroundLogic.h"
#include "OstrelAppCore/Launch/InstanceLock.h"
#include "OstrelAppCore/Launch/LaunchOptions.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"

#include <gtest/gtest.h>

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

// A holder in another process keeps the lock and its id until it releases.
TEST(InstanceLock, HeldByAnotherProcess)
{
    const std::string path = InstanceLock::defaultPath(std::nullopt);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto lock = InstanceLock::tryAcquire(path);
        const char byte = lock ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        char wait;
        (void)!read(done[0], &wait, 1);
        lock->release();
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    EXPECT_EQ(InstanceLock::tryAcquire(path), nullptr);
    EXPECT_EQ(InstanceLock::holder(path), child);
    EXPECT_EQ(ostrel::platform::Files::modeOf(path), 0600u);

    (void)!write(done[1], "x", 1);
    int status = 0;
    waitpid(child, &status, 0);

    auto mine = InstanceLock::tryAcquire(path);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ostrel::platform::Files::readText(path), std::to_string(getpid()) + "\n");
    mine->release();
    EXPECT_EQ(InstanceLock::holder(path), std::nullopt);   // the old id stays, but nobody holds it
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
}

// Two starts at the same instant: the second reads the lock between the first one's flock and
// its number's write, and waits that moment for the number instead of naming process 0.
TEST(InstanceLock, AHolderStillWritingItsNumberIsWaitedFor)
{
    const std::string path = InstanceLock::defaultPath(std::nullopt);
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        const char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        ::usleep(300000);
        const std::string pid = std::to_string(getpid()) + "\n";
        (void)!::pwrite(fd, pid.data(), pid.size(), 0);
        char wait;
        (void)!read(done[0], &wait, 1);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_EQ(InstanceLock::holder(path), child);
    (void)!write(done[1], "x", 1);
    waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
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
