#pragma once
// The application's one main window while signed in: a main view over the root state, kept
// with the window host that answers it. The process entry opens it once the root state is
// made (the demo is signed in at once); closing the window deletes it. Main thread.

#include <memory>

class QWidget;

namespace ostrel::app {

class AppState;

// Builds the main window for `app` and shows it. `terminalArea` is the window's tab area;
// none gives an empty one until the tab model provides it.
QWidget* showMainWindow(const std::shared_ptr<AppState>& app, QWidget* terminalArea = nullptr);

} // namespace ostrel::app
