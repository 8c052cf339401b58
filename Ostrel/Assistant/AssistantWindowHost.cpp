#include "Ostrel/Assistant/AssistantWindowHost.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Tabs/TabListAdapter.h"
#include "Ostrel/Tabs/TabsModel.h"
#include "Ostrel/UI/Prompts.h"

#include "OstrelAppCore/AiService/MainThread.h"
#include "OstrelAppCore/Control/ControlError.h"

namespace ostrel::app {

namespace {

bool connected(const SessionTab& tab)
{
    return tab.session() && tab.session()->state() == sessions::SessionState::Connected;
}

} // namespace

std::optional<data::ClientRow> AssistantWindowHost::Tab::client() const
{
    return m_tab->client;
}

std::string AssistantWindowHost::Tab::name() const
{
    return m_tab->name;
}

bool AssistantWindowHost::Tab::isConnected() const
{
    return connected(*m_tab);
}

std::string AssistantWindowHost::Tab::recentText(int64_t lines) const
{
    return m_tab->emulator->recentText(lines);
}

core::PromptState AssistantWindowHost::Tab::promptState() const
{
    return m_tab->promptState();
}

AssistantWindowHost::AssistantWindowHost(std::weak_ptr<AppState> app, std::shared_ptr<core::Workspace> workspace,
                                         Confirm confirm)
    : m_app(std::move(app)), m_workspace(std::move(workspace)), m_confirm(std::move(confirm))
{
    if (!m_confirm)
        m_confirm = &AssistantWindowHost::question;
}

core::HostAnswer AssistantWindowHost::question(const std::string& title, const std::string& message, const std::string& yes)
{
    const auto chosen = Prompts::choose(title, message, {yes, "Cancel", refuseRest}, Destructive::No, Deliberate::Yes);
    if (chosen == size_t{0})
        return core::HostAnswer::Yes;
    return chosen == size_t{2} ? core::HostAnswer::RefuseRest : core::HostAnswer::No;
}

bool AssistantWindowHost::ownsApp(const AppState& app) const
{
    return app.signedIn.get() && app.workspace.get() == m_workspace;
}

std::shared_ptr<core::AssistantTab> AssistantWindowHost::activeTab()
{
    const auto app = m_app.lock();
    if (!app || !ownsApp(*app) || app->page.get())
        return nullptr;
    const auto tabs = TabsList::modelOf(app->tabs);
    const auto current = tabs ? tabs->current() : nullptr;
    if (!current)
        return nullptr;
    if (auto split = current->activeSplit.lock())
        return std::make_shared<Tab>(std::move(split));
    return std::make_shared<Tab>(current);
}

bool AssistantWindowHost::isOpen(const data::ClientRow& client)
{
    const auto app = m_app.lock();
    const auto tabs = app ? TabsList::modelOf(app->tabs) : nullptr;
    if (!tabs)
        return false;
    for (const auto& pane : tabs->allPanes())
        if (pane->client && pane->client->id == client.id && connected(*pane))
            return true;
    return false;
}

std::shared_ptr<core::RemoteFs> AssistantWindowHost::openFiles(const data::ClientRow& client, const core::CancelToken& cancel)
{
    const std::shared_ptr<Connections> connections = core::onMainThread([this] {
        const auto app = m_app.lock();
        return app ? app->connections : nullptr;
    });
    if (!connections)
        throw core::ControlError(signedOut);
    try {
        const auto connection = connections->ssh(client, Questions::Never, "files");
        return core::RemoteFs::open(client.name, connection, cancel);
    } catch (const core::ControlError&) {
        throw;
    } catch (const CancelledError&) {
        throw;
    } catch (const std::exception& error) {
        if (cancel.isCancelled())
            throw CancelledError("Cancelled.");
        throw core::ControlError(Connections::explain(error));
    }
}

core::HostAnswer AssistantWindowHost::ask(const std::string& title, const std::string& message, const std::string& yes)
{
    const auto app = m_app.lock();
    if (!app || !ownsApp(*app))
        return core::HostAnswer::No;
    return m_confirm(title, message, yes);
}

} // namespace ostrel::app
