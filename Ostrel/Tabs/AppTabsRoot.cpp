#include "Ostrel/Tabs/AppTabsRoot.h"

#include "Ostrel/Control/ControlService.h"

#include "Ostrel/Connections/Connections.h"
#include "Ostrel/Tabs/TabListAdapter.h"

#include "OstrelAppCore/Control/ControlListing.h"
#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelAppCore/Workspace/Workspace.h"

namespace ostrel::app {

namespace {

// An item for a tab the hooks are given by reference; the tab's own shared pointer when it has one.
std::shared_ptr<TabItem> itemOf(SessionTab& tab) { return SessionTabItem::wrap(tab.shared_from_this()); }

} // namespace

std::shared_ptr<core::Workspace> AppTabsRoot::workspace() const
{
    auto app = m_app.lock();
    return app ? app->workspace.get() : nullptr;
}

bool AppTabsRoot::showsPage() const
{
    auto app = m_app.lock();
    return app && app->page.get().has_value();
}

std::shared_ptr<TabLauncher> AppTabsRoot::connections() const
{
    auto app = m_app.lock();
    return app ? app->connections : nullptr;
}

std::optional<data::ClientRow> AppTabsRoot::savedClient(const data::Guid& id) const
{
    if (auto open = workspace())
        for (const auto& client : open->clients())
            if (client.id == id)
                return client;
    return std::nullopt;
}

std::vector<data::ClientRow> AppTabsRoot::savedClients() const
{
    auto open = workspace();
    return open ? open->clients() : std::vector<data::ClientRow>{};
}

std::optional<std::string> AppTabsRoot::storedPassword(const data::Guid& id) const
{
    auto open = workspace();
    const auto client = savedClient(id);
    if (!open || !client)
        return std::nullopt;
    const auto secret = open->secret(*client, core::SecretRead::Unrecorded);
    return secret ? secret->password : std::nullopt;
}

bool AppTabsRoot::aiToolsOn() const
{
    auto open = workspace();
    return !open || core::ControlListing::enabled(*open);
}

bool AppTabsRoot::aiHadSessionOn(const data::Guid& id) const
{
    const auto app = m_app.lock();
    const auto control = app ? app->control() : nullptr;
    return control && control->hadSessionOn(id);
}

void AppTabsRoot::addHistory(const std::optional<data::Guid>& clientId, const std::string& command)
{
    if (auto open = workspace())
        open->addHistory(clientId, command, std::nullopt);
}

void AppTabsRoot::audit(const std::string& kind, const std::string& event, const std::string& target,
                        const data::JSONValue& detail)
{
    if (auto open = workspace())
        open->audit(kind, event, target, detail);
}

void AppTabsRoot::applyAppearance(SessionTab& tab)
{
    auto app = m_app.lock();
    if (app && app->appearanceFor)
        itemOf(tab)->applyAppearance(app->appearanceFor(tab.client));
}

void AppTabsRoot::tabCreated(SessionTab& tab)
{
    auto app = m_app.lock();
    if (!app)
        return;
    auto item = itemOf(tab);
    for (const auto& hook : app->tabCreated)
        hook(*item);
}

bool AppTabsRoot::hasExplainHook() const
{
    auto app = m_app.lock();
    return app && app->terminal().explainFailure != nullptr;
}

void AppTabsRoot::explainFailure(SessionTab& tab, const std::string& command, int64_t code)
{
    auto app = m_app.lock();
    if (!app || !app->terminal().explainFailure)
        return;
    auto item = itemOf(tab);
    app->terminal().explainFailure(*item, command, static_cast<int>(code));
}

std::vector<TabMenuEntry> AppTabsRoot::tabActions(const std::shared_ptr<SessionTab>& tab) const
{
    std::vector<TabMenuEntry> out;
    auto app = m_app.lock();
    if (!app)
        return out;
    auto item = SessionTabItem::wrap(tab);
    for (const auto* action : applicable(app->terminal().tabActions, *item))
        out.push_back({action->title, [run = action->run, item] { run(*item); }});
    return out;
}

void AppTabsRoot::newClient()
{
    if (auto app = m_app.lock(); app && app->workspace.get())
        app->newClient();
}

} // namespace ostrel::app
