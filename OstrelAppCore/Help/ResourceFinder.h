#pragma once
// Finding a resource file: in the installed resources folder, else in the development tree,
// walking up from the executable's folder (never from the working folder, where anyone could
// have put a file), and never into or past a folder another account can change.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

namespace ResourceFinder {
    // The resources folder's place in a development tree.
    inline constexpr const char* repositoryFolder = "resources";
    using Exists = std::function<bool(const std::string&)>;

    // `levels` folders per start at most (the start and its ancestors), at least one.
    std::optional<std::filesystem::path> find(std::string_view relative,
                                              const std::optional<std::filesystem::path>& resources,
                                              std::string_view repository,
                                              const std::vector<std::filesystem::path>& starts, int levels,
                                              const Exists& exists = {});
    // The folder of the running executable in a developer build; none in a release build.
    std::vector<std::filesystem::path> defaultStarts();
} // namespace ResourceFinder

namespace HelpPages {
    inline constexpr const char* file = "help/index.html";
    // The help on the product's web site `site` (a host name); ends in "/".
    std::string onlineAddress(std::string_view site);
    // The section when it is made of ASCII letters, digits, "-" and "_" only.
    std::optional<std::string> anchor(const std::optional<std::string>& section);
    std::string online(std::string_view site, const std::optional<std::string>& section);
    // A page that sends the browser to `page` at the section at once; none for a bad section.
    std::optional<std::string> redirectPage(std::string_view pageAddress, std::string_view section);
} // namespace HelpPages

} // namespace ostrel::core
