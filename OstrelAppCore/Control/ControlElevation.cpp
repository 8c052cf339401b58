#include "OstrelAppCore/Control/ControlElevation.h"

#include "OstrelAppCore/Control/ControlText.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::core {

using platform::Regex;

ControlElevation::State ControlElevation::state(const data::ClientOptions& options, const data::Timestamp& now)
{
    if (options.elevation == "on")
        return State::Active;
    if (options.elevation != "timed" || !options.elevationStart || !options.elevationEnd)
        return State::Off;
    const auto at = now.date();
    if (at < options.elevationStart->date())
        return State::Scheduled;
    if (at < options.elevationEnd->date())
        return State::Active;
    return State::Expired;
}

bool ControlElevation::isActive(const data::ClientOptions& options, const data::Timestamp& now)
{
    return state(options, now) == State::Active;
}

bool ControlElevation::atPasswordPrompt(std::string_view text)
{
    static const Regex promptLine(R"(^\s*(\[sudo[^\]\r\n]*\]\s*)?password( for [^\r\n:]*)?:$)",
                                  Regex::Option::CaseInsensitive);
    const std::string plain = ControlText::plain(text);
    const size_t lf = plain.rfind('\n');
    const std::string last = lf == std::string::npos ? plain : plain.substr(lf + 1);
    return promptLine.matches(platform::Text::trimWhitespaceAndNewlines(last));
}

} // namespace ostrel::core
