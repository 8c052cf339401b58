#include "OstrelGit/SshAliases.h"

#include "OstrelPlatform/Text.h"

#include <set>

namespace ostrel::git {

namespace {

std::string trimmed(const std::string& text, const char* set)
{
    const auto first = text.find_first_not_of(set);
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(set);
    return text.substr(first, last - first + 1);
}

bool isAsciiAlnum(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ssh expands "%" tokens in IdentityAgent and IdentityFile.
std::string sshEscaped(const std::string& path)
{
    std::string out;
    for (char c : path) {
        if (c == '%')
            out += '%';
        out += c;
    }
    return out;
}

} // namespace

std::string SshAliases::slug(const std::string& label)
{
    const std::string lower = platform::Text::lowercased(trimmed(label, " \t"));
    std::string dashed;
    for (size_t i = 0; i < lower.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(lower[i]);
        if (c < 0x80) {
            dashed += isAsciiAlnum(c) ? char(c) : '-';
            continue;
        }
        // One "-" per scalar: skip the continuation bytes.
        dashed += '-';
        while (i + 1 < lower.size() && (static_cast<unsigned char>(lower[i + 1]) & 0xC0) == 0x80)
            ++i;
    }
    std::string result;
    for (char c : dashed) {
        if (c == '-' && (result.empty() || result.back() == '-'))
            continue;
        result += c;
    }
    while (!result.empty() && result.back() == '-')
        result.pop_back();
    return result.empty() ? "account" : result;
}

std::string SshAliases::alias(const SshAccount& account)
{
    return account.host + "-" + slug(account.label);
}

std::vector<std::string> SshAliases::aliases(const std::vector<SshAccount>& accounts)
{
    std::vector<std::string> result;
    std::set<std::string> taken;
    for (const auto& account : accounts) {
        const std::string base = alias(account);
        std::string name = base;
        for (int n = 2; taken.count(platform::Text::asciiLowercased(name)); ++n)
            name = base + "-" + std::to_string(n);
        taken.insert(platform::Text::asciiLowercased(name));
        result.push_back(name);
    }
    return result;
}

std::string SshAliases::publicKeyFile(const std::string& alias)
{
    return alias + ".pub";
}

bool SshAliases::isPlainHost(const std::string& host)
{
    if (host.empty() || host.front() == '-')
        return false;
    for (unsigned char c : host)
        if (!isAsciiAlnum(c) && c != '.' && c != '-' && c != ':')
            return false;
    return true;
}

bool SshAliases::isWritablePath(const std::string& path)
{
    return path.find_first_of("\"\r\n") == std::string::npos;
}

std::string SshAliases::buildConfig(const std::vector<SshAccount>& accounts, const std::string& folder,
                                    const std::string& agentPath)
{
    std::string text = "# Written by Ostrel. Edit accounts in Ostrel, not here: this file is rewritten.\n";
    std::string base = folder;
    for (char& c : base)
        if (c == '\\')
            c = '/';
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const auto names = aliases(accounts);
    for (size_t i = 0; i < accounts.size(); ++i) {
        const auto& account = accounts[i];
        text += "\nHost " + names[i] + "\n";
        text += "  HostName " + account.host + "\n";
        text += "  User git\n";
        text += "  IdentityAgent \"" + sshEscaped(agentPath) + "\"\n";
        text += "  IdentityFile \"" + sshEscaped(base + "/" + publicKeyFile(names[i])) + "\"\n";
        text += "  IdentitiesOnly yes\n";
    }
    return text;
}

bool SshAliases::hasInclude(const std::string& text)
{
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        std::erase(line, '\r');
        if (platform::Text::asciiLowercased(trimmed(line, " \t")) == "include ostrel/config")
            return true;
        start = end + 1;
    }
    return false;
}

std::string SshAliases::withInclude(const std::string& text)
{
    if (hasInclude(text))
        return text;
    return std::string(includeLine) + "\n\n" + text;
}

} // namespace ostrel::git
