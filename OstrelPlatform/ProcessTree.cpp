#include "OstrelPlatform/ProcessTree.h"

#include "OstrelPlatform/ProcessStat.h"

#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrel::platform::ProcessTree {

namespace {

// Rounds of looking again for processes started while the others were being stopped; each
// round finds at most the children the last one's processes made before they stopped.
constexpr int MaxRounds = 64;

using Entry = ProcessStat;

int openPidFd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool signalPidFd(int fd, int signal)
{
    return ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
}

std::vector<Entry> allProcesses()
{
    std::vector<Entry> out;
    DIR* folder = ::opendir("/proc");
    if (!folder)
        return out;
    while (const dirent* item = ::readdir(folder))
        if (const auto pid = processNumber(item->d_name))
            if (auto entry = readProcessStat(*pid))
                out.push_back(*entry);
    ::closedir(folder);
    return out;
}

// The child's descendants and the members of its group and session, as the system lists
// them now; zombies are left out (they start nothing and go with their parent's wait).
std::set<pid_t> members(pid_t child)
{
    const std::vector<Entry> entries = allProcesses();
    std::set<pid_t> found{child};
    for (const auto& entry : entries)
        if (entry.group == child || entry.session == child)
            found.insert(entry.pid);
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& entry : entries)
            if (!found.contains(entry.pid) && found.contains(entry.parent))
                grew = found.insert(entry.pid).second || grew;
    }
    std::set<pid_t> live;
    for (const auto& entry : entries)
        if (found.contains(entry.pid) && entry.state != 'Z' && entry.state != 'X')
            live.insert(entry.pid);
    return live;
}

// Whether `child` is an unreaped child of this process: only then is its number surely its own.
bool isOwnChild(int pidFd)
{
    siginfo_t info {};
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd), &info,
                    WEXITED | WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) == 0;
}

// Takes hold of a process found in the tree: true when held now, false when it is gone or not
// one of the tree after all, nothing when its parent is not held yet (a later pass decides).
std::optional<bool> hold(pid_t pid, pid_t child, std::map<pid_t, int>& held)
{
    const int fd = openPidFd(pid);
    if (fd < 0)
        return false;
    // Looked up again now that it is held by its descriptor: still one of the tree, so still
    // the process that was found.
    const auto entry = readProcessStat(pid);
    if (entry && (entry->group == child || entry->session == child || held.contains(entry->parent))) {
        held.emplace(pid, fd);
        return true;
    }
    ::close(fd);
    if (entry && entry->state != 'Z')
        return std::nullopt;
    return false;
}

} // namespace

bool waitForEnd(pid_t child, std::chrono::milliseconds limit)
{
    const int fd = openPidFd(child);
    if (fd < 0)
        return true;
    if (!isOwnChild(fd)) {
        ::close(fd);
        return true;
    }
    // The descriptor reads as ready once the process has ended.
    pollfd wait{fd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&wait, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    ::close(fd);
    return ready > 0;
}

void end(pid_t child)
{
    const int own = openPidFd(child);
    if (own < 0)
        return;
    if (!isOwnChild(own)) {
        ::close(own);
        return;
    }
    // Each process is held by a descriptor from the moment it is found, so a number that is
    // freed and reused meanwhile never sends a signal to a stranger.
    std::map<pid_t, int> held{{child, own}};
    signalPidFd(own, SIGSTOP);
    for (int round = 0; round < MaxRounds; ++round) {
        std::set<pid_t> waiting;
        for (const pid_t pid : members(child))
            if (!held.contains(pid))
                waiting.insert(pid);
        if (waiting.empty())
            break;
        // A descendant is taken once its parent is held, so passes repeat while they take one.
        for (bool took = true; took && !waiting.empty();) {
            took = false;
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (const auto taken = hold(*it, child, held)) {
                    if (*taken)
                        signalPidFd(held.at(*it), SIGSTOP);
                    took = took || *taken;
                    it = waiting.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    for (const auto& [pid, fd] : held) {
        signalPidFd(fd, SIGKILL);
        ::close(fd);
    }
}

std::optional<std::string> programOf(pid_t process)
{
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(process) + "/exe", error);
    if (error)
        return std::nullopt;
    return program.string();
}

} // namespace ostrel::platform::ProcessTree
