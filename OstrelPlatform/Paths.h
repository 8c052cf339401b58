#pragma once
// Where the system keeps its files. Each call reads the environment afresh, so a test that
// points HOME and XDG_* at a temporary folder gets its own tree. Relative XDG values are
// ignored, as the base directory specification says. Failures throw FileError (Files.h).

#include <filesystem>

namespace ostrel::platform {

namespace Paths {
    std::filesystem::path home();                // $HOME, else the user database entry
    // $XDG_DATA_HOME/Ostrel (default ~/.local/share/Ostrel), created 0700 on first use.
    std::filesystem::path dataFolder();
    // $XDG_STATE_HOME/Ostrel/logs (default ~/.local/state/Ostrel/logs), created 0700.
    std::filesystem::path logsFolder();
    // ~/Documents/Ostrel Sessions, created 0700 on first use.
    std::filesystem::path sessionsFolder();
    // $XDG_CONFIG_HOME (default ~/.config): other programs' settings, e.g. autostart entries.
    std::filesystem::path configHome();
    // A folder only this user can use: $XDG_RUNTIME_DIR when set and private (a real folder of
    // this user, closed to others), else ostrel-<uid> under the system temporary folder
    // ($TMPDIR, else /tmp), created 0700 and checked for owner, mode and links on every call.
    // Files in it are to be created O_EXCL or O_NOFOLLOW, 0600.
    std::filesystem::path privateTemp();
} // namespace Paths

} // namespace ostrel::platform
