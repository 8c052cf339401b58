#include "OstrelSessions/Local/LocalShellSession.h"

#include "OstrelSessions/Local/AbandonedChildren.h"
#include "OstrelSessions/Local/Pty.h"
#include "OstrelSessions/SystemError.h"

#include "OstrelPlatform/FdWatcher.h"
#include "OstrelPlatform/ProcessTree.h"
#include "OstrelPlatform/SandboxEntry.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/UserNamespaces.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::sessions {

using platform::FdWatcher;
using platform::SerialQueue;

namespace {

constexpr size_t ReadSize = 65536;
constexpr auto CollectWait = std::chrono::milliseconds(1000);

bool isExecutableFile(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::map<std::string, std::string> processEnvironment()
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string_view::npos && equals > 0)
            variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return variables;
}

bool namesUtf8Locale(std::string_view locale)
{
    const std::string lower = platform::Text::asciiLowercased(locale);
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
        return entry->pw_dir;
    return "/";
}

// The status of an ended child, or none when it does not end within a second.
std::optional<int64_t> collectStatus(pid_t pid)
{
    platform::ProcessTree::waitForEnd(pid, CollectWait);
    int status = 0;
    pid_t done;
    while ((done = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (done != pid)
        return std::nullopt;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

LocalShellSession::LocalShellSession(LocalShellOptions options)
    : m_options(std::move(options)),
      m_writer(std::make_shared<SerialQueue>("ostrel.local.write")),
      m_reader(std::make_shared<SerialQueue>("ostrel.local.read"))
{
}

LocalShellSession::~LocalShellSession()
{
    std::unique_ptr<FdWatcher> source;
    pid_t pid;
    {
        std::lock_guard lock(m_mutex);
        source = std::move(m_readSource);
        pid = m_pid;                // not reaped yet, whether or not its end was seen
    }
    if (source)
        source->cancel();
    if (pid > 0) {
        ::kill(pid, SIGHUP);
        AbandonedChildren::take(pid);
    }
}

SessionState LocalShellSession::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::optional<pid_t> LocalShellSession::processId() const
{
    std::lock_guard lock(m_mutex);
    return m_pid > 0 ? std::optional<pid_t>(m_pid) : std::nullopt;
}

std::optional<bool> LocalShellSession::startedProgramInForeground() const
{
    std::lock_guard lock(m_mutex);
    if (m_master < 0 || m_pid <= 0)
        return std::nullopt;
    const pid_t group = ::tcgetpgrp(m_master);
    if (group < 0)
        return std::nullopt;
    return group == m_pid;
}

std::optional<std::string> LocalShellSession::foregroundProgram() const
{
    pid_t group;
    {
        std::lock_guard lock(m_mutex);
        if (m_master < 0 || m_pid <= 0)
            return std::nullopt;
        group = ::tcgetpgrp(m_master);
    }
    if (group <= 0)
        return std::string();
    // A group's number is its leader's: the program started in the foreground (a pipeline's
    // first), or the one it became by exec.
    return platform::ProcessTree::programOf(group).value_or("");
}

std::map<std::string, std::string> LocalShellSession::environmentFor(std::map<std::string, std::string> base,
                                                                     const LocalShellOptions& options)
{
    base["TERM"] = "xterm-256color";
    base["COLORTERM"] = "truecolor";
    base["TERM_PROGRAM"] = "Ostrel";
    // The terminal speaks UTF-8: the person's own LANG when it is a UTF-8 locale, else one
    // that every Debian system has.
    if (const auto lang = base.find("LANG"); lang != base.end()) {
        if (!namesUtf8Locale(lang->second))
            lang->second = "C.UTF-8";
    } else if (!base.contains("LC_ALL") && !base.contains("LC_CTYPE")) {
        base["LANG"] = "C.UTF-8";
    }
    base["SHELL"] = options.executable;
    if (options.fence != ShellFence::None)
        for (const auto& name : platform::Sandbox::clearedVariables())
            base.erase(name);
    for (const auto& [name, value] : options.environment)
        base[name] = value;
    return base;
}

std::vector<std::string> LocalShellSession::argumentsFor(const LocalShellOptions& options)
{
    const size_t slash = options.executable.rfind('/');
    const std::string name = slash == std::string::npos ? options.executable : options.executable.substr(slash + 1);
    std::vector<std::string> arguments = {options.loginShell ? "-" + name : name};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    return arguments;
}

void LocalShellSession::connect(const platform::CancelToken&)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state != SessionState::Created)
            throw SessionError(ConnectOnceMessage);
        m_state = SessionState::Connecting;
    }
    auto fail = [this](const std::string& message) {
        {
            std::lock_guard lock(m_mutex);
            m_state = SessionState::Closed;
        }
        throw SessionError(message);
    };
    if (!isExecutableFile(m_options.executable))
        fail(m_options.executable + " isn't a program that can be started.");

    // The fence is planned before anything starts: a road it cannot cut starts nothing.
    const bool fencing = m_options.fence == ShellFence::Sandbox;
    std::optional<platform::SandboxEntry> sandbox;
    if (fencing) {
        if (const auto refusal = platform::SandboxEntry::kernelRefusal())
            fail(*refusal);
        try {
            sandbox.emplace(platform::Sandbox::plan(platform::Sandbox::surroundings(), m_options.fenceOpenings));
        } catch (const platform::Sandbox::Refused& refused) {
            fail(refused.what());
        }
    }
    std::vector<std::string> arguments = argumentsFor(m_options);
    std::vector<std::string> environment;
    for (const auto& [name, value] : environmentFor(processEnvironment(), m_options))
        environment.push_back(name + "=" + value);
    const std::string folder = m_options.workingDirectory.value_or(homeFolder());
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    pid_t pid = 0;
    PtyFence fence;
    fence.sandbox = sandbox ? &*sandbox : nullptr;
    const int master = ostrel_pty_spawn(m_options.executable.c_str(), argv.data(), envp.data(), folder.c_str(),
                                        int32_t(m_options.columns), int32_t(m_options.rows), &pid,
                                        fencing ? &fence : nullptr);
    if (master < 0 && fencing) {
        syslog(LOG_WARNING, "ostrel: an AI tool's shell could not be fenced (%s): %s",
               sandbox->stepName(fence.failedStep).c_str(), std::strerror(errno));
        fail(std::string(errno == ETIMEDOUT ? FenceStalled : FenceRefused));
    }
    if (master < 0)
        fail("The shell couldn't be started: " + systemErrorText(errno) + ".");
    if (fencing) {
        // The namespace is noted before the shell runs, so not even its start-up files come
        // first; the child goes on once the release end is closed.
        const auto space = platform::UserNamespaces::of(pid);
        bool noted = false;
        try {
            if (space && fenced)
                fenced(*space);
            noted = space.has_value();
        } catch (...) {
        }
        if (!noted) {
            ::kill(pid, SIGKILL);
            ::close(fence.release);
            ::close(master);
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            fail(std::string(FenceRefused));
        }
        ::close(fence.release);
    }

    std::weak_ptr<LocalShellSession> weak = weak_from_this();
    auto writer = m_writer;
    auto source = std::make_unique<FdWatcher>(master, *m_reader,
        [weak] {
            if (auto self = weak.lock())
                self->readAvailable();
        },
        // Closed on the writer queue, after any write in progress; later writes find no master.
        [writer, weak, master] {
            writer->async([weak, master] {
                if (auto self = weak.lock()) {
                    std::lock_guard lock(self->m_mutex);
                    self->m_master = -1;
                }
                ::close(master);
            });
        });
    bool closeCameFirst;
    {
        std::lock_guard lock(m_mutex);
        m_master = master;
        m_pid = pid;
        if (m_state == SessionState::Connecting)
            m_state = SessionState::Connected;
        m_readSource = std::move(source);
        applyReadHold();
        closeCameFirst = m_userClosing;
    }
    if (closeCameFirst)
        hangUp(pid);
}

void LocalShellSession::pauseReading()
{
    std::lock_guard lock(m_mutex);
    m_readPaused = true;
    applyReadHold();
}

void LocalShellSession::resumeReading()
{
    std::lock_guard lock(m_mutex);
    m_readPaused = false;
    applyReadHold();
}

void LocalShellSession::applyReadHold()
{
    if (!m_readSource)
        return;
    if (m_readPaused || m_backlog.holdsReading())
        m_readSource->suspend();
    else
        m_readSource->resume();
}

size_t LocalShellSession::writeBacklog() const
{
    std::lock_guard lock(m_mutex);
    return m_backlog.bytes();
}

bool LocalShellSession::isReadingHeldForBacklog() const
{
    std::lock_guard lock(m_mutex);
    return m_backlog.holdsReading();
}

void LocalShellSession::readAvailable()
{
    int master;
    {
        std::lock_guard lock(m_mutex);
        master = m_master;
    }
    if (master < 0)
        return;
    std::vector<uint8_t> buffer(ReadSize);
    const ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
        const std::string text = m_decoder.decode(ByteView(buffer.data(), size_t(n)));
        if (!text.empty() && output)
            output(text);
        return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (const std::string rest = m_decoder.finish(); !rest.empty() && output)
        output(rest);
    finish();
}

void LocalShellSession::finish()
{
    std::unique_ptr<FdWatcher> source;
    pid_t pid;
    bool userClosing;
    {
        std::lock_guard lock(m_mutex);
        source = std::move(m_readSource);
        pid = m_pid;
        userClosing = m_userClosing;
    }
    if (source)
        source->cancel();
    const std::optional<int64_t> exitCode = pid > 0 ? collectStatus(pid) : std::nullopt;
    {
        std::lock_guard lock(m_mutex);
        if (m_closedRaised)
            return;
        m_closedRaised = true;
        m_state = SessionState::Closed;
        if (exitCode)
            m_pid = 0;              // reaped: its number may belong to another process now
    }
    if (closed)
        closed({userClosing ? CloseReason::UserClosed : CloseReason::Exited, exitCode, std::nullopt});
}

void LocalShellSession::write(const std::string& text)
{
    if (text.empty() || state() != SessionState::Connected)
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_backlog.add(text.size()))
            applyReadHold();
    }
    m_writer->async([weak = weak_from_this(), text] {
        if (auto self = weak.lock()) {
            self->writeNow(text);
            std::lock_guard lock(self->m_mutex);
            if (self->m_backlog.remove(text.size()))
                self->applyReadHold();
        }
    });
}

void LocalShellSession::writeNow(const std::string& text)
{
    int master;
    {
        std::lock_guard lock(m_mutex);
        master = m_master;
    }
    size_t written = 0;
    while (master >= 0 && written < text.size()) {
        const ssize_t n = ::write(master, text.data() + written, text.size() - written);
        if (n > 0)
            written += size_t(n);
        else if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        else
            return;                 // a dead shell: the reader notices and finishes
    }
}

void LocalShellSession::resize(int cols, int rows)
{
    // Under the lock, so the master cannot be closed (and its number reused) meanwhile.
    std::lock_guard lock(m_mutex);
    if (m_state == SessionState::Connected && m_master >= 0)
        ostrel_pty_resize(m_master, cols, rows);
}

void LocalShellSession::close()
{
    SessionState was;
    pid_t pid;
    {
        std::lock_guard lock(m_mutex);
        was = m_state;
        pid = m_pid;
        m_userClosing = true;
        if (m_state != SessionState::Connecting && m_state != SessionState::Connected)
            m_state = SessionState::Closed;
    }
    // Before the child exists, connect() hangs it up once it does.
    if ((was == SessionState::Connecting || was == SessionState::Connected) && pid > 0)
        hangUp(pid);
}

void LocalShellSession::hangUp(pid_t pid)
{
    ::kill(pid, SIGHUP);
    // Once the session is gone, AbandonedChildren sees to the child instead.
    m_reader->after(AbandonedChildren::HangUpGrace, [weak = weak_from_this(), pid] {
        auto self = weak.lock();
        if (!self || self->state() == SessionState::Closed)
            return;
        platform::ProcessTree::end(pid);
        self->finish();
    });
}

} // namespace ostrel::sessions
