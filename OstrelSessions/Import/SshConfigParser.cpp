#include "OstrelSessions/Import/SshConfigParser.h"

#include "OstrelSessions/Import/ImportFiles.h"
#include "OstrelSessions/Import/ImportText.h"

#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <algorithm>
#include <cstdint>

namespace ostrel::sessions {

namespace {

// A config larger than this is no hand-written config; reading it whole would only cost memory.
constexpr size_t MaxConfigBytes = 64u << 20;

struct Setting {
    std::string key;                    // lower case
    std::vector<std::string> args;      // never empty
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
        }
    }
};

ImportedClient resolve(const std::string& alias, const std::vector<Block>& blocks, const std::string& home)
{
    Resolved values;
    for (const auto& block : blocks)
        if (applies(block, alias))
            for (const auto& setting : block.settings)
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

bool hasWildcardOrNegation(const std::string& pattern)
{
    return (!pattern.empty() && pattern.front() == '!') || pattern.find_first_of("*?") != std::string::npos;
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
    for (const auto line : importtext::splitLines(text)) {
        std::vector<std::string> words = tokenize(line);
        if (words.empty())
            continue;
        const std::string keyword = platform::Text::asciiLowercased(words.front());
        std::vector<std::string> args(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
        if (keyword == "host") {
            for (const auto& pattern : args)
                if (!hasWildcardOrNegation(pattern) && std::find(aliases.begin(), aliases.end(), pattern) == aliases.end())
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
            blocks[current].settings.push_back({keyword, std::move(args)});
        }
    }
    std::vector<ImportedClient> clients;
    clients.reserve(aliases.size());
    for (const auto& alias : aliases)
        clients.push_back(resolve(alias, blocks, home));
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
