#include "OstrelComplete/Specs/SpecWalker.h"

#include "OstrelComplete/Specs/TextDistance.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

namespace ostrel::complete {

namespace {

const std::unordered_set<Text>& keywords()
{
    static const std::unordered_set<Text> words = {u"if", u"then", u"else", u"elif", u"fi", u"do", u"done",
                                                   u"while", u"until", u"for", u"!", u"{", u"}"};
    return words;
}

const std::unordered_set<Text>& modeFlags()
{
    static const std::unordered_set<Text> flags = {
        u"--continue", u"--abort", u"--skip", u"--quit", u"--help", u"-h", u"--version", u"--edit-todo",
        u"--show-current-patch", u"--list", u"-l", u"--all", u"-a", u"--show-current", u"--stdin", u"--prune",
        u"--interactive", u"-i"};
    return flags;
}

SpecCommandPtr wrapper(const char16_t* name, const char16_t* description)
{
    SpecArgFields arg;
    arg.name = u"command";
    arg.isCommand = true;
    SpecCommandFields fields;
    fields.names = {name};
    fields.description = Text(description);
    fields.args = {std::make_shared<SpecArg>(std::move(arg))};
    return std::make_shared<SpecCommand>(std::move(fields));
}

// Commands that only run another command, known even without a specification of their own.
const std::map<Text, SpecCommandPtr>& builtIn()
{
    static const std::map<Text, SpecCommandPtr> table = {
        {u"nohup", wrapper(u"nohup", u"Run a command immune to hangups")},
        {u"doas", wrapper(u"doas", u"Run a command as another user")},
        {u"exec", wrapper(u"exec", u"Replace the shell with a command")},
        {u"command", wrapper(u"command", u"Run a command, ignoring shell functions")},
        {u"builtin", wrapper(u"builtin", u"Run a shell builtin")},
        {u"setsid", wrapper(u"setsid", u"Run a command in a new session")},
    };
    return table;
}

bool looksDynamic(TextView word)
{
    return word.find_first_of(u"$`*") != TextView::npos;
}

bool matchesSuggestion(const SpecArg& arg, const Text& word)
{
    return std::any_of(arg.suggestions.begin(), arg.suggestions.end(), [&](const SpecSuggestionPtr& s) {
        return std::find(s->names.begin(), s->names.end(), word) != s->names.end();
    });
}

bool startsWith(TextView text, TextView prefix) { return text.substr(0, prefix.size()) == prefix; }

Text preferredName(const SpecCommand& command)
{
    if (command.names.empty())
        return {};
    if (command.names.front().size() == 1)
        for (const auto& name : command.names)
            if (startsWith(name, u"--"))
                return name;
    return command.names.front();
}

Text describeArgShort(const SpecArg& arg)
{
    const Text name = arg.name.value_or(Text());
    return isBlank(name) ? Text(u"<value>") : u"<" + name + u">";
}

Text quoted(const Text& text) { return u"`" + text + u"`"; }

} // namespace

SpecWalker::SpecWalker(SpecProvider& provider, ShellKind shell, bool strict)
    : provider(provider), shell(shell), strict(strict)
{
}

bool SpecWalker::isAssignment(TextView units)
{
    const size_t equals = units.find(u'=');
    if (equals == TextView::npos || equals == 0)
        return false;
    if (units[0] != u'_' && !Chars::isLetter(units[0]))
        return false;
    for (size_t i = 1; i < equals; ++i) {
        const char16_t u = units[i];
        if (u != u'_' && (Chars::isSurrogate(u) || !Chars::isLetterOrDigit(u)))
            return false;
    }
    return true;
}

Text SpecWalker::normalizeCommandName(TextView name, ShellKind shell)
{
    Text units(name);
    const size_t separator = units.find_last_of(u"/\\");
    if (separator != Text::npos && separator + 1 < units.size())
        units = units.substr(separator + 1);
    if (units.size() >= 4 && Chars::upper(TextView(units).substr(units.size() - 4)) == u".EXE")
        units.resize(units.size() - 4);
    return shell == ShellKind::powerShell ? lowercased(units) : units;
}

bool SpecWalker::sameOption(const SpecOption& a, const SpecOption& b)
{
    if (&a == &b)
        return true;
    for (const auto& name : a.names)
        if (name.size() >= 2 && name[0] == u'-' && std::find(b.names.begin(), b.names.end(), name) != b.names.end())
            return true;
    return false;
}

Text SpecWalker::describeArg(const SpecArg& arg)
{
    const Text name = arg.name.value_or(Text());
    const bool blank = isBlank(name);
    if (arg.wantsFiles || arg.nameSuggestsFile)
        return blank ? Text(u"a file") : u"a file (" + name + u")";
    if (arg.wantsFolders || arg.nameSuggestsFolder)
        return blank ? Text(u"a folder") : u"a folder (" + name + u")";
    return blank ? Text(u"a value") : u"a value: " + name;
}

SpecOptionPtr SpecWalker::findOption(const SpecCommandPtr& command, const std::vector<SpecCommandPtr>& scope,
                                     const Text& name)
{
    if (!command)
        return nullptr;
    if (auto own = command->findOption(name))
        return own;
    for (auto it = scope.rbegin(); it != scope.rend(); ++it)
        if (auto option = (*it)->findOption(name); option && option->isPersistent)
            return option;
    for (auto it = scope.rbegin(); it != scope.rend(); ++it)
        if (auto option = (*it)->findOption(name))
            return option;
    return nullptr;
}

bool SpecWalker::pendingIsOptional() const
{
    return pending && (pending->option->args[pendingArgIndex]->isOptional || pendingCount > 0);
}

bool SpecWalker::atFirstPositional() const
{
    return argIndex == 0 && variadicCount == 0 && positionals.empty();
}

bool SpecWalker::canTakeSubcommand() const { return command && atFirstPositional() && !afterDoubleDash; }

bool SpecWalker::nextIsCommand() const
{
    if (!command)
        return false;
    for (size_t i = argIndex; i < command->args.size(); ++i) {
        if (command->args[i]->isCommand)
            return true;
        if (!command->args[i]->isOptional)
            return false;
    }
    return false;
}

std::vector<SpecOptionPtr> SpecWalker::optionsInScope() const
{
    if (!command)
        return {};
    std::vector<SpecOptionPtr> out = command->options;
    for (auto it = scope.rbegin(); it != scope.rend(); ++it)
        for (auto& option : (*it)->persistentOptions())
            out.push_back(std::move(option));
    return out;
}

std::vector<SpecOptionPtr> SpecWalker::inheritedOptions() const
{
    std::vector<SpecOptionPtr> out;
    for (auto it = scope.rbegin(); it != scope.rend(); ++it)
        for (const auto& option : (*it)->options)
            if (!option->isPersistent)
                out.push_back(option);
    return out;
}

bool SpecWalker::isUsed(const SpecOption& option) const
{
    return std::any_of(used.begin(), used.end(), [&](const UsedOptionPtr& u) { return sameOption(*u->option, option); });
}

Text SpecWalker::pathText() const
{
    Text out;
    for (const auto& part : path) {
        if (!out.empty())
            out.push_back(u' ');
        out += part;
    }
    return out;
}

void SpecWalker::consume(const TokenPtr& token)
{
    if (atCommandPosition) {
        if (!token->isQuoted && isAssignment(token->value)) {
            const size_t equals = token->value.find(u'=');
            assignments.emplace_back(token->value.substr(0, equals), token->value.substr(equals + 1));
            return;
        }
        if (!token->isQuoted && keywords().count(token->value))
            return;
        beginCommand(token);
        return;
    }
    const Text& units = token->value;
    if (!command)
        return;
    if (pending) {
        const SpecArg& arg = *pending->option->args[pendingArgIndex];
        const bool optional = pendingIsOptional();
        if (optional && units.size() >= 2 && units[0] == u'-' && looksLikeOption(units)) {
            dropPending();
        } else if (!optional || arg.isVariadic || arg.suggestions.empty() || matchesSuggestion(arg, token->value)
                   || arg.generator || !arg.templates.empty()) {
            pending->hasValue = true;
            pending->values.push_back(token->value);
            if (arg.isVariadic) {
                ++pendingCount;
            } else if (pendingArgIndex + 1 >= pending->option->args.size()) {
                dropPending();
            } else {
                ++pendingArgIndex;
                pendingCount = 0;
            }
            return;
        } else {
            // An optional value restricted to fixed words does not swallow an unrelated word.
            dropPending();
        }
    }
    if (!afterDoubleDash) {
        if (units == u"--") {
            afterDoubleDash = true;
            return;
        }
        if (!optionsEnded && units.size() >= 2 && units[0] == u'-' && tryOptionToken(token, units))
            return;
    }
    if (atFirstPositional() && !afterDoubleDash) {
        if (auto subcommand = command->findSubcommand(token->value)) {
            descend(subcommand, token);
            return;
        }
        if (units.size() >= 2 && hasBareOptionsInScope() && tryCluster(token, units, 0, Text()))
            return;
    }
    positional(token, units);
}

void SpecWalker::beginCommand(const TokenPtr& token)
{
    const Text name = normalizeCommandName(token->value, shell);
    atCommandPosition = false;
    commandToken = lastPathToken = token;
    commandName = name;
    path = {name};
    used.clear();
    positionals.clear();
    scope.clear();
    pending.reset();
    unknownOptionSeen = afterDoubleDash = optionsEnded = false;
    argIndex = pendingArgIndex = 0;
    variadicCount = pendingCount = 0;
    SpecCommandPtr spec = provider.load(name);
    if (!spec) {
        const auto found = builtIn().find(name);
        if (found != builtIn().end())
            spec = found->second;
    }
    command = root = spec;
    unknownCommand = !spec;
}

void SpecWalker::dropPending()
{
    pending.reset();
    pendingArgIndex = 0;
    pendingCount = 0;
}

void SpecWalker::makePending(const UsedOptionPtr& entry)
{
    const SpecOption& option = *entry->option;
    // A value that must be attached and may be left out is not looked for in the next word.
    if (option.requiresSeparator && option.args.front()->isOptional)
        return;
    pending = entry;
    pendingArgIndex = 0;
    pendingCount = 0;
}

void SpecWalker::record(const SpecOptionPtr& option, const TokenPtr& token, const Text& name, bool hasValue)
{
    used.push_back(std::make_shared<UsedOption>(UsedOption{option, token, name, hasValue}));
    dropPending();
}

void SpecWalker::use(const SpecOptionPtr& option, const TokenPtr& token, const Text& name, std::optional<Text> value)
{
    record(option, token, name, false);
    if (!option->takesArguments())
        return;
    if (value) {
        used.back()->hasValue = true;
        used.back()->values.push_back(std::move(*value));
    } else
        makePending(used.back());
}

bool SpecWalker::tryOptionToken(const TokenPtr& token, const Text& units)
{
    const Text& text = token->value;
    if (!command)
        return false;
    if (auto option = findOption(text)) {
        record(option, token, text, false);
        if (option->takesArguments())
            makePending(used.back());
        return true;
    }
    const size_t equals = units.find(u'=');
    const bool attached = equals != Text::npos && equals >= 1;
    if (attached) {
        const Text name = units.substr(0, equals);
        if (auto option = findOption(name)) {
            if (!option->takesArguments() && strict)
                problems.push_back({ProblemKind::unexpectedValue, ProblemSeverity::warning, token->range(),
                                    quoted(name) + u" does not take a value.", std::nullopt});
            record(option, token, name, option->takesArguments());
            if (option->takesArguments())
                used.back()->values.push_back(units.substr(equals + 1));
            return true;
        }
    }
    if (atFirstPositional()) {
        if (auto subcommand = command->findSubcommand(text)) {
            descend(subcommand, token);
            return true;
        }
    }
    if (units.size() >= 3 && units[1] != u'-' && tryCluster(token, units, 1, u"-"))
        return true;
    if (std::all_of(units.begin() + 1, units.end(), [](char16_t u) { return Chars::isAsciiDigit(u) || u == u'.'; }))
        return false;   // a negative number
    const Text name = attached ? units.substr(0, equals) : text;
    if (atFirstPositional()) {
        // An option of a subcommand typed before the subcommand; the walk stays where it is.
        for (const auto& subcommand : command->subcommands) {
            if (subcommand->loadSpec)
                continue;
            if (auto option = subcommand->findOption(name)) {
                use(option, token, name, attached ? std::optional<Text>(units.substr(equals + 1)) : std::nullopt);
                return true;
            }
        }
    }
    reportUnknownOption(token, name);
    return true;
}

bool SpecWalker::looksLikeOption(const Text& units) const
{
    if (findOption(units))
        return true;
    const size_t equals = units.find(u'=');
    if (equals != Text::npos && equals >= 1 && findOption(units.substr(0, equals)))
        return true;
    if (units.size() >= 3 && units[1] != u'-')
        return clusterResolves(units, 1, u"-");
    return false;
}

bool SpecWalker::clusterResolves(const Text& units, size_t from, const Text& prefix) const
{
    if (!command)
        return false;
    if (from >= units.size())
        return !prefix.empty();
    SpecCommandPtr c = command;
    std::vector<SpecCommandPtr> s = scope;
    bool sawOption = false;
    for (size_t i = from; i < units.size(); ++i) {
        const Text name = prefix + units[i];
        if (auto option = findOption(c, s, name)) {
            if (option->takesArguments())
                return true;   // the rest of the word is its value
            sawOption = true;
            continue;
        }
        if (!atFirstPositional())
            return false;
        auto subcommand = c->findSubcommand(name);
        if (!subcommand)
            return false;
        s.push_back(c);
        c = subcommand->resolve(&provider);
        if (i + 1 == units.size())
            return sawOption || !prefix.empty();
    }
    return true;
}

bool SpecWalker::tryCluster(const TokenPtr& token, const Text& units, size_t from, const Text& prefix)
{
    if (!clusterResolves(units, from, prefix))
        return false;
    for (size_t i = from; i < units.size(); ++i) {
        const Text name = prefix + units[i];
        if (auto option = findOption(name)) {
            if (option->takesArguments()) {
                use(option, token, name,
                    i + 1 < units.size() ? std::optional<Text>(units.substr(i + 1)) : std::nullopt);
                return true;
            }
            record(option, token, name, false);
            continue;
        }
        auto subcommand = command ? command->findSubcommand(name) : nullptr;
        if (!subcommand)
            return true;
        descend(subcommand, token);
    }
    return true;
}

void SpecWalker::descend(const SpecCommandPtr& subcommand, const TokenPtr& token)
{
    if (command)
        scope.push_back(command);
    command = subcommand->resolve(&provider);
    path.push_back(preferredName(*subcommand));
    lastPathToken = token;
    argIndex = pendingArgIndex = 0;
    variadicCount = pendingCount = 0;
    positionals.clear();
    pending.reset();
}

bool SpecWalker::hasBareOptionsInScope() const
{
    if (command && command->hasBareShortOptions())
        return true;
    return std::any_of(scope.begin(), scope.end(), [](const SpecCommandPtr& c) { return c->hasBareShortOptions(); });
}

void SpecWalker::positional(const TokenPtr& token, const Text& units)
{
    if (!command)
        return;
    if (command->optionsMustPrecedeArguments)
        optionsEnded = true;
    const auto& args = command->args;
    for (size_t k = argIndex; k < args.size(); ++k) {
        if (!args[k]->isCommand)
            continue;
        if (!token->isQuoted && isAssignment(units))
            return;   // "sudo FOO=1 make" still starts "make"
        const bool skippable = std::all_of(args.begin() + static_cast<std::ptrdiff_t>(argIndex),
                                           args.begin() + static_cast<std::ptrdiff_t>(k),
                                           [](const SpecArgPtr& a) { return a->isOptional; });
        if (skippable) {
            beginCommand(token);
            return;
        }
        break;
    }
    checkUnknownSubcommand(token, token->value);
    if (argIndex >= args.size()) {
        positionals.push_back({token, nullptr});
        return;
    }
    positionals.push_back({token, args[argIndex]});
    if (args[argIndex]->isVariadic)
        ++variadicCount;
    else
        ++argIndex;
}

void SpecWalker::reportUnknownOption(const TokenPtr& token, const Text& name)
{
    unknownOptionSeen = true;
    if (!command || looksDynamic(name))
        return;
    std::optional<Text> suggestion;
    if (startsWith(name, u"--") && name.size() > 4) {
        std::vector<Text> candidates;
        auto collect = [&](const std::vector<SpecOptionPtr>& options) {
            for (const auto& option : options)
                if (!option->hidden)
                    for (const auto& candidate : option->names)
                        if (startsWith(candidate, u"--"))
                            candidates.push_back(candidate);
        };
        collect(optionsInScope());
        collect(inheritedOptions());
        suggestion = TextDistance::nearest(name, candidates);
    }
    if (!suggestion && (!strict || command->generator || optionsInScope().empty()))
        return;
    Text message = quoted(pathText()) + u" has no option " + quoted(name) + u".";
    if (suggestion)
        message += u" Did you mean " + quoted(*suggestion) + u"?";
    problems.push_back({ProblemKind::unknownOption, ProblemSeverity::warning, token->range(), message, suggestion});
}

void SpecWalker::checkUnknownSubcommand(const TokenPtr& token, const Text& word)
{
    if (!command || command->subcommands.empty())
        return;
    if (!atFirstPositional() || afterDoubleDash || unknownOptionSeen || looksDynamic(word) || token->isQuoted)
        return;
    bool mustReport;
    if (!command->args.empty()) {
        const SpecArg& first = *command->args.front();
        if (!(first.isOptional && first.generator && first.templates.empty()))
            return;
        mustReport = false;
    } else {
        mustReport = !command->generator;
    }
    std::vector<Text> candidates;
    for (const auto& subcommand : command->subcommands)
        if (!subcommand->hidden)
            candidates.insert(candidates.end(), subcommand->names.begin(), subcommand->names.end());
    const auto suggestion = TextDistance::nearest(word, candidates);
    if (!suggestion && !mustReport)
        return;
    Text message = quoted(pathText()) + u" has no subcommand " + quoted(word) + u".";
    if (suggestion)
        message += u" Did you mean " + quoted(*suggestion) + u"?";
    problems.push_back({ProblemKind::unknownSubcommand, ProblemSeverity::warning, token->range(), message, suggestion});
}

void SpecWalker::finish(const CommandSegment& segment)
{
    if (!command || !commandToken)
        return;
    const TextSpan commandSpan = (lastPathToken ? lastPathToken : commandToken)->range();
    bool fed = segment.isPipedInto();
    if (!fed)
        fed = std::any_of(segment.allTokens.begin(), segment.allTokens.end(), [](const TokenPtr& t) {
            return t->kind == ShellTokenKind::redirectOperator && t->value.find(u'<') != Text::npos;
        });

    if (pending && !pendingIsOptional()) {
        const SpecArg& arg = *pending->option->args[pendingArgIndex];
        problems.push_back({ProblemKind::missingOptionArgument, ProblemSeverity::error, pending->token->range(),
                            quoted(commandName + u" " + pending->nameUsed) + u" needs " + describeArg(arg) + u".",
                            std::nullopt});
    }
    finishMissingArgument(commandSpan, fed);
    if (command->requiresSubcommand && !command->subcommands.empty() && positionals.empty())
        problems.push_back({ProblemKind::missingSubcommand, ProblemSeverity::warning, commandSpan,
                            quoted(pathText()) + u" needs a subcommand.", std::nullopt});
    finishOptionRules();
    if (fed)
        return;
    for (const auto& option : optionsInScope()) {
        if (!option->isRequired || isUsed(*option))
            continue;
        Text shown = option->name();
        for (const auto& name : option->names)
            if (startsWith(name, u"-")) {
                shown = name;
                break;
            }
        const Text hint = option->takesArguments() ? u" " + describeArgShort(*option->args.front()) : Text();
        problems.push_back({ProblemKind::missingRequiredOption, ProblemSeverity::warning, commandSpan,
                            quoted(pathText()) + u" needs " + quoted(shown) + hint + u".", std::nullopt});
    }
}

void SpecWalker::finishMissingArgument(TextSpan commandSpan, bool fed)
{
    const auto& args = command->args;
    std::vector<SpecArgPtr> required;
    for (const auto& arg : args)
        if (!arg->isOptional && !arg->isCommand)
            required.push_back(arg);
    if (positionals.size() >= required.size() || fed)
        return;
    if (std::any_of(args.begin(), args.end(), [](const SpecArgPtr& a) { return a->isCommand; }))
        return;
    if (std::any_of(used.begin(), used.end(), [](const UsedOptionPtr& u) { return modeFlags().count(u->nameUsed) > 0; }))
        return;
    const SpecArgPtr& missing = required[positionals.size()];
    const Text name = trimmed(missing->name.value_or(Text()));
    if (name.empty() || name[0] == u'[')
        return;
    const Text lower = lowercased(name);
    const bool firstOfSubcommand = path.size() > 1 && positionals.empty();
    const bool lastTarget = !positionals.empty() && missing == args.back()
        && (lower == u"target" || lower == u"destination");
    if (!firstOfSubcommand && !lastTarget)
        return;
    problems.push_back({ProblemKind::missingArgument, ProblemSeverity::warning, commandSpan,
                        quoted(pathText()) + u" needs " + describeArg(*missing) + u".", std::nullopt});
}

void SpecWalker::finishOptionRules()
{
    auto names = [](const SpecOption& option, const Text& name) {
        return std::find(option.names.begin(), option.names.end(), name) != option.names.end();
    };
    auto excludes = [&](const SpecOption& a, const SpecOption& b) {
        return std::any_of(a.exclusiveOn.begin(), a.exclusiveOn.end(), [&](const Text& n) { return names(b, n); });
    };
    std::set<std::pair<const SpecOption*, const SpecOption*>> reported;
    for (size_t j = 1; j < used.size(); ++j) {
        for (size_t i = 0; i < j; ++i) {
            const UsedOption& a = *used[i];
            const UsedOption& b = *used[j];
            if (sameOption(*a.option, *b.option))
                continue;
            if (!excludes(*a.option, *b.option) && !excludes(*b.option, *a.option))
                continue;
            if (!reported.insert({a.option.get(), b.option.get()}).second)
                continue;
            problems.push_back({ProblemKind::exclusiveOptions, ProblemSeverity::error, b.token->range(),
                                quoted(b.nameUsed) + u" cannot be used together with " + quoted(a.nameUsed) + u".",
                                std::nullopt});
        }
    }
    for (const auto& entry : used) {
        const auto& needs = entry->option->dependsOn;
        if (needs.empty())
            continue;
        const bool satisfied = std::any_of(used.begin(), used.end(), [&](const UsedOptionPtr& other) {
            return other != entry && std::any_of(other->option->names.begin(), other->option->names.end(),
                                                 [&](const Text& n) {
                                                     return std::find(needs.begin(), needs.end(), n) != needs.end();
                                                 });
        });
        if (satisfied)
            continue;
        const Text* shown = nullptr;
        for (const auto& name : needs)
            if (startsWith(name, u"-") && (!shown || name.size() > shown->size()))
                shown = &name;
        const Text display = shown ? *shown : needs.front();
        problems.push_back({ProblemKind::missingDependency, ProblemSeverity::warning, entry->token->range(),
                            quoted(entry->nameUsed) + u" only works together with " + quoted(display) + u".",
                            std::nullopt});
    }
}

} // namespace ostrel::complete
