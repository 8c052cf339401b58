#pragma once
// A shell of this computer on a pseudo-terminal. The shell's end is reported with its status
// (128 + the signal when one ended it); close() hangs it up (SIGHUP) and, if it is still there
// 1.5 s later, ends it and everything it started (sudo's monitor and command among them). A
// close() that arrives while the shell is still being started hangs it up as soon as it
// exists. A session that goes away with its child still there leaves it to AbandonedChildren.
//
// Held by std::shared_ptr. Reading, decoding, `output`, the finishing step and `closed` run on
// the reader queue "ostrel.local.read"; writes and the close of the master on the writer queue
// "ostrel.local.write", so the master is never closed under a write. What waits for the
// writer is bounded by a WriteBacklog: a program that asks and never reads is made to wait.

#include "OstrelSessions/TerminalSession.h"
#include "OstrelSessions/Utf8StreamDecoder.h"
#include "OstrelSessions/WriteBacklog.h"

#include "OstrelPlatform/Sandbox.h"
#include "OstrelPlatform/SerialQueue.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/types.h>

namespace ostrel::platform {
class FdWatcher;
}

namespace ostrel::sessions {

// Whether the shell runs fenced (an AI tool's shell): in a sandbox of its own (platform::Sandbox)
// whose user namespace tells every process it starts from this one's own, however they detach,
// and which none of them can leave, and where the display, the session bus, the keyring and
// Ostrel's own folders are out of reach.
enum class ShellFence : uint8_t { None, Sandbox };

struct LocalShellOptions {
    std::string executable;                 // absolute path
    std::vector<std::string> arguments;     // after the program name
    bool loginShell = true;                 // program name prefixed with "-"
    int64_t columns = 80;
    int64_t rows = 24;
    std::optional<std::string> workingDirectory;   // none: the person's home folder
    std::map<std::string, std::string> environment;   // added to, or overriding, the child's
    ShellFence fence = ShellFence::None;
    // With a fence: what stays reachable inside at its own path (the agent's and the git
    // helper's sockets, which ask the person; the shell's start-up hook).
    std::vector<platform::Sandbox::Opening> fenceOpenings;

    bool operator==(const LocalShellOptions&) const = default;
};

class LocalShellSession : public TerminalSession, public std::enable_shared_from_this<LocalShellSession> {
public:
    explicit LocalShellSession(LocalShellOptions options);
    ~LocalShellSession() override;

    SessionState state() const override;
    void connect(const platform::CancelToken& cancel = {}) override;
    void write(const std::string& text) override;
    void resize(int cols, int rows) override;
    void close() override;
    void pauseReading() override;
    void resumeReading() override;
    std::optional<pid_t> processId() const;
    // The terminal's foreground process group is the shell's own.
    std::optional<bool> startedProgramInForeground() const override;
    std::optional<std::string> foregroundProgram() const override;
    // With a fence: called on the connecting thread with the shell's namespace, before the shell
    // starts in it. Set before connect().
    std::function<void(uint64_t userNamespace)> fenced;
    static constexpr std::string_view FenceRefused =
        "This computer didn't let Ostrel fence this shell off from your screen, session bus, keyring and Ostrel's own "
        "folders, so it wasn't started.";
    static constexpr std::string_view FenceStalled =
        "The fence of this shell wasn't ready within 10 seconds (something on this computer held it up), so the shell "
        "wasn't started.";
    size_t writeBacklog() const;
    bool isReadingHeldForBacklog() const;

    // The child's environment: `base` (this process's own) with the terminal's variables, a
    // UTF-8 LANG, SHELL, and the options' own entries over all of them. A fenced shell gets
    // none of the base's variables that name what lies outside its fence.
    static std::map<std::string, std::string> environmentFor(std::map<std::string, std::string> base,
                                                             const LocalShellOptions& options);
    static std::vector<std::string> argumentsFor(const LocalShellOptions& options);

private:
    void readAvailable();
    void finish();
    void hangUp(pid_t pid);
    void writeNow(const std::string& text);
    void applyReadHold();   // m_mutex held

    const LocalShellOptions m_options;
    // Declared before m_readSource: the watcher's cancel step runs on them.
    std::shared_ptr<platform::SerialQueue> m_writer;
    std::shared_ptr<platform::SerialQueue> m_reader;

    mutable std::mutex m_mutex;     // guards m_state, m_master, m_pid, m_closedRaised, m_userClosing, m_readSource,
                                    // m_readPaused, m_backlog
    SessionState m_state = SessionState::Created;
    int m_master = -1;
    pid_t m_pid = 0;
    bool m_closedRaised = false;
    bool m_userClosing = false;
    bool m_readPaused = false;
    WriteBacklog m_backlog;
    std::unique_ptr<platform::FdWatcher> m_readSource;

    Utf8StreamDecoder m_decoder;    // reader queue only
};

} // namespace ostrel::sessions
