#pragma once
// Where the system keeps its files. Each call reads the environment afresh, so a test that
// points HOME and XDG_* at a temporary folder gets its own tree. Relative XDG values are
// ignored, as the base directory specification says. Failures throw FileError (Files.h).

#include <filesystem>
#include <optional>
#include <vector>

namespace ostrel::platform {

namespace Paths {
    std::filesystem::path home();                // $HOME, else the user database entry
    // $XDG_DATA_HOME/Ostrel (default ~/.local/share/Ostrel), created 0700 on first use.
    std::filesystem::path dataFolder();
    // $XDG_STATE_HOME/Ostrel/logs (default ~/.local/state/Ostrel/logs), created 0700.
    std::filesystem::path logsFolder();
    // The person's documents folder: $XDG_DOCUMENTS_DIR, else the one user-dirs.dirs names
    // (in $XDG_CONFIG_HOME), else ~/Documents. Not created.
    std::filesystem::path documentsFolder();
    // The person's download folder, found the same way ($XDG_DOWNLOAD_DIR, ~/Downloads).
    std::filesystem::path downloadsFolder();
    // "Ostrel Sessions" in the documents folder, created 0700 on first use.
    std::filesystem::path sessionsFolder();
    // $XDG_CONFIG_HOME (default ~/.config): other programs' settings, e.g. autostart entries.
    std::filesystem::path configHome();
    // $XDG_CONFIG_HOME/Ostrel: the application's own settings, created 0700 on first use.
    std::filesystem::path configFolder();
    // $XDG_RUNTIME_DIR when it is set and private; nothing otherwise.
    std::optional<std::filesystem::path> runtimeFolder();

    // Keeps every folder above inside `root` for the rest of the process (the demo, which must
    // leave nothing behind): data, logs, documents and configuration all move under it. The
    // private temporary folder stays where it is. None: the person's own folders again.
    void confine(std::optional<std::filesystem::path> root);
    std::optional<std::filesystem::path> confinedRoot();
    // A folder only this user can use: $XDG_RUNTIME_DIR when set and private (a real folder of
    // this user, closed to others), else one made by mkdtemp (ostrel-<uid>-<random>) under the
    // system temporary folder ($TMPDIR, else /tmp), its name recorded in the data folder and
    // checked for owner, mode and links on every call; one that fails the check is replaced.
    // Files in it are to be created O_EXCL or O_NOFOLLOW, 0600.
    std::filesystem::path privateTemp();
    // Every folder that holds Ostrel's own files: its data, settings and log folders (the
    // person's, and while confined the demo's whole folder too) and the private temporary
    // folder. Nothing is made but the private temporary folder.
    std::vector<std::filesystem::path> ownFolders();
} // namespace Paths

} // namespace ostrel::platform
