#include "OstrelComplete/Engine/CompletionEngine.h"

#include "OstrelComplete/Engine/EngineRun.h"
#include "OstrelComplete/Engine/StableSorted.h"
#include "OstrelPlatform/TaskPool.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_set>

namespace ostrel::complete {

namespace {

struct SeenKey {
    SuggestionKind kind;
    Text text;
    std::optional<Text> hostId;
    bool operator==(const SeenKey&) const = default;
};

struct SeenKeyHash {
    size_t operator()(const SeenKey& key) const
    {
        size_t h = std::hash<Text>()(key.text) * 31 + static_cast<size_t>(key.kind);
        return key.hostId ? h * 31 + std::hash<Text>()(*key.hostId) + 1 : h;
    }
};

// What the children of one resolve share. Guarded by `lock`; the waiting caller owns it.
struct LookupGroup {
    std::mutex lock;
    std::condition_variable finished;
    std::vector<std::vector<Suggestion>> slots;
    int64_t leftOut = 0;
    bool unfinished = false;
    size_t remaining = 0;
    std::exception_ptr failure;
    platform::CancelSource cancel;
};

bool isPath(const Suggestion& s)
{
    return s.kind == SuggestionKind::file || s.kind == SuggestionKind::folder;
}

} // namespace

CompletionEngine::CompletionEngine(std::shared_ptr<SpecProvider> specs, std::shared_ptr<CompletionHost> host,
                                   std::shared_ptr<HistoryRanker> history, std::shared_ptr<SnippetLibrary> snippets,
                                   CompletionOptions options, platform::TaskPool* pool)
    : specs(std::move(specs)), host(std::move(host)), history(std::move(history)), snippets(std::move(snippets)),
      options(options), m_pool(pool ? *pool : platform::TaskPool::shared())
{
}

bool CompletionEngine::shouldSuggest(const CompletionContext& context)
{
    if (context.isAlternateScreen || context.isPasswordPrompt)
        return false;
    return !isBlank(context.line) || context.explicitlyInvoked;
}

CompletionResult CompletionEngine::complete(const CompletionContext& context) const
{
    if (!shouldSuggest(context))
        return CompletionResult::empty();
    const int64_t n = length(context.line);
    const int64_t cursor = context.cursor < 0 || context.cursor > n ? n : context.cursor;
    ParsedLine parsed = ShellParser::parse(context.line, cursor, context.shell);
    if (parsed.inComment)
        return CompletionResult::empty();
    EngineRun run(*this, context, std::move(parsed));
    return run.execute();
}

CompletionResult CompletionEngine::completeAsync(const CompletionContext& context,
                                                 const platform::CancelToken& cancel) const
{
    CompletionResult result = complete(context);
    return result.pendingLookups.empty() ? result : resolve(result, cancel);
}

CompletionEngine::Ordered CompletionEngine::ordered(const std::vector<Suggestion>& suggestions) const
{
    std::unordered_set<SeenKey, SeenKeyHash> seen;
    std::vector<Suggestion> unique;
    for (const auto& s : suggestions)
        // A path a generated value already offers (a changed file for "git add") comes once.
        if (seen.insert({s.kind == SuggestionKind::file ? SuggestionKind::argument : s.kind,
                         s.kind == SuggestionKind::hint ? s.display : s.text, s.hostId})
                .second)
            unique.push_back(s);
    auto sorted = stableSorted(unique, [](const Suggestion& a, const Suggestion& b) { return a.score > b.score; });
    const auto max = static_cast<size_t>(std::max<int64_t>(options.maxSuggestions, 0));
    if (sorted.size() <= max)
        return {std::move(sorted), 0};
    std::vector<Suggestion> hints, others;
    for (auto& s : sorted)
        (s.kind == SuggestionKind::hint ? hints : others).push_back(std::move(s));
    const size_t keep = std::min(max > hints.size() ? max - hints.size() : 0, others.size());
    const auto cut = std::count_if(others.begin() + static_cast<std::ptrdiff_t>(keep), others.end(), isPath);
    others.resize(keep);
    others.insert(others.end(), std::make_move_iterator(hints.begin()), std::make_move_iterator(hints.end()));
    return {std::move(others), cut};
}

CompletionEngine::LookupFound CompletionEngine::runLookup(CompletionHost& host, const LookupRequest& request,
                                                         const platform::CancelToken& cancel)
{
    DirectoryListing listing;
    try {
        if (const auto* local = dynamic_cast<const DirectoryLookup*>(&request))
            listing = host.listDirectory({local->path, local->namePrefix, local->foldersOnly}, cancel);
        else if (const auto* remote = dynamic_cast<const RemoteDirectoryLookup*>(&request))
            listing = host.listRemoteDirectory(remote->hostId, {remote->path, remote->namePrefix, false}, cancel);
        else
            return {};
    } catch (const CancelledError&) {
        throw CancelledError("The listing was cancelled.");
    } catch (...) {
        return {};   // a failed listing is an empty one
    }
    if (!request.continuation)
        return {};
    return {request.continuation(listing.entries), listing.leftOut, listing.unfinished};
}

CompletionResult CompletionEngine::resolve(const CompletionResult& result, const platform::CancelToken& cancel) const
{
    if (result.pendingLookups.empty())
        return result;
    CompletionResult resolved = result;
    resolved.pendingLookups.clear();
    if (!host)
        return resolved;

    auto group = std::make_shared<LookupGroup>();
    const auto& lookups = result.pendingLookups;
    group->slots.resize(lookups.size());
    group->remaining = lookups.size();
    // The caller's cancellation reaches every listing; so does the first listing cancelled inside.
    std::stop_callback passOn(cancel.stopToken(), [group] { group->cancel.cancel(); });
    for (size_t i = 0; i < lookups.size(); ++i) {
        m_pool.post([group, i, host = host, lookup = lookups[i]] {
            LookupFound found;
            std::exception_ptr failure;
            try {
                found = runLookup(*host, *lookup, group->cancel.token());
            } catch (...) {
                failure = std::current_exception();
            }
            std::lock_guard lock(group->lock);
            if (failure) {
                if (!group->failure)
                    group->failure = failure;
                group->cancel.cancel();
            } else {
                group->slots[i] = std::move(found.suggestions);
                group->leftOut += found.leftOut;
                group->unfinished = group->unfinished || found.unfinished;
            }
            if (--group->remaining == 0)
                group->finished.notify_all();
        });
    }
    std::unique_lock lock(group->lock);
    group->finished.wait(lock, [&] { return group->remaining == 0; });
    if (group->failure)
        std::rethrow_exception(group->failure);
    if (cancel.isCancelled())
        throw CancelledError("The listing was cancelled.");
    std::vector<Suggestion> merged = result.suggestions;
    for (auto& slot : group->slots)
        merged.insert(merged.end(), std::make_move_iterator(slot.begin()), std::make_move_iterator(slot.end()));
    auto kept = ordered(merged);
    resolved.suggestions = std::move(kept.suggestions);
    resolved.unlisted = result.unlisted + group->leftOut + kept.pathsCut;
    resolved.unfinished = result.unfinished || group->unfinished;
    return resolved;
}

CompletionResult CompletionEngine::applyLookup(const CompletionResult& result, const LookupRequest& request,
                                               const std::vector<DirectoryEntry>& entries) const
{
    CompletionResult applied = result;
    std::vector<Suggestion> merged = result.suggestions;
    if (request.continuation) {
        auto more = request.continuation(entries);
        merged.insert(merged.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    applied.suggestions = order(merged);
    std::erase_if(applied.pendingLookups, [&](const auto& lookup) { return lookup.get() == &request; });
    return applied;
}

CompletionResult CompletionEngine::withValues(const CompletionResult& result, const std::vector<GeneratedValue>& values,
                                             ShellKind shell) const
{
    if (!result.dynamic || values.empty())
        return result;
    const DynamicArgument& argument = *result.dynamic;
    std::vector<Suggestion> merged = result.suggestions;
    for (const auto& value : values) {
        double score = 85;
        if (!argument.prefix.empty()) {
            const auto choice = chooseName({value.name}, argument.prefix, false);
            if (!choice)
                continue;
            score = choice->match == NameMatch::exact ? 100 : choice->match == NameMatch::prefix ? 95 : 91;
        }
        Suggestion s;
        s.text = argument.head + ShellParser::escape(value.name, shell);
        s.display = value.name;
        s.description = value.description;
        s.kind = SuggestionKind::argument;
        s.replace = result.token;
        s.score = score;
        merged.push_back(std::move(s));
    }
    CompletionResult filled = result;
    filled.suggestions = order(merged);
    return filled;
}

std::vector<Problem> CompletionEngine::validate(TextView line, ShellKind shell) const
{
    if (isBlank(line))
        return {};
    const ParsedLine parsed = ShellParser::parse(line, -1, shell);
    std::vector<Problem> problems;
    for (const auto& segment : parsed.segments) {
        const auto& words = segment->words();
        if (words.empty())
            continue;
        SpecWalker walker(*specs, shell, options.strictValidation);
        for (const auto& word : words)
            walker.consume(word);
        walker.finish(*segment);
        problems.insert(problems.end(), walker.problems.begin(), walker.problems.end());
    }
    return stableSorted(problems, [](const Problem& a, const Problem& b) {
        return a.range.start < b.range.start || (a.range.start == b.range.start && a.range.end < b.range.end);
    });
}

std::vector<LintFinding> CompletionEngine::lint(TextView line, ShellKind shell) const
{
    return Linter::check(line, shell);
}

} // namespace ostrel::complete
