#include "OstrelComplete/Engine/EngineRun.h"

#include "OstrelComplete/Engine/EntryFilter.h"

#include <algorithm>

namespace ostrel::complete {

bool isPathLike(TextView text)
{
    return text.find_first_of(u"/\\") != TextView::npos || text.starts_with(u'.') || text.starts_with(u'~');
}

std::optional<NameChoice> chooseName(const std::vector<Text>& names, TextView prefix, bool optionsOnly)
{
    for (const auto& name : names) {
        if (optionsOnly && !name.starts_with(u'-'))
            continue;
        if (name.starts_with(prefix))
            return NameChoice{name, name.size() == prefix.size() ? NameMatch::exact : NameMatch::prefix};
        if (startsIgnoringCase(name, prefix))
            return NameChoice{name, NameMatch::ignoringCase};
    }
    return std::nullopt;
}

EngineRun::EngineRun(const CompletionEngine& engine, const CompletionContext& context, ParsedLine parsedLine)
    : e(engine), ctx(context), parsed(std::move(parsedLine))
{
    token = parsed.currentToken->range();
    prefix = parsed.currentPrefix;
    rawPrefix = parsed.currentRawPrefix;
}

CompletionResult EngineRun::execute()
{
    SpecWalker walker(*e.specs, ctx.shell, false);
    std::vector<Text> commandPath;
    if (parsed.currentToken->kind == ShellTokenKind::redirectTarget) {
        addPlainPathLookup();
    } else {
        const auto& words = parsed.current->words();
        const auto count = std::min<size_t>(static_cast<size_t>(parsed.currentWordIndex), words.size());
        for (size_t i = 0; i < count; ++i)
            walker.consume(words[i]);
        suggest(walker);
        if (!walker.unknownCommand && !walker.atCommandPosition)
            commandPath = walker.path;
    }
    if (!exclusive) {
        addHistory();
        addRemoteHints(walker);
    }
    CompletionResult result;
    result.suggestions = e.order(out);
    result.token = token;
    result.commandPath = std::move(commandPath);
    result.pendingLookups = std::move(lookups);
    result.dynamic = dynamic;
    return result;
}

void EngineRun::suggest(SpecWalker& walker)
{
    if (walker.atCommandPosition) {
        suggestCommands(prefix);
        addSnippets(prefix);
        if (isPathLike(prefix))
            addPlainPathLookup();
        return;
    }
    if (!walker.command) {
        if (!prefix.starts_with(u'-'))
            addPlainPathLookup();
        return;
    }
    const SpecCommand& command = *walker.command;
    if (walker.pending) {
        const auto& args = walker.pending->option->args;
        if (RemoteMatching::commands().count(walker.commandName) && walker.pending->nameUsed == u"-J")
            suggestJumpHosts(prefix);
        if (walker.pendingArgIndex < args.size())
            addArgSuggestions(walker, *args[walker.pendingArgIndex], prefix, 0, walker.pending->nameUsed);
        if (!walker.pendingIsOptional())
            return;
    }
    if (prefix.size() > 2 && prefix.starts_with(u'-')) {
        const size_t equals = prefix.find(u'=');
        if (equals != Text::npos && equals >= 1) {
            const Text name = prefix.substr(0, equals);
            const auto option = SpecWalker::findOption(walker.command, walker.scope, name);
            if (option && !option->args.empty()) {
                const size_t rawEquals = rawPrefix.find(u'=');
                const int64_t offset = rawEquals == Text::npos ? 0 : static_cast<int64_t>(rawEquals) + 1;
                addArgSuggestions(walker, *option->args.front(), prefix.substr(equals + 1), offset, name);
                return;
            }
        }
    }
    const bool dash = prefix.starts_with(u'-');
    if (!walker.afterDoubleDash && !walker.optionsEnded && (dash || prefix.empty()))
        suggestOptions(walker, prefix);
    if (walker.canTakeSubcommand())
        suggestSubcommands(command, prefix);
    if (dash && !walker.afterDoubleDash)
        return;
    if (walker.nextIsCommand()) {
        suggestCommands(prefix);
        if (isPathLike(prefix))
            addPlainPathLookup();
        return;
    }
    if (RemoteMatching::commands().count(walker.commandName) && walker.path.size() == 1) {
        suggestRemoteAware(walker, prefix);
        return;
    }
    if (walker.argIndex < command.args.size())
        addArgSuggestions(walker, *command.args[walker.argIndex], prefix, 0, std::nullopt);
    else if (isPathLike(prefix))
        addPlainPathLookup();
    addAdditionalSuggestions(command, prefix);
}

void EngineRun::addPathLookup(int64_t offset, bool foldersOnly)
{
    if (!e.host)
        return;
    PathToken tok = PathToken::split(rawPrefix, offset, ctx.shell);
    Text path = tok.directory.empty() ? Text(u".") : tok.directory;
    lookups.push_back(std::make_shared<DirectoryLookup>(
        std::move(path), foldersOnly,
        [tok, span = token, shell = ctx.shell, foldersOnly](const std::vector<DirectoryEntry>& entries) {
            return buildEntries(entries, tok, span, shell, foldersOnly, false, std::nullopt);
        },
        tok.namePrefix));
}

std::vector<Suggestion> EngineRun::buildEntries(const std::vector<DirectoryEntry>& entries, const PathToken& tok,
                                                TextSpan replace, ShellKind shell, bool foldersOnly, bool legacy,
                                                const std::optional<Text>& hostId)
{
    EntryFilter filter(tok.namePrefix, foldersOnly, entries.size());
    for (const auto& entry : entries)
        filter.add(entry);
    const std::vector<DirectoryEntry> sorted = filter.finish().entries;

    std::vector<Suggestion> out;
    out.reserve(sorted.size());
    for (size_t n = 0; n < sorted.size(); ++n) {
        const auto& entry = sorted[n];
        const Text name1 = legacy ? ShellParser::escape(entry.name, ShellKind::posix) : entry.name;
        Text escaped = tok.openQuote ? ShellParser::escapeInsideQuote(name1, *tok.openQuote, shell)
                                     : ShellParser::escape(name1, shell);
        if (!tok.openQuote && tok.rawHead.empty() && entry.name.starts_with(u'-'))
            escaped = u"./" + escaped;
        const double step = std::min(0.001 * static_cast<double>(n), 1.9);
        Suggestion s;
        if (entry.isDirectory) {
            s.text = tok.rawHead + escaped + tok.separator;
            s.display = entry.name + u"/";
            s.kind = SuggestionKind::folder;
            s.score = 76 - step;
            s.keepOpen = true;
        } else {
            s.text = tok.rawHead + escaped;
            if (tok.openQuote)
                s.text.push_back(*tok.openQuote);
            s.display = entry.name;
            s.kind = SuggestionKind::file;
            s.score = 74 - step;
        }
        s.replace = replace;
        s.hostId = hostId;
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace ostrel::complete
