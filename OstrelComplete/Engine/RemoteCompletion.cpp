// What the engine knows beyond the specifications for ssh, scp, sftp and rsync: saved hosts as
// targets, folders listed on a saved host, and hints (a port flag, a dry run before a deleting
// rsync, what a trailing "/" on an rsync source means).

#include "OstrelComplete/Engine/EngineRun.h"

#include <algorithm>
#include <fmt/format.h>

namespace ostrel::complete {

namespace {

constexpr size_t HostsForEmpty = 8;
constexpr size_t HostsForTyped = 30;

Text number(int64_t value) { return fromUtf8(fmt::format("{}", value)); }

bool notDefaultPort(int64_t port) { return port != 22 && port >= 1; }

Text portNote(const SavedHost& host)
{
    return notDefaultPort(host.port) ? host.name + u" (port " + number(host.port) + u")" : host.name;
}

// An address holding ":" (IPv6) is typed in brackets.
Text bracketed(const Text& host)
{
    return host.find(u':') != Text::npos && !host.starts_with(u'[') ? u"[" + host + u"]" : host;
}

bool nonEmpty(const std::optional<Text>& text) { return text && !text->empty(); }

// Whether the walker met one of these options, by the name typed or one of the option's names.
bool uses(const SpecWalker& walker, std::initializer_list<const char16_t*> names)
{
    return std::any_of(walker.used.begin(), walker.used.end(), [&](const UsedOptionPtr& u) {
        return std::any_of(names.begin(), names.end(), [&](const char16_t* name) {
            return u->nameUsed == name
                || (u->option && std::find(u->option->names.begin(), u->option->names.end(), name)
                                     != u->option->names.end());
        });
    });
}

bool portGiven(const SpecWalker& walker)
{
    const Text& command = walker.commandName;
    return command == u"rsync" ? uses(walker, {u"-e", u"--rsh"})
        : command == u"ssh"    ? uses(walker, {u"-p"})
                               : uses(walker, {u"-P"});
}

// Whether a remote shell command sets a port itself ("ssh -p 2200", "ssh -oPort=2200").
bool setsPort(const Text& command)
{
    return command.find(u"-p") != Text::npos || lowercased(command).find(u"port") != Text::npos;
}

Text quotedCommand(const Text& command, ShellKind shell)
{
    return command.find(u'\'') == Text::npos ? u"'" + command + u"'" : ShellParser::escape(command, shell);
}

Text portFlag(const Text& command, int64_t port)
{
    const Text n = number(port);
    return command == u"rsync" ? u"-e 'ssh -p " + n + u"'" : command == u"ssh" ? u"-p " + n : u"-P " + n;
}

// The saved hosts a typed "user@host" offers, in the search's order: each host once, none saved
// under another user than the one typed, and only a few before anything is typed.
struct HostChoice {
    std::optional<Text> typedUser;
    Text hostPart;
    std::vector<SavedHost> hosts;
};

HostChoice savedHostsFor(CompletionHost& host, const Text& typed)
{
    HostChoice choice;
    choice.hostPart = typed;
    if (const size_t at = typed.rfind(u'@'); at != Text::npos) {
        choice.typedUser = typed.substr(0, at);
        choice.hostPart = typed.substr(at + 1);
    }
    std::vector<SavedHost> found;
    try {
        found = host.findSavedHosts(choice.hostPart);
    } catch (...) {
        return choice;   // a failing search is no hosts
    }
    const size_t limit = typed.empty() ? HostsForEmpty : HostsForTyped;
    for (size_t k = 0; k < found.size() && choice.hosts.size() < limit; ++k) {
        const SavedHost& h = found[k];
        if (std::any_of(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(k),
                        [&](const SavedHost& earlier) { return earlier.id == h.id; }))
            continue;
        if (nonEmpty(h.user) && nonEmpty(choice.typedUser) && *h.user != *choice.typedUser)
            continue;
        choice.hosts.push_back(h);
    }
    return choice;
}

} // namespace

Suggestion EngineRun::hint(Text display, Text description, double score) const
{
    Suggestion s;
    s.display = std::move(display);
    s.description = std::move(description);
    s.kind = SuggestionKind::hint;
    s.replace = TextSpan::at(parsed.cursor);
    s.score = score;
    return s;
}

void EngineRun::suggestRemoteAware(const SpecWalker& walker, const Text& typed)
{
    const Text& command = walker.commandName;
    if (command == u"ssh") {
        if (walker.positionals.empty())
            suggestHosts(typed, false, portGiven(walker) ? std::nullopt : std::optional(command));
        return;
    }
    const bool sftp = command == u"sftp";
    if (sftp && !walker.positionals.empty())
        return;
    if (const auto target = RemoteTarget::tryParse(typed)) {
        suggestRemotePath(*target, sftp);
        return;
    }
    if (!sftp)
        addPlainPathLookup();
    if (isPathLike(typed))
        return;
    // scp reads no option after its first operand (and rsync's flag belongs with its options
    // too), so a host typed after one takes its port flag just after the command word.
    std::optional<int64_t> flagAt;
    if (!walker.positionals.empty() && walker.commandToken)
        flagAt = walker.commandToken->end;
    // An "-e ssh" already typed stays, and the port goes into its command.
    if (command == u"rsync")
        rshWord = remoteShellWithoutPort(walker);
    suggestHosts(typed, !sftp, portGiven(walker) && !rshWord ? std::nullopt : std::optional(command), flagAt);
}

std::optional<EngineRun::RemoteShellWord> EngineRun::remoteShellWithoutPort(const SpecWalker& walker) const
{
    const auto& words = parsed.current->words();
    for (const auto& used : walker.used) {
        if ((used->nameUsed != u"-e" && used->nameUsed != u"--rsh") || !used->token)
            continue;
        if (!used->hasValue || used->values.empty() || setsPort(used->values.back()))
            return std::nullopt;
        const ShellToken& word = *used->token;
        if (word.value == used->nameUsed) {   // the command is the next word
            const auto at = std::find(words.begin(), words.end(), used->token);
            if (at == words.end() || at + 1 == words.end() || (*(at + 1))->end > token.start)
                return std::nullopt;
            return RemoteShellWord{(*(at + 1))->range(), Text(), used->values.back()};
        }
        if (!word.value.starts_with(used->nameUsed) || word.end > token.start)
            return std::nullopt;   // inside a cluster of letters, or being typed
        return RemoteShellWord{word.range(), used->nameUsed + (used->nameUsed.starts_with(u"--") ? u"=" : u""),
                               used->values.back()};
    }
    return std::nullopt;
}

void EngineRun::suggestHosts(const Text& typed, bool appendColon, const std::optional<Text>& portFor,
                             std::optional<int64_t> flagAt)
{
    if (!e.host)
        return;
    const HostChoice choice = savedHostsFor(*e.host, typed);
    const std::optional<Text>& typedUser = choice.typedUser;
    const Text& hostPart = choice.hostPart;
    for (size_t added = 0; added < choice.hosts.size(); ++added) {
        const SavedHost& h = choice.hosts[added];
        Text hostText = h.host;
        std::optional<Text> userText = typedUser ? typedUser : h.user;
        bool byAlias = false;
        if (!hostPart.empty() && !startsIgnoringCase(h.host, hostPart) && !startsIgnoringCase(h.name, hostPart)) {
            const auto alias = std::find_if(h.aliases.begin(), h.aliases.end(),
                                            [&](const Text& a) { return startsIgnoringCase(a, hostPart); });
            if (alias != h.aliases.end()) {
                hostText = *alias;
                userText = typedUser;
                byAlias = true;
            }
        }
        Text text = bracketed(hostText);
        if (nonEmpty(userText))
            text = *userText + u"@" + text;
        if (appendColon)
            text += u":";
        // The address alone would reach port 22: the flag goes in with it, where the program
        // reads it. An alias is left to the person's own ssh settings, as the port hint leaves it.
        std::optional<Text> rewritten;
        if (portFor && !byAlias && notDefaultPort(h.port)) {
            const Text flag = portFlag(*portFor, h.port);
            const Text& line = parsed.line;
            if (rshWord) {
                const Text word = rshWord->head + quotedCommand(rshWord->command + u" -p " + number(h.port), ctx.shell);
                rewritten = sub(line, 0, rshWord->span.start) + word + sub(line, rshWord->span.end, token.start) + text;
            } else if (flagAt && *flagAt <= token.start) {
                rewritten = sub(line, 0, *flagAt) + u" " + flag + sub(line, *flagAt, token.start) + text;
            } else {
                text = flag + u" " + text;
            }
        }
        Suggestion s;
        s.text = s.display = text;
        s.rewrittenLine = std::move(rewritten);
        s.description = portNote(h);
        s.kind = SuggestionKind::host;
        s.replace = token;
        s.score = 78 - 0.01 * static_cast<double>(added);
        s.keepOpen = appendColon;
        s.hostId = h.id;
        out.push_back(std::move(s));
    }
}

void EngineRun::suggestJumpHosts(const Text& typed)
{
    if (!e.host)
        return;
    const size_t comma = typed.rfind(u',');
    const Text head = comma == Text::npos ? Text() : typed.substr(0, comma + 1);
    const Text last = comma == Text::npos ? typed : typed.substr(comma + 1);
    const HostChoice choice = savedHostsFor(*e.host, last);
    for (size_t added = 0; added < choice.hosts.size(); ++added) {
        const SavedHost& h = choice.hosts[added];
        const std::optional<Text> user = choice.typedUser ? choice.typedUser : h.user;
        Text text = head + (nonEmpty(user) ? *user + u"@" : Text()) + bracketed(h.host);
        if (notDefaultPort(h.port))
            text += u":" + number(h.port);
        Suggestion s;
        s.text = s.display = text;
        s.description = portNote(h);
        s.kind = SuggestionKind::host;
        s.replace = token;
        s.score = 78 - 0.01 * static_cast<double>(added);
        s.hostId = h.id;
        out.push_back(std::move(s));
    }
}

void EngineRun::suggestRemotePath(const RemoteTarget& target, bool sftp)
{
    if (!e.host)
        return;
    const auto matches = RemoteMatching::match(*e.host, target);
    if (matches.empty()) {
        out.clear();
        lookups.clear();
        exclusive = true;
        const Text who = (target.user ? *target.user + u"@" : Text()) + target.host;
        out.push_back(hint(u"Save this host to enable completion",
                           who + u" is not a saved client, so its folders cannot be listed.", -100));
        return;
    }
    const SavedHost* chosen = matches.size() == 1 ? &matches.front().host : nullptr;
    if (!chosen && ctx.pinnedRemoteHostId)
        for (const auto& m : matches)
            if (m.host.id == *ctx.pinnedRemoteHostId) {
                chosen = &m.host;
                break;
            }
    const int64_t colon = RemoteTarget::findColon(rawPrefix);
    if (!chosen) {
        const Text suffix = colon >= 0 ? sub(rawPrefix, colon, length(rawPrefix)) : Text(u":");
        const Text host = bracketed(target.host);
        for (size_t i = 0; i < matches.size(); ++i) {
            const SavedHost& h = matches[i].host;
            Text start = host;
            if (!nonEmpty(target.user) && nonEmpty(h.user))
                start = *h.user + u"@" + host;
            else if (target.user)
                start = *target.user + u"@" + host;
            Suggestion s;
            s.text = start + suffix;
            s.display = nonEmpty(h.user) ? *h.user + u"@" + h.host : h.host;
            s.description = portNote(h);
            s.kind = SuggestionKind::host;
            s.replace = token;
            s.score = 78 - 0.01 * static_cast<double>(i);
            s.keepOpen = true;
            s.hostId = h.id;
            out.push_back(std::move(s));
        }
        return;
    }
    if (colon < 0)
        return;
    const PathToken tok = PathToken::split(rawPrefix, colon + 1, ctx.shell);
    const bool legacy = !sftp && e.options.remoteEscaping == RemotePathEscaping::legacy;
    Text directory = tok.directory;
    if (legacy && !tok.openQuote)
        directory = ShellParser::readWord(directory, ShellKind::posix)->value;
    lookups.push_back(std::make_shared<RemoteDirectoryLookup>(
        chosen->id, RemoteMatching::normalizeDirectory(directory),
        [tok, span = token, shell = ctx.shell, legacy, id = chosen->id](const std::vector<DirectoryEntry>& entries) {
            return buildEntries(entries, tok, span, shell, false, legacy, id);
        },
        tok.namePrefix));
}

void EngineRun::addRemoteHints(const SpecWalker& walker)
{
    if (!RemoteMatching::commands().count(walker.commandName) || walker.path.size() != 1 || !walker.commandToken)
        return;
    SpecWalker whole(*e.specs, ctx.shell, false);
    for (const auto& word : parsed.current->words())
        whole.consume(word);
    if (whole.commandName != walker.commandName || !whole.commandToken)
        return;
    auto has = [&](std::initializer_list<const char16_t*> names) { return uses(whole, names); };
    const Text& line = parsed.line;
    const int64_t split = std::min(whole.commandToken->end, length(line));
    const Text head = sub(line, 0, split);
    const Text tail = sub(line, split, length(line));
    const Text& command = walker.commandName;

    const bool rsync = command == u"rsync";
    if (e.host && !portGiven(whole)) {
        for (size_t k = 0; k < whole.positionals.size(); ++k) {
            const Text& value = whole.positionals[k].token->value;
            auto target = RemoteTarget::tryParse(value);
            if (!target && (command == u"ssh" || command == u"sftp") && k == 0)
                target = RemoteTarget::tryParseHostOnly(value);
            if (!target)
                continue;
            const auto matches = RemoteMatching::match(*e.host, *target);
            const RemoteMatching::HostMatch* chosen = matches.size() == 1 ? &matches.front() : nullptr;
            if (matches.size() > 1 && ctx.pinnedRemoteHostId)
                for (const auto& m : matches)
                    if (m.host.id == *ctx.pinnedRemoteHostId)
                        chosen = &m;
            if (!chosen || chosen->byAlias || !notDefaultPort(chosen->host.port))
                continue;
            const Text flag = portFlag(command, chosen->host.port);
            Suggestion s = hint(u"Add " + flag,
                                chosen->host.name + u" listens on port " + number(chosen->host.port) + u", not 22.", -100);
            s.hostId = chosen->host.id;
            s.rewrittenLine = head + u" " + flag + tail;
            out.push_back(std::move(s));
            break;
        }
    }
    if (!rsync)
        return;

    const auto deleting = std::find_if(whole.used.begin(), whole.used.end(), [](const UsedOptionPtr& u) {
        return u->nameUsed.starts_with(u"--del") || u->nameUsed == u"--remove-source-files";
    });
    if (deleting != whole.used.end() && !has({u"-n", u"--dry-run"})) {
        Suggestion s = hint(u"Add --dry-run",
                            u"Shows what " + (*deleting)->nameUsed + u" would remove without changing anything.", -101);
        s.rewrittenLine = head + u" --dry-run" + tail;
        out.push_back(std::move(s));
    }

    if (walker.positionals.empty() || parsed.currentToken->kind != ShellTokenKind::word || prefix.starts_with(u'-'))
        return;
    Text source = walker.positionals.front().token->value;
    if (const auto target = RemoteTarget::tryParse(source))
        source = target->path;
    const bool recursive = has({u"-a", u"--archive", u"-r", u"--recursive"});
    const Text bare = trimmedEnd(source, u'/');
    const size_t slash = bare.rfind(u'/');
    const Text name = slash == Text::npos ? bare : bare.substr(slash + 1);
    if (source.ends_with(u'/') && source.size() > 1)
        out.push_back(hint(u"Trailing / on the source: its contents are copied",
                           u"The files inside " + name + u"/ land directly in the destination. Without the /, a folder "
                               + name + u" is created there.",
                           -102));
    else if (recursive && !name.empty() && name.find(u'*') == Text::npos)
        out.push_back(hint(u"No trailing / on the source: the folder itself is copied",
                           u"A folder " + name + u" is created inside the destination. Add a / to copy only its contents.",
                           -102));
}

} // namespace ostrel::complete
