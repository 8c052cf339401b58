#include "OstrelComplete/Lint/LintCommand.h"

#include "OstrelComplete/Specs/SpecWalker.h"

#include <algorithm>
#include <map>
#include <set>

namespace ostrel::complete::lint {

namespace {

// The options of each wrapper that take the next word as their value, from the wrappers'
// manual pages. One shared table would be wrong: "-n" is a value option of nice and ionice but
// a plain flag of sudo and doas, and there it would swallow the command that follows.
const std::map<Text, std::set<Text>>& wrappers()
{
    static const std::map<Text, std::set<Text>> table = {
        {u"sudo", {u"-C", u"-D", u"-g", u"-p", u"-R", u"-r", u"-t", u"-T", u"-U", u"-u", u"--close-from",
                   u"--chdir", u"--group", u"--host", u"--prompt", u"--chroot", u"--role", u"--type",
                   u"--command-timeout", u"--other-user", u"--user"}},
        {u"doas", {u"-a", u"-C", u"-u"}},
        {u"nohup", {}},
        {u"time", {u"-f", u"-o", u"--format", u"--output"}},
        {u"env", {u"-u", u"-C", u"-S", u"--unset", u"--chdir", u"--split-string"}},
        {u"command", {}},
        {u"exec", {u"-a"}},
        {u"nice", {u"-n", u"--adjustment"}},
        {u"ionice", {u"-c", u"-n", u"-p", u"-P", u"-u", u"--class", u"--classdata", u"--pid", u"--pgid", u"--uid"}},
    };
    return table;
}

bool isOptionWord(const Text& value) { return value.size() >= 2 && value[0] == u'-'; }

} // namespace

std::vector<TokenPtr> Cmd::operands() const
{
    std::vector<TokenPtr> out;
    bool ended = false;
    for (const auto& arg : args) {
        if (!ended && arg->value == u"--") {
            ended = true;
            continue;
        }
        if (!ended && isOptionWord(arg->value))
            continue;
        out.push_back(arg);
    }
    return out;
}

bool Cmd::hasShortFlag(char16_t flag) const
{
    return std::any_of(args.begin(), args.end(), [flag](const TokenPtr& arg) {
        const Text& v = arg->value;
        return v.size() >= 2 && v[0] == u'-' && v[1] != u'-' && v.find(flag) != Text::npos;
    });
}

bool Cmd::hasOption(std::initializer_list<const char16_t*> names) const
{
    return std::any_of(args.begin(), args.end(), [&](const TokenPtr& arg) {
        return std::any_of(names.begin(), names.end(), [&](const char16_t* name) { return arg->value == name; });
    });
}

bool Cmd::hasOptions() const
{
    return std::any_of(args.begin(), args.end(), [](const TokenPtr& arg) { return isOptionWord(arg->value); });
}

Cmd unwrap(const SegmentPtr& segment)
{
    Cmd cmd;
    cmd.segment = segment;
    const auto& w = segment->words();
    size_t i = 0;
    Text name;
    while (i < w.size()) {
        if (!w[i]->isQuoted && SpecWalker::isAssignment(w[i]->value)) {
            ++i;
            continue;
        }
        name = SpecWalker::normalizeCommandName(w[i]->value, ShellKind::posix);
        const auto wrapper = wrappers().find(name);
        if (wrapper == wrappers().end())
            break;
        cmd.wrapped = true;
        ++i;
        while (i < w.size() && isOptionWord(w[i]->value))
            i += wrapper->second.count(w[i]->value) ? 2 : 1;
    }
    if (i < w.size()) {
        cmd.nameToken = w[i];
        cmd.name = name;
        cmd.args.assign(w.begin() + static_cast<std::ptrdiff_t>(i) + 1, w.end());
    }
    return cmd;
}

TextSpan rangeOf(const Cmd& cmd)
{
    const auto& tokens = cmd.segment->allTokens;
    return {tokens.front()->start, tokens.back()->end};
}

TextSpan rangeOf(const Cmd& left, const Cmd& right)
{
    return {left.segment->allTokens.front()->start, right.segment->allTokens.back()->end};
}

bool hasNoRedirections(const CommandSegment& segment)
{
    return std::all_of(segment.allTokens.begin(), segment.allTokens.end(),
                       [](const TokenPtr& t) { return t->kind == ShellTokenKind::word; });
}

} // namespace ostrel::complete::lint
