#include "testsupport/OrdinaryAccount.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::testsupport::OrdinaryAccount {

namespace {

constexpr uid_t Nobody = 65534;

bool isRoot()
{
    return ::geteuid() == 0;
}

} // namespace

uid_t uid()
{
    return isRoot() ? Nobody : ::geteuid();
}

gid_t gid()
{
    return isRoot() ? Nobody : ::getegid();
}

std::string commandPrefix()
{
    return isRoot() ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
}

std::filesystem::path makeFolder(const std::string& stem)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make " + pattern);
    if (::chown(pattern.c_str(), uid(), gid()) != 0 || ::chmod(pattern.c_str(), 0700) != 0)
        throw std::runtime_error("cannot hand " + pattern + " to the ordinary account");
    return pattern;
}

int run(const std::function<int()>& body, std::chrono::seconds limit)
{
    const std::filesystem::path home = makeFolder("ostrel-ordinary-home");
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("cannot fork");
    if (child == 0) {
        if (isRoot() && (::setgroups(0, nullptr) != 0 || ::setresgid(Nobody, Nobody, Nobody) != 0
                         || ::setresuid(Nobody, Nobody, Nobody) != 0))
            ::_exit(125);
        ::setenv("HOME", home.c_str(), 1);
        ::_exit(body());
    }
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd ended{handle, POLLIN, 0};
    const bool done = ::poll(&ended, 1, static_cast<int>(limit.count() * 1000)) == 1;
    if (!done)
        ::kill(child, SIGKILL);
    ::close(handle);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (!done)
        return 124;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace ostrel::testsupport::OrdinaryAccount
