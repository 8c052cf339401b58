#include "OstrelSessions/Local/Pty.h"

#include "OstrelPlatform/CoreDumps.h"
#include "OstrelPlatform/NamespaceEntry.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace ostrel::sessions {

namespace {

winsize windowSize(int32_t cols, int32_t rows)
{
    winsize size{};
    size.ws_col = static_cast<unsigned short>(cols > 0 ? cols : 80);
    size.ws_row = static_cast<unsigned short>(rows > 0 ? rows : 24);
    return size;
}

void closeKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// What a fenced child needs, made before the fork: the two ends it hands to the namespace
// step and that step's arguments (NamespaceEntry), which then start the program.
struct FenceStart {
    int ready = -1;     // the child's end: one zero byte once in the namespace, else its errno
    int release = -1;   // the child's end: end of input once the parent lets it go on
    char* const* argv = nullptr;
};

// The person's own core limit back for the program (this process runs with none).
void restoreCoreLimit(const std::optional<rlimit>& limit)
{
    if (limit)
        ::setrlimit(RLIMIT_CORE, &*limit);
}

// After fork() in a threaded process only async-signal-safe calls are allowed: everything the
// child needs was prepared before. A fenced child executes the namespace step, a fresh image of
// this program, with its two ends at the numbers the step expects.
[[noreturn]] void becomeChild(int slave, const char* path, char* const argv[], char* const envp[],
                              const char* workingDirectory, const std::optional<rlimit>& coreLimit,
                              const FenceStart* fence)
{
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    if (slave <= 2)
        slave = ::fcntl(slave, F_DUPFD, 3);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (workingDirectory && *workingDirectory) {
        [[maybe_unused]] const int ignored = ::chdir(workingDirectory);   // else the inherited folder
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < 32; ++signal)
        ::sigaction(signal, &standard, nullptr);
    restoreCoreLimit(coreLimit);
    if (fence) {
        // Above the numbers they go to first, so neither is closed by the other's move; dup2
        // clears close-on-exec on the copies the step keeps.
        const int ready = ::fcntl(fence->ready, F_DUPFD, 16);
        const int release = ::fcntl(fence->release, F_DUPFD, 16);
        if (ready < 0 || release < 0 || ::dup2(ready, platform::NamespaceEntry::ReadyFd) < 0
            || ::dup2(release, platform::NamespaceEntry::ReleaseFd) < 0)
            ::_exit(126);
        ::close_range(platform::NamespaceEntry::ReleaseFd + 1, ~0U, 0);
        ::execve(platform::NamespaceEntry::Executable, fence->argv, envp);
        ::_exit(126);
    }
    ::close_range(3, ~0U, 0);
    ::execve(path, argv, envp);
    ::_exit(127);
}

} // namespace

// The two pipes of a fenced start: [0] the parent's ends, [1] the child's.
struct FencePipes {
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};
    void closeAll()
    {
        for (int fd : {ready[0], ready[1], release[0], release[1]})
            if (fd >= 0)
                closeKeepingErrno(fd);
    }
};

// Waits for the fenced child's word; false (errno set, the child reaped) when it could not
// enter its namespace.
bool fencedChildReady(pid_t child, FencePipes& pipes)
{
    unsigned char code = 0;
    ssize_t got;
    while ((got = ::read(pipes.ready[0], &code, 1)) < 0 && errno == EINTR) {
    }
    if (got == 1 && code == 0)
        return true;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    errno = got == 1 ? code : EPERM;
    return false;
}

int ostrel_pty_spawn(const char* path, char* const argv[], char* const envp[], const char* workingDirectory,
                     int32_t cols, int32_t rows, pid_t* pid, PtyFence* fence)
{
    FenceStart start;
    FencePipes pipes;
    std::vector<std::string> stepArguments;
    std::vector<char*> stepArgv;
    if (fence) {
        std::vector<std::string> programArgv;
        for (char* const* each = argv; *each; ++each)
            programArgv.emplace_back(*each);
        stepArguments = platform::NamespaceEntry::arguments(path, programArgv);
        for (auto& each : stepArguments)
            stepArgv.push_back(each.data());
        stepArgv.push_back(nullptr);
        start.argv = stepArgv.data();
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) < 0)
            return -1;
        if (::pipe2(release, O_CLOEXEC) < 0) {
            closeKeepingErrno(ready[0]);
            closeKeepingErrno(ready[1]);
            return -1;
        }
        // The parent reads `ready` and writes `release`; the child the other way round.
        pipes.ready[0] = ready[0];
        pipes.ready[1] = ready[1];
        pipes.release[0] = release[1];
        pipes.release[1] = release[0];
        start.ready = ready[1];
        start.release = release[0];
    }
    // posix_openpt instead of forkpty: the master is close-on-exec from its first moment, so
    // no child started meanwhile by another thread can inherit it.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return -1;
    char name[128];
    if (::grantpt(master) < 0 || ::unlockpt(master) < 0 || ::ptsname_r(master, name, sizeof name) != 0) {
        closeKeepingErrno(master);
        return -1;
    }
    // The parent holds the slave open until the child has it, so the master never reads as
    // hung up before the shell starts.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        closeKeepingErrno(master);
        return -1;
    }
    const winsize size = windowSize(cols, rows);
    ::ioctl(slave, TIOCSWINSZ, &size);
    const auto coreLimit = platform::CoreDumps::inheritedLimit();
    const pid_t child = ::fork();
    if (child < 0) {
        closeKeepingErrno(slave);
        closeKeepingErrno(master);
        pipes.closeAll();
        return -1;
    }
    if (child == 0) {
        if (fence) {
            ::close(pipes.ready[0]);
            ::close(pipes.release[0]);
        }
        becomeChild(slave, path, argv, envp, workingDirectory, coreLimit, fence ? &start : nullptr);
    }
    ::close(slave);
    if (fence) {
        ::close(pipes.ready[1]);
        ::close(pipes.release[1]);
        pipes.ready[1] = pipes.release[1] = -1;
        const bool ready = fencedChildReady(child, pipes);
        closeKeepingErrno(pipes.ready[0]);
        if (!ready) {
            closeKeepingErrno(pipes.release[0]);
            closeKeepingErrno(master);
            return -1;
        }
        fence->release = pipes.release[0];
    }
    if (pid)
        *pid = child;
    return master;
}

int ostrel_pty_resize(int fd, int32_t cols, int32_t rows)
{
    const winsize size = windowSize(cols, rows);
    return ::ioctl(fd, TIOCSWINSZ, &size);
}

} // namespace ostrel::sessions
