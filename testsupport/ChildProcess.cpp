#include "testsupport/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::testsupport {

ChildProcess::ChildProcess(std::vector<std::string> argv)
{
    std::string folder = (std::filesystem::temp_directory_path() / "ostrel-child-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("no temporary folder for a child process");
    m_folder = folder;
    m_logPath = m_folder + "/log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so ending it also ends what it starts (the shells of a telnetd).
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    const int result = ::posix_spawn(&m_pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0)
        throw std::runtime_error("could not start " + argv[0]);
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0) {
        ::kill(-m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(-m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(-m_pid, SIGKILL);    // whatever it left in its group
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

std::string ChildProcess::log() const
{
    std::ifstream in(m_logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string ChildProcess::lines() const
{
    std::string text = log();
    const size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::optional<std::string> ChildProcess::waitForLog(const std::function<bool(const std::string&)>& found,
                                                    std::chrono::milliseconds limit) const
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string text = lines();
        if (found(text))
            return text;
        if (std::chrono::steady_clock::now() > deadline)
            return std::nullopt;
        // A log file has no readiness to wait on; look again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::isRunning()
{
    if (m_pid <= 0)
        return false;
    int status;
    const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid)
        m_pid = -1;
    return done == 0;
}

} // namespace ostrel::testsupport
