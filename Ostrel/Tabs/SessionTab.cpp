#include "Ostrel/Tabs/SessionTab.h"

#include "OstrelAppCore/Terminal/ShellIntegration.h"
#include "OstrelAppCore/Terminal/Tunnels.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::app {

using platform::MainQueue;
using sessions::CloseReason;
using sessions::SessionClosed;
using sessions::SessionState;
using sessions::TerminalSession;

// One connect attempt. `live` ends when the tab lets go of the session, so nothing the old
// session still reports can reach the tab.
struct SessionTab::Attempt {
    explicit Attempt(int64_t generation) : generation(generation) {}
    const int64_t generation;
    std::atomic<bool> live{true};
};

namespace {

std::array<uint8_t, 16> newId()
{
    const auto bytes = platform::Crypto::randomBytes(16);
    std::array<uint8_t, 16> id{};
    std::copy_n(bytes.begin(), id.size(), id.begin());
    id[6] = (id[6] & 0x0F) | 0x40;
    id[8] = (id[8] & 0x3F) | 0x80;
    return id;
}

const char* reasonText(CloseReason reason)
{
    switch (reason) {
    case CloseReason::Exited: return "Exited";
    case CloseReason::UserClosed: return "UserClosed";
    case CloseReason::ConnectionLost: return "ConnectionLost";
    }
    return "ConnectionLost";
}

template <class... Args, class List> void runAll(const List& list, const Args&... args)
{
    const auto copy = list;   // a callback may add another
    for (const auto& callback : copy) {
        if (callback)
            callback(args...);
    }
}

} // namespace

std::shared_ptr<SessionTab> SessionTab::create(std::string name, std::optional<data::Guid> clientId,
                                               std::optional<std::string> color,
                                               std::optional<std::string> startupCommand, SessionMaker makeSession,
                                               std::unique_ptr<TabTerminal> view)
{
    auto tab = std::make_shared<SessionTab>(Private{}, std::move(name), std::move(clientId), std::move(color),
                                            std::move(startupCommand), std::move(makeSession), std::move(view));
    tab->wire();
    return tab;
}

SessionTab::SessionTab(Private, std::string name, std::optional<data::Guid> clientId, std::optional<std::string> color,
                       std::optional<std::string> startupCommand, SessionMaker makeSession,
                       std::unique_ptr<TabTerminal> view)
    : id(newId()),
      name(std::move(name)),
      clientId(std::move(clientId)),
      color(std::move(color)),
      title(this->name),
      emulator(std::make_shared<terminal::TerminalEmulator>(80, 24)),
      startupCommand(std::move(startupCommand)),
      connectedAt(std::chrono::system_clock::now()),
      m_view(view ? std::move(view) : std::make_unique<HeadlessTerminal>()),
      m_makeSession(std::move(makeSession)),
      m_pending(std::make_shared<PendingOutput>())
{
}

SessionTab::~SessionTab()
{
    if (m_attempt)
        m_attempt->live = false;
    if (m_session)
        m_session->close();
}

std::string SessionTab::clientProtocol() const
{
    return client ? client->protocol : "local";
}

bool SessionTab::tracksCommands() const
{
    const std::string protocol = clientProtocol();
    return protocol == "ssh" || protocol == "local";
}

std::optional<std::string> SessionTab::auditShell() const
{
    if (clientProtocol() != "local")
        return std::nullopt;
    return shellKind.value_or("other");
}

// What is typed goes to the program in the terminal's foreground, which may not be the shell
// the tab started (a bash tab where the person ran tcsh, or exec'd it in the same process).
platform::ShellRules SessionTab::shellRules() const
{
    if (m_session)
        if (const auto program = m_session->foregroundProgram())
            return platform::ShellQuote::rulesOf(*program);
    // A remote tab whose shell marks its prompts: a line sent since the last mark went to
    // whatever that shell runs now.
    if (m_promptsMarked && !m_atMarkedPrompt)
        return platform::ShellRules::unknown;
    return platform::ShellQuote::rulesOf(shellProgram.value_or(""));
}

std::shared_ptr<SessionTab> SessionTab::topLevel()
{
    if (auto top = owner.lock())
        return top;
    return shared_from_this();
}

void SessionTab::runStateChanged()
{
    runAll(stateChanged);
}

void SessionTab::connect()
{
    const int64_t generation = ++m_generation;
    detachSession();
    ended.set(std::nullopt);
    failure.set(std::nullopt);
    if (connectGuard) {
        if (auto refusal = connectGuard()) {
            connecting.set(false);
            status.set(TabStatus{*refusal, true, false, false});
            ended.set(SessionClosed{CloseReason::ConnectionLost, std::nullopt, *refusal});
            runStateChanged();
            return;
        }
    }
    connecting.set(true);
    status.set(TabStatus{(clientId ? "Connecting to " : "Starting ") + name + "\u2026", false, true, false});
    auto attempt = std::make_shared<Attempt>(generation);
    MainQueue::post([weak = weak_from_this(), attempt] {
        if (auto self = weak.lock())
            self->startAttempt(attempt);
    });
}

void SessionTab::startAttempt(std::shared_ptr<Attempt> attempt)
{
    if (attempt->generation != m_generation)
        return;   // closed or restarted before it began: nothing to make
    const Grid grid = m_view->fit();
    std::shared_ptr<TerminalSession> session;
    try {
        session = m_makeSession(grid.columns, grid.rows);
        if (!session)
            throw sessions::SessionError("The session could not be created.");
    } catch (const std::exception& error) {
        connectFailed(attempt, error, dynamic_cast<const CancelledError*>(&error) ? Ending::Cancelled : Ending::Failed);
        return;
    }
    if (attempt->generation != m_generation) {
        session->close();
        return;
    }

    std::weak_ptr<SessionTab> weak = weak_from_this();
    std::weak_ptr<TerminalSession> weakSession = session;
    session->output = [pending = m_pending, attempt, weakSession, weak](const std::string& text) {
        if (!attempt->live)
            return;
        if (pending->add(text, weakSession.lock())) {
            MainQueue::post([weak] {
                if (auto self = weak.lock())
                    self->flush();
            });
        }
    };
    session->closed = [attempt, weak](const SessionClosed& event) {
        if (!attempt->live)
            return;
        MainQueue::post([attempt, weak, event] {
            auto self = weak.lock();
            if (self && attempt->live && attempt->generation == self->m_generation)
                self->sessionEnded(event);
        });
    };
    m_session = session;
    m_attempt = attempt;
    platform::TaskPool::shared().post([weak, attempt, session] {
        std::exception_ptr failed;
        try {
            session->connect();
        } catch (...) {
            failed = std::current_exception();
        }
        MainQueue::post([weak, attempt, session, failed] {
            auto self = weak.lock();
            if (!self) {
                session->close();
                return;
            }
            if (!failed) {
                self->connectSucceeded(attempt);
                return;
            }
            try {
                std::rethrow_exception(failed);
            } catch (const CancelledError& error) {
                self->connectFailed(attempt, error, Ending::Cancelled);
            } catch (const std::exception& error) {
                self->connectFailed(attempt, error, Ending::Failed);
            }
        });
    });
}

void SessionTab::connectSucceeded(const std::shared_ptr<Attempt>& attempt)
{
    if (attempt->generation != m_generation || m_attempt != attempt || !m_session) {
        if (m_attempt == attempt && m_session)
            m_session->close();
        return;
    }
    const auto session = m_session;
    connecting.set(false);
    connectedAt = clock();
    const Grid grid = m_view->fit();
    session->resize(static_cast<int>(grid.columns), static_cast<int>(grid.rows));
    if (!ended.get())
        status.set(std::nullopt);
    prompt.reset();
    m_promptsMarked = false;
    m_atMarkedPrompt = false;
    m_sessionLive = true;
    runStateChanged();
    if (onConnected)
        onConnected();
    if (attempt->generation != m_generation)
        return;   // a callback closed or restarted the tab

    if (clientProtocol() == "local" && onAudit) {
        std::optional<data::JSONValue> address, user;
        if (client) {
            address = client->address();
            if (client->username && !client->username->empty())
                user = *client->username;
        }
        onAudit("session.connect", data::JSONValue::obj({{"protocol", "local"},
                                                         {"shell", auditShell()},
                                                         {"address", address},
                                                         {"user", user}}));
    }
    if (startupCommand && !startupCommand->empty())
        session->write(*startupCommand + "\r");
    if (client && remoteShell) {
        if (auto remote = remoteShell(session))
            startRemoteWork(remote, attempt->generation);
    }
}

void SessionTab::connectFailed(const std::shared_ptr<Attempt>& attempt, const std::exception& error, Ending ending)
{
    if (attempt->generation != m_generation)
        return;
    connecting.set(false);
    if (m_attempt == attempt) {
        m_attempt->live = false;
        m_session.reset();
        m_attempt.reset();
    }
    const std::string description = error.what();
    status.set(TabStatus{explain ? explain(error) : description, true, false, true});
    ended.set(SessionClosed{CloseReason::ConnectionLost, std::nullopt, description});
    runStateChanged();
    if (ending == Ending::Failed && onAudit) {
        onAudit("session.fail", data::JSONValue::obj({{"reason", description},
                                                      {"protocol", clientProtocol()},
                                                      {"shell", auditShell()}}));
    }
}

// Saved tunnels first, then shell integration, both off the main thread; what they report
// comes back to the tab only while this connect attempt is still the current one.
void SessionTab::startRemoteWork(const std::shared_ptr<RemoteShell>& remote, int64_t generation)
{
    // Tunnels saved since the tab opened start too.
    const auto fresh = freshClient ? freshClient() : std::nullopt;
    const data::ClientOptions options = (fresh ? *fresh : *client).settings();
    std::weak_ptr<SessionTab> weak = weak_from_this();
    std::weak_ptr<TerminalSession> session = m_session;
    platform::TaskPool::shared().post([weak, session, remote, options, generation] {
        const auto failures = core::Tunnels::startSaved(options, remote->forwards());
        MainQueue::post([weak, generation, failures] {
            auto self = weak.lock();
            if (!self || self->m_generation != generation)
                return;
            for (const auto& failure : failures)
                self->writeNotice(failure);
        });
        try {
            // The login shell is what reads lines typed into the tab at its prompt, so it decides
            // how a folder name is quoted there, with or without the integration.
            const auto shell = remote->loginShell();
            if (shell)
                MainQueue::post([weak, generation, name = *shell] {
                    auto self = weak.lock();
                    if (self && self->m_generation == generation)
                        self->shellProgram = name;
                });
            if (!options.shellIntegration || !shell || !core::ShellIntegration::supports(*shell))
                return;
            // Ostrel's own script, for the bash or zsh that was just named.
            if (!remote->run(platform::ShellLine::verbatim(core::ShellIntegration::installCommand), 5).succeeded())
                return;
        } catch (const std::exception&) {
            return;   // integration is a nicety: a failure changes nothing
        }
        MainQueue::post([weak, session, generation] {
            auto self = weak.lock();
            auto live = session.lock();
            if (self && live && self->m_generation == generation && self->m_session == live)
                live->write(core::ShellIntegration::sourceLine(self->emulator->markToken()));
        });
    });
}

std::string SessionTab::noticeLine(const std::string& text)
{
    // Server and network messages ride in these: their control characters (C0, DEL, and C1 as
    // UTF-8) would be obeyed by the emulator, so only the colour sequences added here remain.
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            continue;
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        shown.push_back(text[i]);
    }
    return "\r\n\x1b[33m" + shown + "\x1b[0m\r\n";
}

void SessionTab::writeNotice(const std::string& text)
{
    emulator->feed(noticeLine(text));
}

void SessionTab::sessionEnded(const SessionClosed& event)
{
    if (ended.get())
        return;
    sudo.finished();
    withdrawSudoOffer();
    flush();
    m_session.reset();
    if (m_attempt)
        m_attempt->live = false;
    m_attempt.reset();
    m_sessionLive = false;
    ended.set(event);
    connecting.set(false);
    switch (event.reason) {
    case CloseReason::Exited:
        status.set(TabStatus{!event.exitCode || *event.exitCode == 0
                                 ? std::string("The session ended.")
                                 : "The session ended (exit code " + std::to_string(*event.exitCode) + ").",
                             false, false, true});
        break;
    case CloseReason::ConnectionLost:
        status.set(TabStatus{event.error ? "The connection was lost: " + *event.error
                                         : std::string("The connection was lost."),
                             true, false, true});
        break;
    case CloseReason::UserClosed:
        break;
    }
    runStateChanged();
    endSession(reasonText(event.reason));
}

void SessionTab::endSession(const char* reason)
{
    if (!onAudit)
        return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock() - connectedAt).count();
    onAudit("session.close", data::JSONValue::obj({{"seconds", static_cast<int64_t>(seconds)},
                                                   {"reason", reason},
                                                   {"protocol", clientProtocol()},
                                                   {"shell", auditShell()}}));
}

// Lets go of the current session; one that was running ends here, by the person's choice.
void SessionTab::detachSession()
{
    if (m_attempt)
        m_attempt->live = false;
    m_attempt.reset();
    auto session = std::move(m_session);
    m_session.reset();
    if (!session)
        return;
    if (m_sessionLive) {
        m_sessionLive = false;
        sudo.finished();
        withdrawSudoOffer();
        endSession("UserClosed");
    }
    session->close();
}

void SessionTab::close()
{
    ++m_generation;
    stopRecording();
    stopLog();
    runAll(closed);
    detachSession();
    for (const auto& split : splits.get())
        split->close();
}

} // namespace ostrel::app
