#include "OstrelAppCore/Terminal/PromptTracker.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

namespace ostrel::core {

using platform::Unicode::scalars;
using platform::Unicode::utf8;

std::vector<std::string> PromptTracker::split(std::string_view text)
{
    const std::u32string s = scalars(text);
    std::vector<std::string> pieces;
    size_t i = 0;
    while (i < s.size()) {
        size_t end = i + 1;
        if (s[i] == 0x1B && i + 1 < s.size()) {
            if (s[i + 1] == U'[' || s[i + 1] == U'O') {
                end = i + 2;
                while (end < s.size() && !(s[end] >= 0x40 && s[end] <= 0x7E))
                    ++end;
                if (end < s.size())
                    ++end;   // the final byte
            } else {
                end = i + 2;
            }
        }
        pieces.push_back(utf8(std::u32string_view(s).substr(i, end - i)));
        i = end;
    }
    return pieces;
}

void PromptTracker::onSent(std::string_view text)
{
    for (const std::string& piece : split(text))
        apply(piece);
    if (changed)
        changed();
}

void PromptTracker::apply(const std::string& piece)
{
    const auto first = static_cast<unsigned char>(piece[0]);
    switch (first) {
    case '\r':
    case '\n':
        if (reliable && !line.empty() && submitted)
            submitted(line);
        line.clear();
        reliable = true;
        return;
    case 0x7F:
    case 0x08:
        if (!line.empty())
            line = platform::Text::prefixGraphemes(line, platform::Text::graphemeCount(line) - 1);
        return;
    case 0x15:
    case 0x03:
        line.clear();
        reliable = true;
        return;
    case 0x04:
        // On an empty line the shell ends; on a typed one line editors keep the line (and may
        // list completions), so what it holds is no longer known.
        if (line.empty())
            reliable = true;
        else
            reliable = false;
        return;
    case 0x17: {
        size_t end = line.find_last_not_of(' ');
        if (end == std::string::npos) {
            line.clear();
            return;
        }
        line.resize(end + 1);
        const size_t space = line.rfind(' ');
        line.resize(space == std::string::npos ? 0 : space + 1);
        return;
    }
    default:
        break;
    }
    if (first < 0x20) {   // ESC pieces and every other control character
        reliable = false;
        return;
    }
    line += piece;
}

void PromptTracker::set(std::string newLine)
{
    line = std::move(newLine);
    reliable = true;
    if (changed)
        changed();
}

void PromptTracker::reset()
{
    line.clear();
    reliable = true;
}

} // namespace ostrel::core
