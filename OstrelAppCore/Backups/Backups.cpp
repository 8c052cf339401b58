#include "OstrelAppCore/Backups/Backups.h"

#include "OstrelSecurity/PasswordRules.h"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <memory>

namespace ostrel::core {

const char* const Backups::setPasswordNote =
    "This password encrypts the backup file. The file is useless without it, and Ostrel can't recover it: "
    "if you lose it, the backup can't be opened. It is kept in your vault so scheduled backups can run, and it "
    "is never sent anywhere. At least 12 characters.";

std::string Backups::scheduleNote(std::string_view schedule, const std::optional<std::string>& folder,
                                  bool hasPassword)
{
    if (schedule != "daily" && schedule != "weekly")
        return "Automatic backups are off.";
    if (!folder)
        return "Choose a folder, and set a backup password with Back up now, for automatic backups to run.";
    if (!hasPassword)
        return "Do Back up now once to set the backup password, so automatic backups can run.";
    return "Ostrel backs up while it is open, when a backup is due, and removes older ones beyond the number to keep.";
}

std::string Backups::lastText(const std::optional<data::Timestamp>& last, const std::optional<std::string>& path,
                              std::string_view timeZone)
{
    if (!last)
        return "Last backup: never.";
    // Whole seconds since 1970, as the ticks say; the stored offset is not what the person sees.
    const int64_t seconds = (last->utcTicks() - data::Timestamp::unixEpochTicks) / data::Timestamp::ticksPerSecond;
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString("EEE d MMM yyyy, HH:mm"), icu::Locale("en_US_POSIX"), status);
    std::string when;
    if (U_SUCCESS(status)) {
        std::unique_ptr<icu::TimeZone> zone(
            timeZone.empty() ? icu::TimeZone::createDefault()
                             : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
                                   icu::StringPiece(timeZone.data(), static_cast<int32_t>(timeZone.size())))));
        format.adoptTimeZone(zone.release());
        icu::UnicodeString text;
        format.format(static_cast<UDate>(seconds) * 1000.0, text);
        text.toUTF8String(when);
    }
    std::string out = "Last backup: " + when;
    if (path)
        out += "  \u00B7  " + *path;
    return out;
}

std::optional<std::string> Backups::passwordProblem(std::string_view password, const std::optional<std::string>& again)
{
    if (again) {
        if (const auto problem = security::PasswordRules::check(password, std::nullopt))
            return security::message(*problem);
        if (*again != password)
            return "The two passwords don't match.";
    }
    if (password.empty())
        return "Enter the backup password.";
    return std::nullopt;
}

std::string Backups::scheduledFailure(std::string_view description)
{
    return "The scheduled backup couldn't be written: " + std::string(description);
}

std::string Backups::mergeText(const vault::MergeResult& result)
{
    return "Merged. Added " + std::to_string(result.added) + ", updated " + std::to_string(result.updated) +
           " (the backup's copy was newer), kept " + std::to_string(result.keptNewer) +
           " that were already here or newer.";
}

std::vector<std::pair<std::string, int64_t>> Backups::summaryRows(const vault::VaultSummary& summary)
{
    return {{"Hosts", summary.hosts},       {"Folders", summary.folders},         {"Saved secrets", summary.secrets},
            {"of them SSH keys", summary.keys}, {"Snippets", summary.snippets},   {"Accounts", summary.accounts},
            {"Favourites", summary.favorites}, {"History entries", summary.history}, {"Audit entries", summary.audit}};
}

std::string Backups::safetyFolder(std::string_view storeFolder)
{
    return (std::filesystem::path(storeFolder) / "before-restore").string();
}

} // namespace ostrel::core
