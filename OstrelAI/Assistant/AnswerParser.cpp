#include "OstrelAI/Assistant/AnswerParser.h"

#include "OstrelAI/Assistant/AssistantContext.h"
#include "OstrelAI/Json/JSON.h"

#include "OstrelPlatform/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace ostrel::ai {

namespace AnswerParser {

namespace {

using platform::Text::trimWhitespaceAndNewlines;

constexpr size_t MaxTagLength = 23;

std::string withoutCarriageReturns(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            out += text[i];
    return out;
}

std::vector<std::string> split(std::string_view text, std::string_view separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, start)) {
        pieces.emplace_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    pieces.emplace_back(text.substr(start));
    return pieces;
}

// Removes white space (the Unicode White_Space property) from the end.
std::string trimmedEnd(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    auto end = static_cast<int32_t>(text.size());
    while (end > 0) {
        int32_t at = end;
        UChar32 c;
        U8_PREV(bytes, 0, at, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        end = at;
    }
    return std::string(text.substr(0, static_cast<size_t>(end)));
}

std::string trimmedStart(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t at = start;
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        start = at;
    }
    return std::string(text.substr(static_cast<size_t>(start)));
}

size_t trailingBackslashes(std::string_view line)
{
    size_t count = 0;
    while (count < line.size() && line[line.size() - 1 - count] == '\\')
        ++count;
    return count;
}

bool containsSpace(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t at = 0; at < length;) {
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c >= 0 && u_isUWhiteSpace(c))
            return true;
    }
    return false;
}

const std::vector<std::string_view>& localTags()
{
    static const std::vector<std::string_view> tags = {"local", "powershell", "pwsh", "ps1", "cmd", "bat", "batch"};
    return tags;
}

std::optional<AnswerBlock> fencedBlock(std::string_view piece, std::string_view defaultTarget)
{
    std::string info;
    std::string_view body = piece;
    if (const size_t newline = piece.find('\n'); newline != std::string_view::npos) {
        const std::string_view first = piece.substr(0, newline);
        if (!first.empty() && platform::Text::graphemeCount(first) <= MaxTagLength) {
            const std::string tag = trimWhitespaceAndNewlines(first);
            if (!containsSpace(tag))
                info = platform::Text::lowercased(tag);
        }
        if (first.empty() || !info.empty())
            body = piece.substr(newline + 1);
    }
    const std::string text = trimWhitespaceAndNewlines(body);
    if (text.empty())
        return std::nullopt;
    if (info == "ostrel-action") {
        if (auto action = tryAction(text))
            return AnswerBlock{BlockKind::Action, text, std::nullopt, std::move(action)};
        return AnswerBlock{BlockKind::Prose, text, std::nullopt, std::nullopt};
    }
    std::string target(defaultTarget);
    if (info == "remote")
        target = "remote";
    else if (std::find(localTags().begin(), localTags().end(), info) != localTags().end())
        target = "local";
    return AnswerBlock{BlockKind::Command, text, std::move(target), std::nullopt};
}

} // namespace

std::vector<AnswerBlock> parse(std::string_view text, std::string_view defaultTarget)
{
    std::vector<AnswerBlock> blocks;
    const std::vector<std::string> pieces = split(withoutCarriageReturns(text), "```");
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i % 2 == 0) {
            std::string prose = trimWhitespaceAndNewlines(pieces[i]);
            if (!prose.empty())
                blocks.push_back(AnswerBlock{BlockKind::Prose, std::move(prose), std::nullopt, std::nullopt});
        } else if (auto block = fencedBlock(pieces[i], defaultTarget)) {
            blocks.push_back(std::move(*block));
        }
    }
    return blocks;
}

std::optional<AssistantAction> tryAction(std::string_view text)
{
    const auto parsed = JSON::parse(text);
    if (!parsed || !parsed->isObject())
        return std::nullopt;
    const std::string* name = (*parsed)["action"].stringPointer();
    if (!name)
        return std::nullopt;
    const std::string lower = platform::Text::lowercased(*name);
    const auto& names = AssistantPrompt::actionNames();
    if (std::find(names.begin(), names.end(), lower) == names.end())
        return std::nullopt;
    return AssistantAction{lower, (*parsed)["remote"].str(), (*parsed)["local"].str(), (*parsed)["pattern"].str()};
}

std::string joinLines(std::string_view text, std::string_view target, std::string_view localShell)
{
    std::vector<std::string> lines;
    bool continued = false;
    for (auto& raw : split(withoutCarriageReturns(text), "\n")) {
        std::string line = trimmedEnd(raw);
        if (continued) {
            // The previous line ended in a backslash: this one carries on the same command.
            lines.back() = trimmedEnd(lines.back() + " " + trimmedStart(line));
            continued = false;
        } else {
            lines.push_back(std::move(line));
        }
        std::string& last = lines.back();
        if (trailingBackslashes(last) % 2 == 1) {
            last = trimmedEnd(std::string_view(last).substr(0, last.size() - 1));
            continued = true;
        }
    }
    bool joinedAny = false;
    for (const auto& raw : split(withoutCarriageReturns(text), "\n"))
        joinedAny = joinedAny || trailingBackslashes(trimmedEnd(raw)) % 2 == 1;
    std::erase_if(lines, [](const std::string& line) { return line.empty(); });
    if (lines.size() <= 1 && !joinedAny)
        return trimWhitespaceAndNewlines(text);
    const std::string separator = target == "local" && isPowerShell(localShell) ? "; " : " && ";
    std::string out;
    for (const auto& line : lines)
        out += (out.empty() ? "" : separator) + line;
    return out;
}

bool isPowerShell(std::string_view shell)
{
    const std::string lower = platform::Text::lowercased(shell);
    return lower.find("powershell") != std::string::npos || lower.find("pwsh") != std::string::npos;
}

} // namespace AnswerParser

} // namespace ostrel::ai
