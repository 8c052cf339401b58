#pragma once
// The command line of a windowed start: whether it is plain (takes part in the one-copy rule)
// and whether it starts in the background.

#include <string>
#include <vector>

namespace ostrel::core {

namespace LaunchOptions {
    inline constexpr const char* backgroundSwitch = "--background";

    bool background(const std::vector<std::string>& arguments, bool launchedAsLoginItem);
    // `arguments` without the program path. Only "--background", "--theme VALUE" and the desktop
    // system's own arguments may appear in a plain start.
    bool isPlainStart(const std::vector<std::string>& arguments);
} // namespace LaunchOptions

} // namespace ostrel::core
