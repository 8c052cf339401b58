#include "Ostrel/App/OstrelApp.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppComposition.h"
#include "Ostrel/App/PostedWork.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Background/BackgroundFeature.h"
#include "Ostrel/Background/LoginItem.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/Reports/ReportsFeature.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/App/AppIcon.h"
#include "Ostrel/App/AppWindow.h"
#include "Ostrel/Tabs/TabListAdapter.h"
#include "Ostrel/Tabs/TerminalArea.h"
#include "Ostrel/App/QtMainQueue.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelAppCore/Control/QuestionQueue.h"
#include "OstrelAppCore/Settings/AppSettings.h"
#include "OstrelAppCore/Launch/BackgroundLogic.h"
#include "OstrelAppCore/Launch/LaunchOptions.h"
#include "OstrelPlatform/Keychain.h"
#include "OstrelPlatform/Product.h"
#include "OstrelSessions/Local/AbandonedChildren.h"

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace ostrel::app {

namespace {

namespace fs = std::filesystem;

int quitPipe[2] = {-1, -1};

// SIGTERM, SIGINT and SIGHUP (the terminal it was started from closing) end the application
// through its event loop, so the vault is flushed, the lock released and a demo's folder removed
// as on any quit.
void requestQuit(int)
{
    const char byte = 'q';
    (void)!::write(quitPipe[1], &byte, 1);
}

// Caught from the start, before anything (a demo's folder) exists that the end must remove: a
// signal that comes before the event loop turns waits in the pipe until it does.
void catchQuitSignals()
{
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = requestQuit;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    // A hang-up someone chose to ignore (`nohup ostrel`) stays ignored.
    struct sigaction hangUp {};
    if (::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        ::sigaction(SIGHUP, &action, nullptr);
    // A wait for a keyring that does not answer ends with the signal, so the quit comes at once.
    platform::Keychain::setInterrupt(quitPipe[0]);
}

void quitOnSignals(QApplication& application, std::function<void()> quit)
{
    if (quitPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, std::move(quit));
}

} // namespace

std::optional<std::string> OstrelApp::argument(const std::vector<std::string>& arguments, std::string_view name)
{
    const auto at = std::find(arguments.begin(), arguments.end(), name);
    if (at == arguments.end() || at + 1 == arguments.end())
        return std::nullopt;
    return *(at + 1);
}

int OstrelApp::run(int argc, char** argv, StartDecision decision)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    if (const auto missing = missingDisplay()) {
        std::fputs(missing->c_str(), stderr);
        return 1;
    }
    catchQuitSignals();

    QApplication application(argc, argv);
    // Whatever is posted while the rest of this function's objects go is dropped too, last of
    // all, while the application is whole.
    const PostedWorkDrop dropPostedWorkAtTheEnd;
    QApplication::setApplicationName(views::q(product::name));
    QGuiApplication::setDesktopFileName(views::q(product::applicationId));
    QApplication::setWindowIcon(AppIcon::icon());
    installQtMainQueue();

    // The root state first: a demo makes its own folder, which then holds every file of the
    // run, the settings file among them.
    const auto app = AppState::make(arguments, AppComposition::parts());
    // The settings object lives for the process; reports hold it weakly.
    core::AppSettings& settings = SettingsFeature::settings(arguments);
    const std::shared_ptr<core::AppSettings> settingsHandle(&settings, [](core::AppSettings*) {});
    ThemeController::apply(SettingsFeature::theme(arguments, settings));
    ReportsFeature::start(settingsHandle, {.isDemo = app->isDemo()});

    auto& controller = BackgroundFeature::controller();
    SingleCopy::lock() = std::move(decision.lock);
    const bool background = core::LaunchOptions::background(arguments, LaunchEvents::startedAsLoginItem());
    // The window's one tab model, for the whole run.
    const WindowedParts parts = AppComposition::window(app);
    AppWindow* window = parts.window;

    // The ordered end, run once while the event loop still turns (so what the windows leave
    // to it is done): the tray (which releases the lock), the features' own steps, every tab
    // and pop-out window, the background connections, then the vault written to disk.
    bool ended = false;
    const auto shutdown = [&] {
        if (std::exchange(ended, true))
            return;
        // The questions up or waiting are refused, and so is every one asked from now on.
        app->questions->close();
        controller.stop();
        const auto hooks = std::move(app->signOutHooks);
        for (const auto& hook : hooks)
            hook();
        parts.model->closeAll();
        if (app->connections)
            app->connections->closeAll();
        app->saveVault();
    };
    const auto quit = [&] {
        shutdown();
        QCoreApplication::quit();
    };
    const auto askToQuit = [&] {
        if (confirmQuit(controller))
            quit();
    };
    quitOnSignals(application, quit);
    app->requestQuit = askToQuit;
    controller.requestQuit = askToQuit;
    controller.openMainWindow = [window] {
        window->show();
        window->raise();
        window->activateWindow();
    };
    controller.start(app, parts.tabs, background);
    window->show();
    if (!background && std::find(arguments.begin(), arguments.end(), "--no-activate") == arguments.end()) {
        window->raise();
        window->activateWindow();
    }

    // The desktop session ending quits without asking, like any logout.
    QObject::connect(&application, &QGuiApplication::commitDataRequest, &application, [&](QSessionManager&) {
        controller.quitting = true;
        quit();
    });
    // Any other end of the loop (the last window closed) still ends in order.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, &application, shutdown);
    const int status = application.exec();
    shutdown();
    app->requestQuit = nullptr;
    dropPostedWork();
    delete window;
    // The shells the closed tabs hung up: none is left running (sudo's monitor, a shell that
    // ignores its hang-up), within a bounded time.
    sessions::AbandonedChildren::drain(sessions::AbandonedChildren::ExitWait);
    return status;
}

void OstrelApp::tell(int argc, char** argv, const std::string& notice)
{
    if (missingDisplay())
        return;
    QApplication application(argc, argv);
    QApplication::setWindowIcon(AppIcon::icon());
    Prompts::notice("Ostrel didn't start", notice);
}

std::optional<std::string> OstrelApp::missingDisplay()
{
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    // A platform chosen by name (offscreen, vnc, ...) needs no display, and Qt reports its own.
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string chosen = platform ? platform : "";
    const bool desktop = chosen.empty() || chosen.rfind("xcb", 0) == 0 || chosen.rfind("wayland", 0) == 0;
    if (!desktop || set("DISPLAY") || set("WAYLAND_DISPLAY"))
        return std::nullopt;
    return std::string("Ostrel needs a graphical session: no X or Wayland display was found.\n");
}

bool OstrelApp::confirmQuit(BackgroundController& controller)
{
    if (controller.quitting)
        return true;
    if (const auto message = core::BackgroundLogic::confirmText(controller.work(), "Quitting Ostrel")) {
        if (!Prompts::confirm("Quit Ostrel?", *message, "Quit", Destructive::Yes))
            return false;
    }
    controller.quitting = true;
    return true;
}

} // namespace ostrel::app
