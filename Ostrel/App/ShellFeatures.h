#pragma once
// The shell's own small features: the serial line's tab action and the help pages.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::app {

class AppState;

namespace SerialFeature {
    inline constexpr const char* title = "Send Enter (wake the line)";
    // Appends the tab action that writes one carriage return to a serial client's tab.
    void install(AppState& app);
} // namespace SerialFeature

namespace HelpFeature {
    // Opens the local help page (at the section, through a redirect page written to the
    // private temporary folder), else the online help for the section on the web site `site`.
    void open(const std::optional<std::string>& section, const std::string& site);
    // The local help: the installed resources, then, in developer builds, the source tree
    // found from the executable's folder. Never the working folder.
    std::optional<std::filesystem::path> offlinePage();
    // Writes `html` as open.html in a private folder; nothing on failure.
    std::optional<std::filesystem::path> write(const std::string& html);
    // Seam: how a file or address is opened (the desktop's default handler).
    void setOpener(std::function<void(const std::string&)> open);
} // namespace HelpFeature

} // namespace ostrel::app
