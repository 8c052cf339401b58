#include "Ostrel/App/WorkspaceHost.h"

#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Demo/DemoContent.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultStore.h"
#include "OstrelPlatform/Crypto.h"

namespace ostrel::app {

WorkspaceHost::WorkspaceHost(SignedIn signedIn)
    : m_session(std::move(signedIn.session)), m_workspace(std::move(signedIn.workspace))
{
    if (m_workspace)
        m_workspace->onChange([this] { notify(); });
}

WorkspaceHost::~WorkspaceHost() = default;

std::unique_ptr<WorkspaceHost> WorkspaceHost::startDemo(const std::filesystem::path& folder)
{
    return std::make_unique<WorkspaceHost>(signInDemo(folder));
}

WorkspaceHost::SignedIn WorkspaceHost::signInDemo(const std::filesystem::path& folder)
{
    const data::SupabaseConfig config("https://demo.invalid", "demo");
    auto db = std::make_shared<data::SupabaseClient>(config);
    const Bytes storeKey = platform::Crypto::randomBytes(32);
    const Bytes vaultKey = platform::Crypto::randomBytes(32);
    auto session = std::make_unique<core::AppSession>(config, db, folder, storeKey, core::AppSession::openVaultFile);
    data::Profile profile{data::Guid::random(), "demo@demo.invalid", "Demo", std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt};
    data::Org org;
    org.id = data::Guid::random();
    org.name = "Demo organisation";
    org.createdBy = profile.userId;
    vault::VaultStore::create(core::AppSession::vaultPathFor(folder, profile.userId),
                              std::make_shared<vault::VaultData>(), vaultKey, security::KeyVault::newRecoveryKey());
    session->signInLocally(profile, org, "owner", vaultKey);
    auto workspace = std::make_unique<core::Workspace>(*session);
    core::DemoContent::seed(*workspace);
    return {std::move(session), std::move(workspace)};
}

void WorkspaceHost::observe(std::function<void()> changed)
{
    m_observers.push_back(std::move(changed));
}

void WorkspaceHost::notify()
{
    const auto observers = m_observers;
    for (const auto& observer : observers)
        observer();
}

void WorkspaceHost::setPage(std::optional<Page> page)
{
    m_page = page;
    notify();
}

void WorkspaceHost::deleteClient(const data::ClientRow& client)
{
    if (!m_workspace)
        return;
    if (!Prompts::confirm("Delete " + client.name + "?",
                          "The client and its saved password or key are removed from your vault. This can't be undone.",
                          "Delete", Destructive::Yes))
        return;
    try {
        m_workspace->deleteClient(client);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't delete it", error);
    }
}

void WorkspaceHost::addFolder()
{
    if (!m_workspace)
        return;
    const auto name = Prompts::text("New folder", "Folder name", "Create", "");
    if (!name)
        return;
    try {
        m_workspace->addFolder(*name, std::nullopt);
    } catch (const std::exception& error) {
        Prompts::failed("Couldn't make the folder", error);
    }
}

void WorkspaceHost::unpin(const data::FavoriteRow& favorite)
{
    if (!m_workspace)
        return;
    try {
        m_workspace->unpin(favorite.id);
    } catch (const std::exception&) {
    }
}

} // namespace ostrel::app
