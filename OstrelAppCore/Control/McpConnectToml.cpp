// Codex keeps its servers in TOML. Only our table "[mcp_servers.ostrel]" (with its own
// sub-tables) is looked at or replaced, line by line; the rest of the file is carried over as
// it is, apart from the blank lines around our table and the final line break.

#include "OstrelAppCore/Control/McpConnectEdits.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

namespace ostrel::core::McpConnect::detail {

namespace {

constexpr std::string_view Header = "[mcp_servers.ostrel]";
constexpr std::string_view SubTable = "[mcp_servers.ostrel.";

struct Section {
    size_t start = 0;
    size_t end = 0;   // one past the last line
};

std::string trimmed(const std::string& line)
{
    return platform::Text::trimWhitespaceAndNewlines(line);
}

std::optional<Section> section(const std::vector<std::string>& lines)
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (trimmed(lines[i]) != Header)
            continue;
        size_t end = i + 1;
        while (end < lines.size()) {
            const std::string t = trimmed(lines[end]);
            if (t.starts_with('[') && !t.starts_with(SubTable))
                break;
            ++end;
        }
        return Section{i, end};
    }
    return std::nullopt;
}

// Our table may stand more than once in a file someone edited by hand: every copy goes, so
// that a removal leaves no entry of ours and an addition leaves exactly one. Gives where the
// first copy stood.
std::optional<size_t> eraseSections(std::vector<std::string>& lines)
{
    std::optional<size_t> first;
    while (const auto found = section(lines)) {
        if (!first)
            first = found->start;
        lines.erase(lines.begin() + static_cast<ptrdiff_t>(found->start),
                    lines.begin() + static_cast<ptrdiff_t>(found->end));
    }
    return first;
}

std::optional<uint32_t> hexValue(std::string_view digits)
{
    uint32_t value = 0;
    for (const char c : digits) {
        const int digit = platform::Text::hexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<uint32_t>(digit);
    }
    return value;
}

// What a command line yields: a command, nothing for this line, or the end of the lookup
// (a bad \u or \U escape).
struct LineResult {
    std::optional<std::string> command;
    bool abort = false;
};

LineResult basicString(std::string_view rest)
{
    std::string out;
    size_t i = 0;
    while (i < rest.size()) {
        const char c = rest[i];
        if (c == '"')
            return {out, false};
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= rest.size())
            return {};
        const char e = rest[i + 1];
        i += 2;
        if (e == 'n') {
            out += '\n';
        } else if (e == 't') {
            out += '\t';
        } else if (e == 'r') {
            out += '\r';
        } else if (e == 'u' || e == 'U') {
            const size_t width = e == 'u' ? 4 : 8;
            const std::string_view digits = rest.substr(i, width);
            // A closing quote or any other character among the digits ends the lookup; a line
            // that runs out first is an unclosed string.
            const auto value = hexValue(digits);
            if (!value)
                return {std::nullopt, true};
            if (digits.size() < width)
                return {};
            i += width;
            if (*value < 0x110000 && (*value < 0xD800 || *value > 0xDFFF))
                out += platform::Unicode::utf8(std::u32string(1, static_cast<char32_t>(*value)));
        } else {
            out += e;
        }
    }
    return {};
}

LineResult commandOf(const std::string& line)
{
    const std::string t = trimmed(line);
    if (!t.starts_with("command"))
        return {};
    size_t i = 7;
    const auto blanks = [&] {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t'))
            ++i;
    };
    blanks();
    if (i >= t.size() || t[i] != '=')
        return {};
    ++i;
    blanks();
    if (i >= t.size())
        return {};
    if (t[i] == '\'') {
        const size_t close = t.find('\'', i + 1);
        if (close == std::string::npos)
            return {};
        return {t.substr(i + 1, close - i - 1), false};
    }
    if (t[i] == '"')
        return basicString(std::string_view(t).substr(i + 1));
    return {};
}

Bytes joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += lines[i];
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    text += '\n';
    return toBytes(text);
}

bool isValid(ByteView bytes)
{
    return platform::Text::isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace

std::vector<std::string> tomlLines(ByteView bytes)
{
    std::vector<std::string> lines;
    if (bytes.empty())
        return lines;
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t start = 0;
    for (;;) {
        const size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, lf - start));
        start = lf + 1;
    }
}

std::optional<std::string> tomlCommand(const std::vector<std::string>& lines)
{
    const auto found = section(lines);
    if (!found)
        return std::nullopt;
    for (size_t i = found->start + 1; i < found->end; ++i) {
        // Lines are read as UTF-8 with invalid sequences replaced.
        const auto result = commandOf(platform::Text::repairUtf8(lines[i]));
        if (result.abort)
            return std::nullopt;
        if (result.command)
            return result.command;
    }
    return std::nullopt;
}

std::optional<Bytes> tomlAdding(ByteView bytes, std::string_view exe)
{
    if (!isValid(bytes))
        return std::nullopt;
    auto lines = tomlLines(bytes);
    bool crLines = false;
    for (const auto& line : lines)
        crLines = crLines || (!line.empty() && line.back() == '\r');
    const std::string cr = crLines ? "\r" : "";
    std::vector<std::string> block{std::string(Header) + cr, "command = '" + std::string(exe) + "'" + cr,
                                   "args = [\"--mcp\"]" + cr};
    if (const auto start = eraseSections(lines)) {
        if (*start < lines.size())
            block.push_back(cr);
        lines.insert(lines.begin() + static_cast<ptrdiff_t>(*start), block.begin(), block.end());
    } else {
        while (!lines.empty() && trimmed(lines.back()).empty())
            lines.pop_back();
        if (!lines.empty())
            lines.push_back(cr);
        lines.insert(lines.end(), block.begin(), block.end());
    }
    return joined(lines);
}

std::optional<Bytes> tomlRemoving(ByteView bytes)
{
    // Refused like adding: rewriting invalid bytes would change the person's other settings.
    if (!isValid(bytes))
        return std::nullopt;
    auto lines = tomlLines(bytes);
    if (!eraseSections(lines))
        return Bytes(bytes.begin(), bytes.end());
    return joined(lines);
}

} // namespace ostrel::core::McpConnect::detail
