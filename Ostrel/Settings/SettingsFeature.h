#pragma once
// The first feature installed at sign-in: the process-wide settings object, the command-line
// switch lookup, and the settings service with its hooks and client actions.

#include "OstrelAppCore/Settings/AppSettings.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

class AppState;

namespace SettingsFeature {
    // Made on first use: the person's settings file, or under "--demo" and "--signin-screen"
    // settings in memory, so such runs never read or change the person's own and leave nothing.
    core::AppSettings& settings(const std::vector<std::string>& arguments);
    // The argument right after the first `key`; nothing when absent or last.
    std::optional<std::string> argument(const std::vector<std::string>& arguments, const std::string& key);
    // The theme in effect for this run: "--theme" wins over the settings file.
    std::string theme(const std::vector<std::string>& arguments, core::AppSettings& settings);
    void install(AppState& app);
} // namespace SettingsFeature

} // namespace ostrel::app
