#include "OstrelPlatform/Paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The child's temporary folder: its own, so other tests' demo folders never mix in.
fs::path childTemp()
{
    return ostrel::platform::Paths::home() / "tmp";
}

bool hasVault(const fs::path& folder);

// The demo's own folder: the one that holds its vault.
std::optional<fs::path> demoFolder()
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(childTemp(), ignored)) {
        if (entry.path().filename().string().rfind("ostrel-demo-", 0) == 0 && hasVault(entry.path()))
            return entry.path();
    }
    return std::nullopt;
}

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

// The real executable: the demo opens its window over a vault of its own, and SIGTERM ends it
// through the event loop, which flushes and removes the demo's folder.
TEST(WindowedStart, DemoRunsAndEndsCleanlyOnSigterm)
{
    fs::create_directories(childTemp());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("TMPDIR", childTemp().c_str(), 1);
        const int log = ::open((childTemp() / "ostrel.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(log, STDOUT_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::execl(OSTREL_EXECUTABLE, OSTREL_EXECUTABLE, "--demo", static_cast<char*>(nullptr));
        _exit(127);
    }
    Reaper reaper{child};
    std::optional<fs::path> folder;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline && !(folder && hasVault(*folder))) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            reaper.pid = 0;
            FAIL() << "the demo ended early (status " << status << "): " << childLog();
        }
        folder = demoFolder();
        std::this_thread::sleep_for(50ms);   // waiting on another process's files: no event to wait on
    }
    ASSERT_TRUE(folder && hasVault(*folder)) << "the demo did not open its vault: " << childLog();
    std::this_thread::sleep_for(500ms);      // let the window come up before it is asked to end
    ::kill(child, SIGTERM);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    reaper.pid = 0;
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(*folder));
}
