// The controller's two uses of the AI model, both through the terminal hooks the assistant
// feature sets: ghost text after a pause in typing, raced against a time limit, and writing a
// described command onto the prompt (Ctrl+I), checked by the linter first. Requests run on
// workers; everything they show is shown on the main thread, and only while the line they were
// made for is still the tracker's line.

#include "Ostrel/Completion/CompletionController.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/UI/Prompts.h"

#include "OstrelAI/Redactor.h"
#include "OstrelAppCore/AiService/AssistantSupport.h"
#include "OstrelComplete/Lint/Linter.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::app {

using complete::SuggestionKind;

namespace {

const char* const InlineSystem =
    "You complete shell command lines. Reply with ONLY the text that should follow what the user has typed, on one "
    "line: no explanation, no quotes, no code fence. If nothing sensible follows, reply with an empty line.";
const char* const WriteSystem =
    "You write one shell command for the user's request. Reply with ONLY the command on a single line: no "
    "explanation, no code fence. Prefer the safest form that does the job.";
const char* const NoModel = "Set up a model first (AI models in the sidebar).";
const char* const NoCommand = "The model didn't return a command. Try describing it differently.";
constexpr int64_t RecentCommands = 5;

// C0 (tab included), DEL and C1: a model's answer holding one would act as keys at the prompt.
bool holdsControl(const std::string& text)
{
    for (const char32_t c : platform::Text::toUtf16(text))
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
            return true;
    return false;
}

std::string withoutCarriageReturns(std::string text)
{
    std::erase(text, '\r');
    return text;
}

std::string trimmedOf(const std::string& text, char c)
{
    const size_t begin = text.find_first_not_of(c);
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(c) - begin + 1);
}

void inform(const std::string& message) { Prompts::inform(message); }

// The tab's screen as the assistant's context has it: logical lines with the client's saved
// secrets masked, and none for a client whose sessions AI may not see. Main thread.
std::optional<std::string> screenOf(AppState& app, const SessionTab& tab, const CompletionSurface& surface,
                                    int64_t lines)
{
    const auto recent = [&] { return surface.recentText(lines); };
    if (const auto workspace = app.workspace.get())
        return core::AssistantSupport::screen(*workspace, true, tab.client, recent);
    return core::AssistantSupport::screen(true, tab.client, recent);
}

} // namespace

std::string CompletionController::shellName(complete::ShellKind shell)
{
    return shell == complete::ShellKind::powerShell ? "PowerShell" : "POSIX sh/bash/zsh";
}

bool CompletionController::aiAllowed() const
{
    auto app = m_app.lock();
    auto tab = m_tab.lock();
    return app && app->terminal().aiComplete && tab && tab->client && tab->client->aiAllowed;
}

std::optional<std::string> CompletionController::cleanGhost(const std::string& answer, const std::string& line)
{
    std::string text = withoutCarriageReturns(answer);
    text = text.substr(0, text.find('\n'));
    text = trimmedOf(text, '`');
    if (text.starts_with(line))
        text = text.substr(line.size());
    if (platform::Text::trimWhitespace(text).empty() || holdsControl(text)
        || platform::Text::graphemeCount(text) > static_cast<size_t>(MaxGhostCharacters))
        return std::nullopt;
    return text;
}

std::string CompletionController::cleanCommand(const std::optional<std::string>& answer)
{
    const std::string text = withoutCarriageReturns(answer.value_or(""));
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (platform::Text::trimWhitespace(line).empty() || line.starts_with("```"))
            continue;
        const std::string command = trimmedOf(platform::Text::trimWhitespace(line), '`');
        return holdsControl(command) ? std::string() : command;
    }
    return {};
}

void CompletionController::ghost()
{
    auto app = m_app.lock();
    auto tab = m_tab.lock();
    if (!app || !tab || !aiAllowed())
        return;
    const std::string line = tab->prompt.line;
    if (platform::Text::graphemeCount(line) < 4)
        return;
    if (m_surface->popupVisible()
        && std::any_of(m_shown.begin(), m_shown.end(), [](const auto& s) { return s.kind == SuggestionKind::history; }))
        return;
    if (!canSuggest(line)) {
        m_ghostAwaitingEcho = line;   // asked again once the shell's output shows it
        return;
    }

    // Only this client's own commands go with the request (the ranker holds every host's
    // lines), and they and the typed line are redacted as the screen is, saved secrets included.
    const auto workspace = app->workspace.get();
    const std::vector<std::string> secrets = workspace && tab->client
        ? core::AssistantSupport::savedSecrets(*workspace, *tab->client)
        : std::vector<std::string>{};
    std::string recent;
    int64_t taken = 0;
    const auto id = hostId();
    for (const auto& match : m_history->rank(complete::Text(), id ? std::optional(complete::fromUtf8(*id)) : std::nullopt,
                                             complete::HistoryRankerOptions{}.capacity)) {
        if (!match.usedOnCurrentHost)
            continue;
        recent += (taken ? "\n" : "") + complete::toUtf8(match.command);
        if (++taken == RecentCommands)
            break;
    }
    const std::optional<std::string> screen = screenOf(*app, *tab, *m_surface, 15);
    const std::string prefix =
        "Shell: " + shellName(shell()) + "\nRecent commands:\n" + ai::Redactor::redact(recent, secrets);
    const std::string typed = ai::Redactor::redact(line, secrets);
    auto build = [prefix, typed](const std::optional<std::string>& shown) {
        return prefix + (shown ? "\nScreen:\n" + *shown : std::string()) + "\nTyped so far (complete this):\n" + typed;
    };

    if (m_aiWork)
        m_aiWork->cancel();
    auto work = std::make_shared<platform::CancelSource>();
    m_aiWork = work;
    const auto aiComplete = app->terminal().aiComplete;
    const auto hasModel = app->terminal().aiHasModel;
    platform::TaskPool::shared().post([weak = weak_from_this(), work, aiComplete, hasModel, screen, build, line,
                                       limit = m_environment.ghostLimit] {
        std::optional<std::string> answer;
        try {
            if (hasModel && !hasModel("inline"))
                return;
            answer = platform::withTimeout(
                limit, work->token(),
                [aiComplete, screen, build](const platform::CancelToken& token) {
                    return aiComplete(InlineSystem, "inline", screen, build, token);
                },
                "The model took too long.");
        } catch (...) {
            return;   // failed, too slow or cancelled: no ghost text
        }
        platform::MainQueue::post([weak, work, answer, line] {
            auto self = weak.lock();
            auto current = self ? self->m_tab.lock() : nullptr;
            if (!current || work->isCancelled() || !answer || current->prompt.line != line)
                return;
            if (const auto text = cleanGhost(*answer, line)) {
                self->m_ghostFor = line;
                self->m_surface->setGhostText(*text);
            }
        });
    });
}

void CompletionController::describe()
{
    auto app = m_app.lock();
    if (!app || !m_tab.lock())
        return;
    if (!app->terminal().aiComplete) {
        inform(NoModel);
        return;
    }
    const complete::ShellKind kind = shell();
    const auto hasModel = app->terminal().aiHasModel;
    auto ask = [weak = weak_from_this(), kind] {
        auto self = weak.lock();
        if (!self)
            return;
        const auto request = Prompts::text(
            "Describe what you want",
            "In plain words. Ostrel asks the model for one command and puts it on the prompt. Nothing runs until you "
            "press Return.",
            "Write the command", "");
        if (request && self->m_tab.lock())
            self->writeDescribed(*request, kind);
    };
    if (!hasModel) {
        ask();
        return;
    }
    platform::TaskPool::shared().post([hasModel, ask] {
        bool has = false;
        try {
            has = hasModel("chat");
        } catch (...) {
        }
        platform::MainQueue::post([has, ask] {
            if (has)
                ask();
            else
                inform(NoModel);
        });
    });
}

void CompletionController::writeDescribed(const std::string& request, complete::ShellKind kind)
{
    auto app = m_app.lock();
    auto tab = m_tab.lock();
    if (!app || !tab || !app->terminal().aiComplete)
        return;
    const std::optional<std::string> screen = screenOf(*app, *tab, *m_surface, 25);
    const std::string prefix = "Shell: " + shellName(kind);
    auto build = [prefix, request](const std::optional<std::string>& shown) {
        return prefix + (shown ? "\nScreen:\n" + *shown : std::string()) + "\nRequest: " + request;
    };
    const auto aiComplete = app->terminal().aiComplete;
    platform::TaskPool::shared().post([weak = weak_from_this(), aiComplete, screen, build, kind] {
        std::optional<std::string> answer;
        std::exception_ptr failure;
        try {
            answer = aiComplete(WriteSystem, "chat", screen, build, platform::CancelToken());
        } catch (...) {
            failure = std::current_exception();
        }
        platform::MainQueue::post([weak, answer, failure, kind] {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                    Prompts::failed("Couldn't finish that", error);
                } catch (...) {
                }
                return;
            }
            if (auto self = weak.lock())
                self->putOnPrompt(cleanCommand(answer), kind);
        });
    });
}

void CompletionController::putOnPrompt(const std::string& command, complete::ShellKind kind)
{
    if (command.empty()) {
        inform(NoCommand);
        return;
    }
    if (!mayPutOnPrompt(command, kind))
        return;
    if (auto tab = m_tab.lock())
        tab->insertText(command);
}

bool CompletionController::mayPutOnPrompt(const std::string& command, complete::ShellKind kind)
{
    const auto findings = complete::Linter::check(complete::fromUtf8(command), kind);
    const auto danger = std::find_if(findings.begin(), findings.end(), [](const complete::LintFinding& f) {
        return f.severity == complete::LintSeverity::danger;
    });
    return danger == findings.end()
        || Prompts::confirm("Check this command",
                            command + "\n\n" + complete::toUtf8(danger->message)
                                + "\n\nPut it on the prompt anyway? It still won't run until you press Return.",
                            "Put it on the prompt", Destructive::Yes);
}

} // namespace ostrel::app
