#include "Ostrel/App/AppCommands.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Assistant/AssistantCenter.h"

namespace ostrel::app {

namespace {

MenuCommand separator()
{
    return {};
}

} // namespace

std::vector<CommandMenu> AppCommands::build(const std::shared_ptr<TabList>& tabs, const std::shared_ptr<AppState>& app,
                                            std::function<void()> openHelp)
{
    const std::weak_ptr<TabList> weakTabs = tabs;
    const std::weak_ptr<AppState> weakApp = app;
    // The tab commands act on the tab of the window that has the focus; a page covers only the
    // main window's tabs.
    const auto current = tabs ? tabs->focused() : nullptr;
    const auto selected = tabs ? tabs->current() : nullptr;
    const bool poppedOut = current && (!selected || current->id() != selected->id());
    const bool pageShown = app && app->page.get().has_value() && !poppedOut;
    const bool noTab = !current || pageShown;
    const bool signedOut = !app || !app->signedIn.get();
    const bool noTabsOpen = !tabs || tabs->tabs().empty();
    const auto target = current ? (current->activeSplit() ? current->activeSplit() : current) : nullptr;

    // Each action looks its objects up again when it runs: the menu may outlive them.
    const auto onTab = [weakTabs](auto act) {
        return [weakTabs, act] {
            if (auto model = weakTabs.lock())
                if (auto tab = model->focused())
                    act(*model, tab);
        };
    };
    const auto newTab = [weakTabs, weakApp](bool admin) {
        return [weakTabs, weakApp, admin] {
            if (auto self = weakApp.lock())
                self->page.set(std::nullopt);
            if (auto model = weakTabs.lock())
                model->newLocalTab(admin);
        };
    };
    const auto assistant = [weakApp](auto act) {
        return [weakApp, act] {
            if (auto self = weakApp.lock())
                if (auto centre = self->assistant())
                    act(*centre);
        };
    };

    std::vector<CommandMenu> menus;
    menus.push_back({"File",
                     {{"New Tab", "Ctrl+Shift+T", !signedOut, newTab(false)},
                      {"New Administrator Tab", "", !signedOut, newTab(true)},
                      {"New Client…", "Ctrl+Shift+N", !signedOut,
                       [weakApp] {
                           if (auto self = weakApp.lock())
                               self->newClient();
                       }},
                      separator(),
                      {"Duplicate Tab", "Ctrl+Alt+Shift+D", !noTab, onTab([](TabList& m, auto tab) { m.duplicate(tab); })},
                      {"Split Right", "Ctrl+Shift+D", !noTab, onTab([](TabList& m, auto tab) { m.split(tab); })},
                      {"Move Tab to Its Own Window", "", !noTab, onTab([](TabList& m, auto tab) { m.popOut(tab); })},
                      separator(),
                      {"Close Tab", "Ctrl+Shift+W", !noTabsOpen || poppedOut, onTab([](TabList& m, auto tab) {
                           if (auto pane = tab->activeSplit())
                               m.closePane(pane);
                           else
                               m.close(tab);
                       })},
                      separator(),
                      {"Quit", "Ctrl+Q", true,
                       [weakApp] {
                           if (auto self = weakApp.lock(); self && self->requestQuit)
                               self->requestQuit();
                       }}}});
    const auto onPane = [onTab](auto act) {
        return onTab([act](TabList&, std::shared_ptr<TabItem> tab) {
            auto pane = tab->activeSplit();
            act(*(pane ? pane : tab));
        });
    };
    menus.push_back({"Edit",
                     {{"Copy", "Ctrl+Shift+C", !noTab, onPane([](TabItem& pane) { pane.copy(); })},
                      {"Paste", "Ctrl+Shift+V", !noTab, onPane([](TabItem& pane) { pane.paste(); })},
                      separator(),
                      {"Clear Scrollback", "Ctrl+Alt+Shift+K", !noTab, onTab([](TabList&, auto tab) {
                           auto pane = tab->activeSplit();
                           (pane ? pane : tab)->clearScrollback();
                       })}}});

    const bool chatShown = current && current->panel() == SidePanel::Chat && !pageShown;
    const bool filesShown = current && current->panel() == SidePanel::Files;
    const bool sidebar = tabs && tabs->sidebarShown();
    menus.push_back({"View",
                     {{"Search or Ask…", "Ctrl+Shift+K", !signedOut,
                       assistant([](AssistantCommands& centre) { centre.showSearch(""); })},
                      {chatShown ? "Hide Assistant" : "Show Assistant", "Ctrl+Shift+J", !signedOut,
                       assistant([](AssistantCommands& centre) { centre.toggle(); })},
                      separator(),
                      {sidebar ? "Hide Sidebar" : "Show Sidebar", "Ctrl+Shift+B", !signedOut,
                       [weakTabs] {
                           if (auto model = weakTabs.lock())
                               model->setSidebarShown(!model->sidebarShown());
                       }},
                      {filesShown ? "Hide Files Panel" : "Show Files Panel", "Ctrl+Shift+F", !noTab,
                       onTab([](TabList&, auto tab) {
                           tab->setPanel(tab->panel() == SidePanel::Files ? std::nullopt
                                                                          : std::optional(SidePanel::Files));
                       })}}});

    const bool broadcasting = tabs && tabs->broadcasting();
    menus.push_back({"Session",
                     {{"Reconnect", "Ctrl+Shift+R", !noTab, onTab([](TabList&, std::shared_ptr<TabItem> tab) {
                           auto root = tab->owner() ? tab->owner() : tab;
                           root->connect();
                           for (const auto& split : root->splits())
                               split->connect();
                       })},
                      {"Rename Tab…", "", !noTab, onTab([](TabList& m, auto tab) { m.rename(tab); })},
                      separator(),
                      {broadcasting ? "Stop Broadcasting Typing" : "Broadcast Typing to All Tabs", "Ctrl+Shift+I",
                       !noTabsOpen,
                       [weakTabs] {
                           if (auto model = weakTabs.lock())
                               model->setBroadcasting(!model->broadcasting());
                       }},
                      {target && target->isRecording() ? "Stop Recording" : "Record Session", "", !noTab,
                       onTab([](TabList& m, auto tab) { m.toggleRecording(tab); })},
                      {target && target->isLogging() ? "Stop Logging to File" : "Log to File", "", !noTab,
                       onTab([](TabList& m, auto tab) { m.toggleLog(tab); })}}});

    const auto stepBy = [weakTabs](int by) {
        return [weakTabs, by] {
            if (auto model = weakTabs.lock())
                model->step(by);
        };
    };
    // Signed out there is no sidebar and no tab to step to: nothing offered does nothing.
    CommandMenu window{"Window",
                       {{"Show Next Tab", "Ctrl+Shift+]", !signedOut, stepBy(+1)},
                        {"Show Previous Tab", "Ctrl+Shift+[", !signedOut, stepBy(-1)},
                        {"Next Tab", "Ctrl+Tab", !signedOut, stepBy(+1)},
                        {"Previous Tab", "Ctrl+Shift+Tab", !signedOut, stepBy(-1)}}};
    for (int position = 0; position < 9; ++position) {
        const std::string digit = std::to_string(position + 1);
        window.items.push_back({"Tab " + digit, "Ctrl+Shift+" + digit, !signedOut, [weakTabs, weakApp, position] {
                                    if (auto self = weakApp.lock())
                                        self->page.set(std::nullopt);
                                    if (auto model = weakTabs.lock())
                                        model->selectIndex(position);
                                }});
    }
    menus.push_back(std::move(window));
    // "?" is itself a shifted key: the desktop reports Ctrl+Shift+/ as Ctrl+?, which is how the
    // toolkit must be told the binding, whatever the keyboard layout.
    menus.push_back({"Help", {{"Ostrel Help", "Ctrl+?", true, std::move(openHelp)}}});
    return menus;
}

} // namespace ostrel::app
