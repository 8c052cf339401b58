#include "OstrelSessions/Local/Pty.h"

#include "OstrelPlatform/CoreDumps.h"
#include "OstrelPlatform/NamespaceEntry.h"
#include "OstrelPlatform/SandboxEntry.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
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

// What a fenced child is given, made before the fork: the start of the step, which enters the
// fence in a fresh image of the program (this process's memory is never open to the account).
struct FenceEnds {
    const platform::NamespaceEntry::Start* start = nullptr;
    int ready = -1;     // the child's end: the step's report
    int release = -1;   // the child's end: end of input once the parent lets it go on
};

// Keeps `fd` out of the standard descriptors the terminal is about to take.
int aboveStandard(int fd)
{
    return fd > 2 ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

// The person's own core limit back for the program (this process runs with none).
void restoreCoreLimit(const std::optional<rlimit>& limit)
{
    if (limit)
        ::setrlimit(RLIMIT_CORE, &*limit);
}

// After fork() in a threaded process only async-signal-safe calls are allowed: everything the
// child needs was prepared before.
[[noreturn]] void becomeChild(int slave, const char* path, char* const argv[], char* const envp[],
                              const char* workingDirectory, const std::optional<rlimit>& coreLimit,
                              const FenceEnds* fence)
{
    FenceEnds ends;
    if (fence)
        ends = {fence->start, aboveStandard(fence->ready), aboveStandard(fence->release)};
    restoreCoreLimit(coreLimit);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    if (slave <= 2)
        slave = ::fcntl(slave, F_DUPFD, 3);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    // A fenced program moves to its folder inside the fence, where what is hidden is empty.
    if (!fence && workingDirectory && *workingDirectory) {
        [[maybe_unused]] const int ignored = ::chdir(workingDirectory);   // else the inherited folder
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < 32; ++signal)
        ::sigaction(signal, &standard, nullptr);
    if (fence)
        ends.start->exec(ends.ready, ends.release);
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

// Waits for the fenced child's word; false (errno and the failed step set, the child reaped)
// when it could not enter its sandbox or said nothing in time.
bool fencedChildReady(pid_t child, FencePipes& pipes, PtyFence& fence)
{
    const auto report = platform::NamespaceEntry::awaitReport(child, pipes.ready[0], fence.reportWithin);
    if (report.error == 0)
        return true;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    fence.failedStep = report.step;
    errno = report.error;
    return false;
}

int ostrel_pty_spawn(const char* path, char* const argv[], char* const envp[], const char* workingDirectory,
                     int32_t cols, int32_t rows, pid_t* pid, PtyFence* fence)
{
    FenceEnds ends;
    FencePipes pipes;
    std::optional<platform::NamespaceEntry::Start> start;
    if (fence) {
        if (!fence->sandbox) {
            errno = EINVAL;
            return -1;
        }
        std::vector<std::string> arguments;
        for (char* const* each = argv; each && *each; ++each)
            arguments.emplace_back(*each);
        start.emplace(fence->sandbox->encodedPlan(), workingDirectory ? workingDirectory : "", path, arguments, envp);
        if (start->error()) {
            errno = start->error();
            return -1;
        }
        ends.start = &*start;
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
        ends.ready = ready[1];
        ends.release = release[0];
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
        becomeChild(slave, path, argv, envp, workingDirectory, coreLimit, fence ? &ends : nullptr);
    }
    ::close(slave);
    if (fence) {
        ::close(pipes.ready[1]);
        ::close(pipes.release[1]);
        pipes.ready[1] = pipes.release[1] = -1;
        const bool ready = fencedChildReady(child, pipes, *fence);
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
