#include "OstrelSessions/Local/Pty.h"

#include "OstrelPlatform/CoreDumps.h"
#include "OstrelPlatform/SandboxEntry.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <cstring>
#include <initializer_list>
#include <optional>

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

// The ends a fenced child keeps, and its sandbox, made before the fork.
struct FenceEnds {
    platform::SandboxEntry* sandbox = nullptr;
    int ready = -1;     // the child's end: a zero byte once inside, else its errno and step
    int release = -1;   // the child's end: end of input once the parent lets it go on
};

// In the child, before anything else: the sandbox, and the wait for the parent. Any failure
// ends the child and tells the parent why and where.
void enterFence(const FenceEnds& fence)
{
    const int error = fence.sandbox->enter();
    const size_t step = fence.sandbox->currentStep();
    const unsigned char report[2] = {static_cast<unsigned char>(error ? (error & 0xff ? error & 0xff : EPERM) : 0),
                                     static_cast<unsigned char>(step < 255 ? step : 255)};
    [[maybe_unused]] const ssize_t told = ::write(fence.ready, report, sizeof report);
    if (error)
        ::_exit(126);
    char ignored;
    while (::read(fence.release, &ignored, 1) < 0 && errno == EINTR) {
    }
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
    if (fence)
        enterFence(*fence);
    restoreCoreLimit(coreLimit);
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
// when it could not enter its sandbox.
bool fencedChildReady(pid_t child, FencePipes& pipes, PtyFence& fence)
{
    unsigned char report[2] = {0, 0};
    size_t got = 0;
    while (got < sizeof report) {
        const ssize_t n = ::read(pipes.ready[0], report + got, sizeof report - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
    }
    if (got == sizeof report && report[0] == 0)
        return true;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    fence.failedStep = report[1];
    errno = got == sizeof report ? report[0] : EPERM;
    return false;
}

int ostrel_pty_spawn(const char* path, char* const argv[], char* const envp[], const char* workingDirectory,
                     int32_t cols, int32_t rows, pid_t* pid, PtyFence* fence)
{
    FenceEnds ends;
    FencePipes pipes;
    if (fence) {
        if (!fence->sandbox) {
            errno = EINVAL;
            return -1;
        }
        ends.sandbox = fence->sandbox;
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
