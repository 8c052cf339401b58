#pragma once
// The desktop's side of the guide's browser handling: the desktop file that opens https
// addresses, whether a browser's desktop file is installed, and opening an https address in
// a given browser (its program started with the address as one argument, through no shell)
// or in the default one (xdg-open).

#include "OstrelAppCore/Guide/GuideLauncher.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

class SystemBrowser : public core::BrowserOpener {
public:
    std::optional<std::string> defaultBrowserId() override;
    // The desktop file that opens `mimeType` ("text/html"), as xdg-mime says.
    static std::optional<std::string> defaultHandler(const std::string& mimeType);
    bool isInstalled(const std::string& desktopId) override;
    void open(const std::string& address, const std::optional<std::string>& desktopId) override;

    // $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS' applications folders.
    static std::vector<std::filesystem::path> applicationFolders();
    static std::optional<std::filesystem::path> desktopFile(const std::string& desktopId);
    // The program of a desktop entry's Exec line, without its arguments and field codes.
    static std::optional<std::string> program(const std::filesystem::path& desktopFile);
};

} // namespace ostrel::app
