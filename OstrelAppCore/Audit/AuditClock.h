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

namespace ostrel::core {

struct AuditTime {
    int hour = 0;
    int minute = 0;

    // Clamped into 0-23 and 0-59.
    static AuditTime clamped(int hour, int minute);
    // "9:30", "09:30", "09:30:00", "09:30:59.123"; seconds are read and dropped.
    static std::optional<AuditTime> parse(std::string_view text);
    std::string text() const;
    int minuteOfDay() const { return hour * 60 + minute; }
    bool operator==(const AuditTime&) const = default;
    auto operator<=>(const AuditTime& other) const { return minuteOfDay() <=> other.minuteOfDay(); }
};

struct AuditDay {
    int64_t year = 1970;
    int64_t month = 1;
    int64_t day = 1;

    // "2026-11-16", exactly, and a day that exists.
    static std::optional<AuditDay> parse(std::string_view text);
    // Days since 1970-01-01 (day 0), and back.
    static AuditDay fromNumber(int64_t number);
    int64_t number() const;
    std::string text() const;
    bool operator==(const AuditDay&) const = default;
    auto operator<=>(const AuditDay&) const = default;
};

struct AuditClock {
    AuditDay day;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int32_t offset = 0;           // seconds east of UTC

    static AuditClock local(const data::Timestamp& at, const platform::TimeZone& zone);
    // "2026-11-16 09:05", with ":07" when `seconds`.
    std::string text(bool seconds) const;
};

namespace AuditPeriods {
    // The seconds of a recent-period word ("last_7d", "week", "Last hour", ...), or none.
    std::optional<double> parse(std::optional<std::string_view> text);
} // namespace AuditPeriods

} // namespace ostrel::core
