#include "OstrelPlatform/Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

using namespace ostrel::platform;
using namespace std::chrono_literals;

TEST(Process, RunsWithEnvironmentInputAndStatus)
{
    Process::Options options;
    options.argv = {"/bin/sh", "-c", "read line; echo \"$line $EXTRA\"; echo oops >&2; exit 3"};
    options.environment = {{"EXTRA", "there"}};
    options.input = "hello\n";
    const auto result = Process::run(options);
    EXPECT_TRUE(result.launched);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "hello there\n");
    EXPECT_EQ(result.errors, "oops\n");

    options.argv = {"no-such-program-anywhere"};
    EXPECT_FALSE(Process::run(options).launched);
}

// A flood of output is cut at the limit and drained, so the child still ends normally.
TEST(Process, KeepsAtMostTheLimit)
{
    Process::Options options;
    options.argv = {"/bin/sh", "-c", "head -c 5000000 /dev/zero; echo done >&2"};
    options.outputLimit = 1000;
    const auto result = Process::run(options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output.size(), 1000u);
    EXPECT_EQ(result.errors, "done\n");
}

// At the limit the whole group goes, a background child that holds the pipes included.
TEST(Process, TimeoutEndsTheWholeGroup)
{
    const std::string pidFile = testing::TempDir() + "/child.pid";
    Process::Options options;
    options.argv = {"/bin/sh", "-c", "sleep 300 & echo $! > '" + pidFile + "'; exit 0"};
    options.timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    const auto result = Process::run(options);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    ASSERT_GT(child, 0);
    // The background sleep was our grandchild: once killed it is reaped by init; wait for that.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (::kill(child, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);   // polling the condition
    EXPECT_NE(::kill(child, 0), 0);
}
