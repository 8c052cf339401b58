#include "Ostrel/Completion/CompletionController.h"
#include "Ostrel/Tabs/ListingFolder.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Completion/CompletionService.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/UI/Prompts.h"

#include "OstrelAppCore/Completion/CompletionSupport.h"
#include "OstrelComplete/Lint/Linter.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"

#include <algorithm>

namespace ostrel::app {

using complete::fromUtf8;
using complete::Suggestion;
using complete::SuggestionKind;
using complete::Text;
using complete::toUtf8;
namespace CompletionSupport = core::CompletionSupport;

namespace {

complete::CompletionOptions engineOptions()
{
    complete::CompletionOptions options;
    options.maxSuggestions = 40;
    options.maxHistorySuggestions = 3;
    options.remoteEscaping = complete::RemotePathEscaping::modern;
    options.strictValidation = false;
    return options;
}

// Accepted text may only end the line where it says so: other control characters would act as
// keys in the shell's line editor. Carriage returns become line feeds.
Text withoutControls(const Text& text)
{
    Text out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u == u'\r') {
            if (i + 1 < text.size() && text[i + 1] == u'\n')
                continue;
            out.push_back(u'\n');
        } else if (u == u'\n' || !(u < 0x20 || (u >= 0x7F && u <= 0x9F))) {
            out.push_back(u);
        }
    }
    return out;
}

} // namespace

std::shared_ptr<CompletionController> CompletionController::create(
    const std::shared_ptr<SessionTab>& tab, const std::shared_ptr<AppState>& app,
    std::shared_ptr<complete::SpecProvider> specs, std::shared_ptr<complete::HistoryRanker> history,
    std::shared_ptr<complete::SnippetLibrary> snippets, const Environment& environment)
{
    auto controller = std::make_shared<CompletionController>(Private{}, tab, app, std::move(specs), std::move(history),
                                                             std::move(snippets), environment);
    controller->wire();
    return controller;
}

CompletionController::CompletionController(Private, const std::shared_ptr<SessionTab>& tab,
                                           const std::shared_ptr<AppState>& app,
                                           std::shared_ptr<complete::SpecProvider> specs,
                                           std::shared_ptr<complete::HistoryRanker> history,
                                           std::shared_ptr<complete::SnippetLibrary> snippets,
                                           const Environment& environment)
    : m_tab(tab), m_app(app), m_history(history),
      m_engine(std::make_shared<const complete::CompletionEngine>(std::move(specs), m_host, std::move(history),
                                                                  std::move(snippets), engineOptions())),
      m_environment(environment), m_surface(environment.makeSurface(*tab, m_model)),
      m_values(std::make_shared<DynamicValues>(environment.runValues))
{
}

CompletionController::~CompletionController()
{
    if (m_work)
        m_work->cancel();
    if (m_aiWork)
        m_aiWork->cancel();
}

void CompletionController::wire()
{
    auto tab = m_tab.lock();
    std::weak_ptr<CompletionController> weak = weak_from_this();
    m_host->controller = weak;
    m_surface->hidePopup();
    m_model.picked = [weak](int64_t position) {
        if (auto self = weak.lock()) {
            self->m_index = position;
            self->accept();
        }
    };
    tab->prompt.changed = [weak] {
        if (auto self = weak.lock())
            self->promptChanged();
    };
    tab->rawOutput.push_back([weak](const std::string&) {
        if (auto self = weak.lock())
            self->outputArrived();
    });
    tab->commandRun.push_back([weak](const std::string& line) {
        if (auto self = weak.lock()) {
            const auto id = self->hostId();
            self->m_history->add(fromUtf8(line), id ? std::optional<Text>(fromUtf8(*id)) : std::nullopt,
                                 std::nullopt);
        }
    });
    m_surface->setKeyFilter([weak](const CompletionKey& key) {
        auto self = weak.lock();
        return self && self->onKey(key);
    });
    tab->stateChanged.push_back([weak] {
        if (auto self = weak.lock())
            self->hide(Pending::Cancel);
    });
    tab->focusChanged.push_back([weak](bool focused) {
        if (auto self = weak.lock(); self && !focused)
            self->hide(Pending::Cancel);
    });
}

std::optional<std::string> CompletionController::hostId() const
{
    auto tab = m_tab.lock();
    if (!tab || !tab->clientId)
        return std::nullopt;
    return tab->clientId->description();
}

complete::ShellKind CompletionController::shell() const
{
    auto tab = m_tab.lock();
    return tab ? shellOf(*tab) : complete::ShellKind::posix;
}

complete::ShellKind CompletionController::shellOf(const SessionTab& tab)
{
    // The program that reads the line first (a PowerShell started in a bash tab, or a server's
    // login shell), then the tab's own profile.
    if (tab.shellRules() == platform::ShellRules::powerShell)
        return complete::ShellKind::powerShell;
    if (tab.clientProtocol() != "local")
        return complete::ShellKind::posix;
    if (tab.client)
        if (const auto profile = tab.client->settings().localProfile)
            return CompletionSupport::shellKind(profile);
    return CompletionSupport::shellKind(tab.name);
}

void CompletionController::promptChanged()
{
    if (auto tab = m_tab.lock(); tab && tab->prompt.line.empty())
        m_values->clear();   // a new prompt: branches and units may have changed
    hideGhost();
    m_ghostAwaitingEcho.reset();
    schedule(m_debounce, RefreshDelay, &CompletionController::refresh);
    schedule(m_aiIdle, GhostDelay, &CompletionController::ghost);
}

void CompletionController::outputArrived()
{
    if (!m_awaitingEcho && !m_ghostAwaitingEcho)
        return;
    auto tab = m_tab.lock();
    if (!tab)
        return;
    const std::string line = tab->prompt.line;
    if (m_awaitingEcho && *m_awaitingEcho == line && canSuggest(line)) {
        m_explicitly = m_echoExplicitly;
        refresh();
    }
    if (m_ghostAwaitingEcho && *m_ghostAwaitingEcho == line && canSuggest(line)) {
        m_ghostAwaitingEcho.reset();
        ghost();
    }
}

void CompletionController::schedule(std::unique_ptr<MainTimers::Pending>& slot, std::chrono::milliseconds delay,
                                    void (CompletionController::*action)())
{
    slot.reset();
    slot = m_environment.timers->after(delay, [weak = weak_from_this(), action] {
        if (auto self = weak.lock())
            ((*self).*action)();
    });
}

bool CompletionController::onKey(const CompletionKey& key)
{
    using Key = CompletionKey::Key;
    if (key.controlOnly()) {
        if (key.key == Key::space) {
            m_explicitly = true;
            refresh();
            return true;
        }
        if (key.key == Key::letterI) {
            describe();
            return true;
        }
        return false;
    }
    if (!key.noModifiers())
        return false;
    const bool rows = m_surface->popupVisible() && !m_shown.empty();
    const auto count = static_cast<int64_t>(m_shown.size());
    switch (key.key) {
    case Key::returnKey:
    case Key::enter:
        if (rows)
            hide();
        return false;
    case Key::tab:
        if (rows) {
            accept();
            return true;
        }
        if (ghostShown()) {
            acceptGhost();
            return true;
        }
        return false;
    case Key::escape:
        if (rows) {
            hide(Pending::Cancel);
            return true;
        }
        if (ghostShown()) {
            hideGhost();
            return true;
        }
        return false;
    case Key::down:
    case Key::up:
        if (!rows)
            return false;
        m_index = key.key == Key::down ? (m_index + 1) % count : (m_index + count - 1) % count;
        render();
        place();
        return true;
    case Key::right:
        if (ghostShown()) {
            acceptGhost();
            return true;
        }
        return false;
    default:
        return false;
    }
}

bool CompletionController::canSuggest(const std::string& line) const
{
    auto tab = m_tab.lock();
    if (!tab || !tab->session() || tab->session()->state() != sessions::SessionState::Connected)
        return false;
    if (!tab->prompt.reliable || tab->emulator->altScreen() || m_surface->isScrolledBack() || line.empty())
        return false;
    return CompletionSupport::screenShows(m_surface->textBeforeCursor(), line);
}

void CompletionController::refresh()
{
    auto tab = m_tab.lock();
    if (!tab)
        return;
    const std::string line = tab->prompt.line;
    const bool explicitly = std::exchange(m_explicitly, false);
    m_awaitingEcho.reset();
    if (!canSuggest(line)) {
        hide();
        if (!line.empty()) {
            m_awaitingEcho = line;
            m_echoExplicitly = explicitly;
        }
        return;
    }
    if (m_work)
        m_work->cancel();
    if (auto app = m_app.lock()) {
        const auto workspace = app->workspace.get();
        m_host->setHosts(TabCompletionHost::savedHosts(workspace ? workspace->clients() : std::vector<data::ClientRow>()));
        if (auto service = app->completion())
            service->syncSnippets(*app);
    }
    complete::CompletionContext context;
    context.line = fromUtf8(line);
    context.cursor = complete::length(context.line);
    context.shell = shell();
    if (const auto id = hostId())
        context.hostId = fromUtf8(*id);
    context.isAlternateScreen = tab->emulator->altScreen();
    context.explicitlyInvoked = explicitly;
    if (!complete::CompletionEngine::shouldSuggest(context)) {
        hide();
        return;
    }
    const auto result = withGeneratedValues(m_engine->complete(context), *tab, line, context.shell);
    show(result.suggestions, line, result.unlisted, result.unfinished);
    if (result.isComplete())
        return;
    auto work = std::make_shared<platform::CancelSource>();
    m_work = work;
    platform::TaskPool::shared().post([weak = weak_from_this(), engine = m_engine, result, work, line] {
        std::optional<complete::CompletionResult> resolved;
        try {
            resolved = engine->resolve(result, work->token());
        } catch (...) {
            return;   // cancelled or failed: the synchronous rows stay
        }
        platform::MainQueue::post([weak, work, line, resolved = std::move(*resolved)] {
            auto me = weak.lock();
            auto shownTab = me ? me->m_tab.lock() : nullptr;
            if (!shownTab || work->isCancelled() || shownTab->prompt.line != line)
                return;
            me->show(resolved.suggestions, line, resolved.unlisted, resolved.unfinished);
        });
    });
}

complete::CompletionResult CompletionController::withGeneratedValues(const complete::CompletionResult& result,
                                                                     const SessionTab& tab, const std::string& line,
                                                                     complete::ShellKind shell)
{
    m_awaitingValues.reset();
    const auto source = result.dynamic ? complete::ValueSources::find(*result.dynamic) : std::nullopt;
    if (!source)
        return result;
    DynamicValues::Shell where;
    if (tab.session() && tab.remoteShell)
        where.remote = tab.remoteShell(tab.session());
    where.local = !where.remote && tab.clientProtocol() == "local";
    where.folder = listingFolder(tab);
    const auto* values = m_values->values(*source, where, [weak = weak_from_this()] {
        auto self = weak.lock();
        auto shown = self ? self->m_tab.lock() : nullptr;
        if (shown && self->m_awaitingValues == shown->prompt.line)
            self->refresh();
    });
    if (!values) {
        m_awaitingValues = line;
        return result;
    }
    return m_engine->withValues(result, *values, shell);
}

void CompletionController::show(const std::vector<Suggestion>& suggestions, const std::string& line, int64_t unlisted,
                                bool unfinished)
{
    const Text units = fromUtf8(line);
    const auto worth = CompletionSupport::worthShowing(suggestions, units, int64_t(suggestions.size()));
    m_shown.assign(worth.begin(), worth.begin() + std::min<std::ptrdiff_t>(worth.size(), CompletionSupport::ShownSuggestions));
    auto paths = [](const std::vector<Suggestion>& list) {
        return std::count_if(list.begin(), list.end(), [](const Suggestion& s) {
            return s.kind == complete::SuggestionKind::file || s.kind == complete::SuggestionKind::folder;
        });
    };
    m_more = CompletionPopupModel::moreLine(unlisted + paths(worth) - paths(m_shown), unfinished);
    m_index = 0;
    const auto findings = complete::Linter::check(units, shell());
    if (!findings.empty()) {
        // The linter puts the most severe first.
        m_model.footerIsDanger.set(findings.front().severity != complete::LintSeverity::info);
        m_model.footer.set(toUtf8(findings.front().message));
    } else {
        const auto problems = m_engine->validate(units, shell());
        const auto problem = std::find_if(problems.begin(), problems.end(), [](const complete::Problem& p) {
            return p.kind != complete::ProblemKind::missingArgument;
        });
        if (problem != problems.end()) {
            m_model.footerIsDanger.set(false);
            m_model.footer.set(toUtf8(problem->message));
        } else {
            m_model.footer.set(std::string());
        }
    }
    if (m_shown.empty() && m_model.footer.get().empty() && m_more.empty()) {
        m_surface->hidePopup();
        return;
    }
    render();
    place();
}

void CompletionController::render()
{
    m_model.rows.set(m_shown);
    m_model.more.set(m_more);
    m_model.index.set(m_index);
    auto app = m_app.lock();
    auto center = app ? app->settingsCenter() : nullptr;
    m_model.showDetail.set(center ? center->settings.autocompleteDetail() : true);
}

void CompletionController::place()
{
    const PopupSize size = m_surface->showPopup();
    const PopupPoint anchor = m_surface->cursorAnchor();
    const PopupSize view = m_surface->bounds();
    const double cell = m_surface->cellHeight();
    const double x = std::max(std::min(anchor.x, view.width - size.width - 4), 4.0);
    const double y = anchor.y + 4 + size.height <= view.height ? anchor.y + 4
                                                               : std::max(anchor.y - cell - size.height - 4, 4.0);
    m_surface->placePopup(x, y, size.width, size.height);
}

void CompletionController::accept()
{
    auto tab = m_tab.lock();
    if (!tab || !m_surface->popupVisible() || m_shown.empty() || m_index < 0
        || m_index >= static_cast<int64_t>(m_shown.size()))
        return;
    const Suggestion s = m_shown[static_cast<size_t>(m_index)];
    if (s.kind == SuggestionKind::snippet) {
        const std::string body = toUtf8(s.rewrittenLine.value_or(s.text));
        const auto filled = m_environment.askSnippet ? m_environment.askSnippet(toUtf8(s.display), body)
                                                     : std::optional<std::string>(body);
        if (!filled) {
            hide();
            focusTerminal();
            return;
        }
        replaceLine(0, *filled);
    } else if (s.kind == SuggestionKind::hint && !s.rewrittenLine && s.text.empty()) {
        hide();
        return;
    } else if (s.rewrittenLine) {
        replaceLine(0, toUtf8(*s.rewrittenLine));
    } else {
        replaceLine(s.replace.start, toUtf8(s.text));
    }
    focusTerminal();
    if (s.keepOpen)
        schedule(m_debounce, RefreshDelay, &CompletionController::refresh);
    else
        hide();
}

void CompletionController::replaceLine(int64_t start, const std::string& replacement)
{
    auto tab = m_tab.lock();
    if (!tab)
        return;
    const Text text = withoutControls(fromUtf8(replacement));
    const auto edit = CompletionSupport::rewrite(fromUtf8(tab->prompt.line), start, text);
    std::string keys = toUtf8(edit.keys);
    const bool lines = text.find(u'\n') != Text::npos;
    if (lines) {
        // As a snippet is typed: one paste the program takes as a whole, else only when the
        // person agrees to each line running as it arrives.
        const std::string deletes(edit.keys.size() - text.size(), '\x7f');
        if (tab->emulator->bracketedPaste())
            keys = deletes + "\x1b[200~" + toUtf8(text) + "\x1b[201~";
        else if (!Prompts::confirm("Type several lines?",
                                   "This text has line breaks, so the terminal runs each line as soon as it arrives.",
                                   "Type Them", Destructive::No))
            return;
    }
    if (tab->session())
        tab->session()->write(keys);
    tab->prompt.set(toUtf8(edit.line));
    if (lines)
        tab->prompt.reliable = false;   // the line editor now holds more than one line
}

void CompletionController::focusTerminal()
{
    auto tab = m_tab.lock();
    if (!tab)
        return;
    if (auto split = tab->activeSplit.lock())
        split->view().focus();
    else
        tab->view().focus();
}

void CompletionController::acceptGhost()
{
    auto tab = m_tab.lock();
    if (!tab)
        return;
    const std::string ghost = m_surface->ghostText();
    if (m_ghostFor != tab->prompt.line) {
        hideGhost();
        return;
    }
    hideGhost();
    if (tab->session())
        tab->session()->write(ghost);
    tab->prompt.set(m_ghostFor + ghost);
}

void CompletionController::hideGhost()
{
    if (m_aiWork)
        m_aiWork->cancel();
    m_aiWork.reset();
    m_surface->setGhostText(std::string());
}

void CompletionController::hide(Pending pending)
{
    if (m_work)
        m_work->cancel();
    m_work.reset();
    m_surface->hidePopup();
    m_shown.clear();
    m_more.clear();
    hideGhost();
    if (pending == Pending::Cancel) {
        m_debounce.reset();
        m_aiIdle.reset();
        m_awaitingValues.reset();
        m_awaitingEcho.reset();
        m_ghostAwaitingEcho.reset();
    }
}

} // namespace ostrel::app
