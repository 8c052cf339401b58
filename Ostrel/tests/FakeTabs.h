#pragma once
// Stand-ins for the tab model and its tabs, recording what was asked of them.

#include "Ostrel/Tabs/TabSeams.h"

#include <memory>
#include <string>
#include <vector>

namespace ostrel::app::test {

class FakeTab : public TabItem {
public:
    explicit FakeTab(std::optional<data::ClientRow> row = std::nullopt, std::string name = "tab")
        : savedClient(std::move(row)), label(std::move(name)) {}
    data::Guid tabId = data::Guid::random();
    std::optional<data::ClientRow> savedClient;
    std::string label;
    std::weak_ptr<TabItem> ownerTab;
    std::shared_ptr<TabItem> focused;
    std::vector<std::shared_ptr<TabItem>> splitPanes;
    std::optional<SidePanel> sidePanel;
    bool recording = false, logging = false, isEnded = false, isConnecting = false, activity = true;
    bool session = true, bracketed = false;
    std::vector<std::string> written, sent;
    int connects = 0, clears = 0, focuses = 0;
    std::vector<terminal::TerminalAppearance> looks;

    data::Guid id() const override { return tabId; }
    std::string title() const override { return label; }
    std::optional<data::ClientRow> client() const override { return savedClient; }
    std::shared_ptr<TabItem> owner() const override { return ownerTab.lock(); }
    std::shared_ptr<TabItem> activeSplit() const override { return focused; }
    std::vector<std::shared_ptr<TabItem>> splits() const override { return splitPanes; }
    std::optional<SidePanel> panel() const override { return sidePanel; }
    void setPanel(std::optional<SidePanel> value) override { sidePanel = value; }
    bool isRecording() const override { return recording; }
    bool isLogging() const override { return logging; }
    bool ended() const override { return isEnded; }
    bool connecting() const override { return isConnecting; }
    void setActivity(bool value) override { activity = value; }
    bool hasSession() const override { return session; }
    void write(const std::string& text) override { written.push_back(text); }
    void connect() override { ++connects; }
    bool bracketedPaste() const override { return bracketed; }
    void send(const std::string& text) override { sent.push_back(text); }
    void applyAppearance(const terminal::TerminalAppearance& look) override { looks.push_back(look); }
    terminal::TerminalAppearance appearance() const override { return looks.empty() ? terminal::TerminalAppearance() : looks.back(); }
    void clearScrollback() override { ++clears; }
    void focus() override { ++focuses; }
    int copies = 0, pastes = 0;
    void copy() override { ++copies; }
    void paste() override { ++pastes; }
};

class FakeTabs : public TabList {
public:
    std::vector<std::shared_ptr<TabItem>> list;
    std::shared_ptr<TabItem> selected;
    bool sidebar = true, broadcast = false;
    std::vector<std::string> calls;   // what was asked, as "name" or "name:title"

    std::vector<std::shared_ptr<TabItem>> tabs() const override { return list; }
    std::shared_ptr<TabItem> current() const override { return selected; }
    std::shared_ptr<TabItem> poppedOut;   // the tab of the active pop-out window, if any
    std::shared_ptr<TabItem> focused() const override { return poppedOut ? poppedOut : selected; }
    void select(const data::Guid& id) override
    {
        for (auto& tab : list)
            if (tab->id() == id)
                selected = tab;
    }
    void selectIndex(int index) override
    {
        calls.push_back("select:" + std::to_string(index));
        if (index >= 0 && index < static_cast<int>(list.size()))
            selected = list[index];
    }
    void step(int by) override { calls.push_back("step:" + std::to_string(by)); }
    void closeAll() override
    {
        calls.push_back("closeAll");
        list.clear();
        selected.reset();
    }
    bool sidebarShown() const override { return sidebar; }
    void setSidebarShown(bool shown) override
    {
        sidebar = shown;
        for (const auto& observer : sidebarObservers)
            observer();
    }
    std::vector<std::function<void()>> sidebarObservers;
    void observeSidebar(std::function<void()> changed) override { sidebarObservers.push_back(std::move(changed)); }
    bool broadcasting() const override { return broadcast; }
    void setBroadcasting(bool on) override { broadcast = on; }
    void newLocalTab(bool admin) override { calls.push_back(admin ? "newLocalTab:admin" : "newLocalTab"); }
    std::vector<sessions::LocalShellProfile> shellList;
    std::vector<sessions::LocalShellProfile> shells() const override { return shellList; }
    void openShell(const std::string& name) override { calls.push_back("openShell:" + name); }
    void openShellWithLogin(const std::string& title, const std::map<std::string, std::string>& environment) override
    {
        calls.push_back("openShellWithLogin:" + title);
        loginEnvironment = environment;
    }
    std::map<std::string, std::string> loginEnvironment;
    void open(const data::ClientRow& client) override { calls.push_back("open:" + client.name); }
    std::shared_ptr<sessions::SshConnection> sshConnection(const data::Guid&) const override { return nullptr; }
    void duplicate(const std::shared_ptr<TabItem>& tab) override { calls.push_back("duplicate:" + tab->title()); }
    void split(const std::shared_ptr<TabItem>& tab) override { calls.push_back("split:" + tab->title()); }
    void popOut(const std::shared_ptr<TabItem>& tab) override { calls.push_back("popOut:" + tab->title()); }
    void close(const std::shared_ptr<TabItem>& tab) override { calls.push_back("close:" + tab->title()); }
    void closePane(const std::shared_ptr<TabItem>& pane) override { calls.push_back("closePane:" + pane->title()); }
    void rename(const std::shared_ptr<TabItem>& tab) override { calls.push_back("rename:" + tab->title()); }
    void toggleRecording(const std::shared_ptr<TabItem>& tab) override { calls.push_back("record:" + tab->title()); }
    void toggleLog(const std::shared_ptr<TabItem>& tab) override { calls.push_back("log:" + tab->title()); }
};

inline data::ClientRow clientWith(const std::string& protocol, const std::string& name = "web")
{
    data::ClientRow row;
    row.id = data::Guid::random();
    row.name = name;
    row.protocol = protocol;
    return row;
}

} // namespace ostrel::app::test
