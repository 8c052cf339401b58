// The session tab's input and output paths: wiring the emulator, view and prompt tracker,
// typing, the output flush with what it feeds (log, recording, subscribers, sudo answering),
// and the recording and log toggles.

#include "Ostrel/Tabs/SessionTab.h"

#include "OstrelAppCore/Completion/CompletionSupport.h"
#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelAppCore/Control/ControlText.h"
#include "OstrelData/Guid.h"

#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::app {

using sessions::SessionState;

namespace {

template <class... Args, class List> void runAll(const List& list, const Args&... args)
{
    const auto copy = list;
    for (const auto& callback : copy) {
        if (callback)
            callback(args...);
    }
}

// Overwrites a secret before its storage goes back to the allocator.
void wipe(std::string& secret)
{
    volatile char* p = secret.data();
    for (size_t i = 0; i < secret.size(); ++i)
        p[i] = 0;
    secret.clear();
}

} // namespace

void SessionTab::wire()
{
    std::weak_ptr<SessionTab> weak = weak_from_this();
    m_view->attach(emulator);
    // The secret of this tab's shell-integration marks: only its own hook is told it.
    emulator->trustMarks(data::Guid::random().compact());
    emulator->respond = [weak](const std::string& reply) {
        if (auto self = weak.lock(); self && self->m_session)
            self->m_session->write(reply);
    };
    emulator->titleChanged = [weak](const std::string& newTitle) {
        if (auto self = weak.lock())
            self->trackTitle(newTitle);
    };
    emulator->workingDirectoryChanged = [weak](const std::string& folder) {
        if (auto self = weak.lock())
            self->workingDirectory = folder;
    };
    emulator->promptStarted = [weak] {
        if (auto self = weak.lock()) {
            self->m_promptsMarked = true;
            self->m_atMarkedPrompt = true;
        }
    };
    emulator->commandFinished = [weak](std::optional<int64_t> code) {
        if (auto self = weak.lock())
            self->commandFinished(code);
    };
    m_view->send = [weak](const std::string& text) {
        if (auto self = weak.lock())
            self->onTyped(text);
    };
    m_view->resized = [weak](int64_t columns, int64_t rows) {
        if (auto self = weak.lock(); self && self->m_session)
            self->m_session->resize(static_cast<int>(columns), static_cast<int>(rows));
    };
    m_view->focusChanged = [weak](bool focused) {
        auto self = weak.lock();
        if (!self)
            return;
        if (focused) {
            auto top = self->topLevel();
            if (top.get() == self.get())
                top->activeSplit.reset();
            else
                top->activeSplit = self;
        }
        runAll(self->focusChanged, focused);
    };
    prompt.submitted = [weak](const std::string& line) {
        if (auto self = weak.lock())
            self->submitted(line);
    };
}

void SessionTab::trackTitle(const std::string& newTitle)
{
    const size_t at = newTitle.rfind(": ");
    if (at == std::string::npos)
        return;
    const std::string rest = platform::Text::trimWhitespace(newTitle.substr(at + 2));
    if (!rest.empty() && (rest.front() == '/' || rest.front() == '~'))
        workingDirectory = rest;
}

void SessionTab::commandFinished(std::optional<int64_t> code)
{
    sudo.finished();
    withdrawSudoOffer();
    if (!lastCommand)
        return;
    const std::string command = std::move(*lastCommand);
    lastCommand.reset();
    if (code && *code != 0 && *code != 130)
        failure.set(FailedCommand{command, *code});
    else
        failure.set(std::nullopt);
}

void SessionTab::submitted(const std::string& line)
{
    emulator->lineSubmitted();
    if (!tracksCommands() || emulator->altScreen())
        return;
    if (!core::CompletionSupport::screenShows(emulator->textBeforeCursor(core::CompletionSupport::TypedCells), line))
        return;
    lastCommand = line;
    if (clientProtocol() == "ssh")
        sudo.submitted(line, clock());
    runAll(commandRun, line);
}

void SessionTab::onTyped(const std::string& text)
{
    if (m_session && !ended.get()) {
        failure.set(std::nullopt);
        // Whatever the person types at an offered prompt is their own answer to it.
        if (sudoOffer.get()) {
            sudo.finished();
            withdrawSudoOffer();
        }
        prompt.onSent(text);
        send(text);
        runAll(typed, text);
        return;
    }
    if (text == "\r" && status.get() && status.get()->canRetry)
        connect();
}

void SessionTab::send(const std::string& text)
{
    if (!m_session)
        return;
    if (text.find_first_of("\r\n") != std::string::npos)
        m_atMarkedPrompt = false;
    m_session->write(text);
}

core::PromptState SessionTab::promptState() const
{
    using core::PromptState;
    if (!m_session || m_session->state() != SessionState::Connected)
        return PromptState::NotConnected;
    if (emulator->altScreen())
        return PromptState::FullScreen;
    const std::optional<bool> shellInFront = m_session->startedProgramInForeground();
    if ((shellInFront && !*shellInFront) || (m_promptsMarked && !m_atMarkedPrompt))
        return PromptState::ProgramRunning;
    if (!shellInFront && !m_promptsMarked)
        return PromptState::Unknown;
    if (!prompt.reliable || !prompt.line.empty())
        return PromptState::LineNotEmpty;
    return PromptState::Ready;
}

void SessionTab::insertText(const std::string& text, Focus focus)
{
    if (!m_session || m_session->state() != SessionState::Connected)
        return;
    prompt.onSent(text);
    send(text);
    if (focus == Focus::Keep)
        return;
    if (auto split = activeSplit.lock())
        split->m_view->focus();
    else
        m_view->focus();
}

void SessionTab::flush()
{
    const std::string text = m_pending->take();
    if (text.empty())
        return;
    emulator->feed(text);
    if (m_log)
        if (const auto stopped = m_log->write(text)) {
            stopLog();
            tellFileStopped(*stopped);
        }
    if (m_cast)
        if (const auto stopped = m_cast->output(text)) {
            stopRecording();
            tellFileStopped(*stopped);
        }
    runAll(rawOutput, text);
    auto top = topLevel();
    if (top->isFront && !top->isFront())
        top->activity.set(true);
    sudo.observe(text);
    checkSudo();
}

void SessionTab::checkSudo()
{
    const std::optional<std::string> user = client ? client->username : std::nullopt;
    if (sudo.shouldAnswer(m_view->cursorRowText(), emulator->altScreen(), clock(), user))
        answerSudo();
    else
        withdrawSudoOffer();
}

void SessionTab::answerSudo()
{
    if (clientProtocol() != "ssh")
        return;
    const auto session = m_session;
    if (!session || !sudoActive || !sudoActive())
        return;
    // A text match alone never types the password where an AI tool may have planted the program
    // that printed the prompt: the person is shown what asked, and fillSudo() is their word.
    if (!sudoAsksFirst || sudoAsksFirst()) {
        // Only the prompt's shape is shown: the name in it is the output's own text unless it is
        // the client's user, and words the output chose must not speak in the notice.
        const std::optional<std::string> user = client ? client->username : std::nullopt;
        const std::string prompt = "[sudo] password for " + (user && !user->empty() ? *user : std::string("\u2026")) + ":";
        SudoOffer offer{prompt, sudo.line().substr(0, 200)};
        if (sudoOffer.get() != offer) {
            m_offeredAt = clock();
            sudoOffer.set(std::move(offer));
        }
        return;
    }
    typeSudoPassword(session, nullptr);
}

void SessionTab::fillSudo()
{
    if (!sudoOffer.get() || clock() - m_offeredAt < SudoOfferQuiet)
        return;
    withdrawSudoOffer();
    const std::optional<std::string> user = client ? client->username : std::nullopt;
    const auto session = m_session;
    if (clientProtocol() != "ssh" || !session || !sudoActive || !sudoActive()
        || !sudo.shouldAnswer(m_view->cursorRowText(), emulator->altScreen(), clock(), user))
        return;
    typeSudoPassword(session, "person");
}

void SessionTab::typeSudoPassword(const std::shared_ptr<sessions::TerminalSession>& session, const char* by)
{
    if (!sudo.take(clock()))
        return;
    std::optional<std::string> secret = sudoSecret ? sudoSecret() : std::nullopt;
    if (!secret || secret->empty())
        return;
    if (m_session != session || emulator->altScreen()
        || !core::ControlElevation::atPasswordPrompt(m_view->cursorRowText())) {
        wipe(*secret);
        return;
    }
    session->write(*secret + "\r");
    wipe(*secret);
    if (onAudit)
        onAudit("session.sudo",
                data::JSONValue::obj({{"protocol", "ssh"},
                                      {"filledBy", by ? std::optional(data::JSONValue(by)) : std::nullopt}}));
}

void SessionTab::withdrawSudoOffer()
{
    if (sudoOffer.get())
        sudoOffer.set(std::nullopt);
}

std::optional<std::string> SessionTab::recordingPath() const
{
    return m_cast ? std::optional(m_cast->path().string()) : std::nullopt;
}

std::optional<std::string> SessionTab::logPath() const
{
    return m_log ? std::optional(m_log->path().string()) : std::nullopt;
}

std::optional<std::string> SessionTab::toggleRecording()
{
    if (m_cast) {
        auto path = recordingPath();
        stopRecording();
        return path;
    }
    try {
        const auto created = core::SessionFiles::createNew(core::SessionFiles::folder("recordings"), name, "cast",
                                                           std::chrono::system_clock::now());
        m_cast = std::make_unique<core::CastWriter>(created.fd, created.path, static_cast<int>(emulator->cols()),
                                                    static_cast<int>(emulator->rows()), name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    isRecording.set(true);
    return recordingPath();
}

std::optional<std::string> SessionTab::toggleLog()
{
    if (m_log) {
        auto path = logPath();
        stopLog();
        return path;
    }
    try {
        const auto created = core::SessionFiles::createNew(core::SessionFiles::folder("logs"), name, "log",
                                                           std::chrono::system_clock::now());
        m_log = std::make_unique<core::OutputLog>(created.fd, created.path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    isLogging.set(true);
    return logPath();
}

void SessionTab::stopRecording()
{
    m_cast.reset();
    isRecording.set(false);
}

void SessionTab::stopLog()
{
    m_log.reset();
    isLogging.set(false);
}

void SessionTab::tellFileStopped(const std::string& sentence)
{
    // Told after this output is done: the question must not turn the event loop inside it.
    if (fileStopped)
        platform::MainQueue::post([tell = fileStopped, sentence] { tell(sentence); });
}

} // namespace ostrel::app
