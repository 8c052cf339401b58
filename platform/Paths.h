#pragma once
// Where the system keeps its files. Each call reads the environment afresh, so a test that
// points HOME and XDG_* at a temporary folder gets its own tree.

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
    // A folder only this user can use: $XDG_RUNTIME_DIR when set, else ostrel-<uid> under the
    // system temporary folder, created 0700 and checked for owner and mode on every call.
    std::filesystem::path privateTemp();
} // namespace Paths

} // namespace ostrel::platform
