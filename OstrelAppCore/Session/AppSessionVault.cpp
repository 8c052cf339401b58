// The vault of this computer: unlocking it with a typed vault password, creating a new one
// with its recovery key, recovering one whose seal no longer fits the held key, and changing
// the vault password (the vault file and the account key pair in the profile re-sealed).

#include "OstrelAppCore/Session/AppSession.h"

#include "OstrelSecurity/Wipe.h"

#include <system_error>

namespace ostrel::core {

namespace {

data::SupabaseError vaultProblem(VaultStatus status, const std::string& vaultError)
{
    switch (status) {
    case VaultStatus::Damaged:
        return data::SupabaseError(vaultError.empty() ? "The vault file is damaged. Restore it from a backup." : vaultError,
                                   500, "vault");
    case VaultStatus::Missing:
        return data::SupabaseError("This computer has no vault for this account yet.", 404, "vault");
    case VaultStatus::Open:
    case VaultStatus::Locked:
    case VaultStatus::None:
        break;
    }
    return data::SupabaseError("That isn't this vault's password.", 401, "vault");
}

} // namespace

void AppSession::unlockVault(const std::string& vaultPassword)
{
    if (!m_profile && !m_db->session())
        throw data::SupabaseError("Sign in first.", 401);
    const security::DerivedKeys keys = derive(email(), vaultPassword);
    openLocalVault(keys.vaultKey);
    if (m_vaultStatus != VaultStatus::Open)
        throw vaultProblem(m_vaultStatus, m_vaultError);
    rememberCurrent();
    dropDerived();
}

bool AppSession::verifyVaultPassword(const std::string& password) const
{
    auto held = m_state->heldKey();
    if (!held || password.empty())
        return false;
    security::WipeOnExit wipeHeld(*held);
    const security::DerivedKeys keys = derive(email(), password);
    return keys.vaultKey == *held;
}

void AppSession::setVaultPassword(const std::string& password)
{
    const security::DerivedKeys keys = derive(email(), password);
    m_state->setKey(keys.vaultKey);
    rememberCurrent();
}

void AppSession::startNewVault(std::shared_ptr<vault::VaultData> seed)
{
    m_seed = seed ? std::move(seed) : std::make_shared<vault::VaultData>();
    if (m_pendingRecoveryKey)
        security::wipe(*m_pendingRecoveryKey);
    m_pendingRecoveryKey.reset();
}

std::string AppSession::beginRecoveryKey()
{
    if (!m_pendingRecoveryKey)
        m_pendingRecoveryKey = security::KeyVault::newRecoveryKey();
    return *m_pendingRecoveryKey;
}

void AppSession::commitNewVault()
{
    auto key = m_state->heldKey();
    if (!m_seed || !m_pendingRecoveryKey || !key)
        throw NoVaultToCreate();
    security::WipeOnExit wipeKey(*key);
    // Changes still waiting in the open vault are written first; if they cannot be, nothing
    // changes and the person can try again.
    if (m_vault)
        m_vault->flush();
    const std::filesystem::path path = vaultPath();
    if (vault::VaultStore::exists(path))
        setAside(path, "replaced");
    auto created = vault::VaultStore::create(path, m_seed, *key, *m_pendingRecoveryKey);
    m_vault = std::move(created);
    m_vaultStatus = VaultStatus::Open;
    m_vaultError.clear();
    m_seed.reset();
    security::wipe(*m_pendingRecoveryKey);
    m_pendingRecoveryKey.reset();
    dropDerived();
}

bool AppSession::recoverVault(const std::string& typed)
{
    auto key = m_state->heldKey();
    if (!key)
        return false;
    security::WipeOnExit wipeKey(*key);
    const std::filesystem::path path = vaultPath();
    std::shared_ptr<SessionVault> opened;
    // Text in the form of a recovery key is never tried as a password.
    if (auto recoveryKey = security::KeyVault::normalizeRecoveryKey(typed)) {
        opened = vault::VaultStore::openWithRecovery(path, *recoveryKey);
        security::wipe(*recoveryKey);
    } else if (!typed.empty()) {
        const security::DerivedKeys earlier = derive(email(), typed);
        opened = vault::VaultStore::open(path, earlier.vaultKey);
    } else {
        return false;
    }
    if (!opened)
        return false;
    opened->rekey(*key);
    m_vault = std::move(opened);
    m_vaultStatus = VaultStatus::Open;
    m_vaultError.clear();
    dropDerived();
    return true;
}

bool AppSession::canRecoverVault() const
{
    if (!m_profile)
        return false;
    try {
        std::error_code ignored;
        return std::filesystem::exists(vaultPath(), ignored);
    } catch (const data::SupabaseError&) {
        return false;
    }
}

void AppSession::changeVaultPassword(const std::string& current, const std::string& replacement)
{
    auto held = m_state->heldKey();
    if (!held || !m_vault)
        throw data::SupabaseError("Unlock the vault first.", 401);
    security::WipeOnExit wipeHeld(*held);
    if (derive(email(), current).vaultKey != *held)
        throw data::SupabaseError("The current vault password isn't right.", 401, "invalid_credentials");
    const security::DerivedKeys fresh = derive(email(), replacement);
    const auto filter = data::RestQuery::select("user_id").eq("user_id", userId().description());
    const std::optional<std::string> before = m_profile ? m_profile->encPrivateKey : std::nullopt;
    const bool sealsKeys = m_keys && m_profile;
    if (sealsKeys) {
        const std::string sealed = security::KeyVault::lockPrivateKey(*m_keys, fresh.vaultKey);
        if (m_db->update("profiles", filter, data::JSONValue::obj({{"enc_private_key", sealed}})) != 1)
            throw data::SupabaseError("Couldn't save your keys under the new password.", 409);
    }
    try {
        m_vault->rekey(fresh.vaultKey);
    } catch (const std::exception&) {
        // The store keeps a new seal in memory even when its save fails; put the old one back
        // so no later save writes a seal for a key this session does not hold.
        try {
            m_vault->rekey(*held);
        } catch (const std::exception&) {
        }
        if (sealsKeys && before) {
            try {
                m_db->update("profiles", filter, data::JSONValue::obj({{"enc_private_key", *before}}));
            } catch (const std::exception&) {
                // The profile now holds the keys under the new password while the vault keeps
                // the old one. The key pair is still held, so trying again with the same new
                // password finishes the change.
                throw data::SupabaseError("The vault password wasn't changed, but your account keys are already saved "
                                          "under the new one. Change the vault password again now, to the same new "
                                          "password, to finish.",
                                          0, "vault_password_half_changed");
            }
        }
        throw;
    }
    m_state->setKey(fresh.vaultKey);
    rememberCurrent();
    saveIdentity();
}

} // namespace ostrel::core
