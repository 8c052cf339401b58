#pragma once
// The root state's parts as the windowed application has them: the standard parts and the
// tray mode, whose feature step runs after the features at every sign-in; and the window side
// of a run: the one tab model, its seams to the root state and to the windows, and the main
// window over both.

#include "Ostrel/App/AppState.h"

#include <memory>

namespace ostrel::app {

class AppTabsRoot;
class AppWindow;
class TabsList;
class TabsModel;
class TabWindowsQt;

struct WindowedParts {
    std::shared_ptr<TabsModel> model;
    std::shared_ptr<AppTabsRoot> tabsRoot;
    std::shared_ptr<TabsList> tabs;
    std::shared_ptr<TabWindowsQt> windows;
    // Not shown yet; the caller deletes it after the shutdown.
    AppWindow* window = nullptr;
};

namespace AppComposition {
    AppParts parts();
    // Makes the run's tab model over `app`, sets it as the root state's tab list, and builds
    // the main window that hosts its terminal area.
    WindowedParts window(const std::shared_ptr<AppState>& app);
} // namespace AppComposition

} // namespace ostrel::app
