#pragma once
// Fixed English date texts for time stamps shown to the person: the names and pattern never
// follow the person's language, and the time is shown in the computer's current time zone,
// not in the offset the stamp carries.

#include "OstrelData/Timestamp.h"

#include <string>

namespace ostrel::app {

namespace When {
    // "Friday 13 November 2026, 08:55": weekday, day without a leading zero, month, year,
    // 24-hour time. (`long` is a C++ keyword, hence the name.)
    std::string longText(const data::Timestamp& stamp);
} // namespace When

} // namespace ostrel::app
