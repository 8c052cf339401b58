#pragma once
// The menu bar over the menu commands: the actions exist all the time (so their shortcuts
// work with every menu closed) and take their titles and enabled states afresh from the
// commands each time a menu opens; a triggered action asks the commands again before it runs.

#include "Ostrel/App/AppCommands.h"

#include <functional>
#include <vector>

class QMenuBar;

namespace ostrel::app {

void installMenus(QMenuBar& bar, std::function<std::vector<CommandMenu>()> build);

} // namespace ostrel::app
