#include "OstrelPlatform/ProcessFacts.h"

#include "OstrelPlatform/ProcessStat.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <string_view>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::platform::ProcessFacts {

namespace {

// Paths longer than this are cut by readlink and read as none.
constexpr size_t LinkLimit = 4096;

bool alive(pid_t pid, int pidfd)
{
    if (pidfd >= 0)
        return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::string> link(const std::string& path)
{
    std::string target(LinkLimit, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<size_t>(length) >= target.size())
        return std::nullopt;
    target.resize(static_cast<size_t>(length));
    return target;
}

std::optional<pid_t> parentOf(pid_t pid)
{
    const auto stat = readProcessStat(pid);
    return stat && stat->parent > 0 ? std::optional<pid_t>(stat->parent) : std::nullopt;
}

} // namespace

std::optional<std::string> executable(pid_t pid, int pidfd)
{
    if (pid <= 0)
        return std::nullopt;
    auto path = link("/proc/" + std::to_string(pid) + "/exe");
    // Read before the check: a process still there afterwards is the one that was read.
    if (!path || !alive(pid, pidfd))
        return std::nullopt;
    return path;
}

std::optional<std::string> parentExecutable(pid_t pid, int pidfd)
{
    const auto parent = pid > 0 ? parentOf(pid) : std::nullopt;
    if (!parent || !alive(pid, pidfd))
        return std::nullopt;
    const int parentFd = static_cast<int>(::syscall(SYS_pidfd_open, *parent, 0));
    // A parent that ended before its handle was taken left the child to another, whose number
    // the child now names; only a parent still the child's parent once its handle is held is.
    std::optional<std::string> path;
    if (parentFd >= 0 && parentOf(pid) == parent && alive(pid, pidfd))
        path = executable(*parent, parentFd);
    if (parentFd >= 0)
        ::close(parentFd);
    return path;
}

std::optional<std::string> ownExecutable()
{
    return link("/proc/self/exe");
}

} // namespace ostrel::platform::ProcessFacts
