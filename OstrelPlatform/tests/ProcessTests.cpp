#include "OstrelPlatform/Process.h"

#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include <sys/stat.h>

using namespace ostrel;
using namespace ostrel::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

ProcessSpec shell(std::string script)
{
    return ProcessSpec{"/bin/sh", {"-c", std::move(script)}};
}

bool processGone(pid_t pid, Clock::duration limit)
{
    const Deadline deadline = Clock::now() + limit;
    CancelToken never;
    while (Clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        // Gone, or a zombie waiting for init to reap it: either way it no longer runs.
        if (!stat || text.find(") Z ") != std::string::npos)
            return true;
        never.waitFor(10ms);
    }
    return false;
}

} // namespace

TEST(Process, PassesInputAndKeepsOutputErrorsAndStatusApart)
{
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> input;
        std::string output, errors;
        std::optional<int> code;
        int signal;
    };
    const Case cases[] = {
        {"input echoed", "cat; echo oops >&2; exit 3", "hello\n", "hello\n", "oops\n", 3, 0},
        {"no input at all", "cat; echo done", std::nullopt, "done\n", "", 0, 0},
        {"killed by a signal", "kill -KILL $$", std::nullopt, "", "", std::nullopt, SIGKILL},
        {"a child that never reads its input", "exit 0", std::string(1 << 20, 'x'), "", "", 0, 0},
    };
    // The application does not ignore SIGPIPE as the test main does: a write into a closed
    // input must not end the process.
    const auto savedHandler = std::signal(SIGPIPE, SIG_DFL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessOptions options;
        options.input = c.input;
        options.timeout = 20s;
        const ProcessResult result = Process::run(shell(c.script), options);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.errors, c.errors);
        EXPECT_EQ(result.status.code, c.code);
        EXPECT_EQ(result.status.signal, c.signal);
        EXPECT_FALSE(result.outputCut);
    }
    std::signal(SIGPIPE, savedHandler);
}

TEST(Process, MovesMegabytesBothWaysWithoutStalling)
{
    // Input and output far past a pipe's buffer at once: writing everything before reading
    // would deadlock against a child that echoes as it reads.
    std::string input;
    for (int i = 0; input.size() < (4u << 20); ++i)
        input += "line " + std::to_string(i) + "\n";
    ProcessOptions options;
    options.input = input;
    options.timeout = 60s;
    const ProcessResult result = Process::run(ProcessSpec{"/bin/cat", {}}, options);
    EXPECT_EQ(result.output.size(), input.size());
    EXPECT_TRUE(result.output == input);
}

TEST(Process, EnvironmentFolderAndMergedErrors)
{
    testsupport::TempDir folder;
    ProcessSpec spec = shell("pwd; echo \"$OSTREL_PROBE\" >&2; echo \"${HOME:-no home}\"");
    spec.environment = Environment{{"OSTREL_PROBE", "seen"}};
    spec.workingDirectory = folder.path();
    spec.mergeErrors = true;
    const ProcessResult result = Process::run(spec, {});
    EXPECT_EQ(result.output, fs::canonical(folder.path()).string() + "\nseen\nno home\n");
    EXPECT_EQ(result.errors, "");

    const Environment withProbe = Process::environmentWith({{"PATH", "/nowhere"}});
    EXPECT_EQ(std::count_if(withProbe.begin(), withProbe.end(), [](const auto& p) { return p.first == "PATH"; }), 1);
}

TEST(Process, TimeLimitStopsTheWholeGroup)
{
    testsupport::TempDir folder;
    const fs::path pidFile = folder / "pid";
    // The grandchild keeps the output pipe open, so only stopping the group ends the read.
    ProcessOptions options;
    options.timeout = 300ms;
    const auto started = Clock::now();
    EXPECT_THROW(Process::run(shell("sleep 600 & echo $! > '" + pidFile.string() + "'; sleep 600"), options), TimeoutError);
    EXPECT_LT(Clock::now() - started, 10s);
    std::ifstream in(pidFile);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(processGone(grandchild, 10s)) << "the background child outlived the stop";
}

TEST(Process, AChildIgnoringTerminateIsKilled)
{
    ProcessOptions options;
    options.timeout = 200ms;
    const auto started = Clock::now();
    EXPECT_THROW(Process::run(shell("trap '' TERM; while :; do sleep 1; done"), options), TimeoutError);
    EXPECT_LT(Clock::now() - started, 10s);
}

TEST(Process, OutputPastTheCapStopsTheChild)
{
    ProcessOptions options;
    options.maxOutput = 1u << 20;
    options.timeout = 60s;
    const ProcessResult result = Process::run(ProcessSpec{"/usr/bin/yes", {}}, options);
    EXPECT_TRUE(result.outputCut);
    EXPECT_EQ(result.output.size(), 1u << 20);
    EXPECT_FALSE(result.status.succeeded());
}

TEST(Process, CancellationEndsARunningChild)
{
    CancelSource source;
    std::jthread canceller([&] {
        CancelToken{}.waitFor(100ms);
        source.cancel();
    });
    ProcessOptions options;
    options.timeout = 60s;
    EXPECT_THROW(Process::run(shell("sleep 600"), options, source.token()), CancelledError);
}

TEST(Process, ReadsAsTheChildPrintsAndTakesLaterInput)
{
    ChildProcess child(shell("echo ready; read code; echo \"got $code\""));
    const Deadline deadline = Clock::now() + 20s;
    auto first = child.read(deadline);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->bytes, "ready\n");
    EXPECT_TRUE(child.writeInput("1234\n", deadline));
    std::string rest;
    while (auto chunk = child.read(deadline))
        rest += chunk->bytes;
    EXPECT_EQ(rest, "got 1234\n");
    auto status = child.wait(deadline);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->succeeded());
    EXPECT_THROW(ChildProcess(ProcessSpec{"/nonexistent/program", {}}), ProcessStartError);
}

TEST(Process, FindLooksOnlyAtAbsoluteFoldersForRunnableFiles)
{
    testsupport::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    fs::create_directories(dir / "c" / "tool");                 // a folder of that name
    std::ofstream(dir / "a" / "tool") << "#!/bin/sh\n";        // not executable
    std::ofstream(dir / "b" / "tool") << "#!/bin/sh\n";
    fs::permissions(dir / "b" / "tool", fs::perms::owner_all);
    const std::string a = (dir / "a").string(), b = (dir / "b").string(), c = (dir / "c").string();

    struct Case {
        const char* name;
        std::string path;
        std::optional<fs::path> found;
    };
    const Case cases[] = {
        {"skips the folder, then the unrunnable file", c + ":" + a + ":" + b, dir / "b" / "tool"},
        {"empty and relative entries are never searched", "::.:relative", std::nullopt},
        {"nothing found", a, std::nullopt},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Process::find("tool", row.path), row.found);
    }
    EXPECT_EQ(Process::find((dir / "b" / "tool").string(), ""), dir / "b" / "tool");
    EXPECT_EQ(Process::find("", b), std::nullopt);
}

TEST(Process, RunAddsToTheEnvironmentAndRefusesAMissingProgram)
{
    ProcessSpec spec = shell("read line; echo \"$line $EXTRA\"; echo oops >&2; exit 3");
    spec.environment = Process::environmentWith({{"EXTRA", "there"}});
    ProcessOptions options;
    options.input = "hello\n";
    const ProcessResult result = Process::run(spec, options);
    EXPECT_EQ(result.status.code, 3);
    EXPECT_EQ(result.output, "hello there\n");
    EXPECT_EQ(result.errors, "oops\n");

    EXPECT_THROW(Process::run(ProcessSpec{"/nonexistent/no-such-program", {}}, options), ProcessStartError);
}

// Drained, a flood of output is cut at the limit and read on, so the child still ends normally.
TEST(Process, DrainsPastTheLimitAndKeepsTheStatus)
{
    ProcessOptions options;
    options.maxOutput = 1000;
    options.pastLimit = ProcessOptions::PastLimit::Drain;
    const ProcessResult result = Process::run(shell("head -c 5000000 /dev/zero; echo done >&2"), options);
    EXPECT_TRUE(result.outputCut);
    EXPECT_EQ(result.status.code, 0);
    EXPECT_EQ(result.output.size(), 1000u);
    EXPECT_EQ(result.errors, "done\n");
}

// The leader ends at once, but a background child it left holds the pipes open: at the limit
// the whole group goes, signalled while the leader is still unreaped.
TEST(Process, TimeoutEndsTheGroupOfALeaderThatHasEnded)
{
    testsupport::TempDir folder;
    const fs::path pidFile = folder / "pid";
    ProcessOptions options;
    options.timeout = 300ms;
    const auto started = Clock::now();
    EXPECT_THROW(Process::run(shell("sleep 300 & echo $! > '" + pidFile.string() + "'; exit 0"), options), TimeoutError);
    EXPECT_LT(Clock::now() - started, 5s);
    pid_t child = 0;
    std::ifstream(pidFile) >> child;
    std::remove(pidFile.c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(processGone(child, 10s)) << "the background child outlived the stop";
}
