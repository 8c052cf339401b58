#include "OstrelPlatform/TimeZone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>

namespace ostrel::platform {

struct TimeZone::Zone {
    std::unique_ptr<icu::TimeZone> zone;
};

namespace {

std::string idOf(const icu::TimeZone& zone)
{
    icu::UnicodeString id;
    zone.getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

} // namespace

TimeZone TimeZone::current()
{
    // ICU's default zone is fixed at its first use; the host's zone is read again each time.
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::detectHostTimeZone());
    if (!zone)
        return utc();
    std::string id = idOf(*zone);
    return TimeZone(std::make_shared<const Zone>(Zone{std::move(zone)}), std::move(id));
}

TimeZone TimeZone::utc()
{
    static const auto zone = std::make_shared<const Zone>(Zone{std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone("UTC"))});
    return TimeZone(zone, "UTC");
}

std::optional<TimeZone> TimeZone::named(std::string_view id)
{
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(text));
    if (!zone || *zone == icu::TimeZone::getUnknown())
        return std::nullopt;
    std::string name = idOf(*zone);
    return TimeZone(std::make_shared<const Zone>(Zone{std::move(zone)}), std::move(name));
}

int32_t TimeZone::offsetAt(std::chrono::system_clock::time_point at) const
{
    const double millis = std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
    int32_t raw = 0;
    int32_t dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    m_zone->zone->getOffset(std::floor(millis), false, raw, dst, status);
    if (U_FAILURE(status))
        return 0;
    return (raw + dst) / 1000;
}

} // namespace ostrel::platform
