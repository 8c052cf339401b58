#include "Ostrel/Tabs/TabListAdapter.h"

#include "Ostrel/Tabs/TabTerminalView.h"

#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshSession.h"
#include "OstrelTerminalView/TerminalView.h"

namespace ostrel::app {

namespace {

// The session tab behind an item of this adapter; nothing for an item of another kind.
std::shared_ptr<SessionTab> unwrap(const std::shared_ptr<TabItem>& item)
{
    const auto* own = dynamic_cast<const SessionTabItem*>(item.get());
    return own ? own->tab() : nullptr;
}

template <class F> void withTab(const std::shared_ptr<TabItem>& item, F&& run)
{
    if (auto tab = unwrap(item))
        run(tab);
}

} // namespace

std::shared_ptr<TabItem> SessionTabItem::wrap(const std::shared_ptr<SessionTab>& tab)
{
    return tab ? std::make_shared<SessionTabItem>(tab) : nullptr;
}

std::vector<std::shared_ptr<TabItem>> SessionTabItem::splits() const
{
    std::vector<std::shared_ptr<TabItem>> out;
    for (const auto& pane : m_tab->splits.get())
        out.push_back(wrap(pane));
    return out;
}

void SessionTabItem::write(const std::string& text)
{
    m_tab->send(text);
}

void SessionTabItem::send(const std::string& text)
{
    // As if typed: through the view's typing path, so the tab's own rules apply.
    if (m_tab->view().send)
        m_tab->view().send(text);
}

void SessionTabItem::copy()
{
    if (auto* view = dynamic_cast<TabTerminalView*>(&m_tab->view()); view && view->widget())
        view->widget()->copy();
}

void SessionTabItem::paste()
{
    if (auto* view = dynamic_cast<TabTerminalView*>(&m_tab->view()); view && view->widget())
        view->widget()->paste();
}

void SessionTabItem::applyAppearance(const terminal::TerminalAppearance& appearance)
{
    if (auto* view = dynamic_cast<TabTerminalView*>(&m_tab->view()); view && view->widget())
        view->widget()->setAppearanceSettings(appearance);
}

terminal::TerminalAppearance SessionTabItem::appearance() const
{
    if (auto* view = dynamic_cast<TabTerminalView*>(&m_tab->view()); view && view->widget())
        return view->widget()->appearanceSettings();
    return {};
}

std::vector<std::shared_ptr<TabItem>> TabsList::tabs() const
{
    std::vector<std::shared_ptr<TabItem>> out;
    for (const auto& tab : m_model->tabs.get())
        out.push_back(SessionTabItem::wrap(tab));
    return out;
}

std::vector<std::shared_ptr<TabItem>> TabsList::everyTab() const
{
    auto out = tabs();
    for (const auto& [id, tab] : m_model->separateTabs())
        out.push_back(SessionTabItem::wrap(tab));
    return out;
}

void TabsList::newLocalTab(bool asAdministrator)
{
    m_model->newLocalTab(std::nullopt, asAdministrator ? AsAdministrator::Yes : AsAdministrator::No);
}

void TabsList::openShellWithLogin(const std::string& title, const std::map<std::string, std::string>& environment)
{
    m_model->openShellWithLogin(title, environment);
}

void TabsList::openShell(const std::string& name)
{
    std::optional<sessions::LocalShellProfile> chosen;
    for (const auto& shell : m_model->shells())
        if (shell.name == name) {
            chosen = shell;
            break;
        }
    m_model->newLocalTab(chosen, AsAdministrator::No);
}

void TabsList::open(const data::ClientRow& client)
{
    const auto root = m_model->app.lock();
    const auto launcher = root ? root->connections() : nullptr;
    if (launcher)
        m_model->add(m_model->make(client, launcher));
}

std::shared_ptr<sessions::SshConnection> TabsList::sshConnection(const data::Guid& client) const
{
    for (const auto& pane : m_model->allPanes()) {
        if (pane->clientId != client)
            continue;
        const auto ssh = std::dynamic_pointer_cast<sessions::SshSession>(pane->session());
        if (ssh && ssh->connection() && ssh->connection()->isConnected())
            return ssh->connection();
    }
    return nullptr;
}

void TabsList::duplicate(const std::shared_ptr<TabItem>& tab)
{
    withTab(tab, [&](const auto& t) { m_model->duplicate(t); });
}
void TabsList::split(const std::shared_ptr<TabItem>& tab)
{
    withTab(tab, [&](const auto& t) { m_model->split(t); });
}
void TabsList::popOut(const std::shared_ptr<TabItem>& tab)
{
    withTab(tab, [&](const auto& t) { m_model->popOut(t); });
}
void TabsList::close(const std::shared_ptr<TabItem>& tab)
{
    // A popped-out tab's "close" is its window's.
    withTab(tab, [&](const auto& t) {
        if (m_model->separateTabs().count(t->id))
            m_model->closeWindow(t);
        else
            m_model->close(t);
    });
}
void TabsList::closePane(const std::shared_ptr<TabItem>& pane)
{
    withTab(pane, [&](const auto& t) { m_model->closePane(t); });
}
void TabsList::rename(const std::shared_ptr<TabItem>& tab)
{
    withTab(tab, [&](const auto& t) { m_model->rename(t); });
}
void TabsList::toggleRecording(const std::shared_ptr<TabItem>& tab)
{
    withTab(tab, [&](const auto& t) { m_model->toggleRecording(t); });
}
void TabsList::toggleLog(const std::shared_ptr<TabItem>& tab)
{
    withTab(tab, [&](const auto& t) { m_model->toggleLog(t); });
}

} // namespace ostrel::app
