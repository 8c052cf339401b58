#include "FakeTabs.h"
#include "QtApp.h"

#include "Ostrel/App/AppCommands.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/App/AppMenus.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

using namespace ostrel;
using namespace ostrel::app;
using namespace ostrel::app::test;

namespace {

const MenuCommand& find(const std::vector<CommandMenu>& menus, const std::string& title)
{
    for (const auto& menu : menus)
        for (const auto& item : menu.items)
            if (item.title == title)
                return item;
    throw std::runtime_error("no menu item " + title);
}

class MenuCommands : public testing::Test {
protected:
    MenuCommands()
    {
        qtApp();
        app = AppState::make({"--demo"});   // signed in
        tabs = std::make_shared<FakeTabs>();
        app->tabs = tabs;
        app->page.set(std::nullopt);
    }
    std::vector<CommandMenu> build() { return AppCommands::build(tabs, app, [this] { ++helpOpened; }); }
    std::shared_ptr<FakeTab> addTab(const std::string& name)
    {
        auto tab = std::make_shared<FakeTab>(std::nullopt, name);
        tabs->list.push_back(tab);
        tabs->selected = tab;
        return tab;
    }
    std::shared_ptr<AppState> app;
    std::shared_ptr<FakeTabs> tabs;
    int helpOpened = 0;
};

} // namespace

TEST_F(MenuCommands, EnabledStatesFollowTabsPagesAndSignIn)
{
    struct Case {
        const char* name;
        bool tabs, page, signedIn;
        std::vector<std::pair<const char*, bool>> expected;
    };
    const std::vector<Case> cases = {
        {"no tabs", false, false, true,
         {{"Duplicate Tab", false}, {"Split Right", false}, {"Close Tab", false}, {"Reconnect", false},
          {"Broadcast Typing to All Tabs", false}, {"Clear Scrollback", false}, {"New Tab", true},
          {"New Client…", true}, {"Search or Ask…", true}, {"Show Assistant", true}}},
        {"page over tabs", true, true, true,
         {{"Duplicate Tab", false}, {"Rename Tab…", false}, {"Show Files Panel", false}, {"Close Tab", true},
          {"Broadcast Typing to All Tabs", true}}},
        {"signed out", true, false, false,
         {{"New Tab", false}, {"New Administrator Tab", false}, {"New Client…", false}, {"Search or Ask…", false},
          {"Show Assistant", false}, {"Show Sidebar", false}, {"Hide Sidebar", false}, {"Show Next Tab", false},
          {"Tab 1", false}, {"Ostrel Help", true}, {"Duplicate Tab", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tabs->list.clear();
        tabs->selected.reset();
        if (c.tabs)
            addTab("one");
        app->page.set(c.page ? std::optional(Page::Settings) : std::nullopt);
        app->signedIn.set(c.signedIn);
        const auto menus = build();
        for (const auto& [title, enabled] : c.expected) {
            if (std::string(title) == "Hide Sidebar" || std::string(title) == "Show Sidebar") {
                const bool shown = tabs->sidebarShown();
                if ((std::string(title) == "Hide Sidebar") != shown)
                    continue;
            }
            SCOPED_TRACE(title);
            EXPECT_EQ(find(menus, title).enabled, enabled);
        }
    }
}

TEST_F(MenuCommands, TitlesFollowTheTargetPane)
{
    auto tab = addTab("one");
    auto pane = std::make_shared<FakeTab>(std::nullopt, "pane");
    tab->focused = pane;
    pane->recording = true;   // titles follow the focused pane
    tab->logging = true;
    tab->sidePanel = SidePanel::Chat;
    tabs->sidebar = false;
    tabs->broadcast = true;
    auto menus = build();
    EXPECT_NO_THROW(find(menus, "Stop Recording"));
    EXPECT_NO_THROW(find(menus, "Log to File"));
    EXPECT_NO_THROW(find(menus, "Hide Assistant"));
    EXPECT_NO_THROW(find(menus, "Show Sidebar"));
    EXPECT_NO_THROW(find(menus, "Stop Broadcasting Typing"));
    EXPECT_NO_THROW(find(menus, "Show Files Panel"));
    // With a page shown the assistant item reads "Show", the files item still follows the tab.
    tab->sidePanel = SidePanel::Files;
    app->page.set(Page::Home);
    menus = build();
    EXPECT_NO_THROW(find(menus, "Show Assistant"));
    EXPECT_NO_THROW(find(menus, "Hide Files Panel"));
}

TEST_F(MenuCommands, ActionsReachTheRightTabs)
{
    auto first = addTab("first");
    auto second = addTab("second");
    auto split = std::make_shared<FakeTab>(std::nullopt, "split");
    split->ownerTab = second;
    second->splitPanes = {split};
    tabs->selected = split;   // the current tab is a split pane of "second"
    find(build(), "Reconnect").run();
    EXPECT_EQ(second->connects, 1);
    EXPECT_EQ(split->connects, 1);
    EXPECT_EQ(first->connects, 0);

    tabs->selected = second;
    second->focused = split;
    find(build(), "Close Tab").run();   // a focused split closes alone
    second->focused = nullptr;
    find(build(), "Close Tab").run();
    EXPECT_EQ(tabs->calls, (std::vector<std::string>{"closePane:split", "close:second"}));

    second->sidePanel = SidePanel::Chat;
    find(build(), "Show Files Panel").run();
    EXPECT_EQ(second->sidePanel, SidePanel::Files);
    find(build(), "Hide Files Panel").run();
    EXPECT_EQ(second->sidePanel, std::nullopt);

    tabs->calls.clear();
    app->page.set(Page::Settings);
    find(build(), "Tab 9").run();   // out of range: the page is cleared, nothing else selected
    EXPECT_EQ(app->page.get(), std::nullopt);
    EXPECT_EQ(tabs->selected, second);
    find(build(), "Ostrel Help").run();
    EXPECT_EQ(helpOpened, 1);
    // No assistant registered: the assistant items do nothing.
    EXPECT_NO_THROW(find(build(), "Search or Ask…").run());
}

TEST_F(MenuCommands, ShortcutsUseCtrlShiftAndNeverCollide)
{
    std::set<std::string> seen;
    for (const auto& menu : build())
        for (const auto& item : menu.items) {
            if (item.shortcut.empty())
                continue;
            EXPECT_TRUE(seen.insert(item.shortcut).second) << item.shortcut;
            EXPECT_TRUE(item.shortcut.rfind("Ctrl+", 0) == 0) << item.shortcut;
        }
    EXPECT_EQ(find(build(), "New Tab").shortcut, "Ctrl+Shift+T");
    EXPECT_EQ(find(build(), "Tab 3").shortcut, "Ctrl+Shift+3");
}

// A shortcut works whatever happened since a menu was last open: closed menus keep their
// actions enabled, an open one greys what does not apply, and a trigger checks afresh.
TEST_F(MenuCommands, ShortcutsWorkWithMenusClosedAndOpenMenusShowWhatApplies)
{
    QMainWindow window;
    installMenus(*window.menuBar(), [this] { return build(); });
    QMenu* file = nullptr;
    for (QAction* action : window.menuBar()->actions())
        if (action->text() == "File")
            file = action->menu();
    ASSERT_TRUE(file);
    QAction* duplicate = nullptr;
    for (QAction* action : file->actions())
        if (action->text() == "Duplicate Tab")
            duplicate = action;
    ASSERT_TRUE(duplicate);
    EXPECT_TRUE(duplicate->isEnabled());
    duplicate->trigger();                      // no tab: the command does nothing
    EXPECT_TRUE(tabs->calls.empty());

    emit file->aboutToShow();
    EXPECT_FALSE(duplicate->isEnabled());      // shown greyed while the menu is open
    emit file->aboutToHide();
    EXPECT_TRUE(duplicate->isEnabled());

    addTab("one");                             // no menu opened since
    duplicate->trigger();
    EXPECT_EQ(tabs->calls, (std::vector<std::string>{"duplicate:one"}));
}

// A popped-out tab's window has the focus: the tab commands act on its tab, even with a page
// over the main window; the clipboard commands act on the focused pane; Quit asks the run.
TEST_F(MenuCommands, TabCommandsFollowTheFocusedWindowAndQuitAsksTheRun)
{
    auto main = addTab("main");
    auto popped = std::make_shared<FakeTab>(std::nullopt, "popped");
    auto pane = std::make_shared<FakeTab>(std::nullopt, "pane");
    popped->focused = pane;
    tabs->poppedOut = popped;
    app->page.set(Page::Settings);

    EXPECT_TRUE(find(build(), "Copy").enabled);
    find(build(), "Copy").run();
    find(build(), "Paste").run();
    EXPECT_EQ(pane->copies, 1);
    EXPECT_EQ(pane->pastes, 1);
    EXPECT_EQ(main->copies + main->pastes, 0);
    find(build(), "Close Tab").run();
    popped->focused = nullptr;
    find(build(), "Split Right").run();
    EXPECT_EQ(tabs->calls, (std::vector<std::string>{"closePane:pane", "split:popped"}));

    tabs->poppedOut = nullptr;   // back in the main window, behind its page
    EXPECT_FALSE(find(build(), "Copy").enabled);
    EXPECT_FALSE(find(build(), "Split Right").enabled);

    int asked = 0;
    app->requestQuit = [&] { ++asked; };
    EXPECT_EQ(find(build(), "Quit").shortcut, "Ctrl+Q");
    find(build(), "Quit").run();
    EXPECT_EQ(asked, 1);
}
