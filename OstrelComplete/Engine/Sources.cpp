// The suggestion sources: commands, snippets, history, subcommands, options and argument values,
// with their texts, details and scores. All scores share one scale; the engine sorts by it.

#include "OstrelComplete/Engine/EngineRun.h"

#include <algorithm>
#include <fmt/format.h>

namespace ostrel::complete {

namespace {

constexpr size_t MaxCommands = 200;
constexpr int64_t MaxSnippets = 10;
constexpr size_t MaxChoicesShown = 8;

Text number(int64_t value) { return fromUtf8(fmt::format("{}", value)); }

Text join(const std::vector<Text>& parts, TextView separator)
{
    Text out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

std::vector<Text> dashNames(const std::vector<Text>& names)
{
    std::vector<Text> out;
    for (const auto& name : names)
        if (name.starts_with(u'-'))
            out.push_back(name);
    return out;
}

Text argName(const SpecArg& arg) { return arg.name.value_or(Text(u"value")); }

double bonus(NameMatch match)
{
    switch (match) {
    case NameMatch::exact: return 15;
    case NameMatch::prefix: return 10;
    case NameMatch::ignoringCase: return 6;
    }
    return 0;
}

Text withoutCursorMark(Text text)
{
    static const Text mark = u"{cursor}";
    for (size_t at = text.find(mark); at != Text::npos; at = text.find(mark, at))
        text.erase(at, mark.size());
    return text;
}

// Scores for exact, prefix, ignoring case and empty prefix.
struct ValueScores {
    double exact, prefix, ignoringCase, empty;
};

// A specification suggestion as text, display and score; absent when it is not offered.
std::optional<Suggestion> valueSuggestion(const SpecSuggestion& value, const Text& prefix, const Text& head,
                                          const ValueScores& scores)
{
    if (value.hidden && prefix.empty())
        return std::nullopt;
    Text chosen;
    double score = scores.empty;
    if (prefix.empty()) {
        if (value.names.empty())
            return std::nullopt;
        chosen = value.names.front();
    } else {
        const auto choice = chooseName(value.names, prefix, false);
        if (!choice)
            return std::nullopt;
        chosen = choice->name;
        score = choice->match == NameMatch::exact ? scores.exact
            : choice->match == NameMatch::prefix  ? scores.prefix
                                                  : scores.ignoringCase;
    }
    Suggestion s;
    const Text inserted = value.insertValue ? withoutCursorMark(*value.insertValue) : Text();
    s.text = head + (inserted.empty() ? chosen : inserted);
    s.display = value.displayName.value_or(chosen);
    s.description = value.description;
    s.kind = SuggestionKind::argument;
    s.score = score;
    return s;
}

} // namespace

const std::map<Text, bool>& CompletionEngine::pathCommands()
{
    static const std::map<Text, bool> table = {
        {u"cd", true}, {u"python", false}, {u"python3", false}, {u"node", false}};
    return table;
}

std::optional<Text> CompletionEngine::optionDetail(const SpecOption& option)
{
    std::vector<Text> lines;
    for (const auto& arg : option.args) {
        Text line = Text(u"Takes ") + (arg->isOptional ? u"an optional " : u"a ") + u"<" + argName(*arg) + u">";
        if (arg->description && !isBlank(*arg->description))
            line += u": " + trimmed(*arg->description);
        lines.push_back(std::move(line));
        std::vector<Text> choices;
        for (const auto& s : arg->suggestions)
            if (!s->name().empty() && choices.size() < MaxChoicesShown)
                choices.push_back(s->name());
        if (!choices.empty())
            lines.push_back(u"Choices: " + join(choices, u", "));
    }
    if (option.isRepeatable)
        lines.push_back(u"Can be given more than once.");
    if (option.isRequired)
        lines.push_back(u"Required.");
    if (option.deprecated)
        lines.push_back(u"Deprecated.");
    if (lines.empty())
        return std::nullopt;
    return join(lines, u"\n");
}

std::optional<Text> CompletionEngine::subcommandDetail(const SpecCommand& command)
{
    Text usage = u"Usage: " + command.name();
    if (!command.options.empty())
        usage += u" [options]";
    for (const auto& arg : command.args) {
        usage += u" ";
        if (arg->isOptional)
            usage += u"[";
        usage += u"<" + argName(*arg) + (arg->isVariadic ? u"..." : u"") + u">";
        if (arg->isOptional)
            usage += u"]";
    }
    if (!command.subcommands.empty())
        usage += u" [subcommand]";
    std::vector<Text> lines{usage};
    for (const auto& arg : command.args)
        if (arg->description && !isBlank(*arg->description))
            lines.push_back(u"<" + argName(*arg) + u">: " + trimmed(*arg->description));
    if (const auto n = static_cast<int64_t>(command.options.size()))
        lines.push_back(number(n) + u" option" + (n == 1 ? u"" : u"s") + u"; type - to see them.");
    if (const auto n = static_cast<int64_t>(command.subcommands.size()))
        lines.push_back(number(n) + u" subcommand" + (n == 1 ? u"" : u"s") + u".");
    return join(lines, u"\n");
}

void EngineRun::suggestCommands(const Text& typed)
{
    if (typed.empty() || typed.find(u'/') != Text::npos)
        return;
    size_t added = 0;
    for (const auto& name : e.specs->names()) {
        if (name.find(u'/') != Text::npos || name.starts_with(u'@'))
            continue;
        double base;
        if (name.starts_with(typed))
            base = name.size() == typed.size() ? 75 : 70;
        else if (startsIgnoringCase(name, typed))
            base = 66;
        else
            continue;
        const double extra = static_cast<double>(length(name) - length(typed));
        Suggestion s;
        s.text = s.display = name;
        s.kind = SuggestionKind::command;
        s.replace = token;
        s.score = base - std::min(0.25 * extra, 8.0);
        out.push_back(std::move(s));
        if (++added == MaxCommands)
            return;
    }
}

void EngineRun::addSnippets(const Text& typed)
{
    if (!e.snippets || parsed.current->depth != 0 || parsed.current->operatorBefore || parsed.currentWordIndex != 0)
        return;
    if (typed.empty() && !ctx.explicitlyInvoked)
        return;
    const auto found = e.snippets->suggest(typed, MaxSnippets);
    for (size_t i = 0; i < found.size(); ++i) {
        Suggestion s;
        s.text = found[i]->templateText;
        s.display = found[i]->name;
        s.description = found[i]->description.value_or(found[i]->templateText);
        s.kind = SuggestionKind::snippet;
        s.replace = {0, length(parsed.line)};
        s.score = 58 - static_cast<double>(i);
        out.push_back(std::move(s));
    }
}

void EngineRun::addHistory()
{
    if (!e.history || e.options.maxHistorySuggestions <= 0)
        return;
    const TextView line = parsed.line;
    const auto cursor = static_cast<size_t>(parsed.cursor);
    if (!std::all_of(line.begin() + static_cast<std::ptrdiff_t>(cursor), line.end(),
                     [](char16_t u) { return Chars::isWhiteSpace(u); }))
        return;
    const Text typed = trimmedStart(line.substr(0, cursor));
    if (typed.empty() && !ctx.explicitlyInvoked)
        return;
    const Text current = trimmedEnd(typed);
    const auto matches = e.history->rank(typed, ctx.hostId, e.options.maxHistorySuggestions);
    int64_t added = 0;
    for (const auto& match : matches) {
        if (match.command == current)
            continue;
        Suggestion s;
        s.text = s.display = match.command;
        s.description = match.count < 2 ? Text(u"History") : u"History, used " + number(match.count) + u" times";
        s.kind = SuggestionKind::history;
        s.replace = {0, length(parsed.line)};
        s.score = 50 - static_cast<double>(added++);
        out.push_back(std::move(s));
    }
}

void EngineRun::suggestSubcommands(const SpecCommand& command, const Text& typed)
{
    const double base = typed.starts_with(u'-') ? 92 : 80;
    for (const auto& sub : command.subcommands) {
        if (sub->hidden)
            continue;
        Text chosen;
        double extra = 0;
        if (!typed.empty()) {
            const auto choice = chooseName(sub->names, typed, false);
            if (!choice)
                continue;
            chosen = choice->name;
            extra = bonus(choice->match);
        } else if (!sub->names.empty()) {
            chosen = sub->names.front();
            if (chosen.size() == 1 && sub->names.size() >= 2)
                for (const auto& name : sub->names)
                    if (name.size() == 2 && name.starts_with(u'-')) {
                        chosen = name;
                        break;
                    }
        }
        Suggestion s;
        s.text = chosen;
        s.display = sub->names.size() > 1 && chosen.starts_with(u'-') ? join(dashNames(sub->names), u", ") : chosen;
        s.description = sub->description;
        s.detail = CompletionEngine::subcommandDetail(*sub);
        s.kind = SuggestionKind::subcommand;
        s.replace = token;
        s.score = base + extra - (sub->deprecated ? 30 : 0);
        out.push_back(std::move(s));
    }
}

bool EngineRun::excludedByUsed(const SpecWalker& walker, const SpecOption& option)
{
    auto lists = [](const std::vector<Text>& list, const std::vector<Text>& names) {
        return std::any_of(names.begin(), names.end(),
                           [&](const Text& n) { return std::find(list.begin(), list.end(), n) != list.end(); });
    };
    for (const auto& used : walker.used) {
        if (!used->option || SpecWalker::sameOption(*used->option, option))
            continue;
        if (lists(used->option->exclusiveOn, option.names) || lists(option.exclusiveOn, used->option->names))
            return true;
    }
    return false;
}

void EngineRun::suggestOptions(const SpecWalker& walker, const Text& typed)
{
    // Only the command's own options and the persistent ones of the commands around it: an
    // option the specification keeps to an enclosing command is refused below it (git's
    // "--no-pager" after "git log"), so it is not offered there, though it is still recognised.
    const std::vector<SpecOptionPtr> candidates = walker.optionsInScope();
    for (size_t i = 0; i < candidates.size(); ++i) {
        const auto& option = candidates[i];
        if (!option || option->hidden)
            continue;
        if (std::find(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(i), option)
            != candidates.begin() + static_cast<std::ptrdiff_t>(i))
            continue;
        if (!option->isRepeatable && walker.isUsed(*option))
            continue;
        if (excludedByUsed(walker, *option))
            continue;
        Text chosen;
        double extra = 0;
        if (!typed.empty()) {
            const auto choice = chooseName(option->names, typed, true);
            if (!choice)
                continue;
            chosen = choice->name;
            extra = bonus(choice->match);
        } else {
            const auto& names = option->names;
            auto found = std::find_if(names.begin(), names.end(), [](const Text& n) { return n.starts_with(u"--"); });
            if (found == names.end())
                found = std::find_if(names.begin(), names.end(), [](const Text& n) { return n.starts_with(u'-'); });
            if (found == names.end())
                continue;
            chosen = *found;
        }
        const bool attach = option->requiresSeparator && option->takesArguments() && chosen.starts_with(u"--");
        Suggestion s;
        s.text = attach ? chosen + option->separator : chosen;
        s.display = join(dashNames(option->names), u", ");
        if (option->takesArguments()) {
            const Text name = u"<" + argName(*option->args.front()) + u">";
            s.display += option->requiresSeparator ? option->separator + name : u" " + name;
        }
        s.description = option->description;
        s.detail = CompletionEngine::optionDetail(*option);
        s.kind = SuggestionKind::option;
        s.replace = token;
        s.keepOpen = attach;
        s.score = extra + (typed.empty() ? 40 : 90) - (option->deprecated ? 30 : 0) + (option->isRequired ? 3 : 0);
        out.push_back(std::move(s));
    }
}

void EngineRun::addArgSuggestions(const SpecWalker& walker, const SpecArg& arg, const Text& typed, int64_t offset,
                                  const std::optional<Text>& optionName)
{
    const Text head = offset > 0 ? sub(rawPrefix, 0, std::min(offset, length(rawPrefix))) : Text();
    for (const auto& value : arg.suggestions)
        if (auto s = valueSuggestion(*value, typed, head, {100, 95, 91, 85})) {
            s->replace = token;
            out.push_back(std::move(*s));
        }

    if (arg.wantsFiles)
        addPathLookup(offset, false);
    else if (arg.wantsFolders)
        addPathLookup(offset, !arg.generator);
    else if (arg.nameSuggestsFile || arg.nameSuggestsFolder)
        addPathLookup(offset, arg.nameSuggestsFolder);
    else if (const auto table = CompletionEngine::pathCommands().find(walker.commandName);
             !optionName && arg.generator && walker.path.size() == 1 && table != CompletionEngine::pathCommands().end())
        addPathLookup(offset, table->second);
    else if (isPathLike(typed) && arg.suggestions.empty())
        addPathLookup(offset, false);

    if (arg.generator) {
        dynamic = DynamicArgument{walker.path, optionName, arg.name, typed, head, {}};
        for (const auto& used : walker.used)
            if (used->option && !used->option->names.empty())
                for (const auto& value : used->values)
                    dynamic->given.push_back({used->option->names.front(), value});
        for (const auto& [name, value] : walker.assignments)
            dynamic->environment.push_back({name, value});
    }
}

void EngineRun::addAdditionalSuggestions(const SpecCommand& command, const Text& typed)
{
    for (const auto& value : command.additionalSuggestions)
        if (auto s = valueSuggestion(*value, typed, Text(), {95, 90, 86, 80})) {
            s->replace = token;
            out.push_back(std::move(*s));
        }
}

} // namespace ostrel::complete
