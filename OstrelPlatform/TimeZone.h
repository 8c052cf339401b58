#pragma once
// A time zone as the audit and AI features judge local days and times in it: the computer's own
// zone (read afresh from the system, so a changed TZ counts at once) or a zone named by its IANA
// identifier, on ICU. Only the offset from UTC at an instant is asked of it. A value; any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

class TimeZone {
public:
    // The computer's zone now (TZ, else the system's setting).
    static TimeZone current();
    static TimeZone utc();
    // Absent for an identifier ICU does not know.
    static std::optional<TimeZone> named(std::string_view id);

    // Seconds east of UTC at that instant, daylight-saving time included.
    int32_t offsetAt(std::chrono::system_clock::time_point at) const;
    const std::string& id() const { return m_id; }

    struct Zone;       // the ICU zone, kept out of this header

private:
    TimeZone(std::shared_ptr<const Zone> zone, std::string id) : m_zone(std::move(zone)), m_id(std::move(id)) {}
    std::shared_ptr<const Zone> m_zone;
    std::string m_id;
};

} // namespace ostrel::platform
