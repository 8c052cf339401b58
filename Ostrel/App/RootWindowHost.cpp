#include "Ostrel/App/RootWindowHost.h"

#include "Ostrel/Assistant/AssistantCenter.h"
#include "Ostrel/Background/BackgroundFeature.h"
#include "Ostrel/Control/ConnectCenter.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/App/ShellFeatures.h"
#include "Ostrel/App/AppCommands.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/HostTransfer/HostTransferUI.h"
#include "OstrelAppCore/Control/ControlNoPrompt.h"
#include "Ostrel/SignIn/ChangePasswordDialog.h"
#include "OstrelAppCore/Workspace/Workspace.h"

namespace ostrel::app {

RootWindowHost::RootWindowHost(std::shared_ptr<AppState> app) : m_app(std::move(app))
{
    // The root state outlives no window in practice, but its observers cannot be taken back
    // one by one: each holds the host through a flag that dies with it.
    const auto guarded = [alive = std::weak_ptr<bool>(m_alive), this](bool rewatch) {
        return [alive, this, rewatch] {
            if (auto living = alive.lock(); living && *living) {
                if (rewatch)
                    watchCenter();
                changed();
            }
        };
    };
    m_app->page.observe(guarded(false));
    m_app->workspace.observe(guarded(true));
    m_app->vaultVersion.observe(guarded(false));
    m_app->signedIn.observe(guarded(true));
    m_app->sheet.observe(guarded(false));
    // The main view follows the sidebar switch (its button, the menu, Ctrl+Shift+B).
    if (const auto tabs = m_app->tabs.lock())
        tabs->observeSidebar(guarded(false));
    watchCenter();
}

RootWindowHost::~RootWindowHost()
{
    *m_alive = false;
}

void RootWindowHost::watchCenter()
{
    const auto notify = [alive = std::weak_ptr<bool>(m_alive), this] {
        if (auto living = alive.lock(); living && *living)
            changed();
    };
    // The banner follows the connect center's offer and its result.
    if (const auto connect = m_app->connectCenter(); connect && connect != m_watchedConnect.lock()) {
        m_watchedConnect = connect;
        connect->offer.observe(notify);
        connect->offerResult.observe(notify);
    }
    const auto center = m_app->settingsCenter();
    if (!center || center == m_watched.lock())
        return;
    m_watched = center;
    center->homeActions.observe(notify);
    center->update.observe(notify);
    center->backupError.observe(notify);
}

AiOfferSource* RootWindowHost::aiOffer() const
{
    return m_app->connectCenter().get();
}

void RootWindowHost::observe(std::function<void()> observer)
{
    m_observers.push_back(std::move(observer));
}

void RootWindowHost::changed()
{
    const auto observers = m_observers;
    for (const auto& observer : observers)
        observer();
}

core::Workspace* RootWindowHost::workspace() const
{
    return m_app->workspace.get().get();
}

std::string RootWindowHost::noPromptNotice() const
{
    const core::Workspace* workspace = this->workspace();
    if (!workspace)
        return {};
    return core::ControlNoPrompt::notice(*workspace, data::Timestamp::now()).value_or("");
}

const core::AppSession* RootWindowHost::session() const
{
    return m_app->session.get();
}

std::optional<Page> RootWindowHost::page() const
{
    return m_app->page.get();
}

void RootWindowHost::setPage(std::optional<Page> page)
{
    m_app->page.set(page);
}

std::shared_ptr<AccountsModel> RootWindowHost::accounts() const
{
    return m_app->accounts();
}

bool RootWindowHost::hasSettingsCenter() const
{
    return m_app->settingsCenter() != nullptr;
}

bool RootWindowHost::sidebarShown() const
{
    const auto tabs = m_app->tabs.lock();
    return !tabs || tabs->sidebarShown();
}

std::vector<ClientMenuAction> RootWindowHost::clientActions() const
{
    std::vector<ClientMenuAction> out;
    for (const auto& action : m_app->clientActions)
        out.push_back({action.title, action.applies, action.run});
    return out;
}

std::vector<HomeButton> RootWindowHost::homeActions() const
{
    std::vector<HomeButton> out;
    if (const auto center = m_app->settingsCenter())
        for (const auto& action : center->homeActions.get())
            out.push_back({action.title, action.help, action.run});
    return out;
}

std::optional<UpdateNotice> RootWindowHost::update() const
{
    const auto center = m_app->settingsCenter();
    if (!center || !center->update.get())
        return std::nullopt;
    return UpdateNotice{center->update.get()->version.shortText(), center->update.get()->notes};
}

std::optional<std::string> RootWindowHost::backupError() const
{
    const auto center = m_app->settingsCenter();
    return center ? center->backupError.get() : std::nullopt;
}

std::vector<LocalShell> RootWindowHost::shells() const
{
    std::vector<LocalShell> out;
    if (const auto tabs = m_app->tabs.lock())
        for (const auto& shell : tabs->shells())
            out.push_back({shell.id, shell.name});
    return out;
}

void RootWindowHost::connect(const data::ClientRow& client)
{
    m_app->connect(client);
}

void RootWindowHost::newLocalTab(const LocalShell& shell)
{
    if (const auto tabs = m_app->tabs.lock()) {
        m_app->page.set(std::nullopt);
        tabs->openShell(shell.name);
    }
}

void RootWindowHost::openClientDialog(const std::optional<data::ClientRow>& editing)
{
    if (editing)
        m_app->edit(*editing);
    else
        m_app->newClient();
}

void RootWindowHost::deleteClient(const data::ClientRow& client)
{
    m_app->deleteClient(client);
}

void RootWindowHost::addFolder()
{
    m_app->addFolder();
}

void RootWindowHost::importClients()
{
    if (m_app->parts().importClients)
        m_app->parts().importClients(*m_app);
}

void RootWindowHost::openTransfer(const std::optional<data::ClientRow>& client)
{
    const auto center = m_app->settingsCenter();
    if (center && center->openTransfer)
        center->openTransfer(client);
    else
        m_app->page.set(Page::Transfer);
}

void RootWindowHost::showQr(const data::Folder& folder)
{
    HostTransferUI::showQrFor(*m_app, folder);
}

void RootWindowHost::exportHosts(const data::Folder& folder)
{
    HostTransferUI::exportHostsIn(*m_app, folder);
}

void RootWindowHost::openFiles(const data::ClientRow& client)
{
    if (const auto center = m_app->settingsCenter(); center && center->openFiles)
        center->openFiles(client);
}

void RootWindowHost::runFavorite(const data::FavoriteRow& favorite)
{
    if (const auto center = m_app->settingsCenter())
        center->run(favorite);
}

void RootWindowHost::unpin(const data::FavoriteRow& favorite)
{
    const auto open = m_app->workspace.get();
    if (!open)
        return;
    try {
        open->unpin(favorite.id);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't unpin it", error);
    }
}

void RootWindowHost::openSearch()
{
    if (const auto assistant = m_app->assistant())
        assistant->showSearch("");
}

void RootWindowHost::openHelp()
{
    HelpFeature::open(std::nullopt, m_app->site());
}

void RootWindowHost::signOut()
{
    // Signing out closes every editor window: unsaved edits (and copies) are named first.
    if (const auto text = core::BackgroundLogic::confirmText(BackgroundFeature::controller().work(), "Signing out"))
        if (!Prompts::confirm("Sign out?", *text, "Sign Out", Destructive::Yes))
            return;
    // The root state's sign-out leaves the tabs alone; its callers close them first.
    if (const auto tabs = m_app->tabs.lock())
        tabs->closeAll();
    m_app->signOut();
}

void RootWindowHost::openUpdate()
{
    if (const auto center = m_app->settingsCenter())
        center->openUpdate();
}

void RootWindowHost::focusCurrentTab()
{
    m_app->page.set(std::nullopt);
    if (const auto tabs = m_app->tabs.lock())
        if (const auto current = tabs->current()) {
            const auto pane = current->activeSplit();
            (pane ? pane : current)->focus();
        }
}

} // namespace ostrel::app

namespace ostrel::app {

std::shared_ptr<PeopleModel> RootWindowHost::people() const
{
    return m_app->people();
}


void RootWindowHost::changePassword(PasswordChange kind)
{
    ChangePasswordDialog::present(m_app, kind, false);
}

} // namespace ostrel::app
