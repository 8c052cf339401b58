#pragma once
// The team layer's points in time: seconds since 1970 as the data model's `Timestamp::Date`,
// read from a clock that callers inject so tests can move it. Stamps from the backend become
// dates through their ticks, so a date and its `Timestamp` text name the same instant.

#include "OstrelData/Timestamp.h"

#include <chrono>
#include <functional>

namespace ostrel::core {

using TeamDate = data::Timestamp::Date;
using TeamClock = std::function<TeamDate()>;

inline TeamDate teamNow()
{
    return std::chrono::time_point_cast<TeamDate::duration>(std::chrono::system_clock::now());
}

inline TeamDate dateOf(const data::Timestamp& stamp)
{
    return stamp.date();
}

inline data::Timestamp stampOf(TeamDate date)
{
    return data::Timestamp(date);
}

inline double secondsSinceEpoch(TeamDate date)
{
    return date.time_since_epoch().count();
}

inline TeamDate dateFromSeconds(double seconds)
{
    return TeamDate(std::chrono::duration<double>(seconds));
}

} // namespace ostrel::core
