#include "Ostrel/Control/ConnectFeature.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Control/ConnectCenter.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "OstrelAppCore/Control/ControlListing.h"
#include "OstrelAppCore/Control/McpConnect.h"
#include "OstrelAppCore/Demo/DemoIdentity.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"

#include <cstdlib>

namespace ostrel::app {

std::optional<std::string> ConnectFeature::home(const std::vector<std::string>& arguments)
{
    if (const char* value = std::getenv(demoVariable); value && *value) {
        std::string folder = value;
        if (folder.starts_with('~'))
            folder = platform::Paths::home().string() + folder.substr(1);
        return folder;
    }
    if (core::DemoIdentity::isDemo(arguments))
        return std::nullopt;
    return platform::Paths::home().string();
}

void ConnectFeature::install(AppState& app)
{
    auto center = std::make_shared<ConnectCenter>(home(app.arguments()), core::McpConnect::runningExecutable(),
                                                  SettingsFeature::settings(app.arguments()));
    app.services.connect = center;
    center->refresh();
    // After the sign-in has finished entering the app, and only with a vault open.
    platform::MainQueue::post([weak = app.weak_from_this()] {
        const auto self = weak.lock();
        const auto made = self ? self->connectCenter() : nullptr;
        const auto workspace = self ? self->workspace.get() : nullptr;
        if (made && workspace)
            made->askAlwaysOnce(core::ControlListing::enabled(*workspace));
    });
}

} // namespace ostrel::app
