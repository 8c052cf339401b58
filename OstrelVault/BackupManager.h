#pragma once
// The backup options of one open vault and every backup and restore of it. The options and the
// record of the last backup are entries of the vault's settings ("backup.schedule", "backup.
// folder", "backup.keep", "backup.password", "backup.last", "backup.last_path"), so they travel
// inside the encrypted vault. Cheap and stateless: build one around the store when needed.
//
// Threads: not tied to one. backup(), backup(toFile) and runIfDue() block for an Argon2id run
// and the file write; call them off the user-interface thread. Every write to the settings
// and the save after it is made under the store's lock.

#include "OstrelVault/VaultBackup.h"
#include "OstrelVault/VaultStore.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::vault {

class BackupManager {
public:
    static constexpr const char* kSchedule = "backup.schedule";
    static constexpr const char* kFolder = "backup.folder";
    static constexpr const char* kKeep = "backup.keep";
    static constexpr const char* kPassword = "backup.password";
    static constexpr const char* kLast = "backup.last";
    static constexpr const char* kLastPath = "backup.last_path";

    using Clock = std::function<Timestamp()>;

    explicit BackupManager(std::shared_ptr<VaultStore> vault, Clock clock = {});

    // The setters save at once; a failed save leaves the change in memory for the next one.
    std::string schedule() const;                 // "off", "daily" or "weekly"
    void setSchedule(std::string_view schedule);  // anything but daily or weekly stores "off"
    std::optional<std::string> folder() const;
    void setFolder(std::optional<std::string> folder);   // blank removes; kept untrimmed
    int64_t keep() const;                                // 1...1000, 10 when unset or unreadable
    void setKeep(int64_t keep);
    std::optional<std::string> password() const;
    void setPassword(std::optional<std::string> password);
    std::optional<Timestamp> last() const;
    std::optional<std::string> lastPath() const;

    bool due() const;
    std::optional<std::string> warning() const;

    // A backup into the set folder when one is due; nothing when none is.
    std::optional<std::filesystem::path> runIfDue();
    // Into `folder` under a time-based name; prunes when it is the set folder.
    std::filesystem::path backup(const std::filesystem::path& folder, std::string_view password);
    // Onto exactly `file`, replacing it.
    std::filesystem::path backupToFile(const std::filesystem::path& file, std::string_view password);

    // Puts the backup's contents in place of the vault's, keeping this vault's own backup
    // options, after a safety backup of the vault as it is into `safetyFolder`. Nothing is
    // replaced unless that safety backup was written. Gives the safety backup's path.
    std::filesystem::path replace(const BackupContents& contents, const std::filesystem::path& safetyFolder,
                                  std::string_view safetyPassword);
    MergeResult merge(const BackupContents& contents);

private:
    using Writer = std::function<std::filesystem::path(const Bytes& bytes, Timestamp at)>;
    std::optional<std::string> value(const char* key) const;
    void store(const char* key, std::optional<std::string> value);
    std::filesystem::path make(std::string_view password, const Writer& writer);
    bool isSetFolder(const std::filesystem::path& folder) const;

    std::shared_ptr<VaultStore> m_vault;
    Clock m_now;
};

} // namespace ostrel::vault
