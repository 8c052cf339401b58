#include "OstrelPlatform/Process.h"

#include "OstrelPlatform/PollWait.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::platform {

namespace {

constexpr auto StopGrace = std::chrono::seconds(1);

int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Waits until one of `fds` is ready, the deadline passes (TimeoutError) or `cancel` fires
// (CancelledError). Entries with fd < 0 are ignored by poll.
void waitFor(std::vector<pollfd>& fds, Deadline deadline, const CancelToken& cancel)
{
    switch (PollWait(cancel).poll(fds, deadline)) {
    case WaitEnd::Ready: return;
    case WaitEnd::TimedOut: throw TimeoutError("The program took too long.");
    case WaitEnd::Cancelled: throw CancelledError("The operation was cancelled.");
    }
}

// A write to a pipe whose reader has gone raises SIGPIPE, which would end the whole
// application: the signal is held back on this thread for the write and taken away after.
ssize_t writeWithoutSignal(int fd, const char* data, size_t size)
{
    sigset_t pipeOnly, saved;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
    const ssize_t sent = ::write(fd, data, size);
    const int error = errno;
    if (sent < 0 && error == EPIPE) {
        const timespec now{};
        sigtimedwait(&pipeOnly, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = error;
    return sent;
}

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe makePipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw ProcessStartError("The program could not be started: the system has no room for another process.");
    return {fds[0], fds[1]};
}

} // namespace

ChildProcess::ChildProcess(const ProcessSpec& spec)
{
    Pipe input = makePipe(), output = makePipe(), errors;
    if (!spec.mergeErrors)
        errors = makePipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, spec.mergeErrors ? output.write : errors.write, STDERR_FILENO);
    if (spec.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&actions, spec.workingDirectory->c_str());

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argumentTexts;
    argumentTexts.push_back(spec.argumentZero.value_or(spec.program.filename().string()));
    argumentTexts.insert(argumentTexts.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environmentTexts;
    std::vector<char*> envp;
    if (spec.environment) {
        for (const auto& [name, value] : *spec.environment)
            environmentTexts.push_back(name + "=" + value);
        for (auto& text : environmentTexts)
            envp.push_back(text.data());
        envp.push_back(nullptr);
    }

    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attributes, argv.data(),
                                     spec.environment ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(input.read);
    ::close(output.write);
    if (errors.write >= 0)
        ::close(errors.write);
    if (failed != 0) {
        ::close(input.write);
        ::close(output.read);
        if (errors.read >= 0)
            ::close(errors.read);
        const std::string name = spec.program.filename().string();
        if (failed == ENOENT || failed == EACCES || failed == ENOEXEC || failed == ENOTDIR)
            throw ProcessStartError(name + " could not be started: it is missing or not a program.");
        throw ProcessStartError(name + " could not be started.");
    }
    m_pid = pid;
    m_pidFd = pidfdOpen(pid);
    m_input = input.write;
    m_output = output.read;
    m_errors = errors.read;
    ::fcntl(m_input, F_SETFL, ::fcntl(m_input, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess()
{
    if (!m_status)
        stop();
    closeFd(m_input);
    closeFd(m_output);
    closeFd(m_errors);
    closeFd(m_pidFd);
}

void ChildProcess::closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void ChildProcess::closeInput()
{
    closeFd(m_input);
}

bool ChildProcess::writeInput(std::string_view bytes, Deadline deadline, const CancelToken& cancel)
{
    while (!bytes.empty()) {
        if (m_input < 0)
            return false;
        const ssize_t sent = writeWithoutSignal(m_input, bytes.data(), bytes.size());
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno == EAGAIN) {
            std::vector<pollfd> fds{{m_input, POLLOUT, 0}};
            waitFor(fds, deadline, cancel);
            continue;
        }
        closeInput();          // EPIPE: the child closed its input
        return false;
    }
    return true;
}

std::optional<ChildProcess::Chunk> ChildProcess::read(Deadline deadline, const CancelToken& cancel,
                                                      std::string_view* pendingInput)
{
    for (;;) {
        if (pendingInput && pendingInput->empty() && m_input >= 0)
            closeInput();
        const bool feeding = pendingInput && m_input >= 0;
        if (m_output < 0 && m_errors < 0)
            return std::nullopt;
        std::vector<pollfd> fds{{m_output, POLLIN, 0}, {m_errors, POLLIN, 0}, {feeding ? m_input : -1, POLLOUT, 0}};
        waitFor(fds, deadline, cancel);
        if (fds[2].revents != 0) {
            const ssize_t sent = writeWithoutSignal(m_input, pendingInput->data(), pendingInput->size());
            if (sent > 0)
                pendingInput->remove_prefix(static_cast<size_t>(sent));
            else if (sent < 0 && errno != EINTR && errno != EAGAIN)
                closeInput();          // the child no longer reads its input
        }
        for (size_t i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            int& fd = i == 0 ? m_output : m_errors;
            char buffer[65536];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0)
                return Chunk{i == 0 ? Stream::Output : Stream::Errors, std::string(buffer, static_cast<size_t>(got))};
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            closeFd(fd);
        }
    }
}

bool ChildProcess::reap(bool block)
{
    if (m_status)
        return true;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == m_pid) {
        ExitStatus exit;
        if (WIFEXITED(status))
            exit.code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            exit.signal = WTERMSIG(status);
        m_status = exit;
        return true;
    }
    if (done < 0) {            // not our child any more (ECHILD): nothing to reap
        m_status = ExitStatus{};
        return true;
    }
    return false;
}

bool ChildProcess::hasEnded()
{
    if (m_status)
        return true;
    // Look without reaping, so the group can still be signalled afterwards.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return reap(false);
    return info.si_pid == m_pid;
}

std::optional<ExitStatus> ChildProcess::wait(Deadline deadline, const CancelToken& cancel)
{
    for (;;) {
        if (hasEnded()) {
            // Whatever the leader left behind in its group goes with it.
            if (!m_status)
                ::kill(-m_pid, SIGKILL);
            reap(true);
            return m_status;
        }
        if (m_pidFd < 0) {
            // No pidfd (an old kernel): the only blocking wait there is reaps.
            if (cancel.isCancelled() || Clock::now() >= deadline)
                return std::nullopt;
            cancel.waitFor(std::chrono::milliseconds(20));
            continue;
        }
        std::vector<pollfd> fds{{m_pidFd, POLLIN, 0}};
        try {
            waitFor(fds, deadline, cancel);
        } catch (const TimeoutError&) {
            return std::nullopt;
        }
    }
}

ExitStatus ChildProcess::stop()
{
    if (m_status)
        return *m_status;
    ::kill(-m_pid, SIGTERM);
    const Deadline grace = Clock::now() + StopGrace;
    bool ended = false;
    while (!ended && Clock::now() < grace) {
        if (hasEnded()) {
            ended = true;
            break;
        }
        if (m_pidFd < 0)
            break;
        waitReady(m_pidFd, POLLIN, grace);
    }
    ::kill(-m_pid, SIGKILL);   // the rest of the group, or the leader that ignored SIGTERM
    reap(true);
    return *m_status;
}

ProcessResult Process::run(const ProcessSpec& spec, const ProcessOptions& options, const CancelToken& cancel)
{
    const Deadline deadline = Clock::now() + options.timeout;
    ChildProcess child(spec);
    ProcessResult result;
    try {
        std::string_view pending = options.input ? std::string_view(*options.input) : std::string_view();
        while (auto chunk = child.read(deadline, cancel, &pending)) {
            std::string& into = chunk->stream == ChildProcess::Stream::Output ? result.output : result.errors;
            const size_t room = options.maxOutput - std::min(options.maxOutput, into.size());
            into.append(chunk->bytes, 0, std::min(room, chunk->bytes.size()));
            if (chunk->bytes.size() <= room)
                continue;
            result.outputCut = true;
            if (options.pastLimit == ProcessOptions::PastLimit::Stop) {
                result.status = child.stop();
                return result;
            }
        }
        const auto status = child.wait(deadline, cancel);
        if (!status)
            throw TimeoutError("The program took too long.");
        result.status = *status;
    } catch (...) {
        child.stop();
        throw;
    }
    return result;
}

std::optional<std::filesystem::path> Process::find(std::string_view name, std::string_view searchPath)
{
    auto runnable = [](const std::filesystem::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.empty())
        return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path path{std::string(name)};
        return runnable(path) ? std::optional(path) : std::nullopt;
    }
    size_t start = 0;
    while (start <= searchPath.size()) {
        size_t end = searchPath.find(':', start);
        if (end == std::string_view::npos)
            end = searchPath.size();
        const std::string_view folder = searchPath.substr(start, end - start);
        // An empty entry means the current folder, which a program started for the person must
        // not pick up by accident: skipped.
        if (!folder.empty() && folder.front() == '/') {
            std::filesystem::path path = std::filesystem::path(std::string(folder)) / std::string(name);
            if (runnable(path))
                return path;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string Process::searchPath()
{
    const char* path = std::getenv("PATH");
    return path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
}

Environment Process::environmentWith(const Environment& changes)
{
    Environment out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        const size_t equals = text.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string name(text.substr(0, equals));
        const bool replaced = std::any_of(changes.begin(), changes.end(), [&](const auto& pair) { return pair.first == name; });
        if (!replaced)
            out.emplace_back(std::move(name), std::string(text.substr(equals + 1)));
    }
    out.insert(out.end(), changes.begin(), changes.end());
    return out;
}

} // namespace ostrel::platform
