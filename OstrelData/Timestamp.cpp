#include "OstrelData/Timestamp.h"

#include "OstrelData/TrimBlanks.h"

#include <cmath>
#include <ctime>

namespace ostrel::data {

namespace {

// Wide enough for any product of a 64-bit field and a tick constant, so out-of-range
// arguments clamp instead of overflowing.
using Wide = __int128;

int64_t clampWide(Wide ticks)
{
    return ticks < 0 ? 0 : ticks > Timestamp::maxTicks ? Timestamp::maxTicks : static_cast<int64_t>(ticks);
}

Wide floorDiv(Wide a, Wide b)
{
    Wide q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

Wide daysFromCivilWide(Wide y, Wide m, Wide d)
{
    if (m <= 2)
        y -= 1;
    const Wide era = floorDiv(y, 400);
    const Wide yoe = y - era * 400;
    const Wide doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const Wide doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 306;
}

void putDigits(std::string& out, int64_t value, int width)
{
    char buffer[20];
    int length = 0;
    do {
        buffer[length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = length; i < width; ++i)
        out.push_back('0');
    while (length > 0)
        out.push_back(buffer[--length]);
}

// Reads the ISO-8601 grammar over bytes; every field is a fixed count of ASCII digits.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool atEnd() const { return m_pos == m_text.size(); }
    bool take(char c)
    {
        if (atEnd() || m_text[m_pos] != c)
            return false;
        ++m_pos;
        return true;
    }
    bool takeAny(std::string_view set)
    {
        if (atEnd() || set.find(m_text[m_pos]) == std::string_view::npos)
            return false;
        ++m_pos;
        return true;
    }
    bool digitAhead() const { return !atEnd() && isDigit(m_text[m_pos]); }
    std::optional<int64_t> digits(int count)
    {
        if (m_text.size() - m_pos < static_cast<size_t>(count))
            return std::nullopt;
        int64_t value = 0;
        for (int i = 0; i < count; ++i) {
            const char c = m_text[m_pos + static_cast<size_t>(i)];
            if (!isDigit(c))
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        m_pos += static_cast<size_t>(count);
        return value;
    }
    // At least one digit: the first seven are ticks, padded on the right; the rest is ignored.
    std::optional<int64_t> fraction()
    {
        if (!digitAhead())
            return std::nullopt;
        int64_t ticks = 0;
        int used = 0;
        for (; digitAhead(); ++m_pos) {
            if (used < 7) {
                ticks = ticks * 10 + (m_text[m_pos] - '0');
                ++used;
            }
        }
        for (; used < 7; ++used)
            ticks *= 10;
        return ticks;
    }

private:
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    std::string_view m_text;
    size_t m_pos = 0;
};

struct Zone { bool valid; int64_t minutes; };

Zone readZone(Reader& in)
{
    if (in.atEnd() || in.takeAny("Zz"))
        return {in.atEnd(), 0};
    int sign = 0;
    if (in.take('+'))
        sign = 1;
    else if (in.take('-'))
        sign = -1;
    else
        return {false, 0};
    const auto hours = in.digits(2);
    if (!hours || *hours > 14)
        return {false, 0};
    int64_t minutes = 0;
    if (!in.atEnd()) {
        in.take(':');
        const auto m = in.digits(2);
        if (!m || *m > 59)
            return {false, 0};
        minutes = *m;
    }
    return {in.atEnd(), sign * (*hours * 60 + minutes)};
}

} // namespace

namespace Calendar {

int64_t daysFromCivil(int64_t year, int64_t month, int64_t day)
{
    return static_cast<int64_t>(daysFromCivilWide(year, month, day));
}

Civil civilFromDays(int64_t days)
{
    const int64_t z = days + 306;
    const int64_t era = static_cast<int64_t>(floorDiv(z, 146'097));
    const int64_t doe = z - era * 146'097;
    const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return {y, m, d};
}

int daysIn(int month, int64_t year)
{
    static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12)
        return 0;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : Days[month - 1];
}

} // namespace Calendar

Timestamp::Timestamp(Date date)
{
    const double s = date.time_since_epoch().count();
    if (std::isnan(s))
        return;
    const double whole = std::floor(s);
    const double wholeTicks = whole * static_cast<double>(ticksPerSecond) + static_cast<double>(unixEpochTicks);
    if (wholeTicks <= -1e18 || wholeTicks >= 4e18) {
        m_utcTicks = wholeTicks < 0 ? 0 : maxTicks;
        return;
    }
    const auto rest = static_cast<int64_t>(std::round((s - whole) * static_cast<double>(ticksPerSecond)));
    m_utcTicks = clampWide(static_cast<Wide>(whole) * ticksPerSecond + unixEpochTicks + rest);
}

Timestamp Timestamp::now()
{
    timespec clock{};
    clock_gettime(CLOCK_REALTIME, &clock);
    return Timestamp(clampWide(static_cast<Wide>(clock.tv_sec) * ticksPerSecond + unixEpochTicks
                               + clock.tv_nsec / 100),
                     0);
}

Timestamp Timestamp::fromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                               int64_t second, int64_t offsetMinutes)
{
    const Wide clock = (static_cast<Wide>(hour) * 3'600 + static_cast<Wide>(minute) * 60 + second);
    const Wide ticks = daysFromCivilWide(year, month, day) * ticksPerDay + clock * ticksPerSecond
        - static_cast<Wide>(offsetMinutes) * ticksPerMinute;
    return Timestamp(clampWide(ticks), offsetMinutes);
}

std::optional<Timestamp> Timestamp::parse(std::string_view text)
{
    std::string storage;
    Reader in(detail::trimBlanks(text, storage));
    const auto year = in.digits(4);
    if (!year || !in.take('-'))
        return std::nullopt;
    const auto month = in.digits(2);
    if (!month || !in.take('-'))
        return std::nullopt;
    const auto day = in.digits(2);
    if (!day || *year < 1 || *month < 1 || *month > 12 || *day < 1
        || *day > Calendar::daysIn(static_cast<int>(*month), *year))
        return std::nullopt;
    const Wide days = daysFromCivilWide(*year, *month, *day);
    if (in.atEnd())
        return Timestamp(clampWide(days * ticksPerDay), 0);

    if (!in.takeAny("Tt "))
        return std::nullopt;
    const auto hour = in.digits(2);
    if (!hour || *hour > 23 || !in.take(':'))
        return std::nullopt;
    const auto minute = in.digits(2);
    if (!minute || *minute > 59)
        return std::nullopt;
    int64_t second = 0;
    int64_t fraction = 0;
    if (in.take(':')) {
        const auto s = in.digits(2);
        if (!s || *s > 59)
            return std::nullopt;
        second = *s;
        if (in.takeAny(".,")) {
            const auto f = in.fraction();
            if (!f)
                return std::nullopt;
            fraction = *f;
        }
    }
    const Zone zone = readZone(in);
    if (!zone.valid)
        return std::nullopt;
    const Wide ticks = days * ticksPerDay + (*hour * 3'600 + *minute * 60 + second) * ticksPerSecond + fraction
        - static_cast<Wide>(zone.minutes) * ticksPerMinute;
    return Timestamp(clampWide(ticks), zone.minutes);
}

Timestamp::Date Timestamp::date() const
{
    const double seconds = static_cast<double>(m_utcTicks - unixEpochTicks) / static_cast<double>(ticksPerSecond);
    return Date(std::chrono::duration<double>(seconds));
}

Timestamp Timestamp::addingTicks(double ticks) const
{
    if (std::isnan(ticks))
        return *this;
    // Beyond the whole range either way, the result is an end of the range.
    if (ticks >= 4e18)
        return Timestamp(maxTicks, m_offsetMinutes);
    if (ticks <= -4e18)
        return Timestamp(0, m_offsetMinutes);
    const auto delta = static_cast<int64_t>(std::round(ticks));
    return Timestamp(clampWide(static_cast<Wide>(m_utcTicks) + delta), m_offsetMinutes);
}

Timestamp Timestamp::addingSeconds(double seconds) const
{
    return addingTicks(seconds * static_cast<double>(ticksPerSecond));
}

Timestamp Timestamp::addingHours(double hours) const
{
    return addingTicks(hours * 3'600 * static_cast<double>(ticksPerSecond));
}

Timestamp Timestamp::addingDays(double days) const
{
    return addingTicks(days * 86'400 * static_cast<double>(ticksPerSecond));
}

double Timestamp::secondsSince(const Timestamp& other) const
{
    return static_cast<double>(m_utcTicks - other.m_utcTicks) / static_cast<double>(ticksPerSecond);
}

std::string Timestamp::format(Fraction fraction) const
{
    const int64_t local = clampWide(static_cast<Wide>(m_utcTicks) + static_cast<Wide>(m_offsetMinutes) * ticksPerMinute);
    const Calendar::Civil civil = Calendar::civilFromDays(local / ticksPerDay);
    const int64_t t = local % ticksPerDay;
    std::string text;
    text.reserve(33);
    putDigits(text, civil.year, 4);
    text.push_back('-');
    putDigits(text, civil.month, 2);
    text.push_back('-');
    putDigits(text, civil.day, 2);
    text.push_back('T');
    putDigits(text, t / ticksPerHour, 2);
    text.push_back(':');
    putDigits(text, t % ticksPerHour / ticksPerMinute, 2);
    text.push_back(':');
    putDigits(text, t % ticksPerMinute / ticksPerSecond, 2);
    const int64_t ticks = t % ticksPerSecond;
    if (fraction == Fraction::Full || ticks != 0) {
        text.push_back('.');
        putDigits(text, ticks, 7);
        if (fraction == Fraction::Trimmed)
            text.erase(text.find_last_not_of('0') + 1);
    }
    text.push_back(m_offsetMinutes >= 0 ? '+' : '-');
    // Unsigned, so the most negative offset has a magnitude too.
    const uint64_t magnitude = m_offsetMinutes >= 0 ? static_cast<uint64_t>(m_offsetMinutes)
                                                    : 0 - static_cast<uint64_t>(m_offsetMinutes);
    putDigits(text, static_cast<int64_t>(magnitude / 60), 2);
    text.push_back(':');
    putDigits(text, static_cast<int64_t>(magnitude % 60), 2);
    return text;
}

} // namespace ostrel::data
