#pragma once
// What the root state, the menus, the settings service and the tray need of the terminal tabs
// and their model. The tab model and the session tab implement these; everything here reads
// them through these interfaces only, so it is built and tested before and apart from them.

#include "Ostrel/Home/Page.h"
#include "OstrelData/ClientRows.h"
#include "OstrelData/Guid.h"
#include "OstrelSessions/Local/LocalShells.h"
#include "OstrelTerminal/TerminalAppearance.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::sessions {
class SshConnection;
}

namespace ostrel::app {

class TabItem {
public:
    virtual ~TabItem() = default;
    virtual data::Guid id() const = 0;
    virtual std::string title() const = 0;
    virtual std::optional<data::ClientRow> client() const = 0;   // the saved client, if any
    virtual std::shared_ptr<TabItem> owner() const = 0;          // for a split pane: its tab
    virtual std::shared_ptr<TabItem> activeSplit() const = 0;    // the focused split pane
    virtual std::vector<std::shared_ptr<TabItem>> splits() const = 0;
    virtual std::optional<SidePanel> panel() const = 0;
    virtual void setPanel(std::optional<SidePanel> panel) = 0;
    virtual bool isRecording() const = 0;
    virtual bool isLogging() const = 0;
    virtual bool ended() const = 0;
    virtual bool connecting() const = 0;
    virtual void setActivity(bool activity) = 0;

    // The session: whether there is one, and writing to it.
    virtual bool hasSession() const = 0;
    virtual void write(const std::string& text) = 0;
    virtual void connect() = 0;

    // The terminal view: whether the program turned bracketed paste on, handing text to it as
    // if typed, its appearance, clearing its scrollback, taking the keyboard focus.
    virtual bool bracketedPaste() const = 0;
    virtual void send(const std::string& text) = 0;
    virtual void applyAppearance(const terminal::TerminalAppearance& appearance) = 0;
    virtual terminal::TerminalAppearance appearance() const = 0;   // what the view shows now
    virtual void clearScrollback() = 0;
    virtual void focus() = 0;
    // The clipboard: the view's selection copied, the clipboard's text pasted as a paste.
    virtual void copy() = 0;
    virtual void paste() = 0;
};

class TabList {
public:
    virtual ~TabList() = default;
    virtual std::vector<std::shared_ptr<TabItem>> tabs() const = 0;   // the top-level tabs
    // The top-level tabs and then those moved to windows of their own.
    virtual std::vector<std::shared_ptr<TabItem>> everyTab() const { return tabs(); }
    virtual std::shared_ptr<TabItem> current() const = 0;
    // The tab of the window that has the focus: a popped-out tab while its own window is the
    // active one, else the current tab.
    virtual std::shared_ptr<TabItem> focused() const = 0;
    virtual void select(const data::Guid& tab) = 0;
    virtual void selectIndex(int index) = 0;                          // out of range: nothing
    virtual void step(int by) = 0;                                    // wraps around
    // Closes every tab, pop-outs included; the list is then empty and nothing is selected.
    virtual void closeAll() = 0;
    virtual bool sidebarShown() const = 0;
    virtual void setSidebarShown(bool shown) = 0;
    // Calls `changed` after every change of the sidebar switch, for as long as the list lives.
    virtual void observeSidebar(std::function<void()> changed) = 0;
    virtual bool broadcasting() const = 0;
    virtual void setBroadcasting(bool on) = 0;

    virtual void newLocalTab(bool asAdministrator) = 0;               // the first shell
    // This computer's shells, found once for the run.
    virtual std::vector<sessions::LocalShellProfile> shells() const = 0;
    // A tab on the first shell of that name, else on the first shell.
    virtual void openShell(const std::string& name) = 0;
    // A local shell tab titled `title` whose environment carries a saved login's variables.
    virtual void openShellWithLogin(const std::string& title, const std::map<std::string, std::string>& environment) = 0;
    // A new tab on the saved client, its sessions made by the root state's launcher; nothing
    // without one.
    virtual void open(const data::ClientRow& client) = 0;
    // The connected SSH transport of the first tab or pane on that client, in tab order.
    virtual std::shared_ptr<sessions::SshConnection> sshConnection(const data::Guid& client) const = 0;
    virtual void duplicate(const std::shared_ptr<TabItem>& tab) = 0;
    virtual void split(const std::shared_ptr<TabItem>& tab) = 0;
    virtual void popOut(const std::shared_ptr<TabItem>& tab) = 0;
    // A popped-out tab closes with its window.
    virtual void close(const std::shared_ptr<TabItem>& tab) = 0;
    virtual void closePane(const std::shared_ptr<TabItem>& pane) = 0;
    virtual void rename(const std::shared_ptr<TabItem>& tab) = 0;
    virtual void toggleRecording(const std::shared_ptr<TabItem>& tab) = 0;
    virtual void toggleLog(const std::shared_ptr<TabItem>& tab) = 0;
};

} // namespace ostrel::app
