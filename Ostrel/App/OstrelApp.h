#pragma once
// The windowed application: the Qt application object, the main queue on its event loop, the
// theme at launch, the error log and crash reports, the main window, and an orderly end on
// quit, on SIGTERM and when the desktop session ends. Main thread.

#include "Ostrel/App/ProcessEntry.h"

namespace ostrel::app {
class BackgroundController;
}

namespace ostrel::app::OstrelApp {

// Runs until the application quits; returns the exit status.
int run(int argc, char** argv, StartDecision decision);

// The question asked before quitting while AI sessions, tunnels or transfers are open; true
// when the quit goes ahead (and from then on closing windows is never intercepted).
bool confirmQuit(BackgroundController& controller);

// Shows a start's notice in a window of its own, when there is a display; no main window.
void tell(int argc, char** argv, const std::string& notice);

// The line to print when the windowed start has no display to open its window on; nothing
// when it has one (or runs on a platform that needs none).
std::optional<std::string> missingDisplay();

// The value after `name` on the command line, when there is one.
std::optional<std::string> argument(const std::vector<std::string>& arguments, std::string_view name);

} // namespace ostrel::app::OstrelApp
