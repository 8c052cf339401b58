#include "OstrelComplete/Remote/RemoteTarget.h"

#include "OstrelComplete/Shell/ShellParser.h"

#include <algorithm>

namespace ostrel::complete {

namespace {

bool isAsciiLetter(char16_t u) { return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z'); }

bool isHostUnit(char16_t u)
{
    if (u < 128)
        return isAsciiLetter(u) || Chars::isAsciiDigit(u) || u == u'%' || u == u'-' || u == u'.' || u == u':'
            || u == u'_';
    return !Chars::isSurrogate(u) && Chars::isLetterOrDigit(u);
}

bool sameIgnoringCase(TextView a, TextView b) { return a == b || Chars::upper(a) == Chars::upper(b); }

} // namespace

int64_t RemoteTarget::findColon(TextView units)
{
    bool inBrackets = false;
    for (size_t i = 0; i < units.size(); ++i) {
        switch (units[i]) {
        case u'/': case u'\\':
            return -1;
        case u'[':
            inBrackets = true;
            break;
        case u']':
            inBrackets = false;
            break;
        case u':':
            if (!inBrackets)
                return static_cast<int64_t>(i);
            break;
        default:
            break;
        }
    }
    return -1;
}

std::optional<RemoteTarget> RemoteTarget::tryParse(const std::optional<Text>& word)
{
    if (!word || word->empty())
        return std::nullopt;
    const Text& u = *word;
    if (u[0] == u':' || u[0] == u'-')
        return std::nullopt;
    const int64_t c = findColon(u);
    if (c <= 0)
        return std::nullopt;
    const Text head = u.substr(0, static_cast<size_t>(c));
    const Text rest = u.substr(static_cast<size_t>(c) + 1);
    if (!rest.empty()) {
        if (rest[0] == u':')
            return std::nullopt;
        if (rest.starts_with(u"//") && head.find(u'@') == Text::npos)
            return std::nullopt;   // a web address
    }
    if (head.size() == 1 && isAsciiLetter(head[0]))
        return std::nullopt;   // a drive letter
    RemoteTarget target;
    Text hostUnits = head;
    if (const size_t at = head.rfind(u'@'); at != Text::npos) {
        target.user = head.substr(0, at);
        hostUnits = head.substr(at + 1);
    }
    if (hostUnits.empty())
        return std::nullopt;
    if (hostUnits.size() >= 2 && hostUnits.front() == u'[' && hostUnits.back() == u']') {
        hostUnits = hostUnits.substr(1, hostUnits.size() - 2);
        if (hostUnits.empty()) {
            target.path = rest;
            return target;
        }
    }
    if (!std::all_of(hostUnits.begin(), hostUnits.end(), isHostUnit))
        return std::nullopt;
    target.host = hostUnits;
    target.path = rest;
    return target;
}

std::optional<RemoteTarget> RemoteTarget::tryParseHostOnly(const std::optional<Text>& word)
{
    if (!word || word->empty() || (*word)[0] == u'-' || word->find_first_of(u"/\\:") != Text::npos)
        return std::nullopt;
    RemoteTarget target;
    const size_t at = word->rfind(u'@');
    if (at == Text::npos) {
        target.host = *word;
        return target;
    }
    if (at + 1 == word->size())
        return std::nullopt;
    target.user = word->substr(0, at);
    target.host = word->substr(at + 1);
    return target;
}

namespace RemoteMatching {

const std::set<Text>& commands()
{
    static const std::set<Text> names = {u"rsync", u"scp", u"sftp", u"ssh"};
    return names;
}

std::vector<HostMatch> match(CompletionHost& host, const RemoteTarget& target)
{
    std::vector<SavedHost> found;
    try {
        found = host.findSavedHosts(target.host);
    } catch (...) {
        return {};   // a failing search is no hosts
    }
    std::vector<HostMatch> out;
    std::set<Text> seen;
    for (auto& saved : found) {
        if (!seen.insert(saved.id).second)
            continue;
        bool byAlias = false;
        if (!sameIgnoringCase(saved.host, target.host) && !sameIgnoringCase(saved.name, target.host)) {
            if (std::none_of(saved.aliases.begin(), saved.aliases.end(),
                             [&](const Text& alias) { return sameIgnoringCase(alias, target.host); }))
                continue;
            byAlias = true;
        }
        if (target.user && !target.user->empty() && saved.user && !saved.user->empty() && *saved.user != *target.user)
            continue;
        out.push_back({std::move(saved), byAlias});
    }
    return out;
}

Text normalizeDirectory(const Text& directory)
{
    if (directory.empty() || directory == u"~" || directory == u"~/")
        return u".";
    if (directory.starts_with(u"~/"))
        return sub(directory, 2, length(directory));
    return directory;
}

} // namespace RemoteMatching

PathToken PathToken::split(TextView raw, int64_t headLength, ShellKind shell)
{
    const int64_t n = length(raw);
    const int64_t h = std::min(std::max<int64_t>(headLength, 0), n);
    int64_t s = static_cast<int64_t>(raw.rfind(u'/'));
    if (raw.rfind(u'/') == TextView::npos)
        s = -1;
    if (shell == ShellKind::powerShell) {
        const size_t back = raw.rfind(u'\\');
        if (back != TextView::npos)
            s = std::max(s, static_cast<int64_t>(back));
    }
    PathToken token;
    token.separator = s >= 0 && raw[static_cast<size_t>(s)] == u'\\' ? u'\\' : u'/';
    const int64_t split = s < headLength ? h : s + 1;
    const TextView head = raw.substr(0, static_cast<size_t>(split));
    const TextView tail = raw.substr(static_cast<size_t>(split));
    token.rawHead = Text(head);
    const auto word = ShellParser::readWord(head, shell);
    token.openQuote = word->openQuote;
    const Text fixed = ShellParser::readWord(raw.substr(0, static_cast<size_t>(h)), shell)->value;
    token.directory = word->value.size() < fixed.size() ? Text() : word->value.substr(fixed.size());
    Text rest;
    if (token.openQuote)
        rest.push_back(*token.openQuote);
    rest += tail;
    token.namePrefix = ShellParser::readWord(rest, shell)->value;
    return token;
}

} // namespace ostrel::complete
