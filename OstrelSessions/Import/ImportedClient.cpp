#include "OstrelSessions/Import/ImportedClient.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <array>
#include <charconv>

namespace ostrel::sessions {

namespace {

constexpr std::array<std::string_view, 5> ProtocolTexts = {"ssh", "telnet", "serial", "raw", "unsupported"};

bool startsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size()
        && platform::Text::asciiLowercased(text.substr(0, prefix.size())) == prefix;
}

ImportedJump parseHop(std::string part)
{
    if (startsWithIgnoringAsciiCase(part, "ssh://")) {
        part.erase(0, 6);
        while (!part.empty() && part.back() == '/')
            part.pop_back();
    }
    ImportedJump hop;
    std::string rest = part;
    if (const size_t at = part.rfind('@'); at != std::string::npos) {
        if (at > 0)
            hop.username = part.substr(0, at);
        rest = part.substr(at + 1);
    }
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            const size_t first = rest.find_first_not_of("[]");
            hop.host = first == std::string::npos ? "" : rest.substr(first, rest.find_last_not_of("[]") - first + 1);
        } else {
            hop.host = rest.substr(1, close - 1);
            const std::string_view after = std::string_view(rest).substr(close + 1);
            if (!after.empty() && after.front() == ':')
                hop.port = plainNumber(after.substr(1));
        }
        return hop;
    }
    const size_t colon = rest.find(':');
    if (colon != std::string::npos && colon > 0 && rest.find(':', colon + 1) == std::string::npos) {
        if (const auto port = plainNumber(std::string_view(rest).substr(colon + 1))) {
            hop.host = rest.substr(0, colon);
            hop.port = port;
            return hop;
        }
    }
    hop.host = rest;
    return hop;
}

} // namespace

std::string_view toString(ImportedProtocol protocol)
{
    return ProtocolTexts[static_cast<size_t>(protocol)];
}

std::optional<ImportedProtocol> parseImportedProtocol(std::string_view text)
{
    for (size_t i = 0; i < ProtocolTexts.size(); ++i)
        if (ProtocolTexts[i] == text)
            return static_cast<ImportedProtocol>(i);
    return std::nullopt;
}

std::vector<ImportedJump> ImportedJump::parseChain(const std::optional<std::string>& text)
{
    std::vector<ImportedJump> hops;
    if (!text)
        return hops;
    const std::string trimmed = platform::Text::trimWhitespaceAndNewlines(*text);
    if (trimmed.empty() || platform::Text::asciiLowercased(trimmed) == "none")
        return hops;
    size_t start = 0;
    while (start <= trimmed.size()) {
        size_t comma = trimmed.find(',', start);
        if (comma == std::string::npos)
            comma = trimmed.size();
        const std::string part = platform::Text::trimWhitespace(std::string_view(trimmed).substr(start, comma - start));
        start = comma + 1;
        if (part.empty())
            continue;
        ImportedJump hop = parseHop(part);
        if (!hop.host.empty())
            hops.push_back(std::move(hop));
    }
    return hops;
}

std::optional<int64_t> plainNumber(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::u32string Glob::fold(std::string_view text)
{
    return platform::Unicode::scalars(platform::Text::lowercased(text));
}

bool Glob::isMatch(std::string_view pattern, std::string_view text)
{
    size_t steps = 0;
    return matchFolded(fold(pattern), fold(text), steps);
}

bool Glob::matchFolded(std::u32string_view pattern, std::u32string_view text, size_t& steps)
{
    size_t p = 0;
    size_t t = 0;
    std::optional<size_t> star;
    size_t starText = 0;
    while (t < text.size()) {
        ++steps;
        if (p < pattern.size() && pattern[p] == U'*') {
            star = p++;
            starText = t;
        } else if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (star) {
            p = *star + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == U'*')
        ++p;
    return p == pattern.size();
}

} // namespace ostrel::sessions
