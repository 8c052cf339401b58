#pragma once
// The menu bar over the menu commands: the actions exist all the time and stay enabled while
// their menu is closed, so every shortcut works whatever happened since a menu last opened; an
// open menu shows the titles and enabled states worked out afresh, and a triggered action asks
// the commands again before it runs (a disabled command does nothing). The shortcuts are also
// told to the terminal views, which leave exactly those keys to the application.

#include "Ostrel/App/AppCommands.h"

#include <functional>
#include <vector>

class QMenuBar;

namespace ostrel::app {

void installMenus(QMenuBar& bar, std::function<std::vector<CommandMenu>()> build);

} // namespace ostrel::app
