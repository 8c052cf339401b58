#pragma once
// One terminal tab's completion. It follows the line the tab's prompt tracker keeps, asks the
// engine a moment after each change (70 ms, or later, once the shell's echo shows the line),
// shows the rows in the popup under the cursor with one status line (the linter's most
// serious finding, else a validation problem), takes the popup's keys before the terminal
// encodes them, and types the keys that turn the shell's line into an accepted one. It also
// feeds each command run in the tab to the shared history, shows AI ghost text after a pause
// (650 ms) and writes a described command (Ctrl+I).
//
// Home: the main thread. It holds its tab and the root state weakly; every callback holds it
// weakly. The folder listings are called by the engine's workers and read the tab on the main
// thread through MainQueue::call.

#include "Ostrel/Completion/CompletionPopupModel.h"
#include "Ostrel/Completion/CompletionSurface.h"
#include "Ostrel/Completion/DynamicValues.h"
#include "Ostrel/Completion/TabCompletionHost.h"

#include "OstrelAppCore/Completion/CompletionSupport.h"
#include "OstrelComplete/Engine/CompletionEngine.h"
#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

class AppState;
class SessionTab;

class CompletionController : public std::enable_shared_from_this<CompletionController> {
    struct Private {};

public:
    static constexpr auto RefreshDelay = std::chrono::milliseconds(70);
    static constexpr auto GhostDelay = std::chrono::milliseconds(650);
    static constexpr auto GhostLimit = std::chrono::milliseconds(6000);
    static constexpr int64_t MaxGhostCharacters = 200;

    // What the application gives each controller besides its tab.
    struct Environment {
        // The tab's terminal on screen, with the popup drawn over `model`.
        std::function<std::unique_ptr<CompletionSurface>(SessionTab&, CompletionPopupModel&)> makeSurface;
        std::shared_ptr<MainTimers> timers;
        // A snippet's blanks filled in by the person; nothing when cancelled.
        std::function<std::optional<std::string>(const std::string& name, const std::string& body)> askSnippet;
        // How long an inline suggestion may take.
        std::chrono::milliseconds ghostLimit = GhostLimit;
        // Runs the lines that print a generated argument's values in the tab's shell.
        DynamicValues::Runner runValues = DynamicValues::run;
    };

    static std::shared_ptr<CompletionController> create(const std::shared_ptr<SessionTab>& tab,
                                                        const std::shared_ptr<AppState>& app,
                                                        std::shared_ptr<complete::SpecProvider> specs,
                                                        std::shared_ptr<complete::HistoryRanker> history,
                                                        std::shared_ptr<complete::SnippetLibrary> snippets,
                                                        const Environment& environment);
    CompletionController(Private, const std::shared_ptr<SessionTab>& tab, const std::shared_ptr<AppState>& app,
                         std::shared_ptr<complete::SpecProvider> specs, std::shared_ptr<complete::HistoryRanker> history,
                         std::shared_ptr<complete::SnippetLibrary> snippets, const Environment& environment);
    ~CompletionController();

    enum class Pending : uint8_t { Keep, Cancel };
    // Hides the popup and the ghost text and forgets the rows; with Cancel also the scheduled
    // refresh and AI suggestion (Escape, focus loss, a state change), so neither reopens it.
    void hide(Pending pending = Pending::Keep);
    bool onKey(const CompletionKey& key);

    // Called by the engine's workers; blocking; never fail.
    complete::DirectoryListing listDirectory(const complete::ListingQuery& query);
    complete::DirectoryListing listRemoteDirectory(const std::string& hostId, const complete::ListingQuery& query,
                                                   const platform::CancelToken& cancel);

    // Whether the AI features may be used for this tab's client.
    bool aiAllowed() const;

    std::shared_ptr<SessionTab> tab() const { return m_tab.lock(); }
    const CompletionPopupModel& model() const { return m_model; }
    const std::vector<complete::Suggestion>& shown() const { return m_shown; }
    int64_t index() const { return m_index; }
    CompletionSurface& surface() const { return *m_surface; }
    const complete::CompletionEngine& engine() const { return *m_engine; }
    const std::shared_ptr<TabCompletionHost>& host() const { return m_host; }

    static std::string shellName(complete::ShellKind shell);
    // The shell a tab's line is read by, as the linter and the model are told.
    static complete::ShellKind shellOf(const SessionTab& tab);
    // A command a model wrote, before it goes on a prompt: true unless the linter calls it
    // dangerous and the person, asked deliberately with the finding, did not agree.
    static bool mayPutOnPrompt(const std::string& command, complete::ShellKind shell);
    // An inline answer made fit for ghost text, or nothing.
    static std::optional<std::string> cleanGhost(const std::string& answer, const std::string& line);
    // The one command of a written answer, or the empty text.
    static std::string cleanCommand(const std::optional<std::string>& answer);

private:
    void wire();
    void promptChanged();
    void outputArrived();
    void refresh();
    // `unlisted`: matching paths the result does not hold (CompletionResult::unlisted);
    // `unfinished`: a folder was not read to its end, so there may be more.
    void show(const std::vector<complete::Suggestion>& suggestions, const std::string& line, int64_t unlisted = 0,
              bool unfinished = false);
    void render();
    void place();
    void accept();
    void acceptGhost();
    void hideGhost();
    bool canSuggest(const std::string& line) const;
    complete::CompletionResult withGeneratedValues(const complete::CompletionResult& result, const SessionTab& tab,
                                                   const std::string& line, complete::ShellKind shell);
    void schedule(std::unique_ptr<MainTimers::Pending>& slot, std::chrono::milliseconds delay,
                  void (CompletionController::*action)());
    void replaceLine(int64_t start, const std::string& replacement);
    void focusTerminal();
    void ghost();
    void describe();
    void writeDescribed(const std::string& request, complete::ShellKind shell);
    void putOnPrompt(const std::string& command, complete::ShellKind shell);

    std::optional<std::string> hostId() const;
    complete::ShellKind shell() const;
    bool ghostShown() const { return !m_surface->ghostText().empty(); }

    std::weak_ptr<SessionTab> m_tab;
    std::weak_ptr<AppState> m_app;
    const std::shared_ptr<complete::HistoryRanker> m_history;
    const std::shared_ptr<TabCompletionHost> m_host = std::make_shared<TabCompletionHost>();
    // Shared with the resolution running on a worker, which must not keep the controller.
    const std::shared_ptr<const complete::CompletionEngine> m_engine;
    CompletionPopupModel m_model;
    const Environment m_environment;
    std::unique_ptr<CompletionSurface> m_surface;
    std::vector<complete::Suggestion> m_shown;
    std::string m_more;   // the popup's line counting matching paths not shown
    // The last folder listed over a connection, read by the listings' workers.
    core::CompletionSupport::ListingMemo m_listings;
    int64_t m_index = 0;
    std::string m_ghostFor;
    std::shared_ptr<platform::CancelSource> m_work;     // the pending resolution of lookups
    std::shared_ptr<platform::CancelSource> m_aiWork;   // the pending inline suggestion
    std::unique_ptr<MainTimers::Pending> m_debounce;
    std::unique_ptr<MainTimers::Pending> m_aiIdle;
    bool m_explicitly = false;
    const std::shared_ptr<DynamicValues> m_values;
    // The line whose generated values are being looked up; a refresh follows their arrival
    // only while it is still the line and the popup was not dismissed.
    std::optional<std::string> m_awaitingValues;
    // The line a refresh found not yet on the screen: the shell echoes on its own time (a busy
    // machine, a distant host), so the refresh runs again once its output shows the line.
    std::optional<std::string> m_awaitingEcho;
    bool m_echoExplicitly = false;
    // The same for the AI suggestion, which its pause found not yet echoed.
    std::optional<std::string> m_ghostAwaitingEcho;
};

} // namespace ostrel::app
