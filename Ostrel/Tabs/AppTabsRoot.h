#pragma once
// The root state as the tab model reaches it: the page in front, the open vault's workspace,
// the appearance provider, the tab-created hooks and the terminal hooks. The launcher comes
// from whoever composes the application. Holds the root state weakly. Main thread only.

#include "Ostrel/Tabs/TabsRoot.h"
#include "Ostrel/App/AppState.h"

#include <functional>
#include <memory>

namespace ostrel::app {

class AppTabsRoot : public TabsRoot {
public:
    explicit AppTabsRoot(std::weak_ptr<AppState> app) : m_app(std::move(app)) {}

    bool showsPage() const override;
    std::shared_ptr<TabLauncher> connections() const override;
    bool hasVault() const override { return workspace() != nullptr; }
    std::optional<data::ClientRow> savedClient(const data::Guid& id) const override;
    std::vector<data::ClientRow> savedClients() const override;
    std::optional<std::string> storedPassword(const data::Guid& id) const override;
    bool aiToolsOn() const override;
    bool aiHadSessionOn(const data::Guid& id) const override;
    void addHistory(const std::optional<data::Guid>& clientId, const std::string& command) override;
    void audit(const std::string& kind, const std::string& event, const std::string& target,
               const data::JSONValue& detail) override;
    void applyAppearance(SessionTab& tab) override;
    void tabCreated(SessionTab& tab) override;
    bool hasExplainHook() const override;
    void explainFailure(SessionTab& tab, const std::string& command, int64_t code) override;
    std::vector<TabMenuEntry> tabActions(const std::shared_ptr<SessionTab>& tab) const override;
    void newClient() override;

private:
    std::shared_ptr<core::Workspace> workspace() const;

    std::weak_ptr<AppState> m_app;
};

} // namespace ostrel::app
