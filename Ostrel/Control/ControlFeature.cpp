#include "Ostrel/Control/ControlFeature.h"

#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelGit/UnixSocket.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Control/ControlService.h"
#include "Ostrel/Phone/PhoneFeature.h"
#include "OstrelAI/Json/JSON.h"
#include "OstrelData/JSONValue.h"
#include "OstrelAppCore/Control/ControlNoPrompt.h"
#include "OstrelAppCore/Control/ControlTools.h"
#include "OstrelAppCore/Control/McpConnect.h"
#include "OstrelAppCore/Reports/ErrorReports.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/SerialQueue.h"

#include <chrono>

#include <cstdlib>

namespace ostrel::app {

namespace {

// The socket server of this process: at most one at a time.
std::shared_ptr<core::ControlBridge::Server>& server()
{
    static std::shared_ptr<core::ControlBridge::Server> slot;
    return slot;
}

bool socketNamed()
{
    const char* path = std::getenv(std::string(core::ControlBridge::pathVariable).c_str());
    return path && *path;
}

} // namespace

namespace {

constexpr std::chrono::seconds TakeOverPause{2};
constexpr std::string_view AnotherAnswers = "Another Ostrel is already answering AI tools on ";

// Listens for this sign-in's service. While another process still answers at the socket (a
// copy that hung or is still ending), it is tried again every TakeOverPause, so the socket is
// taken over once that copy has gone instead of staying silent until a restart.
void serveFor(std::weak_ptr<AppState> weakApp, std::weak_ptr<ControlService> weak, bool logged)
{
    const auto app = weakApp.lock();
    const auto service = weak.lock();
    if (!app || !service || app->workspace.get() != service->workspace() || app->services.control != service || server())
        return;
    try {
        // The phone's envelopes (the phone test, Claude Code's phone hooks) go to phone control.
        server() = core::ControlBridge::serveCallers(
            std::nullopt, std::nullopt, PhoneFeature::envelope(weakApp),
            [weak](const std::string& tool, const ai::JSONObject& args, const core::ControlBridge::Caller& caller) {
                const auto self = weak.lock();
                return self ? self->handleFrom(caller, tool, args)
                            : core::ControlBridge::Reply::fail(std::string(core::ControlBridge::notRunning));
            });
    } catch (const std::exception& error) {
        // Logged once, not dropped: AI tools would otherwise look switched on while nothing answers.
        if (!logged)
            core::ErrorReports::log(core::ErrorReports::describe(error, {}), core::ErrorReports::Clock::now(), 1);
        if (!std::string_view(error.what()).starts_with(AnotherAnswers))
            return;
        static auto* clock = new platform::SerialQueue("ostrel.control.takeover");
        clock->after(TakeOverPause, [weakApp, weak] {
            platform::MainQueue::post([weakApp, weak] { serveFor(weakApp, weak, true); });
        });
    }
}

} // namespace

void ControlFeature::install(AppState& app)
{
    if (auto running = std::exchange(server(), nullptr))
        running->stop();
    const auto workspace = app.workspace.get();
    if (!workspace)
        return;
    if (app.isDemo() && !socketNamed())
        return;
    core::ControlNoPrompt::endSessionOnly(*workspace);
    auto service = std::make_shared<ControlService>(app.weak_from_this(), workspace, app.questions);
    app.services.control = service;
    if (app.services.accountsService)
        app.services.accountsService->setAiGate(service->aiGate());
    workspace->onChange([weak = std::weak_ptr<ControlService>(service)] {
        if (const auto self = weak.lock())
            self->switchChanged();
    });
    serveFor(app.weak_from_this(), service, false);
    app.signOutHooks.push_back([weak = std::weak_ptr<ControlService>(service)] {
        if (auto running = std::exchange(server(), nullptr))
            running->stop();
        if (const auto self = weak.lock())
            self->closeEverything();
    });
}

std::string ControlFeature::claudeCodeCommand()
{
    // This very executable (the demo's too), and the socket it listens on when that isn't the
    // default one; each quoted for the shell, so no character of a path runs when it is pasted.
    // The server's name comes before -e: Claude Code's -e takes every word up to the next
    // option, so a name after it is read as a second variable and the line is refused.
    using core::ControlElevation::quote;
    const char* socket = std::getenv(std::string(core::ControlBridge::pathVariable).c_str());
    const std::string environment = socket && *socket && socket != git::UnixSocket::defaultFolder() + "/control.sock"
        ? "-e " + quote(std::string(core::ControlBridge::pathVariable) + "=" + socket) + " "
        : std::string();
    return "claude mcp add --scope user " + std::string(core::ControlTools::serverName) + " " + environment + "-- "
        + quote(core::McpConnect::runningExecutable()) + " " + std::string(core::ControlTools::hostSwitch);
}

} // namespace ostrel::app
