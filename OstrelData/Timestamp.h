#pragma once
// Points in time of the data model: an instant in 100-nanosecond ticks since
// 0001-01-01T00:00:00 UTC (proleptic Gregorian), always clamped to the years 1 to 9999, plus
// the zone offset it is shown in. Equality, order and hashing look at the instant only; the
// offset survives a read and a write. Its own ISO-8601 reader and writer and its own calendar
// arithmetic keep it independent of the locale and the platform's date formatter.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::data {

class Timestamp {
public:
    // The platform's date: seconds since the Unix epoch in double precision.
    using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

    enum class Fraction : uint8_t { Trimmed, Full };

    static constexpr int64_t ticksPerSecond = 10'000'000;
    static constexpr int64_t ticksPerMinute = 60 * ticksPerSecond;
    static constexpr int64_t ticksPerHour = 60 * ticksPerMinute;
    static constexpr int64_t ticksPerDay = 24 * ticksPerHour;
    static constexpr int64_t maxTicks = 3'155'378'975'999'999'999;   // last tick of 9999-12-31
    static constexpr int64_t unixEpochTicks = 621'355'968'000'000'000;

    // minValue: tick 0, offset 0.
    constexpr Timestamp() = default;
    // The ticks are clamped into the range; the offset is kept as given.
    constexpr Timestamp(int64_t utcTicks, int64_t offsetMinutes)
        : m_utcTicks(clampTicks(utcTicks)), m_offsetMinutes(offsetMinutes) {}
    // Offset 0.
    explicit Timestamp(Date date);

    static Timestamp now();
    // The civil time in the given offset; the fields are not range-checked.
    static Timestamp fromCivil(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                               int64_t second, int64_t offsetMinutes);
    // ISO-8601 as the data model writes it and a little more ("T", "t" or a blank between date
    // and time, "." or "," before the fraction, "Z", nothing or +hh, +hhmm, +hh:mm as the zone).
    static std::optional<Timestamp> parse(std::string_view text);

    static const Timestamp minValue;

    constexpr int64_t utcTicks() const { return m_utcTicks; }
    constexpr int64_t offsetMinutes() const { return m_offsetMinutes; }
    Date date() const;

    // Moved by a real amount, rounded half away from zero to whole ticks and clamped; the
    // offset stays. A NaN amount leaves the stamp as it is.
    Timestamp addingSeconds(double seconds) const;
    Timestamp addingHours(double hours) const;
    Timestamp addingDays(double days) const;
    // Positive when this stamp is later than `other`.
    double secondsSince(const Timestamp& other) const;

    // "2024-05-01T12:34:56.15+02:00": Trimmed drops trailing zeros of the fraction (and the
    // fraction of a whole second), Full always writes seven digits. Never "Z".
    std::string format(Fraction fraction) const;
    std::string description() const { return format(Fraction::Trimmed); }
    std::string roundTripText() const { return format(Fraction::Full); }
    std::string jsonText() const { return description(); }

    friend constexpr bool operator==(const Timestamp& a, const Timestamp& b)
    {
        return a.m_utcTicks == b.m_utcTicks;
    }
    friend constexpr std::strong_ordering operator<=>(const Timestamp& a, const Timestamp& b)
    {
        return a.m_utcTicks <=> b.m_utcTicks;
    }

private:
    static constexpr int64_t clampTicks(int64_t ticks)
    {
        return ticks < 0 ? 0 : ticks > maxTicks ? maxTicks : ticks;
    }
    Timestamp addingTicks(double ticks) const;

    int64_t m_utcTicks = 0;
    int64_t m_offsetMinutes = 0;
};

inline constexpr Timestamp Timestamp::minValue{};

// Proleptic Gregorian calendar with day 0 = 0001-01-01.
namespace Calendar {
    int64_t daysFromCivil(int64_t year, int64_t month, int64_t day);
    struct Civil { int64_t year; int64_t month; int64_t day; };
    Civil civilFromDays(int64_t days);
    int daysIn(int month, int64_t year);
} // namespace Calendar

} // namespace ostrel::data

template <> struct std::hash<ostrel::data::Timestamp> {
    size_t operator()(const ostrel::data::Timestamp& stamp) const noexcept
    {
        return std::hash<int64_t>{}(stamp.utcTicks());
    }
};
