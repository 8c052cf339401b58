#pragma once
// The folder completion lists in for a tab.

#include "Ostrel/Tabs/SessionTab.h"

#include <optional>
#include <string>

namespace ostrel::app {

// With the shell integration's marks, the folder its hook reported last: any output can set
// the tab's folder (OSC 7, a title ending ": /path"), never this. Without them, the tab's.
inline std::optional<std::string> listingFolder(const SessionTab& tab)
{
    if (const auto& hook = tab.emulator->hookWorkingDirectory())
        return hook;
    return tab.workingDirectory;
}

} // namespace ostrel::app
