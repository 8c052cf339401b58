#pragma once
// A window host over one signed-in session and its workspace alone, doing itself what needs
// only those two (pages, folders, deleting, unpinning) and nothing where a later part is
// needed (tabs, the client dialog, transfers). The root state's host (RootWindowHost) is the
// full one; this one serves the view tests. `startDemo` signs the made-up owner into a new
// vault in the given folder and seeds it. Main thread.

#include "Ostrel/App/WindowHost.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace ostrel::app {

class WorkspaceHost : public WindowHost {
public:
    struct SignedIn {
        std::unique_ptr<core::AppSession> session;
        std::unique_ptr<core::Workspace> workspace;
    };
    // Either may be missing: no session, or no open vault.
    explicit WorkspaceHost(SignedIn signedIn);
    ~WorkspaceHost() override;

    // A demo sign-in ("Demo", owner of "Demo organisation") with a new vault under `folder`,
    // filled with the demo content.
    static SignedIn signInDemo(const std::filesystem::path& folder);
    static std::unique_ptr<WorkspaceHost> startDemo(const std::filesystem::path& folder);

    void observe(std::function<void()> changed) override;
    void notify();

    core::Workspace* workspace() const override { return m_workspace.get(); }
    const core::AppSession* session() const override { return m_session.get(); }
    std::optional<Page> page() const override { return m_page; }
    void setPage(std::optional<Page> page) override;
    bool hasSettingsCenter() const override { return true; }
    bool sidebarShown() const override { return true; }
    std::vector<ClientMenuAction> clientActions() const override { return {}; }
    std::vector<HomeButton> homeActions() const override { return {}; }
    std::vector<LocalShell> shells() const override { return m_shells; }
    std::optional<UpdateNotice> update() const override { return std::nullopt; }
    std::optional<std::string> backupError() const override { return std::nullopt; }
    std::string noPromptNotice() const override { return {}; }

    void connect(const data::ClientRow&) override { setPage(std::nullopt); }
    void newLocalTab(const LocalShell&) override {}
    void openClientDialog(const std::optional<data::ClientRow>&) override {}
    void deleteClient(const data::ClientRow& client) override;
    void addFolder() override;
    void importClients() override {}
    void showQr(const data::Folder&) override {}
    void exportHosts(const data::Folder&) override {}
    void openTransfer(const std::optional<data::ClientRow>&) override {}
    void openFiles(const data::ClientRow&) override {}
    void runFavorite(const data::FavoriteRow&) override {}
    void unpin(const data::FavoriteRow& favorite) override;
    void openSearch() override {}
    void openHelp() override {}
    void changePassword(PasswordChange) override {}
    void signOut() override {}
    void openUpdate() override {}
    void focusCurrentTab() override
    {
        if (focusTab)
            focusTab();
    }

    // Set by whoever owns the tabs; the demo window has none yet.
    std::vector<LocalShell> m_shells;
    std::function<void()> focusTab;

private:
    std::unique_ptr<core::AppSession> m_session;
    std::unique_ptr<core::Workspace> m_workspace;
    std::optional<Page> m_page = Page::Home;
    std::vector<std::function<void()>> m_observers;
};

} // namespace ostrel::app
