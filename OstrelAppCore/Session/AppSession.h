#pragma once
// The signed-in state of the application: the hosted backend client and its configuration,
// this computer's sealed store, the person's profile, organisation and role, whether the
// application runs without a network, and the open vault with its status and key. One object
// lives for the whole process; a sign-out returns it to the signed-out state for reuse.
//
// Not bound to a thread, but one sign-in operation runs at a time (its callers keep to that),
// so the fields are unguarded, except the vault key: the backend client's session-changed
// callback reads it on whatever thread completes a token refresh, so it is read and written
// only under its own lock.

#include "OstrelAppCore/Session/SecondFactorServer.h"
#include "OstrelAppCore/Session/SessionVault.h"
#include "OstrelPairing/TransferAudit.h"
#include "OstrelData/AuthSession.h"
#include "OstrelData/OAuthLoopback.h"
#include "OstrelData/Guid.h"
#include "OstrelData/OrgRows.h"
#include "OstrelData/Passkey.h"
#include "OstrelData/SecondStep.h"
#include "OstrelData/SecondStepPolicy.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelSecurity/LocalStore.h"
#include "OstrelPlatform/CancelToken.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

enum class VaultStatus : uint8_t {
    None,      // nothing tried yet, or no user id known
    Open,      // the vault file is open and vault() holds it
    Missing,   // this computer has no vault file for the signed-in user
    Locked,    // a vault file exists but no key is held, or the held key does not open it
    Damaged,   // the file exists but cannot be read; vaultError() says why
};

// commitNewVault() without a seed, a recovery key or a vault key.
class NoVaultToCreate : public ostrel::Error {
public:
    NoVaultToCreate() : Error("There is no vault to create.") {}
};

// What a sign-out does with vault changes that are not written yet.
enum class UnsavedChanges : uint8_t {
    Keep,      // a failed write is thrown and nothing changes
    Discard,   // a failed write is dropped with the changes (the person was asked)
};

// The backend's answer about single sign-on for one e-mail domain.
struct SsoDiscovery {
    std::string domain;
    bool sso = false;
    bool enforce = false;
    bool operator==(const SsoDiscovery&) const = default;
};

// Opens an address in the person's browser; called once, on the calling thread.
using OpenBrowser = std::function<void(const std::string& address)>;

// What strangers may send an address is bounded where it is read: a count, and a few to answer.
struct InvitationsWaiting {
    std::vector<data::PendingInvite> shown;
    size_t count = 0;
};

class AppSession {
public:
    // Without `db` the session makes its own client from `config`; without `storeFolder` and
    // `storeKey` its store is the application's data folder under the keyring's key. `opener`
    // opens vault files (openVaultFile in the application); without one an existing vault file
    // stays locked.
    AppSession(data::SupabaseConfig config, std::shared_ptr<data::SupabaseClient> db = nullptr,
               std::optional<std::filesystem::path> storeFolder = std::nullopt,
               std::optional<Bytes> storeKey = std::nullopt, VaultOpener opener = {});
    ~AppSession();
    AppSession(const AppSession&) = delete;
    AppSession& operator=(const AppSession&) = delete;

    const std::shared_ptr<data::SupabaseClient>& db() const { return m_db; }
    const data::SupabaseConfig& config() const { return m_config; }
    security::LocalStore& store() const { return *m_state->store; }
    const std::optional<security::UserKeys>& keys() const { return m_keys; }
    const std::optional<data::Profile>& profile() const { return m_profile; }
    const std::optional<data::Org>& org() const { return m_org; }
    const std::string& role() const { return m_role; }
    const std::string& customRoleName() const { return m_customRoleName; }
    bool suspended() const { return m_suspended; }
    bool offline() const { return m_offline; }
    const std::shared_ptr<SessionVault>& vault() const { return m_vault; }
    VaultStatus vaultStatus() const { return m_vaultStatus; }
    const std::string& vaultError() const { return m_vaultError; }
    const std::string& signInMethod() const { return m_signInMethod; }
    data::SecondStep pendingSecondStep() const { return m_pendingSecondStep; }
    const std::vector<data::MfaFactor>& secondFactors() const { return m_secondFactors; }
    bool usedRecoveryCode() const { return m_usedRecoveryCode; }
    // The server side of the second step; the one part other code may replace.
    const std::shared_ptr<SecondFactorServer>& secondFactorServer() const { return m_secondFactorServer; }
    void setSecondFactorServer(std::shared_ptr<SecondFactorServer> server) { m_secondFactorServer = std::move(server); }

    // Vault copies that arrived while no vault was open, oldest first, kept for the audit log
    // of the next vault opened.
    const std::vector<pairing::TransferAudit>& pendingTransferAudit() const { return m_pendingTransferAudit; }
    void keepTransferAudit(pairing::TransferAudit record);
    // The kept records, leaving none.
    std::vector<pairing::TransferAudit> takePendingTransferAudit();

    // The backend session user's e-mail when it has one, else the profile's, else "".
    std::string email() const;
    // The backend session user's id when it is a valid identifier, else the profile's; else
    // SupabaseError "Not signed in." (401).
    data::Guid userId() const;
    // The signed-in person's vault file in the store's folder; userId()'s failure passes on.
    std::filesystem::path vaultPath() const;
    bool hasRememberedSession() const;
    std::optional<std::string> rememberedEmail() const;

    // Sign-up, password sign-in and the account opening. Each derives the account password and
    // the vault key from the typed password (Argon2id: never on the user-interface thread);
    // only the derived account password reaches the backend. Backend refusals pass through.
    //
    // false when the backend created the account but wants the e-mail confirmed first.
    bool signUp(const std::string& email, const std::string& displayName, const std::string& accountPassword);
    // Afterwards pendingSecondStep() tells whether a second step is due; without a network the
    // person may be signed in offline instead (offline()).
    void signIn(const std::string& email, const std::string& accountPassword);
    // Profile, account key pair, this computer's vault file, the remembered sign-in. A vault
    // that is missing, locked or damaged is no failure: vaultStatus() says which. A pending
    // vault save that cannot be written is thrown, the open vault kept.
    void openAccount();
    // The held profile carries an account key pair.
    bool hasLegacyData() const;
    // Whether a typed text is the account password of the sign-in in progress (derives).
    bool isAccountPassword(const std::string& password) const;
    bool holdsAccountPassword() const { return m_accountAuth.has_value(); }

    // The second sign-in step. The step still owed is pendingSecondStep(); the account opening
    // waits until it is passed. A failure to pass leaves it pending.
    // Decides the step for the current backend session: true when one is now pending and
    // `next` is parked; false when none is due and `next` has run.
    bool requireSecondStep(std::function<void()> next);
    data::SecondStep checkSecondStepAgain();
    void cancelSecondStep();
    void passWithTotp(const std::optional<std::string>& code);
    void passWithPasskey(data::PasskeyAuthenticator& authenticator);
    void passWithRecoveryCode(const std::optional<std::string>& code);
    // A whole sign-in with a passkey; the caller then runs openAccount().
    void signInWithPasskey(data::PasskeyAuthenticator& authenticator);
    bool hasPasskeyFactor() const;
    bool hasTotpFactor() const;
    const std::optional<data::MfaRequirement>& serverStep() const { return m_serverStep; }
    // Six ASCII digits once blanks and dashes are dropped; nothing otherwise.
    static std::optional<std::string> normalizeTotp(const std::optional<std::string>& code);
    // Trimmed; 6 to 64 ASCII letters, digits or dashes; nothing otherwise.
    static std::optional<std::string> normalizeRecoveryCode(const std::optional<std::string>& code);

    // Vault unlock with a typed vault password: success, or one SupabaseError (code "vault")
    // whose sentence says why.
    void unlockVault(const std::string& vaultPassword);
    // Whether a typed password is the open vault's; changes nothing.
    bool verifyVaultPassword(const std::string& password) const;

    // A new vault, one step at a time; nothing is written before commitNewVault().
    void setVaultPassword(const std::string& password);
    bool needsNewVault() const { return m_seed != nullptr; }
    const std::optional<std::string>& pendingRecoveryKey() const { return m_pendingRecoveryKey; }
    // What the new vault starts with (empty when none); a new recovery key will be made.
    void startNewVault(std::shared_ptr<vault::VaultData> seed);
    std::string beginRecoveryKey();
    // Writes and opens the new vault; an existing file is set aside first. A pending save of
    // the open vault that cannot be written is thrown, nothing changed.
    void commitNewVault();
    // Opens the vault file with a recovery key or an earlier vault password and re-seals it
    // for the held vault key; false when what was typed does not fit.
    bool recoverVault(const std::string& typed);
    bool canRecoverVault() const;

    // The person's organisation, the one they chose last; none when there is none. An
    // invitation joins nothing until the person answers it. Once this computer held an
    // organisation's policy, that organisation stays open whatever the backend says the
    // person chose, until they make or join another here or leave it (GoverningOrg).
    std::optional<data::Org> loadOrg();
    // The organisation the backend named at the last loadOrg in place of the one that stays
    // open, to be shown to the person; none when it named that one or none.
    const std::optional<data::Org>& refusedOrg() const { return m_refusedOrg; }
    void createOrg(const std::string& name);
    // The invitations waiting for the person's answer (none offline): how many, and the few the
    // backend shows, those of organisations that know the person first, then the newest.
    InvitationsWaiting waitingInvites();
    // Joins the invitation's organisation, which then opens and governs here, or removes the
    // invitation.
    void joinInvite(const data::PendingInvite& invite);
    void declineInvite(const data::Guid& invite);
    // Ends the person's membership of the open organisation, or of `org` (one this computer
    // still holds the policy of, though the sign-in named none); the organisation chosen
    // before it, if any, opens. Refused for its last owner. A server that no longer counts the
    // person as a member is no failure: the person is out, as they asked.
    void leaveOrg(const std::optional<data::Guid>& org = std::nullopt);

    void changeVaultPassword(const std::string& current, const std::string& replacement);
    // Changes the account password. The hosted service changes it, for a person with a
    // verified factor, only in a session that passed that factor (aal2); from a session that
    // passed the second step otherwise (a recovery code, a passkey) this first fails with code
    // "needs_totp", changing nothing, until confirmWithTotp() raised the session.
    void changeAccountPassword(const std::string& current, const std::string& replacement);
    bool passwordChangeNeedsCode() const;
    void confirmWithTotp(const std::optional<std::string>& code);
    bool mustChangePassword() const;
    void completePasswordChange();

    // Single sign-on for a work e-mail's domain, through the browser.
    static std::optional<std::string> ssoDomain(const std::optional<std::string>& email);
    SsoDiscovery discoverSso(const std::string& email);
    // Ends with the new backend session in the client; changes nothing else of the session.
    void signInWithSso(const std::string& email, std::chrono::seconds timeout, const OpenBrowser& openBrowser,
                       const platform::CancelToken& cancel = {});
    static std::optional<std::string> ssoFriendly(const data::SupabaseError& error);

    // A sign-in with an outside provider ("google", "azure", "github", "apple") through the
    // browser. The second step and the held keys are cleared and the method recorded once the
    // listener runs.
    void signInWithProvider(const std::string& provider, std::chrono::seconds timeout, const OpenBrowser& openBrowser,
                            const platform::CancelToken& cancel = {});
    static std::string providerMessage(const data::SupabaseError& error);
    // A sign-in with an identity token of Sign in with Apple, bound to `nonce`; the name is
    // saved as the display name unless the person chose one.
    void signInWithApple(const std::string& idToken, const std::string& nonce, const std::optional<std::string>& fullName);

    // The account password reset: a code and (with a loopback listener) a link by e-mail.
    void sendResetCode(const std::string& email);
    // Waits for the e-mailed link; false when there is nothing to wait with.
    bool waitForResetLink(const platform::CancelToken& cancel = {});
    void cancelReset();
    void verifyResetCode(const std::string& email, const std::string& code);
    // Sets the new account password (once any second step has passed) and opens the account.
    // When the step was passed without the authenticator app the session cannot set a
    // password: the step is owed again, with the app's code alone, and "needs_totp" is thrown.
    void finishReset(const std::string& newAccountPassword);

    // The loopback ports the browser flows listen on (the listener's defaults unless a test
    // gives others).
    void setLoopbackPorts(std::vector<uint16_t> ports) { m_loopbackPorts = std::move(ports); }

    // Renews the remembered sign-in and opens the account (a second step may be due), or opens
    // offline without a network. false when nothing usable is remembered or the backend
    // refused it (the remembered sign-in is then deleted); other failures are thrown.
    bool resume();

    // Enters the signed-in state of a person known only on this computer, with no backend
    // call: the demo's made-up person, and the tests' stand-in for a sign-in. The profile,
    // organisation and role are held, `key` becomes the vault key, the identity record is
    // written and the vault file of the profile's user is opened with the key.
    void signInLocally(data::Profile profile, std::optional<data::Org> org, std::string role, Bytes key);
    // Writes a pending vault save, clears this computer's per-person records, returns to the
    // signed-out state and ends the backend session. With UnsavedChanges::Keep a save that
    // cannot be written is thrown and nothing changes; otherwise it never fails.
    void signOut(UnsavedChanges unsaved);

    // "known-" and the first 24 upper-case hex digits of SHA-256 of the trimmed, lower-cased
    // e-mail: the name of the identity record that survives sign-out.
    static std::string knownName(std::string_view email);
    // Moves the file at `path` to "<path>.<suffix>-yyyyMMdd-HHmmss" (local time), replacing a
    // file already there; platform::FileError when it cannot be moved.
    static std::filesystem::path setAside(const std::filesystem::path& path, std::string_view suffix);
    // The display name of an outside sign-in provider word; other words unchanged.
    static std::string providerName(std::string_view method);
    // The vault store's own opener.
    static std::shared_ptr<SessionVault> openVaultFile(const std::filesystem::path& path, ByteView vaultKey);
    // "<folder>/vault-<32 hex digits>.ovault".
    static std::filesystem::path vaultPathFor(const std::filesystem::path& folder, const data::Guid& userId);

private:
    static data::SupabaseError needsTotp();
    // Proves the authenticator app among `factors` with `code`; `withoutApp` is the refusal
    // when there is none.
    void verifyTotp(const std::vector<data::MfaFactor>& factors, const std::optional<std::string>& code,
                    const char* withoutApp);
    // What the client's session-changed callback needs, shared with it and held by it only
    // weakly, so the client never keeps the session alive. `keyLock` guards `vaultKey`.
    struct Remembering {
        std::unique_ptr<security::LocalStore> store;
        std::mutex keyLock;
        std::optional<Bytes> vaultKey;

        std::optional<Bytes> heldKey();
        void setKey(std::optional<Bytes> key);
        // Writes the remembered sign-in for `session` when a vault key is held; a failure to
        // write is ignored.
        void remember(const data::AuthSession& session);
    };

    void rememberCurrent();
    void saveIdentity();
    security::DerivedKeys derive(std::string_view email, std::string_view password) const;
    void forget();
    void openLocalVault(const std::optional<Bytes>& key);
    void loadProfile();
    void resetSignInState();
    void holdDerived(const security::DerivedKeys& keys);
    void dropDerived();
    bool openOffline(const std::string& email);
    // The key that opens the vault now: the held vault key, else the derived candidate.
    std::optional<Bytes> keyAtHand() const;

    void tryLoadProfile();
    void saveAppleName(const std::string& name);
    std::shared_ptr<data::OAuthLoopback> startLoopback() const;
    // Waits for the browser's return and exchanges its code; the listener is stopped once.
    void finishBrowserSignIn(const std::shared_ptr<data::OAuthLoopback>& listener, const std::string& verifier,
                             std::chrono::seconds timeout, const platform::CancelToken& cancel);

    data::SecondStep decideSecondStep(const std::vector<data::MfaFactor>& factors);
    void finishSecondStep();
    void clearSecondStep();
    void checkStepPending() const;

    const std::shared_ptr<data::SupabaseClient> m_db;
    const data::SupabaseConfig m_config;
    const std::shared_ptr<Remembering> m_state;
    const VaultOpener m_opener;

    std::optional<security::UserKeys> m_keys;
    std::optional<data::Profile> m_profile;
    std::optional<data::Org> m_org;
    std::optional<data::Org> m_refusedOrg;
    std::string m_role;
    std::string m_customRoleName;
    bool m_offline = false;
    std::shared_ptr<SessionVault> m_vault;
    VaultStatus m_vaultStatus = VaultStatus::None;
    std::string m_vaultError;
    std::string m_signInMethod = "password";
    data::SecondStep m_pendingSecondStep = data::SecondStep::None;
    std::vector<data::MfaFactor> m_secondFactors;
    std::shared_ptr<SecondFactorServer> m_secondFactorServer;
    std::function<void()> m_afterSecondStep;
    std::optional<data::MfaRequirement> m_serverStep;
    bool m_usedRecoveryCode = false;
    // The owed step takes an authenticator-app code only (a password change waits on it).
    bool m_totpOnly = false;
    std::vector<pairing::TransferAudit> m_pendingTransferAudit;
    std::optional<Bytes> m_candidateVaultKey;
    std::optional<std::string> m_accountAuth;
    std::optional<std::string> m_pendingRecoveryKey;
    std::shared_ptr<vault::VaultData> m_seed;
    // The reset's link wait runs on a worker beside the window's other calls. m_resetLock
    // guards the two reset fields, held only to read or write them. m_resetFinishing is held
    // across the finishing steps of the link and of the typed code, so the two never change
    // the session at once (the second then finds the reset's right spent and fails); it is
    // never taken with m_resetLock held.
    mutable std::mutex m_resetLock;
    std::mutex m_resetFinishing;
    std::shared_ptr<data::OAuthLoopback> m_resetLoopback;
    std::optional<std::string> m_resetVerifier;
    std::vector<uint16_t> m_loopbackPorts{std::begin(data::OAuthLoopback::defaultPorts),
                                          std::end(data::OAuthLoopback::defaultPorts)};
    bool m_suspended = false;
    bool m_passwordChangeDone = false;
};

} // namespace ostrel::core
