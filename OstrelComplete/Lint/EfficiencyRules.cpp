// Two-command pipes that do needless work, each with a rewritten line when the shape of the
// line allows one. The rewrites splice the line's own text, so what stands before and after
// the pipe is kept exactly as typed.

#include "OstrelComplete/Lint/LintCommand.h"
#include "OstrelComplete/Lint/UnitRegex.h"

#include <unordered_set>

namespace ostrel::complete::lint {

namespace {

using Set = std::unordered_set<Text>;

const Set& grepFamily()
{
    static const Set s = {u"grep", u"egrep", u"fgrep", u"rg"};
    return s;
}
const Set& readsFileArgument()
{
    static const Set s = {u"grep", u"egrep", u"fgrep", u"rg", u"awk", u"gawk", u"sed", u"head", u"tail", u"sort",
                          u"uniq", u"cut", u"less", u"more", u"nl", u"tac", u"jq", u"column", u"md5sum", u"sha1sum",
                          u"sha256sum", u"base64", u"rev", u"fold"};
    return s;
}
const Set& needsExpressionFirst()
{
    static const Set s = {u"grep", u"egrep", u"fgrep", u"rg", u"awk", u"gawk", u"sed", u"jq"};
    return s;
}
const Set& readsStdinOnly()
{
    static const Set s = {u"wc", u"tr", u"xargs"};
    return s;
}
const UnitRegex& simpleWord()
{
    static const UnitRegex r(u"^[A-Za-z0-9_.\\-]+$");
    return r;
}
const UnitRegex& simplePattern()
{
    static const UnitRegex r(u"^[A-Za-z0-9_ .:=\\-]+$");
    return r;
}

Text slice(TextView u, int64_t from, int64_t to) { return sub(u, from, to); }
int64_t firstStart(const Cmd& cmd) { return cmd.segment->allTokens.front()->start; }
int64_t lastEnd(const Cmd& cmd) { return cmd.segment->allTokens.back()->end; }
Text textOf(TextView u, const Cmd& cmd) { return slice(u, firstStart(cmd), lastEnd(cmd)); }
bool isPipe(const std::optional<Text>& op) { return op && (*op == u"|" || *op == u"|&"); }

void add(std::vector<LintFinding>& findings, const Text& rule, Text message, TextSpan range, std::optional<Text> rewritten)
{
    findings.push_back({rule, LintSeverity::info, std::move(message), range, std::move(rewritten)});
}

void uselessCatRule(TextView u, const Cmd& left, const Cmd& right, std::vector<LintFinding>& findings)
{
    if (left.name != u"cat" || left.wrapped || !hasNoRedirections(*left.segment) || isPipe(left.segment->operatorBefore)
        || left.args.size() != 1)
        return;
    const auto& file = *left.args.front();
    if (file.value.starts_with(u"-") || (file.value.find(u'*') != Text::npos && !file.isQuoted))
        return;
    const int64_t n = length(u);
    const int64_t p = firstStart(left);
    const int64_t q = firstStart(right);
    const int64_t w = right.segment->words().back()->end;
    Text rewritten;
    Text message;
    if (readsFileArgument().count(right.name)) {
        if (needsExpressionFirst().count(right.name) && right.operands().empty())
            return;
        rewritten = slice(u, 0, p) + slice(u, q, w) + u" " + file.raw + slice(u, w, n);
        message = u"`cat` is not needed here: `" + right.name + u"` can read the file itself.";
    } else if (readsStdinOnly().count(right.name)) {
        rewritten = slice(u, 0, p) + slice(u, q, w) + u" < " + file.raw + slice(u, w, n);
        message = u"`cat` is not needed here: `" + right.name + u"` can read the file with `< " + file.raw + u"`.";
    } else {
        return;
    }
    add(findings, Linter::uselessCat, std::move(message), {p, q}, std::move(rewritten));
}

void grepCountRule(TextView u, const Cmd& left, const Cmd& right, std::vector<LintFinding>& findings)
{
    if (!grepFamily().count(left.name) || right.name != u"wc" || right.args.size() != 1
        || right.args.front()->value != u"-l" || right.segment->allTokens.size() != 2)
        return;
    if (left.hasShortFlag(u'c') || left.hasShortFlag(u'r') || left.hasShortFlag(u'R') || left.hasShortFlag(u'o')
        || left.hasOption({u"--count", u"--recursive", u"--only-matching"}) || left.operands().size() > 2
        || !left.nameToken)
        return;
    const int64_t a = left.nameToken->end;
    const int64_t b = lastEnd(left);
    const int64_t c = lastEnd(right);
    add(findings, Linter::grepCount, u"`" + left.name + u" -c` counts matching lines itself; `wc -l` is not needed.",
        rangeOf(left, right), slice(u, 0, a) + u" -c" + slice(u, a, b) + slice(u, c, length(u)));
}

void lsGrepRule(TextView u, const Cmd& left, const Cmd& right, std::vector<LintFinding>& findings)
{
    if (left.name != u"ls" || !grepFamily().count(right.name) || left.hasShortFlag(u'l') || left.hasShortFlag(u'o')
        || left.hasShortFlag(u'g') || left.hasOption({u"--format=long"}))
        return;
    const TextSpan range = rangeOf(left, right);
    std::optional<Text> rewritten;
    const auto operands = right.operands();
    if (left.args.empty() && !left.wrapped && !right.hasOptions() && operands.size() == 1
        && hasNoRedirections(*right.segment) && simpleWord().search(operands.front()->value)
        && hasNoRedirections(*left.segment))
        rewritten = slice(u, 0, range.start) + u"ls -d *" + operands.front()->value + u"*"
            + slice(u, range.end, length(u));
    add(findings, Linter::lsGrep,
        u"Filtering `ls` with grep breaks on unusual file names. A glob (`ls -d *name*`) or `find . -name '*name*'` "
        u"is safer.",
        range, std::move(rewritten));
}

void grepAwkRule(TextView u, const Cmd& left, const Cmd& right, std::vector<LintFinding>& findings)
{
    if (!grepFamily().count(left.name) || (right.name != u"awk" && right.name != u"gawk"))
        return;
    const TextSpan range = rangeOf(left, right);
    std::optional<Text> rewritten;
    const auto operands = left.operands();
    if (!left.hasOptions() && !left.wrapped && hasNoRedirections(*left.segment)
        && (operands.size() == 1 || operands.size() == 2) && simplePattern().search(operands.front()->value)
        && right.args.size() == 1 && right.nameToken) {
        const auto& program = *right.args.front();
        if (program.raw.size() >= 2 && program.raw.front() == u'\'' && program.raw.back() == u'\''
            && trimmedStart(program.value).starts_with(u"{")) {
            const Text file = operands.size() == 2 ? u" " + operands[1]->raw : Text();
            const Text command = slice(u, right.nameToken->start, right.nameToken->end) + u" '/" + operands.front()->value
                + u"/ " + trimmed(program.value) + u"'" + file + slice(u, program.end, lastEnd(right));
            rewritten = slice(u, 0, range.start) + command + slice(u, range.end, length(u));
        }
    }
    add(findings, Linter::grepAwk,
        u"awk can match lines itself: `awk '/pattern/ {...}'` does the work of grep and awk in one step.", range,
        std::move(rewritten));
}

void findGrepRule(TextView u, const Cmd& left, const Cmd& right, std::vector<LintFinding>& findings)
{
    if (left.name != u"find" || !grepFamily().count(right.name)
        || left.hasOption({u"-name", u"-iname", u"-path", u"-ipath", u"-regex", u"-iregex", u"-exec", u"-print0"}))
        return;
    const TextSpan range = rangeOf(left, right);
    std::optional<Text> rewritten;
    const auto operands = right.operands();
    if (!right.hasOptions() && operands.size() == 1 && simpleWord().search(operands.front()->value)
        && hasNoRedirections(*left.segment) && hasNoRedirections(*right.segment))
        rewritten = slice(u, 0, range.start) + textOf(u, left) + u" -path '*" + operands.front()->value + u"*'"
            + slice(u, range.end, length(u));
    add(findings, Linter::findGrep,
        u"find can filter by itself: `-name '*x*'` matches file names, `-path '*x*'` the whole path.", range,
        std::move(rewritten));
}

void sortUniqRule(TextView u, const Cmd& left, const Cmd& right, std::vector<LintFinding>& findings)
{
    if (left.name != u"sort" || right.name != u"uniq" || !right.args.empty() || left.hasShortFlag(u'u')
        || left.hasOption({u"--unique"}) || !right.nameToken)
        return;
    const TextSpan range = rangeOf(left, right);
    std::optional<Text> rewritten;
    if (hasNoRedirections(*left.segment))
        rewritten = slice(u, 0, range.start) + textOf(u, left) + u" -u" + slice(u, right.nameToken->end, lastEnd(right))
            + slice(u, range.end, length(u));
    add(findings, Linter::sortUniq, u"`sort -u` sorts and removes duplicates in one step.", range, std::move(rewritten));
}

} // namespace

void efficiencyRules(TextView line, const Cmd& left, const Cmd& right, std::vector<LintFinding>& findings)
{
    uselessCatRule(line, left, right, findings);
    grepCountRule(line, left, right, findings);
    lsGrepRule(line, left, right, findings);
    grepAwkRule(line, left, right, findings);
    findGrepRule(line, left, right, findings);
    sortUniqRule(line, left, right, findings);
}

} // namespace ostrel::complete::lint
