#include "OstrelAppCore/Session/AppSession.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/Wipe.h"

#include <fmt/format.h>

#include <ctime>
#include <utility>
#include <system_error>

namespace ostrel::core {

namespace {

void wipeHeld(std::optional<Bytes>& key)
{
    if (key)
        security::wipe(*key);
    key.reset();
}

void wipeHeld(std::optional<std::string>& text)
{
    if (text)
        security::wipe(*text);
    text.reset();
}

} // namespace

std::optional<Bytes> AppSession::Remembering::heldKey()
{
    std::lock_guard lock(keyLock);
    return vaultKey;
}

void AppSession::Remembering::setKey(std::optional<Bytes> key)
{
    std::lock_guard lock(keyLock);
    wipeHeld(vaultKey);
    vaultKey = std::move(key);
}

void AppSession::Remembering::remember(const data::AuthSession& session)
{
    auto key = heldKey();
    if (!key)
        return;
    security::WipeOnExit wipeKey(*key);
    try {
        store->save(security::RememberedSession(session.user.email.value_or(""), session.user.id,
                                                session.refreshToken, security::KeyVault::base64(*key)));
    } catch (const std::exception&) {
        // Not remembering only costs the person a password at the next start.
    }
}

AppSession::AppSession(data::SupabaseConfig config, std::shared_ptr<data::SupabaseClient> db,
                       std::optional<std::filesystem::path> storeFolder, std::optional<Bytes> storeKey,
                       VaultOpener opener)
    : m_db(db ? std::move(db) : std::make_shared<data::SupabaseClient>(config)),
      m_config(std::move(config)),
      m_state(std::make_shared<Remembering>()),
      m_opener(std::move(opener)),
      m_secondFactorServer(std::make_shared<SupabaseSecondFactorServer>(m_db))
{
    m_state->store = std::make_unique<security::LocalStore>(std::move(storeFolder), std::move(storeKey));
    // Every change to a new backend session (a refresh above all) rewrites the remembered
    // sign-in while a vault key is held, so it always carries the newest refresh token.
    m_db->setSessionChanged([weak = std::weak_ptr<Remembering>(m_state)](const std::optional<data::AuthSession>& session) {
        if (!session)
            return;
        if (auto state = weak.lock())
            state->remember(*session);
    });
}

AppSession::~AppSession()
{
    wipeHeld(m_candidateVaultKey);
    wipeHeld(m_accountAuth);
}

std::string AppSession::email() const
{
    if (auto session = m_db->session(); session && session->user.email)
        return *session->user.email;
    return m_profile ? m_profile->email : std::string();
}

data::Guid AppSession::userId() const
{
    if (auto session = m_db->session())
        if (auto id = data::Guid::parse(session->user.id))
            return *id;
    if (m_profile)
        return m_profile->userId;
    throw data::SupabaseError("Not signed in.", 401);
}

void AppSession::keepTransferAudit(pairing::TransferAudit record)
{
    m_pendingTransferAudit.push_back(std::move(record));
}

std::vector<pairing::TransferAudit> AppSession::takePendingTransferAudit()
{
    return std::exchange(m_pendingTransferAudit, {});
}

std::shared_ptr<SessionVault> AppSession::openVaultFile(const std::filesystem::path& path, ByteView vaultKey)
{
    return vault::VaultStore::open(path, vaultKey);
}

std::filesystem::path AppSession::vaultPathFor(const std::filesystem::path& folder, const data::Guid& userId)
{
    return folder / ("vault-" + userId.compact() + ".ovault");
}

std::filesystem::path AppSession::vaultPath() const
{
    return vaultPathFor(store().folder(), userId());
}

bool AppSession::hasRememberedSession() const
{
    return store().load().has_value();
}

std::optional<std::string> AppSession::rememberedEmail() const
{
    if (auto remembered = store().load())
        return remembered->email;
    return std::nullopt;
}

void AppSession::rememberCurrent()
{
    if (auto session = m_db->session())
        m_state->remember(*session);
}

void AppSession::saveIdentity()
{
    if (!m_profile)
        return;
    data::JSONObject identity;
    identity.set("profile", m_profile->json());
    if (m_org)
        identity.set("org", m_org->json());
    identity.set("role", data::JSONValue(m_role));
    const std::string text = data::JSONValue(std::move(identity)).text();
    for (const std::string& name : {std::string("identity"), knownName(m_profile->email)}) {
        try {
            store().saveBlob(name, text);
        } catch (const std::exception&) {
            // Without it the person cannot open offline next time; nothing else depends on it.
        }
    }
}

std::string AppSession::knownName(std::string_view email)
{
    const std::string folded = platform::Text::lowercased(platform::Text::trimWhitespace(email));
    const auto digest = platform::Crypto::sha256(asBytes(folded));
    std::string hex = platform::Text::uppercased(platform::Crypto::hexLower(digest));
    return "known-" + hex.substr(0, 24);
}

security::DerivedKeys AppSession::derive(std::string_view email, std::string_view password) const
{
    // Argon2id takes its time: callers run on a worker, never on the user-interface thread.
    return security::KeyVault::derive(email, password, security::KdfParams::current);
}

void AppSession::forget()
{
    clearSecondStep();
    m_usedRecoveryCode = false;
    m_signInMethod = "password";
    store().clear();
    m_state->setKey(std::nullopt);
    wipeHeld(m_candidateVaultKey);
    wipeHeld(m_accountAuth);
    m_keys.reset();
    m_profile.reset();
    m_org.reset();
    m_refusedOrg.reset();
    m_role.clear();
    wipeHeld(m_pendingRecoveryKey);
    m_seed.reset();
    m_vault.reset();
    m_vaultStatus = VaultStatus::None;
    m_offline = false;
    // What belonged to the person before: the next person's forced password change and
    // audit log must not see it.
    m_customRoleName.clear();
    m_suspended = false;
    m_passwordChangeDone = false;
    m_vaultError.clear();
    m_pendingTransferAudit.clear();
    cancelReset();
}

void AppSession::openLocalVault(const std::optional<Bytes>& key)
{
    if (m_vault) {
        // Changes not yet written would be lost with the vault: a failure is thrown and the
        // vault stays open, so the person can try again.
        m_vault->flush();
        m_vault.reset();
    }
    m_vaultError.clear();
    std::filesystem::path path;
    try {
        path = vaultPath();
    } catch (const data::SupabaseError&) {
        m_vaultStatus = VaultStatus::None;
        return;
    }
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored)) {
        m_vaultStatus = VaultStatus::Missing;
        return;
    }
    if (!key || !m_opener) {
        m_vaultStatus = VaultStatus::Locked;
        return;
    }
    try {
        auto opened = m_opener(path, *key);
        if (!opened) {
            m_vaultStatus = VaultStatus::Locked;
            return;
        }
        m_vault = std::move(opened);
        m_vaultStatus = VaultStatus::Open;
        m_state->setKey(*key);
    } catch (const std::exception& e) {
        m_vaultStatus = VaultStatus::Damaged;
        m_vaultError = e.what();
    }
}

void AppSession::signInLocally(data::Profile profile, std::optional<data::Org> org, std::string role, Bytes key)
{
    m_profile = std::move(profile);
    m_org = std::move(org);
    m_role = std::move(role);
    m_state->setKey(key);
    saveIdentity();
    openLocalVault(key);
    security::wipe(key);
}

void AppSession::signOut(UnsavedChanges unsaved)
{
    if (m_vault) {
        try {
            m_vault->flush();
        } catch (const std::exception&) {
            // Dropped only when the person chose to go on without the changes.
            if (unsaved == UnsavedChanges::Keep)
                throw;
        }
    }
    store().clearBlobs();
    forget();
    m_db->signOut();
}

std::filesystem::path AppSession::setAside(const std::filesystem::path& path, std::string_view suffix)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string stamp = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                                          local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::filesystem::path target = path;
    target += "." + std::string(suffix) + "-" + stamp;
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    std::error_code failed;
    std::filesystem::rename(path, target, failed);
    if (failed)
        throw platform::FileError("The file " + path.filename().string() + " could not be moved aside.");
    return target;
}

std::string AppSession::providerName(std::string_view method)
{
    static constexpr std::pair<std::string_view, std::string_view> Names[] = {
        {"azure", "Microsoft"}, {"google", "Google"}, {"github", "GitHub"}, {"apple", "Apple"}};
    for (const auto& [word, name] : Names)
        if (method == word)
            return std::string(name);
    return std::string(method);
}

} // namespace ostrel::core
