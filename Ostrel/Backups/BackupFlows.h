#pragma once
// The person-facing steps around the encrypted backup file: back the open vault up now, choose
// the folder of automatic backups, and restore a backup by merging it in or by replacing the
// vault after a safety backup of what this computer has now. Every flow runs on the main
// thread in modal alerts and panels; key derivation and the replace run on the shared pool
// while the main queue keeps being served.

#include "OstrelVault/VaultBackup.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::app {

class AppState;

enum class RestoreMode : uint8_t { cancel, replace, merge };

namespace BackupFlows {
    // The typed password, asked again with its problem until it passes; nothing for Cancel.
    // `setting`: a new password, typed twice and held to the password rules.
    std::optional<std::string> askPassword(const std::string& title, const std::string& note, bool setting,
                                           const std::string& confirm);
    // The written backup's path, or nothing when there is no vault or the person cancelled;
    // failures are shown here.
    std::optional<std::filesystem::path> backUpNow(AppState& app, bool firstTime);
    std::optional<std::filesystem::path> chooseFolder(const std::optional<std::string>& current);
    std::optional<vault::BackupContents> pickAndOpen();
    // A picked file may be anything (a FIFO, a huge file): read with care, off the main thread,
    // while its events are served. Throws a FileError naming the file when it cannot be read.
    Bytes readPicked(const std::filesystem::path& file);
    // Opens a backup on the shared pool behind "Opening the backup…" with Cancel, since a backup
    // chooses its own Argon2id work. Nothing when the person cancelled: the derivation is told to
    // stop and the wait ends at once. Throws what VaultBackup::open throws.
    std::optional<vault::BackupContents> openWithCancel(ByteView bytes, const std::string& password);
    RestoreMode askRestore(const vault::BackupContents& contents, bool canMerge);
    // True when the vault was merged or replaced.
    bool restore(AppState& app);

    extern const char* const folderPanelTitle;
    extern const char* const restoreFailed;
} // namespace BackupFlows

} // namespace ostrel::app
