#include "OstrelSessions/Local/Pty.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <fcntl.h>
#include <sys/ioctl.h>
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

// After fork() in a threaded process only async-signal-safe calls are allowed: everything the
// child needs was prepared before.
[[noreturn]] void becomeChild(int slave, const char* path, char* const argv[], char* const envp[],
                              const char* workingDirectory)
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
    ::close_range(3, ~0U, 0);
    ::execve(path, argv, envp);
    ::_exit(127);
}

} // namespace

int ostrel_pty_spawn(const char* path, char* const argv[], char* const envp[], const char* workingDirectory,
                     int32_t cols, int32_t rows, pid_t* pid)
{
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
    const pid_t child = ::fork();
    if (child < 0) {
        closeKeepingErrno(slave);
        closeKeepingErrno(master);
        return -1;
    }
    if (child == 0)
        becomeChild(slave, path, argv, envp, workingDirectory);
    ::close(slave);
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
