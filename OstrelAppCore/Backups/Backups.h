#pragma once
// The sentences and small rules around the encrypted vault backups that the settings page, the
// backup dialogs and the scheduled backup show. Pure values; usable on any thread.

#include "OstrelData/Timestamp.h"
#include "OstrelVault/VaultBackup.h"
#include "OstrelVault/VaultData.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace Backups {
    extern const char* const setPasswordNote;

    // The note under the automatic-backup setting; the schedule words are compared exactly.
    std::string scheduleNote(std::string_view schedule, const std::optional<std::string>& folder, bool hasPassword);
    // "Last backup: never." or "Last backup: Tue 3 Jun 2025, 14:05", and "  ·  <path>" when a
    // path is given. `timeZone` is an IANA name ("Europe/Berlin"); empty means this computer's.
    std::string lastText(const std::optional<data::Timestamp>& last, const std::optional<std::string>& path,
                         std::string_view timeZone = {});
    // A password typed once is only checked for being empty; typed twice, it goes through the
    // password rules and the two must match.
    std::optional<std::string> passwordProblem(std::string_view password, const std::optional<std::string>& again);
    // The message of a scheduled backup that failed, from the failure's own sentence.
    std::string scheduledFailure(std::string_view description);
    // "Merged. Added 2, updated 1 (the backup's copy was newer), kept 3 that were already here or newer."
    std::string mergeText(const vault::MergeResult& result);
    std::vector<std::pair<std::string, int64_t>> summaryRows(const vault::VaultSummary& summary);
    // Where the current vault is copied before a restore replaces it.
    std::string safetyFolder(std::string_view storeFolder);
} // namespace Backups

} // namespace ostrel::core
