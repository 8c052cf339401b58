#include "OstrelAppCore/Audit/AuditClock.h"

#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace ostrel::core {

namespace {

std::string_view trimmedSpacesAndTabs(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool allDigits(std::string_view text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

int digitsValue(std::string_view text)
{
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// Floor division and the remainder from 0, also for negative numbers.
int64_t floorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

std::string pad(int64_t value, int width)
{
    char buffer[24];
    const bool negative = value < 0;
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, negative ? -value : value);
    std::string digits(buffer, result.ptr);
    if (digits.size() < static_cast<size_t>(width))
        digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
    return negative ? "-" + digits : digits;
}

} // namespace

AuditTime::AuditTime(int hour, int minute) : hour(std::clamp(hour, 0, 23)), minute(std::clamp(minute, 0, 59)) {}

std::optional<AuditTime> AuditTime::parse(std::string_view given)
{
    const std::string_view text = trimmedSpacesAndTabs(given);
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    if (parts.size() != 2 && parts.size() != 3)
        return std::nullopt;
    if (parts[0].empty() || parts[0].size() > 2 || !allDigits(parts[0]) || parts[1].size() != 2 || !allDigits(parts[1]))
        return std::nullopt;
    const int hour = digitsValue(parts[0]);
    const int minute = digitsValue(parts[1]);
    if (hour > 23 || minute > 59)
        return std::nullopt;
    if (parts.size() == 3) {
        const std::string_view seconds = parts[2].substr(0, parts[2].find('.'));
        if (seconds.size() != 2 || !allDigits(seconds) || digitsValue(seconds) > 59)
            return std::nullopt;
    }
    return AuditTime{hour, minute};
}

std::string AuditTime::text() const
{
    return pad(hour, 2) + ":" + pad(minute, 2);
}

// Days from and to the civil calendar (proleptic Gregorian, eras of 400 years from March).
// Only years of four digits are ever asked for; far larger ones are held where the arithmetic
// cannot overflow, which keeps them wrong but harmless.
constexpr int64_t YearLimit = 1'000'000'000'000;
constexpr int64_t DayLimit = 365'000'000'000'000;

int64_t AuditDay::number() const
{
    const int64_t clampedYear = std::clamp<int64_t>(year, -YearLimit, YearLimit);
    const int64_t m = std::clamp<int64_t>(month, 1, 12);
    const int64_t d = std::clamp<int64_t>(day, -DayLimit, DayLimit);
    const int64_t y = clampedYear - (m <= 2);
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

AuditDay AuditDay::fromNumber(int64_t number)
{
    const int64_t z = std::clamp<int64_t>(number, -DayLimit, DayLimit) + 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return AuditDay{yoe + era * 400 + (m <= 2), m, d};
}

std::optional<AuditDay> AuditDay::parse(std::string_view given)
{
    const std::string_view text = trimmedSpacesAndTabs(given);
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const std::string_view y = text.substr(0, 4), m = text.substr(5, 2), d = text.substr(8, 2);
    if (!allDigits(y) || !allDigits(m) || !allDigits(d))
        return std::nullopt;
    const AuditDay day{digitsValue(y), digitsValue(m), digitsValue(d)};
    if (day.month < 1 || day.month > 12 || day.day < 1 || fromNumber(day.number()) != day)
        return std::nullopt;
    return day;
}

std::string AuditDay::text() const
{
    return pad(year, 4) + "-" + pad(month, 2) + "-" + pad(day, 2);
}

AuditDay AuditDay::adding(int64_t days) const
{
    return fromNumber(number() + std::clamp<int64_t>(days, -DayLimit, DayLimit));
}

AuditDay AuditDay::firstOfMonth(int64_t months) const
{
    const int64_t m = std::clamp<int64_t>(year, -YearLimit, YearLimit) * 12 + (month - 1)
        + std::clamp<int64_t>(months, -YearLimit * 12, YearLimit * 12);
    return AuditDay{floorDiv(m, 12), m - floorDiv(m, 12) * 12 + 1, 1};
}

AuditDay AuditDay::today(const data::Timestamp& now, const platform::TimeZone& zone)
{
    return AuditClock::local(now, zone).day;
}

AuditClock AuditClock::local(const data::Timestamp& at, const platform::TimeZone& zone)
{
    const int64_t seconds = floorDiv(at.utcTicks() - data::Timestamp::unixEpochTicks, data::Timestamp::ticksPerSecond);
    AuditClock clock;
    clock.offset = zone.offsetAt(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
    const int64_t local = seconds + clock.offset;
    const int64_t dayNumber = floorDiv(local, 86400);
    const int64_t rest = local - dayNumber * 86400;
    clock.day = AuditDay::fromNumber(dayNumber);
    clock.hour = static_cast<int>(rest / 3600);
    clock.minute = static_cast<int>(rest % 3600 / 60);
    clock.second = static_cast<int>(rest % 60);
    return clock;
}

std::string AuditClock::text(bool seconds) const
{
    return day.text() + " " + pad(hour, 2) + ":" + pad(minute, 2) + (seconds ? ":" + pad(second, 2) : "");
}

std::string AuditClock::withOffset() const
{
    const int64_t away = offset < 0 ? -int64_t(offset) : int64_t(offset);
    return day.text() + "T" + pad(hour, 2) + ":" + pad(minute, 2) + ":" + pad(second, 2) + (offset < 0 ? "-" : "+")
        + pad(away / 3600, 2) + ":" + pad(away % 3600 / 60, 2);
}

namespace AuditPeriods {

const std::vector<Recent>& recent()
{
    static const std::vector<Recent> table = {{"Last 15 minutes", 900},
                                              {"Last hour", 3600},
                                              {"Last 24 hours", 86400},
                                              {"Last 7 days", 604800},
                                              {"Last 30 days", 2592000}};
    return table;
}

namespace {

// Every occurrence, in one pass from the left: what the removal joins is not looked at again.
std::string removingAll(std::string_view text, std::string_view part)
{
    std::string out;
    size_t from = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, from)) {
        out.append(text.substr(from, at - from));
        from = at + part.size();
    }
    out.append(text.substr(from));
    return out;
}

} // namespace

std::optional<double> parse(std::optional<std::string_view> given)
{
    const std::string lower = platform::Text::lowercased(platform::Text::trimWhitespaceAndNewlines(given.value_or("")));
    const std::string text = removingAll(removingAll(lower, "last_"), "last ");
    struct Word { std::string_view word; double seconds; };
    static constexpr Word Words[] = {
        {"15m", 900}, {"15min", 900}, {"15 minutes", 900}, {"hour", 3600}, {"1h", 3600}, {"60m", 3600},
        {"24h", 86400}, {"day", 86400}, {"1d", 86400}, {"7d", 604800}, {"week", 604800}, {"30d", 2592000},
        {"month", 2592000},
    };
    for (const auto& entry : Words)
        if (entry.word == text)
            return entry.seconds;
    return std::nullopt;
}

AuditDayRange day(const AuditDay& d)
{
    return {d, d};
}

AuditDayRange thisMonth(const AuditDay& d)
{
    return {d.firstOfMonth(0), d.firstOfMonth(1).adding(-1)};
}

AuditDayRange lastMonth(const AuditDay& d)
{
    return {d.firstOfMonth(-1), d.firstOfMonth(0).adding(-1)};
}

} // namespace AuditPeriods

} // namespace ostrel::core
