#pragma once
// One terminal tab, or one split pane of a tab: it owns the emulator, the view, the prompt
// tracker and the live session, turns the session's life (connecting, connected, failed,
// ended) into published state, and is the one place where output reaches the screen and typing
// reaches the session. Output crosses from the session's queue through PendingOutput, with at
// most one flush waiting on the main queue. Every connect and close raises `generation`; a
// step of a connect attempt or a closed event acts only while it still has its value.
//
// Home: the main thread; held by std::shared_ptr (callbacks hold it weakly). Making a session
// runs on the main thread (it may ask the person); its connect() runs on a worker.

#include "Ostrel/Tabs/PendingOutput.h"
#include "Ostrel/Tabs/RemoteShell.h"
#include "Ostrel/Tabs/TabTerminal.h"
#include "Ostrel/Home/Page.h"
#include "Ostrel/UI/Published.h"

#include "OstrelAppCore/Terminal/PromptTracker.h"
#include "OstrelAppCore/Terminal/SessionFiles.h"
#include "OstrelAppCore/Terminal/SudoAnswer.h"

#include "OstrelData/ClientRows.h"
#include "OstrelData/JSONValue.h"

#include "OstrelPlatform/ShellQuote.h"
#include "OstrelSessions/TerminalSession.h"
#include "OstrelTerminal/TerminalEmulator.h"

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

struct TabStatus {
    std::string text;
    bool isError = false;
    bool busy = false;
    bool canRetry = false;
    bool operator==(const TabStatus&) const = default;
};

// A sudo password prompt that the saved password may answer once the person says so: the
// prompt's own words and the line the person ran, both as the tab saw them.
struct SudoOffer {
    std::string prompt;
    std::string command;
    bool operator==(const SudoOffer&) const = default;
};

struct FailedCommand {
    std::string command;
    int64_t code = 0;
    bool operator==(const FailedCommand&) const = default;
};

class SessionTab : public std::enable_shared_from_this<SessionTab> {
    struct Private {};

public:
    using SessionMaker = std::function<std::shared_ptr<sessions::TerminalSession>(int64_t columns, int64_t rows)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // A headless view when none is given.
    static std::shared_ptr<SessionTab> create(std::string name, std::optional<data::Guid> clientId,
                                              std::optional<std::string> color,
                                              std::optional<std::string> startupCommand, SessionMaker makeSession,
                                              std::unique_ptr<TabTerminal> view = nullptr);
    SessionTab(Private, std::string name, std::optional<data::Guid> clientId, std::optional<std::string> color,
               std::optional<std::string> startupCommand, SessionMaker makeSession, std::unique_ptr<TabTerminal> view);
    ~SessionTab();
    SessionTab(const SessionTab&) = delete;
    SessionTab& operator=(const SessionTab&) = delete;

    const std::array<uint8_t, 16> id;
    const std::string name;
    const std::optional<data::Guid> clientId;
    const std::optional<std::string> color;

    Published<std::string> title;
    Published<std::optional<std::string>> customTitle;
    Published<std::optional<sessions::SessionClosed>> ended;
    Published<bool> connecting{true};
    Published<std::optional<SidePanel>> panel;
    std::optional<data::ClientRow> client;
    Published<std::optional<TabStatus>> status;
    Published<std::optional<FailedCommand>> failure;
    Published<std::vector<std::shared_ptr<SessionTab>>> splits;
    Published<bool> activity{false};
    Published<bool> isRecording{false};
    Published<bool> isTeamRecorded{false};
    std::function<std::optional<std::string>()> connectGuard;
    std::vector<std::function<void()>> closed;
    Published<bool> isLogging{false};
    Published<std::optional<std::string>> banner;
    std::weak_ptr<SessionTab> owner;
    std::weak_ptr<SessionTab> activeSplit;

    const std::shared_ptr<terminal::TerminalEmulator> emulator;
    TabTerminal& view() { return *m_view; }
    core::PromptTracker prompt;
    const std::shared_ptr<sessions::TerminalSession>& session() const { return m_session; }

    std::optional<std::string> startupCommand;
    std::chrono::system_clock::time_point connectedAt;
    std::optional<std::string> lastCommand;
    core::SudoAnswer sudo;
    int64_t generation() const { return m_generation; }

    std::function<void()> onConnected;
    std::function<void(const std::string& event, const data::JSONValue& detail)> onAudit;
    std::function<bool()> sudoActive;
    std::function<std::optional<std::string>()> sudoSecret;
    // False only where no AI tool may act on the client's account: there the saved password
    // answers sudo's prompt by itself. Elsewhere any program of the account could print that
    // prompt, so the tab offers the password (`sudoOffer`) and types it only on fillSudo().
    std::function<bool()> sudoAsksFirst;
    Published<std::optional<SudoOffer>> sudoOffer;
    std::vector<std::function<void(const std::string&)>> typed;
    std::vector<std::function<void(const std::string&)>> commandRun;
    std::vector<std::function<void()>> stateChanged;
    std::vector<std::function<void(const std::string&)>> rawOutput;
    std::function<void(const std::string& command, int64_t code)> explainRequested;
    // A recording or log of this tab stopped on its own (its disk full, its size bound): the
    // sentence to tell the person.
    std::function<void(const std::string& sentence)> fileStopped;
    std::vector<std::function<void(bool)>> focusChanged;
    std::function<bool()> isFront = [] { return true; };
    std::optional<std::string> workingDirectory;
    std::optional<std::string> shellKind;
    // The shell the tab started, as far as the tab knows it: the local profile's program, or
    // the login shell the SSH server reported; none while unknown.
    std::optional<std::string> shellProgram;
    // The quoting rules of the program that reads what is typed now: the local terminal's
    // foreground program, else the started shell while it is at its prompt (unknown when its
    // prompt marks say something else runs).
    platform::ShellRules shellRules() const;
    // How an SSH shell session offers its connection; nothing for other sessions.
    RemoteShellLookup remoteShell;
    // The client as the vault has it now; none keeps `client`.
    std::function<std::optional<data::ClientRow>()> freshClient;
    // The session's sentence for a failed connect; the launcher's explanation in the app.
    std::function<std::string(const std::exception& error)> explain;
    Clock clock = [] { return std::chrono::system_clock::now(); };

    void connect();
    void close();
    enum class Focus : uint8_t { Move, Keep };
    void insertText(const std::string& text, Focus focus = Focus::Move);
    // Keys for the session from something other than the person's keyboard (an AI tool, the
    // broadcast): a line end among them leaves the prompt, as a typed one does.
    void send(const std::string& text);
    // At an empty shell prompt: connected, no full-screen program, the shell itself in the
    // foreground (the local terminal's process group, or the shell's own prompt marks with no
    // line sent since), and nothing typed on the line. Unknown where neither tells.
    core::PromptState promptState() const;
    // The person's own act on the sudo offer: types the saved password when the prompt that
    // was offered is still the one at the cursor, and the offer has been up for SudoOfferQuiet.
    void fillSudo();
    // As long as a deliberate question lets no key act: a chord typed in the rhythm of the sudo
    // line, or held from before, comes before the person could read what asked.
    static constexpr std::chrono::milliseconds SudoOfferQuiet{1000};
    // A notice as fed to the emulator: on a line of its own, in yellow, without control characters.
    static std::string noticeLine(const std::string& text);
    // Shows a notice in the tab itself; the session never sees it.
    void writeNotice(const std::string& text);
    bool tracksCommands() const;
    std::string clientProtocol() const;

    // Each returns the file's path, or nothing when it could not be started.
    std::optional<std::string> toggleRecording();
    std::optional<std::string> toggleLog();
    std::optional<std::string> recordingPath() const;
    std::optional<std::string> logPath() const;

    const PendingOutput& pending() const { return *m_pending; }
    // Before the first connect: how much output may wait for the screen (DefaultLimit otherwise).
    void limitPendingOutput(size_t bytes) { m_pending = std::make_shared<PendingOutput>(bytes); }
    // Feeds what is waiting now; the main queue calls it once per batch.
    void flush();

private:
    struct Attempt;

    void wire();
    void onTyped(const std::string& text);
    void trackTitle(const std::string& title);
    void commandFinished(std::optional<int64_t> code);
    void submitted(const std::string& line);
    void startAttempt(std::shared_ptr<Attempt> attempt);
    void connectSucceeded(const std::shared_ptr<Attempt>& attempt);
    // A cancelled connect is shown as a failure but never audited as one.
    enum class Ending : uint8_t { Failed, Cancelled };
    void connectFailed(const std::shared_ptr<Attempt>& attempt, const std::exception& error, Ending ending);
    void sessionEnded(const sessions::SessionClosed& event);
    void endSession(const char* reason);
    void detachSession();
    void startRemoteWork(const std::shared_ptr<RemoteShell>& remote, int64_t generation);
    void checkSudo();
    void answerSudo();
    void typeSudoPassword(const std::shared_ptr<sessions::TerminalSession>& session, const char* by);
    void withdrawSudoOffer();
    void stopRecording();
    void stopLog();
    void tellFileStopped(const std::string& sentence);
    void runStateChanged();
    std::optional<std::string> auditShell() const;
    std::shared_ptr<SessionTab> topLevel();

    std::unique_ptr<TabTerminal> m_view;
    SessionMaker m_makeSession;
    std::shared_ptr<PendingOutput> m_pending;
    std::shared_ptr<sessions::TerminalSession> m_session;
    std::shared_ptr<Attempt> m_attempt;       // the attempt whose session is in m_session
    int64_t m_generation = 0;
    std::chrono::system_clock::time_point m_offeredAt;   // when the sudo offer showed
    bool m_sessionLive = false;               // connected and not yet ended: a close is audited
    bool m_promptsMarked = false;             // this session's shell reports its prompts
    bool m_atMarkedPrompt = false;            // a prompt was reported and no line sent since
    std::unique_ptr<core::CastWriter> m_cast;
    std::unique_ptr<core::OutputLog> m_log;
};

} // namespace ostrel::app
