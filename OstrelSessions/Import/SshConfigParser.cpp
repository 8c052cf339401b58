#include "OstrelSessions/Import/SshConfigParser.h"

#include "OstrelSessions/Import/HostPatternIndex.h"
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
// How many steps of work go by between two looks at the cancel.
constexpr size_t StepsBetweenLooks = 1u << 16;
constexpr uint32_t NoSentence = UINT32_MAX;

enum class Key : uint8_t { HostName, User, Port, ProxyJump, KeepAlive, IdentityFile, Forward, ProxyCommand, Other };

// One setting line, read once for every host it may reach: what a host takes from it is chosen
// here, and the sentences are made here, so resolving a host copies and compares nothing more.
struct Setting {
    Key key = Key::Other;
    uint32_t word = 0;                  // Other: its keyword; Forward: the forward's index
    uint32_t sentence = NoSentence;     // what is said when a host takes it
    std::string value;                  // the first argument, for the keys that keep it
};

// The settings of a block follow one another, as the file gives them.
struct Block {
    uint32_t begin = 0;
    uint32_t end = 0;
};

class Budget {
public:
    Budget(size_t textBytes, const SshConfigParser::Limits& limits, const platform::CancelToken& cancel)
        : m_steps(scaled(limits.fixedSteps, limits.stepsPerByte, textBytes)),
          m_bytes(scaled(limits.fixedBytes, limits.bytesPerByte, textBytes)), m_cancel(cancel)
    {
    }

    void spend(size_t steps)
    {
        if (steps > m_steps)
            throw SshConfigTooCostly();
        m_steps -= steps;
        m_sinceLook += steps;
        if (m_sinceLook >= StepsBetweenLooks) {
            m_sinceLook = 0;
            look();
        }
    }
    void build(size_t bytes)
    {
        if (bytes > m_bytes)
            throw SshConfigTooCostly();
        m_bytes -= bytes;
    }
    void look() const { m_cancel.throwIfCancelled(); }

private:
    static size_t scaled(size_t fixed, size_t perByte, size_t bytes)
    {
        size_t total = 0;
        if (__builtin_mul_overflow(perByte, bytes, &total) || __builtin_add_overflow(total, fixed, &total))
            return SIZE_MAX;
        return total;
    }

    size_t m_steps;
    size_t m_bytes;
    size_t m_sinceLook = 0;
    const platform::CancelToken& m_cancel;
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

// Every setting that is not carried over gets its sentence, once per client, so that what a
// file asks for (host keys unchecked, commands run) never goes away unseen.
std::string droppedSentence(const std::string& key, const std::string& name)
{
    if (key == "stricthostkeychecking")
        return name + " was not imported: Ostrel always checks the host key against the keys you trusted.";
    if (key == "userknownhostsfile" || key == "globalknownhostsfile")
        return name + " was not imported: Ostrel keeps the host keys you trust in its vault.";
    if (key == "localcommand" || key == "knownhostscommand" || key == "permitlocalcommand")
        return name + " was not imported: nothing runs on this computer when the client connects.";
    if (key == "remotecommand")
        return name + " was not imported: the client opens a shell and runs no command of its own.";
    if (key == "include")
        return name + " is not followed: the hosts in the files it names were not read.";
    return name + " is not supported and was not imported.";
}

bool hasWildcardOrNegation(const std::string& pattern)
{
    return (!pattern.empty() && pattern.front() == '!') || pattern.find_first_of("*?") != std::string::npos;
}

// The file read into blocks, settings and the index of its Host patterns.
class Config {
public:
    explicit Config(Budget& budget) : m_budget(budget)
    {
        addBlock({"*"});   // the lines before the first Host apply to every host
    }

    void read(std::string_view text)
    {
        size_t lines = 0;
        for (const auto line : importtext::splitLines(text)) {
            if (++lines % 1024 == 0)
                m_budget.look();
            std::vector<std::string> words = SshConfigParser::tokenize(line);
            if (words.empty())
                continue;
            const std::string keyword = platform::Text::asciiLowercased(words.front());
            if (keyword == "host") {
                words.erase(words.begin());
                addBlock(words);
            } else if (keyword == "match") {
                if (words.size() == 2 && platform::Text::asciiLowercased(words[1]) == "all")
                    addBlock({"*"});
                else
                    m_current = false;   // a Match line this reader cannot test
            } else if (words.size() > 1 && m_current) {
                addSetting(keyword, words);
            }
        }
    }

    std::vector<std::string> aliases;
    std::vector<Block> blocks;
    std::vector<Setting> settings;
    std::vector<std::string> sentences;
    std::vector<PortForwardSpec> forwards;
    std::unordered_map<std::string, uint32_t> keywords;
    HostPatternIndex patterns;

private:
    void addBlock(const std::vector<std::string>& words)
    {
        const auto block = static_cast<uint32_t>(blocks.size());
        const auto first = static_cast<uint32_t>(settings.size());
        blocks.push_back({first, first});
        m_current = true;
        m_budget.build(sizeof(Block));
        for (const auto& pattern : words) {
            if (pattern.size() > SshConfigParser::MaxPatternBytes)
                continue;
            const bool negated = !pattern.empty() && pattern.front() == '!';
            patterns.add(negated ? std::string_view(pattern).substr(1) : std::string_view(pattern), block, negated);
            if (!hasWildcardOrNegation(pattern) && m_named.insert(pattern).second) {
                aliases.push_back(pattern);
                m_budget.build(3 * (sizeof(std::string) + pattern.size()) + 32);
            }
        }
        m_budget.build(patterns.bytes() - m_patternBytes);
        m_patternBytes = patterns.bytes();
    }

    uint32_t sentence(std::string text)
    {
        m_budget.build(sizeof(std::string) + text.size());
        sentences.push_back(std::move(text));
        return static_cast<uint32_t>(sentences.size() - 1);
    }

    void addSetting(const std::string& keyword, std::vector<std::string>& words)
    {
        Setting setting;
        const std::vector<std::string> args(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
        static const std::unordered_map<std::string_view, Key> kept = {
            {"hostname", Key::HostName}, {"user", Key::User}, {"port", Key::Port}, {"proxyjump", Key::ProxyJump},
            {"serveraliveinterval", Key::KeepAlive}, {"identityfile", Key::IdentityFile},
            {"localforward", Key::Forward}, {"remoteforward", Key::Forward}, {"dynamicforward", Key::Forward},
            {"proxycommand", Key::ProxyCommand},
        };
        const auto found = kept.find(keyword);
        setting.key = found == kept.end() ? Key::Other : found->second;
        switch (setting.key) {
        case Key::Forward: {
            const PortForwardKind kind = keyword == "localforward" ? PortForwardKind::Local
                : keyword == "remoteforward"                       ? PortForwardKind::Remote
                                                                   : PortForwardKind::Dynamic;
            const std::string text = joined(args);
            try {
                forwards.push_back(PortForwardSpec::parse(kind, text));
                setting.word = static_cast<uint32_t>(forwards.size() - 1);
                m_budget.build(sizeof(PortForwardSpec) + text.size());
            } catch (const PortForwardFormatError&) {
                setting.sentence = sentence("Forward '" + text + "' could not be imported.");
            }
            break;
        }
        case Key::ProxyCommand:
            if (platform::Text::asciiLowercased(args.front()) != "none") {
                if (!m_proxyCommand)
                    m_proxyCommand = sentence("ProxyCommand is not supported and was not imported.");
                setting.sentence = *m_proxyCommand;
            }
            break;
        case Key::Other: {
            const auto [entry, added] = keywords.try_emplace(keyword, static_cast<uint32_t>(keywords.size()));
            setting.word = entry->second;
            const auto [spelled, fresh] = m_spellings.try_emplace(words.front(), NoSentence);
            if (fresh)
                spelled->second = sentence(droppedSentence(keyword, words.front()));
            setting.sentence = spelled->second;
            m_budget.build(added ? 64 + keyword.size() : 0);
            break;
        }
        default:
            setting.value = args.front();
        }
        m_budget.build(sizeof(Setting) + setting.value.size());
        settings.push_back(std::move(setting));
        blocks.back().end = static_cast<uint32_t>(settings.size());
    }

    Budget& m_budget;
    bool m_current = true;                   // false after a Match line: its settings go nowhere
    std::unordered_set<std::string> m_named;
    std::unordered_map<std::string, uint32_t> m_spellings;
    std::optional<uint32_t> m_proxyCommand;
    size_t m_patternBytes = 0;
};

// What one host takes from the settings that apply to it, first value winning; the settings'
// texts are copied only once the host is done.
struct Resolved {
    const std::string* hostName = nullptr;
    const std::string* user = nullptr;
    const std::string* jump = nullptr;
    std::optional<int64_t> port;
    std::optional<int64_t> keepAlive;
    std::vector<const std::string*> identityFiles;
    std::vector<uint32_t> forwards;
    std::vector<uint32_t> warnings;
    bool proxyCommandWarned = false;

    void apply(const Setting& setting, std::vector<uint32_t>& keywordSeen, uint32_t host)
    {
        switch (setting.key) {
        case Key::HostName: if (!hostName) hostName = &setting.value; break;
        case Key::User: if (!user) user = &setting.value; break;
        case Key::Port: if (!port) port = plainNumber(setting.value); break;
        case Key::ProxyJump: if (!jump) jump = &setting.value; break;
        case Key::KeepAlive: if (!keepAlive) keepAlive = plainNumber(setting.value); break;
        case Key::IdentityFile: identityFiles.push_back(&setting.value); break;
        case Key::Forward:
            if (setting.sentence == NoSentence)
                forwards.push_back(setting.word);
            else
                warnings.push_back(setting.sentence);
            break;
        case Key::ProxyCommand:
            if (setting.sentence != NoSentence && !proxyCommandWarned) {
                proxyCommandWarned = true;
                warnings.push_back(setting.sentence);
            }
            break;
        case Key::Other:
            if (keywordSeen[setting.word] != host) {
                keywordSeen[setting.word] = host;
                warnings.push_back(setting.sentence);
            }
            break;
        }
    }
};

size_t builtBytes(const ImportedClient& client)
{
    size_t bytes = sizeof(ImportedClient) + client.name.size() + client.host.size() + client.username.value_or("").size();
    for (const auto& file : client.identityFiles)
        bytes += sizeof(std::string) + file.size();
    for (const auto& warning : client.warnings)
        bytes += sizeof(std::string) + warning.size();
    for (const auto& forward : client.forwards)
        bytes += sizeof(PortForwardSpec) + forward.bindHost.size() + forward.targetHost.value_or("").size();
    return bytes + client.proxyJump.size() * sizeof(ImportedJump);
}

ImportedClient finish(const std::string& alias, const Resolved& values, const Config& config, const std::string& home,
                      Budget& budget)
{
    ImportedClient client(alias, "ssh_config");
    client.protocol = ImportedProtocol::Ssh;
    client.host = replaceAll(replaceAll(values.hostName ? *values.hostName : alias, "%h", alias), "%%", "%");
    client.port = values.port.value_or(22);
    if (values.user)
        client.username = *values.user;
    std::unordered_set<std::string> seen;
    for (const std::string* file : values.identityFiles) {
        std::string expanded = SshConfigParser::expandPath(*file, home, alias, client.host, client.username);
        budget.spend(expanded.size() + 1);
        if (seen.insert(expanded).second)
            client.identityFiles.push_back(std::move(expanded));
    }
    client.proxyJump = ImportedJump::parseChain(values.jump ? std::optional(*values.jump) : std::nullopt);
    if (values.keepAlive && *values.keepAlive > 0)
        client.keepAliveSeconds = values.keepAlive;
    for (const uint32_t forward : values.forwards)
        client.forwards.push_back(config.forwards[forward]);
    for (const uint32_t warning : values.warnings)
        client.warnings.push_back(config.sentences[warning]);
    budget.build(builtBytes(client));
    return client;
}

// Every alias with the settings of the blocks that apply to it, in file order: a block applies
// when one of its patterns matches and none of its "!" patterns does.
std::vector<ImportedClient> resolveAll(Config& config, const std::string& home, Budget& budget)
{
    std::vector<ImportedClient> clients;
    clients.reserve(config.aliases.size());
    std::vector<HostPatternIndex::Use> uses;
    std::vector<uint32_t> applying;
    std::vector<uint32_t> refusedBy(config.blocks.size(), 0);
    std::vector<uint32_t> keywordSeen(config.keywords.size(), 0);
    uint32_t host = 0;
    for (const auto& alias : config.aliases) {
        budget.look();
        ++host;
        uses.clear();
        config.patterns.matching(Glob::fold(alias), uses, [&budget](size_t steps) { budget.spend(steps); });
        budget.spend(uses.size());
        for (const auto& use : uses)
            if (use.negated)
                refusedBy[use.block] = host;
        applying.clear();
        for (const auto& use : uses)
            if (!use.negated && refusedBy[use.block] != host)
                applying.push_back(use.block);
        std::sort(applying.begin(), applying.end());
        applying.erase(std::unique(applying.begin(), applying.end()), applying.end());
        Resolved values;
        for (const uint32_t block : applying) {
            const auto [begin, end] = config.blocks[block];
            budget.spend(end - begin + 1);
            for (uint32_t setting = begin; setting < end; ++setting)
                values.apply(config.settings[setting], keywordSeen, host);
        }
        clients.push_back(finish(alias, values, config, home, budget));
    }
    return clients;
}

} // namespace

SshConfigTooCostly::SshConfigTooCostly()
    : Error("Matching its hosts to its Host patterns takes far more work than a file of its size needs, so none of "
            "them was read.")
{
}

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

std::vector<ImportedClient> SshConfigParser::parse(std::string_view text, const std::optional<std::string>& homeDirectory,
                                                   const platform::CancelToken& cancel, const Limits& limits)
{
    const std::string home = homeDirectory.value_or(platform::Paths::home().string());
    Budget budget(text.size(), limits, cancel);
    Config config(budget);
    config.read(text);
    return resolveAll(config, home, budget);
}

std::vector<ImportedClient> SshConfigParser::parseDefaultFile()
{
    const auto text = readRegularFile(defaultPath(), MaxConfigBytes);
    if (!text)
        return {};
    return parse(*text);
}

} // namespace ostrel::sessions
