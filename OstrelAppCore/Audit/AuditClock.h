#pragma once
// The local wall-clock terms the audit log is searched and summarised in: a time of day, a
// calendar day with day arithmetic, one instant broken into local parts in a given zone, and the
// named recent periods. Plain values; no state, no I/O. The zone is always the caller's.

#include "OstrelData/Timestamp.h"
#include "OstrelPlatform/TimeZone.h"

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct AuditTime {
    int hour = 0;
    int minute = 0;

    AuditTime() = default;
    // Clamped into 0-23 and 0-59.
    AuditTime(int hour, int minute);
    // "9:30", "09:30", "09:30:00", "09:30:59.123"; seconds are read and dropped.
    static std::optional<AuditTime> parse(std::string_view text);
    // "09:05".
    std::string text() const;
    int minuteOfDay() const { return hour * 60 + minute; }
    bool operator==(const AuditTime&) const = default;
    auto operator<=>(const AuditTime& other) const { return minuteOfDay() <=> other.minuteOfDay(); }
};

// A day of the proleptic Gregorian calendar, with no zone of its own. Ordered by year, month, day.
struct AuditDay {
    int64_t year = 1970;
    int64_t month = 1;
    int64_t day = 1;

    // "2026-11-16", exactly, and a day that exists.
    static std::optional<AuditDay> parse(std::string_view text);
    // Days since 1970-01-01 (day 0), and back.
    static AuditDay fromNumber(int64_t number);
    int64_t number() const;
    // "2026-11-16".
    std::string text() const;
    AuditDay adding(int64_t days) const;
    // The first day of the month `months` after this day's month (before it when negative).
    AuditDay firstOfMonth(int64_t months) const;
    // The local day of `now` in the zone.
    static AuditDay today(const data::Timestamp& now, const platform::TimeZone& zone);
    bool operator==(const AuditDay&) const = default;
    auto operator<=>(const AuditDay&) const = default;
};

struct AuditClock {
    AuditDay day;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int32_t offset = 0;           // seconds east of UTC at that instant

    // Whole seconds rounded towards the past; the zone's offset at that instant from ICU.
    static AuditClock local(const data::Timestamp& at, const platform::TimeZone& zone);
    // "2026-11-16 09:05", with ":07" when `seconds`.
    std::string text(bool seconds) const;
    // "2026-11-16T09:05:07+01:00".
    std::string withOffset() const;
    bool operator==(const AuditClock&) const = default;
};

struct AuditDayRange {
    AuditDay from;
    AuditDay to;
    bool operator==(const AuditDayRange&) const = default;
};

namespace AuditPeriods {
    struct Recent {
        std::string name;
        double seconds = 0;
    };
    // "Last 15 minutes" to "Last 30 days", in that order.
    const std::vector<Recent>& recent();
    // The seconds of a recent-period word ("last_7d", "week", "Last hour", ...), or none.
    std::optional<double> parse(std::optional<std::string_view> text);
    AuditDayRange day(const AuditDay& d);
    AuditDayRange thisMonth(const AuditDay& d);
    AuditDayRange lastMonth(const AuditDay& d);
} // namespace AuditPeriods

} // namespace ostrel::core
