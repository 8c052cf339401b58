#include "OstrelAppCore/Terminal/SudoAnswer.h"

#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelAppCore/Control/ControlText.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <vector>

namespace ostrel::core {

using platform::Regex;
using platform::Text::trimWhitespaceAndNewlines;

bool SudoAnswer::runsSudo(std::string_view line)
{
    static const Regex runs(R"((?:^|[;&|(])\s*sudo(?:\s|$))");
    return runs.contains(line);
}

bool SudoAnswer::isSudoPrompt(std::string_view row, const std::optional<std::string>& user)
{
    static const std::string_view Head = "[sudo] password for ";
    const std::string plain = ControlText::plain(row);
    const size_t lf = plain.rfind('\n');
    const std::string last = trimWhitespaceAndNewlines(lf == std::string::npos ? plain : plain.substr(lf + 1));
    if (last.size() <= Head.size() + 1 || last.compare(0, Head.size(), Head) != 0 || last.back() != ':')
        return false;
    const std::string named = last.substr(Head.size(), last.size() - Head.size() - 1);
    if (named.find_first_of(" \t:") != std::string::npos)
        return false;
    return !user || user->empty() || named == *user;
}

bool SudoAnswer::armed(Time now) const
{
    return until && now < *until;
}

void SudoAnswer::submitted(std::string_view line, Time now)
{
    m_since.clear();
    m_overflow = false;
    if (runsSudo(line)) {
        until = now + window;
        m_line = line;
    } else {
        until.reset();
        m_line.clear();
    }
}

void SudoAnswer::finished()
{
    until.reset();
}

void SudoAnswer::observe(std::string_view output)
{
    if (!until || m_overflow)
        return;
    if (m_since.size() + output.size() > MaxWatched) {
        m_overflow = true;
        m_since.clear();
        return;
    }
    m_since.append(output);
}

// The output since the line was submitted reads: the rest of the line's own echo, blank lines,
// then the prompt as the last line.
bool SudoAnswer::promptIsNextOutput() const
{
    if (m_overflow)
        return false;
    const std::string plain = ControlText::plain(m_since);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t lf; (lf = plain.find('\n', start)) != std::string::npos; start = lf + 1)
        lines.push_back(plain.substr(start, lf - start));
    lines.push_back(plain.substr(start));
    if (lines.size() == 1)
        return true;   // the prompt alone (a carriage return may have cleared the echo's rest)
    const std::string echo = trimWhitespaceAndNewlines(lines.front());
    if (echo.size() > m_line.size() || m_line.compare(m_line.size() - echo.size(), echo.size(), echo) != 0)
        return false;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        if (!trimWhitespaceAndNewlines(lines[i]).empty())
            return false;
    }
    return true;
}

bool SudoAnswer::shouldAnswer(std::string_view cursorRow, bool altScreen, Time now,
                              const std::optional<std::string>& user) const
{
    if (!armed(now) || altScreen)
        return false;
    if (!ControlElevation::atPasswordPrompt(cursorRow) || !isSudoPrompt(cursorRow, user))
        return false;
    if (!promptIsNextOutput())
        return false;
    const std::string plain = ControlText::plain(m_since);
    const size_t lf = plain.rfind('\n');
    return isSudoPrompt(lf == std::string::npos ? plain : plain.substr(lf + 1), user);
}

bool SudoAnswer::take(Time now)
{
    if (!armed(now))
        return false;
    until.reset();
    return true;
}

} // namespace ostrel::core
