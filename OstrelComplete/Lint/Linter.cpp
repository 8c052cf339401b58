#include "OstrelComplete/Lint/Linter.h"

#include "OstrelComplete/Lint/LintCommand.h"
#include "OstrelComplete/Lint/UnitRegex.h"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace ostrel::complete {

std::optional<LintSeverity> lintSeverity(int rawValue)
{
    if (rawValue < 0 || rawValue > 2)
        return std::nullopt;
    return static_cast<LintSeverity>(rawValue);
}

namespace {

using namespace lint;
using Set = std::unordered_set<Text>;

const Set& shells()
{
    static const Set s = {u"sh", u"bash", u"zsh", u"dash", u"ksh", u"fish", u"ash"};
    return s;
}
const Set& interpreters()
{
    static const Set s = {u"python", u"python2", u"python3", u"perl", u"ruby", u"node", u"php"};
    return s;
}
const Set& systemDirectories()
{
    static const Set s = {u"/bin", u"/boot", u"/dev", u"/etc", u"/home", u"/lib", u"/lib32", u"/lib64",
                          u"/opt", u"/proc", u"/root", u"/sbin", u"/srv", u"/sys", u"/usr", u"/var",
                          u"/usr/bin", u"/usr/lib", u"/usr/local", u"/usr/sbin", u"/var/lib", u"/var/log"};
    return s;
}
const Set& worldWritableModes()
{
    static const Set s = {u"777", u"0777", u"a+rwx", u"ugo+rwx", u"a=rwx", u"ugo=rwx", u"666", u"0666", u"a+w", u"o+w"};
    return s;
}
const Set& rootTargets()
{
    static const Set s = {u"/", u"/*", u"/.", u"//"};
    return s;
}
const Set& homeRaw()
{
    static const Set s = {u"~", u"~/", u"~/*"};
    return s;
}
const Set& homeValues()
{
    static const Set s = {u"$HOME", u"$HOME/", u"$HOME/*", u"${HOME}", u"${HOME}/", u"${HOME}/*"};
    return s;
}
const Set& currentFolder()
{
    static const Set s = {u".", u"./", u"*", u"./*", u".*"};
    return s;
}

const UnitRegex& forkBombPattern()
{
    static const UnitRegex r(
        u"(?<f>[A-Za-z_:][\\w:]*)\\s*\\(\\s*\\)\\s*\\{\\s*\\k<f>\\s*\\|\\s*\\k<f>\\s*&\\s*\\}\\s*;\\s*\\k<f>");
    return r;
}
const UnitRegex& blockDevice()
{
    static const UnitRegex r(u"^/dev/(sd[a-z*]+\\d*|hd[a-z*]+\\d*|vd[a-z*]+\\d*|xvd[a-z*]+\\d*|nvme[\\dnp*]+"
                             u"|mmcblk[\\dp*]+|r?disk\\d+(s\\d+)?|mapper/.+|md\\d+|dm-\\d+|loop\\d+)$");
    return r;
}
const UnitRegex& variableThenSlash()
{
    static const UnitRegex r(u"^\"?\\$(\\{[A-Za-z_]\\w*\\}|[A-Za-z_]\\w*)\"?/(\\*|\"?)?$");
    return r;
}

bool startsWith(TextView text, TextView prefix) { return text.substr(0, prefix.size()) == prefix; }

void add(std::vector<LintFinding>& findings, const Text& rule, LintSeverity severity, Text message, TextSpan range)
{
    findings.push_back({rule, severity, std::move(message), range, std::nullopt});
}

// The back-referencing pattern backtracks over every start inside a long word, so it is only
// tried where the shape fits: a name, "()", "{", then that same name twice and once more after
// "};". Each check reads only the text between its "(" and the next one, so the line is read
// once; the pattern then confirms on the few units of a candidate.
std::optional<TextSpan> findForkBomb(TextView s)
{
    const int64_t n = length(s);
    auto skipSpace = [&](int64_t i) {
        while (i < n && Chars::isWhiteSpace(s[static_cast<size_t>(i)]))
            ++i;
        return i;
    };
    auto expect = [&](int64_t& i, char16_t u) {
        i = skipSpace(i);
        if (i >= n || s[static_cast<size_t>(i)] != u)
            return false;
        ++i;
        return true;
    };
    auto isNameUnit = [](char16_t u) {
        return !Chars::isWhiteSpace(u) && u != u'(' && u != u')' && u != u'{' && u != u'}' && u != u'|'
            && u != u'&' && u != u';';
    };
    for (int64_t open = s.find(u'('); open >= 0 && open < n;) {
        const int64_t next = static_cast<int64_t>(s.find(u'(', static_cast<size_t>(open) + 1));
        int64_t runEnd = open;
        while (runEnd > 0 && Chars::isWhiteSpace(s[static_cast<size_t>(runEnd - 1)]))
            --runEnd;
        int64_t runStart = runEnd;
        while (runStart > 0 && isNameUnit(s[static_cast<size_t>(runStart - 1)]))
            --runStart;
        int64_t i = open + 1;
        if (runEnd > runStart && expect(i, u')') && expect(i, u'{')) {
            i = skipSpace(i);
            const int64_t wordStart = i;
            while (i < n && i - wordStart <= runEnd - runStart && isNameUnit(s[static_cast<size_t>(i)]))
                ++i;
            const TextView name = s.substr(static_cast<size_t>(wordStart), static_cast<size_t>(i - wordStart));
            const int64_t start = runEnd - length(name);
            auto nameAt = [&](int64_t& at) {
                at = skipSpace(at);
                if (!starts(s, name, at))
                    return false;
                at += length(name);
                return true;
            };
            int64_t at = wordStart;
            if (!name.empty() && start >= runStart && s.substr(static_cast<size_t>(start), name.size()) == name
                && nameAt(at) && expect(at, u'|') && nameAt(at) && expect(at, u'&') && expect(at, u'}')
                && expect(at, u';') && nameAt(at)) {
                const TextView candidate = s.substr(static_cast<size_t>(start), static_cast<size_t>(at - start));
                if (const auto match = forkBombPattern().firstMatch(candidate); match && match->start == 0)
                    return TextSpan{start, start + match->end};
            }
        }
        if (next < 0)
            break;
        open = next;
    }
    return std::nullopt;
}

Text targetOf(const Text& value, bool emptyIsRoot)
{
    if (value.size() < 2)
        return value;
    Text t = trimmedEnd(trimmedEnd(value, U'*'), U'/');
    if (t.empty() && emptyIsRoot)
        return u"/";
    return t;
}

void rmRule(const Cmd& cmd, std::vector<LintFinding>& findings)
{
    if (cmd.name != u"rm")
        return;
    if (cmd.hasOption({u"--no-preserve-root"})) {
        add(findings, Linter::rmRoot, LintSeverity::danger,
            u"`--no-preserve-root` switches off the last protection against deleting the whole system.", rangeOf(cmd));
        return;
    }
    if (!cmd.hasShortFlag(u'r') && !cmd.hasShortFlag(u'R') && !cmd.hasOption({u"--recursive"}))
        return;
    for (const auto& operand : cmd.operands()) {
        const Text& v = operand->value;
        const Text& r = operand->raw;
        const Text t = targetOf(v, true);
        const TextSpan span = operand->range();
        if (rootTargets().count(v) || (t == u"/" && startsWith(v, u"/"))) {
            add(findings, Linter::rmRoot, LintSeverity::danger, u"This deletes the whole file system, starting at /.", span);
        } else if (!operand->isQuoted && homeRaw().count(r)) {
            add(findings, Linter::rmRoot, LintSeverity::danger, u"This deletes your whole home folder.", span);
        } else if (!startsWith(r, u"'") && homeValues().count(v)) {
            add(findings, Linter::rmRoot, LintSeverity::danger, u"This deletes your whole home folder.", span);
        } else if (!startsWith(r, u"'") && variableThenSlash().search(r)) {
            Text variable = trimmed(r, U"\"");
            variable = trimmed(variable.substr(0, variable.find(u'/')), U"\"");
            const Text bare = trimmed(trimmedStart(variable, U'$'), U"{}");
            add(findings, Linter::rmUnsetVariable, LintSeverity::danger,
                u"If " + variable + u" is empty or not set, this becomes `rm -rf /`. Use ${" + bare
                    + u":?} so the command stops instead.",
                span);
        } else if (systemDirectories().count(t)) {
            add(findings, Linter::rmRoot, LintSeverity::danger, t + u" is a system folder. Deleting it breaks the machine.",
                span);
        } else if (!operand->isQuoted && currentFolder().count(v)) {
            add(findings, Linter::rmCurrentDirectory, LintSeverity::warning,
                u"This deletes everything in the current folder. Check where you are (`pwd`) first.", span);
        }
    }
}

void ddRule(const Cmd& cmd, std::vector<LintFinding>& findings)
{
    if (cmd.name != u"dd")
        return;
    for (const auto& arg : cmd.args) {
        if (!startsWith(arg->value, u"of="))
            continue;
        const Text device = arg->value.substr(3);
        if (blockDevice().search(device))
            add(findings, Linter::ddDevice, LintSeverity::danger,
                u"dd writes straight onto the disk " + device
                    + u". Everything on it is lost. Check the device name twice (`lsblk`).",
                arg->range());
    }
}

void chmodRule(const Cmd& cmd, std::vector<LintFinding>& findings)
{
    if (cmd.name != u"chmod" || !(cmd.hasShortFlag(u'R') || cmd.hasOption({u"--recursive"})))
        return;
    const auto operands = cmd.operands();
    if (operands.empty() || !worldWritableModes().count(operands.front()->value))
        return;
    const Text& mode = operands.front()->value;
    const bool system = std::any_of(operands.begin() + 1, operands.end(), [](const TokenPtr& operand) {
        const Text t = targetOf(operand->value, false);
        return t.empty() || t == u"/" || systemDirectories().count(t) || operand->raw == u"~" || operand->raw == u"~/";
    });
    if (system)
        add(findings, Linter::chmodWorldWritable, LintSeverity::danger,
            u"`chmod -R " + mode + u"` on a system folder breaks ssh, sudo and more, and cannot be undone.", rangeOf(cmd));
    else
        add(findings, Linter::chmodWorldWritable, LintSeverity::warning,
            u"`chmod -R " + mode
                + u"` lets every user change these files. Give access to one user or group instead (chown, or 750/640).",
            rangeOf(cmd));
}

void mkfsRule(const Cmd& cmd, std::vector<LintFinding>& findings)
{
    const bool formats = cmd.name == u"mkfs" || startsWith(cmd.name, u"mkfs.") || cmd.name == u"mke2fs"
        || cmd.name == u"mkdosfs" || cmd.name == u"mkntfs";
    const bool wipes = cmd.name == u"wipefs" && (cmd.hasShortFlag(u'a') || cmd.hasOption({u"--all"}));
    if (!formats && !wipes)
        return;
    if (cmd.args.empty() || cmd.hasOption({u"--help", u"-V", u"--version", u"-h"}))
        return;
    const auto operands = cmd.operands();
    const Text device = operands.empty() ? Text(u"the device") : operands.back()->value;
    Text message = wipes ? u"wipefs -a erases the file system signatures on " + device + u": its data becomes unreachable."
                         : cmd.name + u" formats " + device
                               + u": everything on it is lost. Check the device name twice (`lsblk`).";
    add(findings, Linter::mkfs, LintSeverity::danger, std::move(message), rangeOf(cmd));
}

const Text DownloadUnread =
    u"This runs a script from the internet without a chance to read it. Download it to a file, read it, then run it.";

void shellSubstitutionRule(const Cmd& cmd, std::vector<LintFinding>& findings)
{
    if (!shells().count(cmd.name))
        return;
    const bool found = std::any_of(cmd.args.begin(), cmd.args.end(), [](const TokenPtr& arg) {
        const Text& r = arg->raw;
        return r.find(u"$(curl ") != Text::npos || r.find(u"$(wget ") != Text::npos || startsWith(r, u"<(curl ")
            || startsWith(r, u"<(wget ") || r.find(u"`curl ") != Text::npos || r.find(u"`wget ") != Text::npos;
    });
    if (found)
        add(findings, Linter::pipeToShell, LintSeverity::warning, DownloadUnread, rangeOf(cmd));
}

void pipeToShellRule(const Cmd& left, const Cmd& right, std::vector<LintFinding>& findings)
{
    if ((left.name != u"curl" && left.name != u"wget") || (!shells().count(right.name) && !interpreters().count(right.name)))
        return;
    auto operands = right.operands();
    std::erase_if(operands, [](const TokenPtr& t) { return t->value == u"-"; });
    if (!operands.empty() && !right.hasOption({u"-s"}))
        return;
    const bool unchecked = left.hasOption({u"-k", u"--insecure", u"--no-check-certificate"})
        || std::any_of(left.args.begin(), left.args.end(),
                       [](const TokenPtr& arg) { return startsIgnoringCase(arg->value, u"http://"); });
    if (unchecked)
        add(findings, Linter::pipeToShell, LintSeverity::danger,
            u"This runs a script from the internet without checking who sent it (no HTTPS check). Download it, read it, "
            u"then run it.",
            rangeOf(left, right));
    else
        add(findings, Linter::pipeToShell, LintSeverity::warning, DownloadUnread, rangeOf(left, right));
}

bool isPipe(const std::optional<Text>& op) { return op && (*op == u"|" || *op == u"|&"); }

} // namespace

std::vector<LintFinding> Linter::check(TextView line, ShellKind shell)
{
    std::vector<LintFinding> findings;
    if (isBlank(line))
        return findings;
    if (const auto bomb = findForkBomb(line))
        add(findings, forkBomb, LintSeverity::danger,
            u"This is a fork bomb: it starts copies of itself until the machine stops responding.", *bomb);
    const ParsedLine parsed = ShellParser::parse(line, -1, shell);
    std::vector<Cmd> commands;
    for (const auto& segment : parsed.segments)
        if (!segment->allTokens.empty())
            commands.push_back(unwrap(segment));

    for (const Cmd& cmd : commands) {
        const auto& tokens = cmd.segment->allTokens;
        for (size_t i = 0; i + 1 < tokens.size(); ++i) {
            const auto& t = tokens[i];
            const auto& u = tokens[i + 1];
            if (u->kind == ShellTokenKind::redirectTarget && t->value.find(u'>') != Text::npos
                && blockDevice().search(u->value))
                add(findings, redirectToDevice, LintSeverity::danger,
                    u"This writes straight onto the disk " + u->value + u" and destroys what is on it.",
                    {t->start, u->end});
        }
        if (cmd.name.empty())
            continue;
        rmRule(cmd, findings);
        ddRule(cmd, findings);
        chmodRule(cmd, findings);
        mkfsRule(cmd, findings);
        shellSubstitutionRule(cmd, findings);
    }

    // The command right after each pipe, found by depth and start instead of a scan per pipe.
    std::map<std::pair<int, int64_t>, std::vector<size_t>> byPlace;
    for (size_t i = 0; i < commands.size(); ++i)
        byPlace[{commands[i].segment->depth, commands[i].segment->start}].push_back(i);
    for (const Cmd& left : commands) {
        if (!isPipe(left.segment->operatorAfter))
            continue;
        const int64_t e = left.segment->end + length(*left.segment->operatorAfter);
        const auto place = byPlace.find({left.segment->depth, e});
        if (place == byPlace.end())
            continue;
        for (const size_t index : place->second) {
            const Cmd& right = commands[index];
            if (!isPipe(right.segment->operatorBefore))
                continue;
            if (!left.name.empty() && !right.name.empty()) {
                pipeToShellRule(left, right, findings);
                efficiencyRules(parsed.line, left, right, findings);
            }
            break;
        }
    }
    std::stable_sort(findings.begin(), findings.end(), [](const LintFinding& a, const LintFinding& b) {
        if (a.severity != b.severity)
            return a.severity > b.severity;
        return a.range.start < b.range.start;
    });
    return findings;
}

} // namespace ostrel::complete
