#pragma once
// The application's resource files (help, lists, presets), which ship beside the program
// rather than inside it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrel::platform {

namespace Resources {
    // The first of: $OSTREL_RESOURCES; "resources" beside the executable; "../share/ostrel"
    // from the executable's folder; in a developer build, the source tree's "resources". Only a
    // folder that belongs to this account or the system and that no other account can write to
    // counts: its files steer the program (help pages, completion specs, the backend's
    // settings). Nothing when none does.
    std::optional<std::filesystem::path> folder();
    // The source tree this program was built from, in a developer build; nothing in a release
    // build, whose build folder may be long gone and its name free for anyone to take.
    std::optional<std::filesystem::path> sourceTree();
    // "<folder>/<name>.<extension>" when that file exists.
    std::optional<std::filesystem::path> find(std::string_view name, std::string_view extension);
} // namespace Resources

} // namespace ostrel::platform
