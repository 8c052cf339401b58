#include "OstrelSessions/Import/SshConfigParser.h"

#include "OstrelSessions/Import/ImportFiles.h"
#include "OstrelSessions/Import/ImportText.h"

#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace ostrel::sessions {

namespace {

// A config larger than this is no hand-written config; reading it whole would only cost memory.
constexpr size_t MaxConfigBytes = 64u << 20;

struct Setting {
    std::string key;                    // lower case
    std::vector<std::string> args;      // never empty
    std::string written;                // the keyword as the file spells it
};

struct Block {
    std::vector<std::string> patterns;
    std::vector<Setting> settings;
};

std::string replaceAll(std::string text, std::string_view what, std::string_view with)
{
    size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) {
        text.replace(at, what.size(), with);
        at += with.size();
    }
    return text;
}

std::string joined(const std::vector<std::string>& words)
{
    std::string out;
    for (const auto& word : words) {
        if (!out.empty())
            out += ' ';
        out += word;
    }
    return out;
}

bool applies(const Block& block, const std::string& alias)
{
    bool matched = false;
    for (const auto& pattern : block.patterns) {
        if (!pattern.empty() && pattern.front() == '!') {
            if (Glob::isMatch(std::string_view(pattern).substr(1), alias))
                return false;
        } else if (Glob::isMatch(pattern, alias)) {
            matched = true;
        }
    }
    return matched;
}

struct Resolved {
    std::optional<std::string> hostName;
    std::optional<std::string> user;
    std::optional<int64_t> port;
    std::optional<std::string> jump;
    std::optional<int64_t> keepAlive;
    std::vector<std::string> identityFiles;
    std::vector<PortForwardSpec> forwards;
    std::vector<std::string> warnings;
    bool proxyCommandWarned = false;
    std::vector<std::string> dropped;   // keywords already warned about, lower case

    // Every setting that is not carried over gets its sentence, once per client, so that what
    // a file asks for (host keys unchecked, commands run) never goes away unseen.
    void drop(const Setting& setting)
    {
        if (std::find(dropped.begin(), dropped.end(), setting.key) != dropped.end())
            return;
        dropped.push_back(setting.key);
        const std::string& key = setting.key;
        const std::string& name = setting.written;
        if (key == "stricthostkeychecking")
            warnings.push_back(name + " was not imported: Ostrel always checks the host key against the keys you trusted.");
        else if (key == "userknownhostsfile" || key == "globalknownhostsfile")
            warnings.push_back(name + " was not imported: Ostrel keeps the host keys you trust in its vault.");
        else if (key == "localcommand" || key == "knownhostscommand" || key == "permitlocalcommand")
            warnings.push_back(name + " was not imported: nothing runs on this computer when the client connects.");
        else if (key == "remotecommand")
            warnings.push_back(name + " was not imported: the client opens a shell and runs no command of its own.");
        else if (key == "include")
            warnings.push_back(name + " is not followed: the hosts in the files it names were not read.");
        else
            warnings.push_back(name + " is not supported and was not imported.");
    }

    void addForward(PortForwardKind kind, const std::vector<std::string>& args)
    {
        const std::string text = joined(args);
        try {
            forwards.push_back(PortForwardSpec::parse(kind, text));
        } catch (const PortForwardFormatError&) {
            warnings.push_back("Forward '" + text + "' could not be imported.");
        }
    }

    void apply(const Setting& setting)
    {
        const std::string& first = setting.args.front();
        const std::string& key = setting.key;
        if (key == "hostname") {
            if (!hostName)
                hostName = first;
        } else if (key == "user") {
            if (!user)
                user = first;
        } else if (key == "port") {
            if (!port)
                port = plainNumber(first);
        } else if (key == "proxyjump") {
            if (!jump)
                jump = first;
        } else if (key == "serveraliveinterval") {
            if (!keepAlive)
                keepAlive = plainNumber(first);
        } else if (key == "identityfile") {
            identityFiles.push_back(first);
        } else if (key == "localforward") {
            addForward(PortForwardKind::Local, setting.args);
        } else if (key == "remoteforward") {
            addForward(PortForwardKind::Remote, setting.args);
        } else if (key == "dynamicforward") {
            addForward(PortForwardKind::Dynamic, setting.args);
        } else if (key == "proxycommand") {
            if (platform::Text::asciiLowercased(first) != "none" && !proxyCommandWarned) {
                proxyCommandWarned = true;
                warnings.push_back("ProxyCommand is not supported and was not imported.");
            }
        } else {
            drop(setting);
        }
    }
};

bool hasWildcardOrNegation(const std::string& pattern)
{
    return (!pattern.empty() && pattern.front() == '!') || pattern.find_first_of("*?") != std::string::npos;
}

// Which blocks may apply to an alias, so that each alias looks only at its own blocks and at
// those with wildcards, not at every block of the file: blocks whose patterns are all literal
// are found by their lower-cased names (a literal pattern matches exactly its own text,
// letter case ignored), the others are tried for every alias.
class BlockIndex {
public:
    explicit BlockIndex(const std::vector<Block>& blocks)
    {
        for (size_t index = 0; index < blocks.size(); ++index) {
            const auto& patterns = blocks[index].patterns;
            if (std::any_of(patterns.begin(), patterns.end(), hasWildcardOrNegation)) {
                m_wild.push_back(index);
                continue;
            }
            for (const auto& pattern : patterns) {
                auto& list = m_literal[platform::Text::lowercased(pattern)];
                if (list.empty() || list.back() != index)
                    list.push_back(index);
            }
        }
    }

    // In file order.
    std::vector<size_t> candidates(const std::string& alias) const
    {
        const auto found = m_literal.find(platform::Text::lowercased(alias));
        if (found == m_literal.end())
            return m_wild;
        std::vector<size_t> merged;
        merged.reserve(found->second.size() + m_wild.size());
        std::merge(found->second.begin(), found->second.end(), m_wild.begin(), m_wild.end(), std::back_inserter(merged));
        return merged;
    }

private:
    std::unordered_map<std::string, std::vector<size_t>> m_literal;
    std::vector<size_t> m_wild;
};

ImportedClient resolve(const std::string& alias, const std::vector<Block>& blocks, const BlockIndex& index,
                       const std::string& home)
{
    Resolved values;
    for (const size_t block : index.candidates(alias))
        if (applies(blocks[block], alias))
            for (const auto& setting : blocks[block].settings)
                values.apply(setting);

    ImportedClient client(alias, "ssh_config");
    client.protocol = ImportedProtocol::Ssh;
    client.host = replaceAll(replaceAll(values.hostName.value_or(alias), "%h", alias), "%%", "%");
    client.port = values.port.value_or(22);
    client.username = values.user;
    for (const auto& file : values.identityFiles) {
        std::string expanded = SshConfigParser::expandPath(file, home, alias, client.host, client.username);
        if (std::find(client.identityFiles.begin(), client.identityFiles.end(), expanded) == client.identityFiles.end())
            client.identityFiles.push_back(std::move(expanded));
    }
    client.proxyJump = ImportedJump::parseChain(values.jump);
    if (values.keepAlive && *values.keepAlive > 0)
        client.keepAliveSeconds = values.keepAlive;
    client.forwards = std::move(values.forwards);
    client.warnings = std::move(values.warnings);
    return client;
}

} // namespace

std::string SshConfigParser::defaultPath()
{
    return platform::Paths::home().string() + "/.ssh/config";
}

std::vector<std::string> SshConfigParser::tokenize(std::string_view line)
{
    std::vector<std::string> words;
    std::u32string current;
    bool inProgress = false;
    bool inQuotes = false;
    bool separatorSeen = false;
    auto complete = [&] {
        words.push_back(platform::Unicode::utf8(current));
        current.clear();
        inProgress = false;
    };
    for (const char32_t c : platform::Unicode::scalars(line)) {
        if (inQuotes) {
            if (c == U'"')
                inQuotes = false;
            else
                current.push_back(c);
            continue;
        }
        if (c == U' ' || c == U'\t' || c == U'\r') {
            if (inProgress)
                complete();
        } else if (c == U'"') {
            inQuotes = true;
            inProgress = true;
        } else if (c == U'#' && !inProgress) {
            break;
        } else if (c == U'=' && !separatorSeen && words.empty()) {
            if (inProgress)
                complete();
            separatorSeen = true;
        } else if (c == U'=' && !separatorSeen && words.size() == 1 && !inProgress) {
            separatorSeen = true;
        } else {
            current.push_back(c);
            inProgress = true;
        }
    }
    if (inProgress)
        complete();
    return words;
}

std::string SshConfigParser::expandPath(std::string_view path, const std::string& home, const std::string& alias,
                                        const std::string& host, const std::optional<std::string>& user)
{
    std::string out = replaceAll(std::string(path), "%d", home);
    out = replaceAll(std::move(out), "%h", host);
    out = replaceAll(std::move(out), "%n", alias);
    if (user)
        out = replaceAll(std::move(out), "%r", *user);
    out = replaceAll(std::move(out), "%%", "%");
    if (out == "~")
        return home;
    if (out.starts_with("~/")) {
        std::string base = home;
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        return base + "/" + out.substr(2);
    }
    return out;
}

std::vector<ImportedClient> SshConfigParser::parse(std::string_view text, const std::optional<std::string>& homeDirectory)
{
    const std::string home = homeDirectory.value_or(platform::Paths::home().string());
    std::vector<Block> blocks{{{"*"}, {}}};
    // SIZE_MAX: no current block, after a Match line this reader cannot test.
    constexpr size_t NoBlock = SIZE_MAX;
    size_t current = 0;
    std::vector<std::string> aliases;
    std::unordered_set<std::string> named;
    for (const auto line : importtext::splitLines(text)) {
        std::vector<std::string> words = tokenize(line);
        if (words.empty())
            continue;
        const std::string keyword = platform::Text::asciiLowercased(words.front());
        std::vector<std::string> args(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
        if (keyword == "host") {
            for (const auto& pattern : args)
                if (!hasWildcardOrNegation(pattern) && named.insert(pattern).second)
                    aliases.push_back(pattern);
            blocks.push_back({std::move(args), {}});
            current = blocks.size() - 1;
        } else if (keyword == "match") {
            if (args.size() == 1 && platform::Text::asciiLowercased(args.front()) == "all") {
                blocks.push_back({{"*"}, {}});
                current = blocks.size() - 1;
            } else {
                current = NoBlock;
            }
        } else if (!args.empty() && current != NoBlock) {
            blocks[current].settings.push_back({keyword, std::move(args), words.front()});
        }
    }
    const BlockIndex index(blocks);
    std::vector<ImportedClient> clients;
    clients.reserve(aliases.size());
    for (const auto& alias : aliases)
        clients.push_back(resolve(alias, blocks, index, home));
    return clients;
}

std::vector<ImportedClient> SshConfigParser::parseDefaultFile()
{
    const auto text = readRegularFile(defaultPath(), MaxConfigBytes);
    if (!text)
        return {};
    return parse(*text);
}

} // namespace ostrel::sessions
