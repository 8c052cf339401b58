#pragma once
// The main window's host over the root state: what the sidebar, top strip and home page read
// and call, answered from the root state, its settings service and the tab model. Whatever a
// part that is not there would do is nothing. Main thread.

#include "Ostrel/App/WindowHost.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace ostrel::app {

class AppState;
class ConnectCenter;
class SettingsCenter;

class RootWindowHost : public WindowHost {
public:
    explicit RootWindowHost(std::shared_ptr<AppState> app);
    const std::shared_ptr<AppState>& app() const { return m_app; }
    ~RootWindowHost() override;

    void observe(std::function<void()> changed) override;

    core::Workspace* workspace() const override;
    const core::AppSession* session() const override;
    std::optional<Page> page() const override;
    void setPage(std::optional<Page> page) override;
    bool hasSettingsCenter() const override;
    std::shared_ptr<AccountsModel> accounts() const override;
    bool sidebarShown() const override;
    std::vector<ClientMenuAction> clientActions() const override;
    std::vector<HomeButton> homeActions() const override;
    std::vector<LocalShell> shells() const override;
    std::optional<UpdateNotice> update() const override;
    std::optional<std::string> backupError() const override;
    std::string noPromptNotice() const override;
    std::shared_ptr<AppState> root() const override { return m_app; }
    AiOfferSource* aiOffer() const override;

    void connect(const data::ClientRow& client) override;
    void newLocalTab(const LocalShell& shell) override;
    void openClientDialog(const std::optional<data::ClientRow>& editing) override;
    void deleteClient(const data::ClientRow& client) override;
    void addFolder() override;
    void importClients() override;
    void showQr(const data::Folder& folder) override;
    void exportHosts(const data::Folder& folder) override;
    void openTransfer(const std::optional<data::ClientRow>& client) override;
    void openFiles(const data::ClientRow& client) override;
    void runFavorite(const data::FavoriteRow& favorite) override;
    void unpin(const data::FavoriteRow& favorite) override;
    void openSearch() override;
    void openHelp() override;
    void changePassword(PasswordChange kind) override;
    std::shared_ptr<PeopleModel> people() const override;
    void signOut() override;
    void openUpdate() override;
    void focusCurrentTab() override;

private:
    void changed();
    void watchCenter();

    std::shared_ptr<AppState> m_app;
    std::vector<std::function<void()>> m_observers;
    std::weak_ptr<SettingsCenter> m_watched;
    std::weak_ptr<ConnectCenter> m_watchedConnect;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace ostrel::app
