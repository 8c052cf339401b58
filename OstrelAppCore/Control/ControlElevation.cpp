#include "OstrelAppCore/Control/ControlElevation.h"

#include "OstrelAppCore/Audit/AuditClock.h"
#include "OstrelAppCore/Control/ControlCommand.h"
#include "OstrelAppCore/Control/ControlText.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <memory>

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

const std::vector<ControlElevation::Choice> ControlElevation::startChoices{
    {"Now", 0}, {"In 15 minutes", 15}, {"In 1 hour", 60}, {"In 4 hours", 240}};
const std::vector<ControlElevation::Choice> ControlElevation::durationChoices{
    {"15 minutes", 15}, {"30 minutes", 30}, {"1 hour", 60},    {"2 hours", 120},
    {"4 hours", 240},   {"8 hours", 480},   {"24 hours", 1440}};

namespace {

double secondsSince1970(const data::Timestamp& stamp)
{
    return stamp.date().time_since_epoch().count();
}

// "HH:mm" on a 24-hour clock, in the fixed locale, in the zone named.
std::string clock(const data::Timestamp& stamp, std::string_view timeZone)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString("HH:mm"), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status))
        return {};
    std::unique_ptr<icu::TimeZone> zone(
        timeZone.empty() ? icu::TimeZone::createDefault()
                         : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
                               icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())))));
    format.adoptTimeZone(zone.release());
    icu::UnicodeString text;
    format.format(secondsSince1970(stamp) * 1000.0, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The seconds left, rounded up to whole minutes: "7 min", "119 min", "2 h 00 min".
std::string minutesLeft(double seconds)
{
    const auto minutes = static_cast<int64_t>(std::ceil(seconds / 60.0));
    if (minutes < 120)
        return fmt::format("{} min", minutes);
    return fmt::format("{} h {:02d} min", minutes / 60, minutes % 60);
}

} // namespace

std::string ControlElevation::describe(const data::ClientOptions& options, const data::Timestamp& now,
                                       std::string_view timeZone)
{
    switch (state(options, now)) {
    case State::Off:
        return "Off";
    case State::Scheduled:
        return "Starts at " + clock(*options.elevationStart, timeZone) + " and lasts until " +
               clock(*options.elevationEnd, timeZone);
    case State::Active:
        if (options.elevation == "timed" && options.elevationEnd)
            return "Elevated until " + clock(*options.elevationEnd, timeZone) + " (" +
                   minutesLeft(secondsSince1970(*options.elevationEnd) - secondsSince1970(now)) + " left)";
        return "Elevated until you turn it off";
    case State::Expired:
        return "Was elevated until " + clock(*options.elevationEnd, timeZone) + ": off now";
    }
    return "Off";
}

void ControlElevation::setTimed(data::ClientOptions& options, int64_t startInMinutes, int64_t lastMinutes,
                                const data::Timestamp& now)
{
    const auto start = now.addingSeconds(static_cast<double>(startInMinutes) * 60.0);
    options.elevation = "timed";
    options.elevationStart = start;
    options.elevationEnd = start.addingSeconds(static_cast<double>(lastMinutes) * 60.0);
}

std::string ControlElevation::label(const data::ClientOptions& options, const data::Timestamp& now,
                                    const platform::TimeZone& zone)
{
    if (state(options, now) != State::Active)
        return "off";
    if (options.elevation == "timed" && options.elevationEnd) {
        const AuditClock end = AuditClock::local(*options.elevationEnd, zone);
        return "until " + AuditTime{end.hour, end.minute}.text();
    }
    return "on";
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
