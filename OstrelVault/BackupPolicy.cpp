#include "OstrelVault/VaultBackup.h"

#include <fmt/format.h>

#include <cmath>

namespace ostrel::vault::BackupPolicy {

namespace {

double secondsBetween(Timestamp last, Timestamp now)
{
    return static_cast<double>(now.utcTicks() - last.utcTicks()) / Timestamp::ticksPerSecond;
}

} // namespace

std::optional<double> interval(std::string_view schedule)
{
    if (schedule == "daily")
        return 86400.0;
    if (schedule == "weekly")
        return 604800.0;
    return std::nullopt;
}

bool due(std::string_view schedule, std::optional<Timestamp> last, Timestamp now)
{
    const auto every = interval(schedule);
    if (!every)
        return false;
    return !last || secondsBetween(*last, now) >= *every;
}

std::optional<std::string> warning(std::string_view schedule, std::optional<Timestamp> last, Timestamp now)
{
    if (!last)
        return "Your vault has never been backed up. Back it up in Settings, so a lost or broken computer doesn't "
               "take your hosts and keys with it.";
    double threshold = 0;
    if (schedule == "daily")
        threshold = 129600;
    else if (schedule == "weekly")
        threshold = 648000;
    else
        return std::nullopt;
    const double seconds = secondsBetween(*last, now);
    if (!(seconds > threshold))
        return std::nullopt;
    return fmt::format("The last backup was {} ago, which is older than your {} schedule. Check that the backup "
                       "folder is reachable, or back up now.",
                       ago(seconds), schedule);
}

std::string ago(double seconds)
{
    const double minutes = seconds / 60;
    if (minutes < 90) {
        const auto whole = static_cast<int64_t>(std::trunc(minutes));
        return fmt::format("{} minutes", whole < 2 ? 1 : whole);
    }
    const double hours = seconds / 3600;
    if (hours < 48)
        return fmt::format("{} hours", static_cast<int64_t>(std::trunc(hours)));
    return fmt::format("{} days", static_cast<int64_t>(std::trunc(seconds / 86400)));
}

} // namespace ostrel::vault::BackupPolicy
