#pragma once
// What the main window's own views (sidebar, top strip, home page, client cards, favourites
// bar) read from the root state, the settings service and the tab model, and the one-click
// actions they call. The root state implements it; until a part it reaches is there, that
// call does nothing and that value is empty, which is what the views do for a missing target.
// Main thread only.

#include "Ostrel/Home/AiOffer.h"
#include "Ostrel/Home/Page.h"
#include "OstrelData/ClientRows.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {
class AppSession;
class Workspace;
} // namespace ostrel::core

namespace ostrel::app {

class AccountsModel;
class AppState;
class PeopleModel;

// A feature's entry in every saved client's menu.
struct ClientMenuAction {
    std::string title;
    std::function<bool(const data::ClientRow&)> applies;   // empty: every client
    std::function<void(const data::ClientRow&)> run;
    bool appliesTo(const data::ClientRow& client) const { return !applies || applies(client); }
};

// A feature's button in the home page's action row.
struct HomeButton {
    std::string title;
    std::string help;
    std::function<void()> run;
};

struct LocalShell {
    std::string id;
    std::string name;
};

struct UpdateNotice {
    std::string shortVersion;   // at most three numbers joined by "."
    std::string notes;
};

enum class PasswordChange : uint8_t { Vault, Account };

class WindowHost {
public:
    virtual ~WindowHost() = default;

    // `changed` runs after every change the views show: page, vault and its version, session,
    // tabs, sidebar, home actions, notices.
    virtual void observe(std::function<void()> changed) = 0;

    virtual core::Workspace* workspace() const = 0;
    virtual const core::AppSession* session() const = 0;
    virtual std::optional<Page> page() const = 0;
    virtual void setPage(std::optional<Page> page) = 0;
    // Whether the settings service is installed (the signed-in period's services are there).
    virtual bool hasSettingsCenter() const = 0;
    // The accounts page's model; none without an open vault (or in hosts that have no accounts).
    virtual std::shared_ptr<AccountsModel> accounts() const { return nullptr; }
    virtual bool sidebarShown() const = 0;
    virtual std::vector<ClientMenuAction> clientActions() const = 0;
    virtual std::vector<HomeButton> homeActions() const = 0;
    virtual std::vector<LocalShell> shells() const = 0;
    virtual std::optional<UpdateNotice> update() const = 0;
    virtual std::optional<std::string> backupError() const = 0;
    // The AI tools' no-prompts notice; empty while they ask first.
    virtual std::string noPromptNotice() const = 0;
    // The root state behind the window, for pages that work on more of it than these calls;
    // none in a host without one.
    virtual std::shared_ptr<AppState> root() const { return nullptr; }
    // The AI-tools hookup service of the root state; none until it exists.
    virtual AiOfferSource* aiOffer() const { return nullptr; }
    // The organisation's people model, when the people feature installed one.
    virtual std::shared_ptr<PeopleModel> people() const { return nullptr; }

    // Leaves any page and opens a new tab for the client; nothing without a connection launcher.
    virtual void connect(const data::ClientRow& client) = 0;
    virtual void newLocalTab(const LocalShell& shell) = 0;
    // Publishes a client dialog for `editing`, or for a new client; nothing without a vault.
    virtual void openClientDialog(const std::optional<data::ClientRow>& editing) = 0;
    virtual void deleteClient(const data::ClientRow& client) = 0;
    virtual void addFolder() = 0;
    virtual void importClients() = 0;
    virtual void showQr(const data::Folder& folder) = 0;
    virtual void exportHosts(const data::Folder& folder) = 0;
    // With no client: this computer on the left side.
    virtual void openTransfer(const std::optional<data::ClientRow>& client) = 0;
    virtual void openFiles(const data::ClientRow& client) = 0;
    virtual void runFavorite(const data::FavoriteRow& favorite) = 0;
    virtual void unpin(const data::FavoriteRow& favorite) = 0;
    virtual void openSearch() = 0;
    virtual void openHelp() = 0;
    virtual void changePassword(PasswordChange kind) = 0;
    virtual void signOut() = 0;
    virtual void openUpdate() = 0;
    // The tab model's selection moved; the main view leaves any page and focuses the tab.
    virtual void focusCurrentTab() = 0;
};

} // namespace ostrel::app
