// The real executable keeps its memory to itself in every mode: as an ordinary account (root
// reads any process), with `ulimit -c unlimited` in a folder of its own, another process of the
// same account cannot open its /proc/<pid>/mem, and SIGSEGV leaves no core there. A plain
// program started the same way shows that the computer would have let both happen.

#include "testsupport/OrdinaryAccount.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace Account = ostrel::testsupport::OrdinaryAccount;
using namespace std::chrono_literals;

namespace {

// A program started as the account in `folder`, cores unlimited, its input a pipe held open
// (the helper modes wait on it). Ended and reaped with the object.
class Started {
public:
    Started(const fs::path& folder, const fs::path& home, const std::vector<std::string>& argv)
    {
        int input[2];
        EXPECT_EQ(::pipe2(input, O_CLOEXEC), 0);
        m_pid = ::fork();
        if (m_pid == 0) {
            rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) {
                rlimit mine{};
                ::getrlimit(RLIMIT_CORE, &mine);
                mine.rlim_cur = mine.rlim_max;
                ::setrlimit(RLIMIT_CORE, &mine);
            }
            if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(Account::gid(), Account::gid(), Account::gid()) != 0
                                      || ::setresuid(Account::uid(), Account::uid(), Account::uid()) != 0))
                ::_exit(125);
            if (::chdir(folder.c_str()) != 0)
                ::_exit(125);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("TMPDIR", home.c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                                     "XDG_CACHE_HOME"})
                ::unsetenv(name);
            ::dup2(input[0], 0);
            const int log = ::open((home / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            std::vector<char*> pointers;
            for (const auto& each : argv)
                pointers.push_back(const_cast<char*>(each.c_str()));
            pointers.push_back(nullptr);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
        ::close(input[0]);
        m_input = input[1];
    }
    ~Started()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_input);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    pid_t pid() const { return m_pid; }
    // The signal that ended it, once it has, within `limit`.
    std::optional<int> signalAfter(int signal, std::chrono::seconds limit)
    {
        ::kill(m_pid, signal);
        const int handle = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        pollfd ended{handle, POLLIN, 0};
        const bool done = ::poll(&ended, 1, static_cast<int>(limit.count() * 1000)) == 1;
        ::close(handle);
        if (!done)
            return std::nullopt;
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFSIGNALED(status) ? std::optional(WTERMSIG(status)) : std::nullopt;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
};

// Whether another process of the account opens the program's memory.
bool accountOpensMemory(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    return Account::run([path] {
        const int fd = ::open(path.c_str(), O_RDONLY);
        return fd >= 0 ? 1 : 0;
    }) == 1;
}

// Waits until `pid` runs `program` (its command line's first word) and, when `turnedRoot`, until
// its /proc files belong to root, the kernel's mark of a process that is not dumpable: only then
// has it passed its entry.
bool reached(pid_t pid, const std::string& program, bool turnedRoot, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string folder = "/proc/" + std::to_string(pid);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(folder + "/cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), {});
        struct stat info {};
        if (line.substr(0, line.find('\0')) == program && ::stat((folder + "/mem").c_str(), &info) == 0
            && (!turnedRoot || info.st_uid == 0))
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A folder of the account's own, gone with the object.
struct AccountFolder {
    fs::path path;
    explicit AccountFolder(const std::string& stem) : path(Account::makeFolder(stem)) {}
    ~AccountFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Whether the demo's vault is made in `home`: the window is up and running by then.
bool demoRuns(const fs::path& home, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(home, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            if (it->path().extension() == ".ovault")
                return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool hasCore(const fs::path& folder)
{
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        if (entry.path().filename().string().rfind("core", 0) == 0)
            return true;
    return false;
}

} // namespace

TEST(PrivateMemory, NoModeLeavesACoreOrOpensItsMemoryToTheAccount)
{
    {
        const AccountFolder folder("ostrel-core-control"), home("ostrel-core-home");
        {
            Started control(folder.path, home.path, {"/bin/sleep", "60"});
            ASSERT_TRUE(reached(control.pid(), "/bin/sleep", false, 20s));
            EXPECT_TRUE(accountOpensMemory(control.pid())) << "the account cannot read a plain program's memory either";
            ASSERT_EQ(control.signalAfter(SIGSEGV, 20s), SIGSEGV);
        }
        if (!hasCore(folder.path))
            GTEST_SKIP() << "this computer sends cores elsewhere (core_pattern), so none would land in the folder";
    }

    struct Case { const char* name; std::vector<std::string> arguments; bool window; };
    const Case cases[] = {
        {"the window", {"--demo"}, true},
        {"the MCP server", {"--mcp"}, false},
        {"the git helper", {"--git-credential", "get"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AccountFolder folder("ostrel-core"), home("ostrel-core-home");
        std::vector<std::string> argv{OSTREL_EXECUTABLE};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        {
            Started program(folder.path, home.path, argv);
            ASSERT_TRUE(reached(program.pid(), OSTREL_EXECUTABLE, true, 30s)) << "it stayed dumpable";
            if (c.window) {
                ASSERT_TRUE(demoRuns(home.path, 60s)) << "the demo did not start";
            }
            EXPECT_FALSE(accountOpensMemory(program.pid()));
            EXPECT_EQ(program.signalAfter(SIGSEGV, 30s), SIGSEGV);
        }
        EXPECT_FALSE(hasCore(folder.path));
    }
}
