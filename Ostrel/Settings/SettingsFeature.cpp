#include "Ostrel/Settings/SettingsFeature.h"

#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelPlatform/MainQueue.h"

#include <QTimer>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace ostrel::app {


namespace {

bool has(const std::vector<std::string>& arguments, const char* key)
{
    return std::find(arguments.begin(), arguments.end(), key) != arguments.end();
}

} // namespace

core::AppSettings& SettingsFeature::settings(const std::vector<std::string>& arguments)
{
    static std::once_flag once;
    static std::unique_ptr<core::AppSettings> shared;
    std::call_once(once, [&] {
        // The demo and the sign-in screen runs never read or change the person's settings,
        // and leave no file behind: theirs live in memory for the run.
        if (has(arguments, "--demo") || has(arguments, "--signin-screen"))
            shared = std::make_unique<core::AppSettings>(core::AppSettings::InMemory{});
        else
            shared = std::make_unique<core::AppSettings>();
        // Said once a run, on the main thread; a later failure is the same story.
        shared->onSaveFailed = [](const std::string& sentence) {
            static std::atomic<bool> told = false;
            if (!told.exchange(true))
                platform::MainQueue::post([sentence] { Prompts::notice("Settings not saved", sentence); });
        };
    });
    return *shared;
}

std::optional<std::string> SettingsFeature::argument(const std::vector<std::string>& arguments, const std::string& key)
{
    const auto found = std::find(arguments.begin(), arguments.end(), key);
    if (found == arguments.end() || found + 1 == arguments.end())
        return std::nullopt;
    return *(found + 1);
}

std::string SettingsFeature::theme(const std::vector<std::string>& arguments, core::AppSettings& settings)
{
    if (auto value = argument(arguments, "--theme"))
        return *value;
    return settings.theme();
}

void SettingsFeature::install(AppState& app)
{
    auto& shared = settings(app.arguments());
    auto center = std::make_shared<SettingsCenter>(app.shared_from_this(), shared);
    app.services.settings = center;
    ThemeController::apply(theme(app.arguments(), shared));

    const std::weak_ptr<SettingsCenter> weakCenter = center;
    app.appearanceFor = [weakCenter](const std::optional<data::ClientRow>& client) {
        const auto service = weakCenter.lock();
        if (!service)
            return terminal::TerminalAppearance::dark();
        return service->settings.appearance(client ? std::optional(client->id) : std::nullopt,
                                            ThemeController::effective());
    };
    const std::weak_ptr<AppState> weakApp = app.shared_from_this();
    // Offered only while the client is not a favourite: a second pin would do nothing.
    app.clientActions.emplace_back(
        "Pin to favourites",
        [weakCenter](const data::ClientRow& client) {
            if (auto service = weakCenter.lock())
                service->pin(client);
        },
        [weakCenter](const data::ClientRow& client) {
            const auto service = weakCenter.lock();
            return !service || !service->isPinned(client);
        });
    // And its counterpart, offered only while it is one.
    app.clientActions.emplace_back(
        "Remove from favourites",
        [weakCenter](const data::ClientRow& client) {
            if (auto service = weakCenter.lock())
                service->unpin(client);
        },
        [weakCenter](const data::ClientRow& client) {
            const auto service = weakCenter.lock();
            return service && service->isPinned(client);
        });
    app.clientActions.emplace_back("Duplicate", [weakApp, weakCenter](const data::ClientRow& client) {
        if (!weakCenter.lock())
            return;
        if (auto self = weakApp.lock())
            self->duplicate(client);
    });
    app.clientActions.emplace_back("Appearance…", [weakApp](const data::ClientRow& client) {
        auto self = weakApp.lock();
        if (!self || !self->parts().clientAppearanceSheet)
            return;
        if (auto content = self->parts().clientAppearanceSheet(*self, client))
            self->sheet.set(AppSheet(std::move(content)));
    });
    center->start();
    if (std::find(app.arguments().begin(), app.arguments().end(), "--bench") != app.arguments().end() &&
        app.parts().runBench) {
        // Half a second later, so the main window is up before the benchmark opens over it.
        QTimer::singleShot(500, [run = app.parts().runBench, file = argument(app.arguments(), "--bench")] { run(file); });
    }
}

} // namespace ostrel::app
