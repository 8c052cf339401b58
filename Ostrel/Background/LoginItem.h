#pragma once
// Starting at login, as an XDG autostart entry that starts the application with --background,
// and the launch events the tray mode asks about.

#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::app {

namespace LoginItem {
    // The entry in $XDG_CONFIG_HOME/autostart.
    std::filesystem::path entryPath();
    // Needs a known path of the running program to start.
    bool available();
    bool isOn();
    // Nothing on success, else the text to show.
    std::optional<std::string> set(bool on);
    // The same with a given program path (none: not available), for tests and installers.
    std::optional<std::string> set(bool on, const std::optional<std::filesystem::path>& program);
} // namespace LoginItem

namespace LaunchEvents {
    // A login start is recognised by the --background switch its entry passes, before launch;
    // there is no launch event to read afterwards.
    inline bool startedAsLoginItem() { return false; }
} // namespace LaunchEvents

} // namespace ostrel::app
