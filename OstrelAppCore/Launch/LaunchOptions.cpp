#include "OstrelAppCore/Launch/LaunchOptions.h"

#include <algorithm>

namespace ostrel::core {

bool LaunchOptions::background(const std::vector<std::string>& arguments, bool launchedAsLoginItem)
{
    return launchedAsLoginItem || std::find(arguments.begin(), arguments.end(), backgroundSwitch) != arguments.end();
}

bool LaunchOptions::isPlainStart(const std::vector<std::string>& arguments)
{
    const auto startsWith = [](const std::string& text, std::string_view prefix) {
        return text.compare(0, prefix.size(), prefix) == 0;
    };
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == backgroundSwitch || startsWith(argument, "-psn_"))
            continue;
        if (argument == "--theme" || startsWith(argument, "-NS") || startsWith(argument, "-Apple")) {
            ++i;                    // its value goes with it
            continue;
        }
        return false;
    }
    return true;
}

} // namespace ostrel::core
