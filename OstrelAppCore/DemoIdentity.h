#pragma once
// The demo start's stand-in home folder for this computer's file system.

#include <optional>
#include <string>

namespace ostrel::core {

namespace DemoIdentity {
    // Present only when the process was started with "--demo": a private folder with a few
    // sample folders and files, made on first use (failures to make them are ignored).
    const std::optional<std::string>& home();
} // namespace DemoIdentity

} // namespace ostrel::core
