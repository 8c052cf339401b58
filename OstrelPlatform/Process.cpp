#include "OstrelPlatform/Process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1, write = -1;
    Pipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void closeRead()
    {
        if (read >= 0)
            ::close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0)
            ::close(write);
        write = -1;
    }
};

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra)
{
    std::vector<std::string> result;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos && extra.count(text.substr(0, equals)))
            continue;
        result.push_back(text);
    }
    for (const auto& [key, value] : extra)
        result.push_back(key + "=" + value);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Reads what is there; false at end of stream.
bool drain(int fd, std::string& into, size_t limit)
{
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    const size_t room = into.size() < limit ? limit - into.size() : 0;
    into.append(buffer, std::min(room, static_cast<size_t>(got)));
    return true;
}

} // namespace

Process::Result Process::run(const Options& options)
{
    Result result;
    if (options.argv.empty())
        return result;
    Pipe in, out, err;
    if (in.read < 0 || out.read < 0 || err.read < 0)
        return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input)
        posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    if (options.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);

    std::vector<std::string> argv = options.argv;
    std::vector<std::string> environment = mergedEnvironment(options.environment);
    auto argvPointers = pointers(argv);
    auto environmentPointers = pointers(environment);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attributes, argvPointers.data(),
                                       environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    if (spawned != 0)
        return result;
    result.launched = true;

    if (options.input) {
        // Short inputs only (a credential request, a script): written before reading.
        const std::string& text = *options.input;
        size_t at = 0;
        // A child that exits without reading must not take this process down with SIGPIPE:
        // the signal is blocked on this thread and a pending one consumed.
        sigset_t pipeSignal, previous;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
        while (at < text.size()) {
            const ssize_t sent = ::write(in.write, text.data() + at, text.size() - at);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                break;
            at += static_cast<size_t>(sent);
        }
        const timespec now{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &now) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    in.closeWrite();

    const int exitFd = pidfdOpen(pid);
    const auto deadline = Clock::now() + options.timeout;
    bool outOpen = true, errOpen = true, exited = false;
    int status = 0;
    // Exit is only looked at (WNOWAIT): the leader is reaped at the very end, so its id,
    // which is also the group's, cannot be reused while we may still signal the group.
    auto look = [&] {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            exited = true;
    };
    auto pollFor = [&](Clock::time_point until) {
        while ((outOpen || errOpen || !exited) && Clock::now() < until) {
            pollfd fds[3];
            nfds_t count = 0;
            int outAt = -1, errAt = -1, exitAt = -1;
            if (outOpen) { outAt = int(count); fds[count++] = {out.read, POLLIN, 0}; }
            if (errOpen) { errAt = int(count); fds[count++] = {err.read, POLLIN, 0}; }
            if (!exited && exitFd >= 0) { exitAt = int(count); fds[count++] = {exitFd, POLLIN, 0}; }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            // Without a pidfd the exit is looked for every 10 ms while the pipes are quiet.
            const int wait = exitFd >= 0 || exited ? int(std::max<long>(left, 0)) : int(std::min<long>(left, 10));
            const int ready = ::poll(fds, count, std::max(wait, 0));
            if (ready < 0 && errno != EINTR)
                break;
            if (outAt >= 0 && fds[outAt].revents)
                outOpen = drain(out.read, result.output, options.outputLimit);
            if (errAt >= 0 && fds[errAt].revents)
                errOpen = drain(err.read, result.errors, options.outputLimit);
            if ((exitAt >= 0 && fds[exitAt].revents) || exitFd < 0)
                look();
        }
    };
    pollFor(deadline);
    if (outOpen || errOpen || !exited) {
        result.timedOut = true;
        ::kill(-pid, SIGTERM);
        pollFor(Clock::now() + std::chrono::seconds(1));
        ::kill(-pid, SIGKILL);
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (exitFd >= 0)
        ::close(exitFd);
    if (!result.timedOut && WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    return result;
}

} // namespace ostrel::platform
