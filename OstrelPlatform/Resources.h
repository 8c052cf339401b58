#pragma once
// The application's resource files (help, lists, presets), which ship beside the program
// rather than inside it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrel::platform {

namespace Resources {
    // The first of: $OSTREL_RESOURCES; "resources" beside the executable; "../share/ostrel"
    // from the executable's folder; the source tree's "resources". Nothing when none exists.
    std::optional<std::filesystem::path> folder();
    // "<folder>/<name>.<extension>" when that file exists.
    std::optional<std::filesystem::path> find(std::string_view name, std::string_view extension);
} // namespace Resources

} // namespace ostrel::platform
