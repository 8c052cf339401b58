#include "OstrelAppCore/Control/ControlCommand.h"

#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Control/ControlText.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <charconv>
#include <vector>

namespace ostrel::core {

namespace {

constexpr std::string_view MarkerName = "\x1b]1337;OstrelDone=";
constexpr std::string_view StartName = "\x1b]1337;OstrelStart=";

bool blank(std::string_view line)
{
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

} // namespace

namespace ControlCommand {

void check(std::string_view given)
{
    const std::string command = platform::Text::trimWhitespaceAndNewlines(given);
    if (command.empty())
        throw ControlError("The command is empty.");
    if (command.find_first_of("\n\r") != std::string::npos)
        throw ControlError("Give the command as one line (join steps with && or ;).");
    if (command.ends_with('&') && !command.ends_with("&&"))
        throw ControlError("A command can't end with &. Start background work as  (nohup \u2026 >/dev/null 2>&1 &)  instead.");
}

std::string nonce()
{
    return platform::Crypto::hexLower(platform::Crypto::randomBytes(5));
}

std::string line(std::string_view command, std::string_view nonce)
{
    return " printf '\\033]1337;OstrelStart=" + std::string(nonce) + "\\007'; " + platform::Text::trimWhitespaceAndNewlines(command)
        + "; printf '\\033]1337;OstrelDone=" + std::string(nonce) + ";%s\\007' \"$?\"";
}

std::optional<Finished> finished(std::string_view text, std::string_view nonce)
{
    const std::string marker = std::string(MarkerName) + std::string(nonce) + ";";
    const size_t at = text.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    const size_t statusStart = at + marker.size();
    const size_t bell = text.find('\x07', statusStart);
    if (bell == std::string_view::npos)
        return std::nullopt;
    const std::string_view status = text.substr(statusStart, bell - statusStart);
    int64_t code = -1;
    std::string_view digits = status;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    int64_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size())
        code = parsed;
    return Finished{output(text.substr(0, at), nonce), code};
}

std::string output(std::string_view text, std::string_view nonce)
{
    // The output is what follows the shell's own start mark: the echo of the typed line, and a
    // prompt drawn after that echo when the line was typed while the last command was still
    // ending, both come before it. Before the mark has come (or from a shell that never
    // printed it), what follows the echoed line.
    const std::string mark = std::string(StartName) + std::string(nonce) + "\x07";
    const size_t markAt = text.find(mark);
    const std::string plain = ControlText::plain(markAt == std::string_view::npos ? text : text.substr(markAt + mark.size()));
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = plain.find('\n', start);
        lines.push_back(std::string_view(plain).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    size_t first = 0;
    for (size_t i = 0; markAt == std::string_view::npos && i < lines.size(); ++i) {
        if (lines[i].find(nonce) != std::string_view::npos) {
            first = i + 1;
            break;
        }
    }
    size_t last = lines.size();
    while (last > first && blank(lines[last - 1]))
        --last;
    while (first < last && blank(lines[first]))
        ++first;
    std::string out;
    for (size_t i = first; i < last; ++i)
        out += std::string(i > first ? "\n" : "") + std::string(lines[i]);
    return out;
}

} // namespace ControlCommand

std::string ControlText::head(std::string_view text, size_t limit)
{
    const std::string kept = platform::Text::prefixGraphemes(text, limit);
    if (kept.size() == text.size())
        return std::string(text);
    return kept + "\n\u2026 (cut: " + std::to_string(platform::Text::graphemeCount(text) - limit) + " more characters)";
}

std::string ControlText::tail(std::string_view text, size_t limit)
{
    const size_t count = platform::Text::graphemeCount(text);
    if (count <= limit)
        return std::string(text);
    // The last `limit` characters: skip the first count - limit of them.
    const std::string skipped = platform::Text::prefixGraphemes(text, count - limit);
    return "\u2026 (" + std::to_string(count - limit) + " earlier characters left out)\n" + std::string(text.substr(skipped.size()));
}

} // namespace ostrel::core
