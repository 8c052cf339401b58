#pragma once
// The menu bar's commands over the tab model and the root state. Nothing is kept between
// builds: titles, enabled states and targets are worked out afresh each time the menus are
// built, so they are current whenever a menu opens or a shortcut fires.
//
// Shortcuts follow Linux terminals: the original Command key becomes Ctrl+Shift, so the shell
// keeps its Ctrl keys; where Command and Command-Shift share a letter (D, K) the Shift form
// becomes Ctrl+Alt+Shift.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::app {

class AppState;
class TabList;

// What the menus need of the assistant centre.
class AssistantCommands {
public:
    virtual ~AssistantCommands() = default;
    virtual void showSearch(const std::string& text) = 0;
    virtual void toggle() = 0;   // shows or hides the current tab's chat panel
};

struct MenuCommand {
    std::string title;      // empty: a separator line
    std::string shortcut;   // in Qt's portable text form ("Ctrl+Shift+T"); empty: none
    bool enabled = true;
    std::function<void()> run;
    bool separator() const { return title.empty(); }
};

struct CommandMenu {
    std::string title;   // "File", "Edit", "View", "Session", "Window", "Help"
    std::vector<MenuCommand> items;
};

namespace AppCommands {
    // `tabs` may be gone; the tab commands are then disabled. `openHelp` opens the help page.
    std::vector<CommandMenu> build(const std::shared_ptr<TabList>& tabs, const std::shared_ptr<AppState>& app,
                                   std::function<void()> openHelp);
} // namespace AppCommands

} // namespace ostrel::app
