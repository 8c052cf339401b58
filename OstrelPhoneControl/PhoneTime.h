#pragma once
// Times and identifiers as the phone channel writes and reads them. A time is the platform's
// wall-clock instant; on the wire it is RFC 3339 in UTC with milliseconds and "Z"
// (2025-01-31T08:15:30.123Z), or whole milliseconds since 1970. Identifiers are UUIDs, written
// as 36 lower-case characters and read in either case, in that form only.

#include "OstrelData/Guid.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::phonecontrol {

using PhoneClock = std::chrono::system_clock;
using PhoneTime = PhoneClock::time_point;
using Uuid = data::Guid;

namespace PhoneTimes {
    // Milliseconds since 1970-01-01T00:00:00Z, rounded down.
    int64_t ms(PhoneTime time);
    // yyyy-MM-ddTHH:mm:ss.SSSZ, in UTC.
    std::string iso(PhoneTime time);
    // RFC 3339 date-time: "T" (or "t") between date and time, any number of fraction digits
    // or none, and "Z" (or "z") or a ±hh:mm offset, as PostgreSQL writes ("+00:00") and as
    // iso() writes. Nothing for any other text or an impossible date.
    std::optional<PhoneTime> parse(std::string_view text);
} // namespace PhoneTimes

namespace PhoneIds {
    // 8-4-4-4-12 hexadecimal digits of either case, nothing else around them.
    std::optional<Uuid> parse(std::string_view text);
    // The lower-case text with dashes.
    inline std::string text(const Uuid& id) { return id.description(); }
} // namespace PhoneIds

} // namespace ostrel::phonecontrol
