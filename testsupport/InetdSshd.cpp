#include "testsupport/InetdSshd.h"

#include "testsupport/Command.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::testsupport {

namespace {

constexpr const char* SshdPath = "/usr/sbin/sshd";

void writeText(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::trunc) << text;
    ::chmod(path.c_str(), 0600);
}

} // namespace

InetdSshd::InetdSshd(const std::vector<std::string>& authorizedKeys,
           const std::vector<std::string>& extraConfig)
{
    std::string folder = (std::filesystem::temp_directory_path() / "ostrel-sshd-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("no temporary folder for sshd");
    m_folder = folder;
    const passwd* account = ::getpwuid(::getuid());
    if (!account)
        throw std::runtime_error("the test user has no account entry");
    m_user = account->pw_name;
    // As root, sshd wants its privilege separation folder, which a fresh machine lacks.
    if (::getuid() == 0)
        ::mkdir("/run/sshd", 0755);

    const std::string hostKey = (m_folder / "host_ed25519").string();
    const CommandResult made =
        runCommand("ssh-keygen -q -t ed25519 -N '' -f " + shellQuote(hostKey) + " 2>&1");
    if (made.exitCode != 0)
        throw std::runtime_error("ssh-keygen failed: " + made.output);
    std::string keys;
    for (const std::string& line : authorizedKeys)
        keys += line + "\n";
    writeText(m_folder / "authorized_keys", keys);
    std::string extra;
    for (const std::string& line : extraConfig)
        extra += line + "\n";
    writeText(m_folder / "sshd_config", extra +
              "HostKey " + hostKey + "\n"
              "AuthorizedKeysFile " + (m_folder / "authorized_keys").string() + "\n"
              "AllowUsers " + m_user + "\n"
              "PermitRootLogin prohibit-password\n"
              "PasswordAuthentication no\n"
              "KbdInteractiveAuthentication no\n"
              "StrictModes no\n"
              "UsePAM no\n"
              "PidFile none\n"
              "LogLevel DEBUG1\n");
    const CommandResult checked = runCommand(std::string(SshdPath) + " -t -f "
                                             + shellQuote((m_folder / "sshd_config").string()) + " 2>&1");
    if (checked.exitCode != 0)
        throw std::runtime_error("sshd refuses its test configuration: " + checked.output);
}

InetdSshd::~InetdSshd()
{
    for (pid_t child : m_children) {
        int status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (::waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
                break;
            }
            ::kill(child, SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_folder, ignored);
}

int InetdSshd::connect()
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    const std::string config = (m_folder / "sshd_config").string();
    const std::string logFile = (m_folder / "log").string();
    std::vector<std::string> argv = {SshdPath, "-i", "-e", "-f", config, "-E", logFile};
    std::vector<char*> args;
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, SshdPath, &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (result != 0) {
        ::close(fds[0]);
        throw std::runtime_error("could not start sshd");
    }
    m_children.push_back(pid);
    return fds[0];
}

std::string InetdSshd::log() const
{
    std::ifstream in(m_folder / "log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace ostrel::testsupport
