#pragma once
// The tab model and its session tabs as the root state, the menus and the settings service see
// them (TabList, TabItem). An item wraps one SessionTab and is made afresh on each call; two
// items of one tab compare equal by id. Main thread only.

#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/Tabs/TabSeams.h"

#include <memory>

namespace ostrel::app {

class SessionTabItem : public TabItem {
public:
    explicit SessionTabItem(std::shared_ptr<SessionTab> tab) : m_tab(std::move(tab)) {}
    const std::shared_ptr<SessionTab>& tab() const { return m_tab; }
    static std::shared_ptr<TabItem> wrap(const std::shared_ptr<SessionTab>& tab);

    data::Guid id() const override { return data::Guid(m_tab->id); }
    std::string title() const override { return m_tab->customTitle.get().value_or(m_tab->title.get()); }
    std::optional<data::ClientRow> client() const override { return m_tab->client; }
    std::shared_ptr<TabItem> owner() const override { return wrap(m_tab->owner.lock()); }
    std::shared_ptr<TabItem> activeSplit() const override { return wrap(m_tab->activeSplit.lock()); }
    std::vector<std::shared_ptr<TabItem>> splits() const override;
    std::optional<SidePanel> panel() const override { return m_tab->panel.get(); }
    void setPanel(std::optional<SidePanel> panel) override { m_tab->panel.set(panel); }
    bool isRecording() const override { return m_tab->isRecording.get(); }
    bool isLogging() const override { return m_tab->isLogging.get(); }
    bool ended() const override { return m_tab->ended.get().has_value(); }
    bool connecting() const override { return m_tab->connecting.get(); }
    void setActivity(bool activity) override { m_tab->activity.set(activity); }
    bool hasSession() const override { return m_tab->session() != nullptr; }
    void write(const std::string& text) override;
    void connect() override { m_tab->connect(); }
    bool bracketedPaste() const override { return m_tab->emulator->bracketedPaste(); }
    void send(const std::string& text) override;
    void applyAppearance(const terminal::TerminalAppearance& appearance) override;
    terminal::TerminalAppearance appearance() const override;
    void clearScrollback() override { m_tab->emulator->clearScrollback(); }
    void focus() override { m_tab->view().focus(); }
    void copy() override;
    void paste() override;

private:
    std::shared_ptr<SessionTab> m_tab;
};

class TabsList : public TabList {
public:
    explicit TabsList(std::shared_ptr<TabsModel> model) : m_model(std::move(model)) {}
    // The window's tab model behind the seam, for the features that work with its tabs.
    const std::shared_ptr<TabsModel>& model() const { return m_model; }
    static std::shared_ptr<TabsModel> modelOf(const std::weak_ptr<TabList>& tabs)
    {
        const auto list = std::dynamic_pointer_cast<TabsList>(tabs.lock());
        return list ? list->m_model : nullptr;
    }

    std::vector<std::shared_ptr<TabItem>> tabs() const override;
    std::vector<std::shared_ptr<TabItem>> everyTab() const override;
    std::shared_ptr<TabItem> current() const override { return SessionTabItem::wrap(m_model->current()); }
    std::shared_ptr<TabItem> focused() const override { return SessionTabItem::wrap(m_model->focusedTab()); }
    void select(const data::Guid& tab) override { m_model->setSelected(tab.uuid()); }
    void selectIndex(int index) override { m_model->select(index); }
    void step(int by) override { m_model->step(by); }
    // Signing out and locking leave no tab behind: every tab is closed, then forgotten.
    void closeAll() override
    {
        m_model->closeAll();
        m_model->tabs.set({});
        m_model->setSelected(std::nullopt);
    }
    bool sidebarShown() const override { return m_model->sidebarShown.get(); }
    void setSidebarShown(bool shown) override { m_model->sidebarShown.set(shown); }
    void observeSidebar(std::function<void()> changed) override { m_model->sidebarShown.observe(std::move(changed)); }
    bool broadcasting() const override { return m_model->broadcasting().get(); }
    void setBroadcasting(bool on) override { m_model->setBroadcasting(on); }
    void newLocalTab(bool asAdministrator) override;
    std::vector<sessions::LocalShellProfile> shells() const override { return m_model->shells(); }
    void openShell(const std::string& name) override;
    void openShellWithLogin(const std::string& title, const std::map<std::string, std::string>& environment) override;
    void open(const data::ClientRow& client) override;
    std::shared_ptr<sessions::SshConnection> sshConnection(const data::Guid& client) const override;
    void duplicate(const std::shared_ptr<TabItem>& tab) override;
    void split(const std::shared_ptr<TabItem>& tab) override;
    void popOut(const std::shared_ptr<TabItem>& tab) override;
    void close(const std::shared_ptr<TabItem>& tab) override;
    void closePane(const std::shared_ptr<TabItem>& pane) override;
    void rename(const std::shared_ptr<TabItem>& tab) override;
    void toggleRecording(const std::shared_ptr<TabItem>& tab) override;
    void toggleLog(const std::shared_ptr<TabItem>& tab) override;

private:
    std::shared_ptr<TabsModel> m_model;
};

} // namespace ostrel::app
