#pragma once
// Turns the command line being typed into ranked suggestions, and checks a whole line against
// the command specifications. `complete` is synchronous and never waits: it tokenizes, walks
// the words before the cursor, asks the suggestion sources in a fixed order (which breaks ties
// between equal scores) and returns folder listings as pending lookups; `resolve` runs those
// through the host, all at once, and merges them in lookup order. The engine keeps no state
// between calls and may be used from any thread.

#include "OstrelComplete/Engine/ValueSources.h"
#include "OstrelComplete/History/HistoryRanker.h"
#include "OstrelComplete/Lint/Linter.h"
#include "OstrelComplete/Model/CompletionModel.h"
#include "OstrelComplete/Remote/RemoteTarget.h"
#include "OstrelComplete/Snippets/Snippet.h"
#include "OstrelComplete/Specs/SpecModel.h"
#include "OstrelPlatform/CancelToken.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel::platform {
class TaskPool;
}

namespace ostrel::complete {

class CompletionEngine final {
public:
    // Listings run on `pool` (the shared pool when none is given).
    CompletionEngine(std::shared_ptr<SpecProvider> specs, std::shared_ptr<CompletionHost> host = nullptr,
                     std::shared_ptr<HistoryRanker> history = nullptr,
                     std::shared_ptr<SnippetLibrary> snippets = nullptr, CompletionOptions options = {},
                     platform::TaskPool* pool = nullptr);

    static bool shouldSuggest(const CompletionContext& context);

    CompletionResult complete(const CompletionContext& context) const;
    // `complete`, then `resolve` when lookups are pending. Blocking: call it off the main thread.
    CompletionResult completeAsync(const CompletionContext& context, const platform::CancelToken& cancel) const;
    // Runs every pending lookup at once and merges them by lookup index. Blocking: off the main
    // thread. Throws CancelledError when `cancel` is cancelled or a listing was cancelled; any
    // other failing listing gives nothing.
    CompletionResult resolve(const CompletionResult& result, const platform::CancelToken& cancel) const;
    CompletionResult applyLookup(const CompletionResult& result, const LookupRequest& request,
                                 const std::vector<DirectoryEntry>& entries) const;
    // The result with the computed values of its dynamic argument among its suggestions, chosen
    // and ranked as a specification's own values are, escaped for the shell.
    CompletionResult withValues(const CompletionResult& result, const std::vector<GeneratedValue>& values,
                                ShellKind shell) const;

    std::vector<Problem> validate(TextView line, ShellKind shell) const;
    std::vector<LintFinding> lint(TextView line, ShellKind shell) const;

    // Commands whose generated argument is completed with local paths: name to folders only.
    static const std::map<Text, bool>& pathCommands();
    static std::optional<Text> optionDetail(const SpecOption& option);
    static std::optional<Text> subcommandDetail(const SpecCommand& command);

    const std::shared_ptr<SpecProvider> specs;
    const std::shared_ptr<CompletionHost> host;
    const std::shared_ptr<HistoryRanker> history;
    const std::shared_ptr<SnippetLibrary> snippets;
    const CompletionOptions options;

private:
    friend class EngineRun;
    struct Ordered {
        std::vector<Suggestion> suggestions;
        int64_t pathsCut = 0;   // file and folder suggestions the cap dropped
    };
    Ordered ordered(const std::vector<Suggestion>& suggestions) const;
    std::vector<Suggestion> order(const std::vector<Suggestion>& suggestions) const
    {
        return ordered(suggestions).suggestions;
    }
    struct LookupFound {
        std::vector<Suggestion> suggestions;
        int64_t leftOut = 0;
        bool unfinished = false;
    };
    static LookupFound runLookup(CompletionHost& host, const LookupRequest& request,
                                 const platform::CancelToken& cancel);

    platform::TaskPool& m_pool;
};

} // namespace ostrel::complete
