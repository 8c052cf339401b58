#include "OstrelPlatform/ShellQuote.h"

#include <algorithm>
#include <array>

namespace ostrel::platform {

namespace {

struct Family {
    std::string_view name;
    ShellRules rules;
};

constexpr std::array<Family, 24> Families{{
    {"sh", ShellRules::posix},       {"bash", ShellRules::posix},   {"rbash", ShellRules::posix},
    {"dash", ShellRules::posix},     {"zsh", ShellRules::posix},    {"ksh", ShellRules::posix},
    {"ksh93", ShellRules::posix},    {"mksh", ShellRules::posix},   {"lksh", ShellRules::posix},
    {"oksh", ShellRules::posix},     {"pdksh", ShellRules::posix},  {"ash", ShellRules::posix},
    {"yash", ShellRules::posix},     {"posh", ShellRules::posix},   {"fish", ShellRules::fish},
    {"csh", ShellRules::csh},        {"tcsh", ShellRules::csh},     {"bsd-csh", ShellRules::csh},
    {"pwsh", ShellRules::powerShell}, {"pwsh-preview", ShellRules::powerShell},
    {"pwsh-lts", ShellRules::powerShell}, {"powershell", ShellRules::powerShell},
    {"pwsh.exe", ShellRules::powerShell}, {"powershell.exe", ShellRules::powerShell},
}};

// PowerShell's single quotes: the ASCII one and U+2018-U+201B, each of which opens, closes and
// (doubled) stands for a quote inside a single-quoted string.
constexpr std::array<std::string_view, 4> PowerShellQuotes{"\u2018", "\u2019", "\u201A", "\u201B"};

// Where the quoted form of the shells that share it (POSIX, fish, csh) steps outside the quotes.
bool leavesQuotes(char c)
{
    return c == '\'' || c == '\\' || c == '!';
}

std::string powerShellWord(std::string_view text)
{
    std::string out = "'";
    out.reserve(text.size() + 2);
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '\'') {
            out += "''";
            continue;
        }
        const auto quote = std::find_if(PowerShellQuotes.begin(), PowerShellQuotes.end(),
                                        [&](std::string_view q) { return text.substr(at).starts_with(q); });
        if (quote != PowerShellQuotes.end()) {
            out += *quote;
            out += *quote;
            at += quote->size() - 1;
            continue;
        }
        out += text[at];
    }
    out += '\'';
    return out;
}

// What some shell of the known families, or Windows' command interpreter, reads inside single
// quotes or around them as more than a letter: quotes of every kind (PowerShell's typographic
// ones from U+2018 to U+201E), the escapes, history's "!", and cmd's operators and variables.
bool readOtherwiseSomewhere(std::string_view text)
{
    if (ShellQuote::hasControls(text) || text.find_first_of("'\\!\"`&|<>^%") != std::string_view::npos)
        return true;
    for (size_t at = text.find("\xE2\x80"); at != std::string_view::npos; at = text.find("\xE2\x80", at + 1))
        if (at + 2 < text.size() && static_cast<unsigned char>(text[at + 2]) >= 0x98
            && static_cast<unsigned char>(text[at + 2]) <= 0x9E)
            return true;
    return false;
}

bool isLoginName(std::string_view name)
{
    return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
            || c == '-';
    });
}

// "~", "~/rest" or "~login/rest" with the tilde part left for the shell to expand.
std::optional<std::string> tildePath(std::string_view path, ShellRules rules)
{
    if (path.starts_with('~')) {
        const size_t slash = path.find('/');
        const std::string_view login = path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1);
        if (login.empty() || isLoginName(login)) {
            const std::string head = "~" + std::string(login);
            if (slash == std::string_view::npos || slash + 1 == path.size())
                return slash == std::string_view::npos ? head : head + "/";
            const auto rest = ShellQuote::word(path.substr(slash + 1), rules);
            return rest ? std::optional(head + "/" + *rest) : std::nullopt;
        }
    }
    return ShellQuote::word(path, rules);
}

} // namespace

ShellRules ShellQuote::rulesOf(std::string_view shell)
{
    if (const size_t slash = shell.find_last_of("/\\"); slash != std::string_view::npos)
        shell.remove_prefix(slash + 1);
    if (shell.starts_with('-'))
        shell.remove_prefix(1);   // a login shell's argument zero
    const auto found = std::find_if(Families.begin(), Families.end(), [&](const Family& f) { return f.name == shell; });
    return found != Families.end() ? found->rules : ShellRules::unknown;
}

std::string ShellQuote::word(std::string_view word)
{
    std::string out = "'";
    out.reserve(word.size() + 2);
    for (const char c : word) {
        if (leavesQuotes(c)) {
            out += "'\\";
            out += c;
            out += '\'';
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::optional<std::string> ShellQuote::word(std::string_view text, ShellRules rules)
{
    switch (rules) {
    case ShellRules::posix:
    case ShellRules::fish:
        return word(text);
    case ShellRules::csh:
        // A line break ends csh's command even inside quotes, and the next line runs.
        if (text.find('\n') != std::string_view::npos)
            return std::nullopt;
        return word(text);
    case ShellRules::powerShell:
        return powerShellWord(text);
    case ShellRules::unknown:
        break;
    }
    if (readOtherwiseSomewhere(text))
        return std::nullopt;
    return "'" + std::string(text) + "'";
}

bool ShellQuote::hasControls(std::string_view text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return true;
        }
    }
    return false;
}

std::optional<ShellLine> ShellQuote::line(ShellRules rules, const ShellCode& code,
                                          std::initializer_list<std::string_view> words)
{
    const std::string_view text = code.text();
    std::string out;
    out.reserve(text.size() + 16);
    auto next = words.begin();
    for (size_t at = 0; at < text.size();) {
        const bool plain = text.substr(at).starts_with("{}");
        const bool tilde = text.substr(at).starts_with("{~}");
        if (!plain && !tilde) {
            out += text[at++];
            continue;
        }
        if (next == words.end())
            throw std::logic_error("a shell line has more places than words");
        const auto quoted = plain ? word(*next, rules) : tildePath(*next, rules);
        if (!quoted)
            return std::nullopt;
        out += *quoted;
        ++next;
        at += plain ? 2 : 3;
    }
    if (next != words.end())
        throw std::logic_error("a shell line has more words than places");
    return ShellLine(std::move(out), 0);
}

std::optional<ShellLine> ShellQuote::forSh(ShellRules loginShell, const ShellLine& shLine)
{
    if (loginShell == ShellRules::posix)
        return shLine;
    const auto script = word(shLine.text(), loginShell);
    if (!script)
        return std::nullopt;
    return ShellLine("sh -c " + *script, 0);
}

std::optional<ShellLine> ShellQuote::shCommand(ShellRules loginShell, const ShellCode& code,
                                               std::initializer_list<std::string_view> words)
{
    if (loginShell == ShellRules::unknown)
        return line(loginShell, code, words);
    const auto shLine = line(ShellRules::posix, code, words);
    return shLine ? forSh(loginShell, *shLine) : std::nullopt;
}

} // namespace ostrel::platform
