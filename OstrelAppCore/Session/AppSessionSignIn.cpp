// Signing up and in with e-mail and password, the account opening that every sign-in ends
// with, resuming the remembered sign-in and opening offline on the identity record. One typed
// password gives two independent values: the account password the backend receives and the
// vault key; the typed password itself never leaves this computer.

#include "OstrelAppCore/Session/AppSession.h"

#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/Wipe.h"

namespace ostrel::core {

namespace {

bool refusedSignIn(const data::SupabaseError& error)
{
    return error.status() == 400 || error.status() == 401 || error.status() == 403;
}

} // namespace

void AppSession::resetSignInState()
{
    clearSecondStep();
    m_state->setKey(std::nullopt);
    dropDerived();
}

void AppSession::holdDerived(const security::DerivedKeys& keys)
{
    dropDerived();
    m_candidateVaultKey = keys.vaultKey;
    m_accountAuth = keys.authPassword;
}

void AppSession::dropDerived()
{
    if (m_candidateVaultKey)
        security::wipe(*m_candidateVaultKey);
    m_candidateVaultKey.reset();
    if (m_accountAuth)
        security::wipe(*m_accountAuth);
    m_accountAuth.reset();
}

std::optional<Bytes> AppSession::keyAtHand() const
{
    if (auto held = m_state->heldKey())
        return held;
    return m_candidateVaultKey;
}

bool AppSession::signUp(const std::string& email, const std::string& displayName, const std::string& accountPassword)
{
    const security::DerivedKeys keys = derive(email, accountPassword);
    resetSignInState();
    const auto session = m_db->signUp(std::string(platform::Text::trimSpacesAndTabs(email)), keys.authPassword, std::string(platform::Text::trimSpacesAndTabs(displayName)));
    if (!session)
        return false;
    m_signInMethod = "password";
    holdDerived(keys);
    requireSecondStep([this] { openAccount(); });
    return true;
}

void AppSession::signIn(const std::string& email, const std::string& accountPassword)
{
    const security::DerivedKeys keys = derive(email, accountPassword);
    resetSignInState();
    try {
        m_db->signIn(std::string(platform::Text::trimSpacesAndTabs(email)), keys.authPassword);
    } catch (const data::SupabaseError& error) {
        if (!data::SupabaseClient::isOffline(error))
            throw;
        holdDerived(keys);
        if (openOffline(email))
            return;
        dropDerived();
        throw;
    }
    m_signInMethod = "password";
    holdDerived(keys);
    requireSecondStep([this] { openAccount(); });
}

void AppSession::openAccount()
{
    if (m_pendingSecondStep != data::SecondStep::None)
        throw data::SupabaseError("The second sign-in step hasn't passed.", 0, "no_step");
    loadProfile();
    m_keys.reset();
    auto key = keyAtHand();
    if (hasLegacyData() && key)
        m_keys = security::KeyVault::unlockPrivateKey(*m_profile->publicKey, *m_profile->encPrivateKey, *key);
    openLocalVault(key);
    if (key)
        security::wipe(*key);
    if (m_vaultStatus == VaultStatus::Open) {
        rememberCurrent();
        dropDerived();
    }
}

void AppSession::loadProfile()
{
    const data::Guid user = userId();
    // The whole row, sealed keys included, comes only through the owner's own procedure.
    const auto answer = m_db->rpc("own_profile", data::JSONValue(data::JSONObject{}));
    const auto* rows = answer ? answer->arrayValue() : nullptr;
    if (!rows || rows->empty())
        throw data::SupabaseError("This account has no profile yet. Try signing in again in a moment.", 404);
    const auto profile = data::Profile::fromJson(rows->front());
    if (profile.userId != user)
        throw data::SupabaseError("This account has no profile yet. Try signing in again in a moment.", 404);
    m_profile = profile;
}

bool AppSession::hasLegacyData() const
{
    return m_profile && m_profile->publicKey && !m_profile->publicKey->empty() && m_profile->encPrivateKey
        && !m_profile->encPrivateKey->empty();
}

bool AppSession::isAccountPassword(const std::string& password) const
{
    if (!m_accountAuth || password.empty())
        return false;
    return derive(email(), password).authPassword == *m_accountAuth;
}

bool AppSession::resume()
{
    const auto remembered = store().load();
    if (!remembered)
        return false;
    // An empty key text is what a store without a keyring writes: no key, so the vault step
    // asks for the password.
    std::optional<Bytes> key;
    if (!remembered->vaultKeyB64.empty()) {
        key = security::KeyVault::fromBase64(remembered->vaultKeyB64);
        if (!key)
            return false;
    }
    clearSecondStep();
    m_state->setKey(std::move(key));
    try {
        m_db->refresh(remembered->refreshToken);
        const auto session = m_db->session();
        const auto claims = data::TokenClaims::read(session ? std::optional(session->accessToken) : std::nullopt);
        // Any outside provider or single sign-on is recorded with the one word "google": it
        // counts as a provider method for the second step and hides the password change.
        m_signInMethod = claims.fromPasskey() ? "passkey" : claims.fromProvider() ? "google" : "password";
        requireSecondStep([this] { openAccount(); });
        return true;
    } catch (const data::SupabaseError& error) {
        if (refusedSignIn(error)) {
            forget();
            return false;
        }
        if (data::SupabaseClient::isOffline(error) && openOffline(remembered->email))
            return true;
        throw;
    }
}

bool AppSession::openOffline(const std::string& email)
{
    auto text = store().loadBlob(knownName(email));
    if (!text)
        text = store().loadBlob("identity");
    if (!text)
        return false;
    data::JSONValue identity;
    try {
        identity = data::JSONValue::parse(*text);
    } catch (const data::JSONValue::ParseError&) {
        return false;
    }
    const data::JSONObject* object = identity.objectValue();
    const data::JSONValue* profileMember = object ? object->find("profile") : nullptr;
    if (!profileMember || !profileMember->objectValue())
        return false;
    data::Profile profile;
    try {
        profile = data::Profile::fromJson(*profileMember);
    } catch (const std::exception&) {
        return false;
    }
    // An identity record of someone else is never used.
    if (platform::Text::lowercased(platform::Text::trimSpacesAndTabs(email)) != platform::Text::lowercased(profile.email))
        return false;
    m_profile = std::move(profile);
    m_org.reset();
    if (const data::JSONValue* org = object->find("org"); org && !org->isNull()) {
        try {
            m_org = data::Org::fromJson(*org);
        } catch (const std::exception&) {
        }
    }
    const data::JSONValue* role = object->find("role");
    m_role = role && role->kind() == data::JSONValue::Kind::String ? role->stringValue().value_or("") : "";
    m_offline = true;
    auto key = keyAtHand();
    openLocalVault(key);
    if (key)
        security::wipe(*key);
    if (m_vaultStatus == VaultStatus::Open || m_vaultStatus == VaultStatus::Locked)
        return true;
    m_profile.reset();
    m_org.reset();
    m_offline = false;
    return false;
}

} // namespace ostrel::core
