#pragma once
// The sign-in window's model: one state machine over the application session, from the first
// screen to an open vault and a loaded organisation. It holds the current mode, the window's
// texts for it, the typed inputs, a busy flag and one note line; the view only reads these and
// calls the actions below. Plain C++: no Qt.
//
// Threads: the model lives on the main thread and its fields change only there. Each flow
// (one at a time) runs on a worker, where the session's calls block; every change of a field
// goes back to the main thread through onMain(), which the flow waits for. The browser sign-in
// and the reset link's wait run as flows of their own beside the screen, as the window allows.

#include "Ostrel/App/AppState.h"
#include "Ostrel/SignIn/SignInPage.h"
#include "Ostrel/SignIn/TouchID.h"
#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/VaultCopy/TransferDestinationModel.h"
#include "OstrelData/Passkey.h"
#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelSecurity/PasswordRules.h"
#include "OstrelVault/VaultData.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::app {

enum class SignInMode : uint8_t {
    SignIn,          // e-mail and account password
    Create,          // a new account
    Unlock,          // the sign-in this computer remembers, after the owner check
    ResetEmail,      // the address for an account password reset
    ResetCode,       // the reset's link or code, and the new account password
    VaultSetup,      // a vault password for the new vault
    VaultUnlock,     // the vault password of this computer's vault
    Recovery,        // the new vault's recovery key, to be saved
    Org,             // a name for a new organisation
    VaultNew,        // no vault here yet: empty, a backup, or another computer
    VaultRecover,    // the vault cannot be opened: recovery key or an earlier password
    ChangePassword,  // a temporary account password to replace
    SecondFactor,    // the second sign-in step
    SecondSetup,     // a second factor must be set up first
    Invitation,      // an invitation to an organisation: join or decline
};

enum class NewVaultSource : uint8_t { Empty, Restore, Transfer };

struct SwitchLink {
    std::string lead;    // empty: the link stands alone
    std::string title;
    bool operator==(const SwitchLink&) const = default;
};

class SignInModel : public SignInFlow, public std::enable_shared_from_this<SignInModel> {
public:
    // Starts in Unlock with the remembered e-mail when this computer remembers a sign-in.
    static std::shared_ptr<SignInModel> make(std::shared_ptr<core::AppSession> session, std::string appVersion);
    ~SignInModel() override;

    const std::shared_ptr<core::AppSession>& session() const { return m_session; }
    const std::string& appVersion() const { return m_appVersion; }

    // Called on the main thread when sign-in is complete: the session then holds the open
    // vault, the profile, the organisation and the role.
    std::function<void()> finished;

    Published<SignInMode> mode;
    Published<bool> busy{false};
    Published<std::string> note;
    Published<bool> noteIsError{false};
    Published<std::string> email;
    Published<std::string> name;
    Published<std::string> password;
    Published<std::string> confirm;
    Published<std::string> orgName;
    Published<std::string> recoverText;
    Published<std::string> resetEmail;
    Published<std::string> code;
    Published<bool> acknowledged{false};
    Published<std::optional<security::PasswordReuse>> acknowledgement;
    Published<std::string> linkStatus;
    Published<bool> linkConfirmed{false};
    Published<std::string> recoveryKey;
    Published<bool> keySaved{false};
    Published<bool> savedTicked{false};
    Published<bool> googleWaiting{false};
    Published<std::string> totpCode;
    Published<std::string> recoveryCode;
    Published<bool> useRecoveryCode{false};
    Published<bool> hasPasskey{false};
    Published<bool> hasTotp{false};
    // The invitation the Invitation screen asks about, and how many wait in all.
    Published<std::optional<data::PendingInvite>> invitation;
    Published<size_t> invitationCount{0};
    // Later on the Invitation screen: the rest of this sign-in asks about none.
    bool invitationsPutOff = false;

    // How the person signed in through this window: "password", a provider word, or "sso".
    std::string signInMethod = "password";
    NewVaultSource newSource = NewVaultSource::Empty;
    std::shared_ptr<vault::VaultData> newContents;

    // Bringing the vault from another computer: the open receiving side while its sheet shows,
    // and the last receipt, whose bytes are wiped when a newer one replaces it, once the new
    // vault file exists, and with the model.
    Published<std::shared_ptr<core::TransferDestinationModel>> transfer;
    std::shared_ptr<pairing::TransferReceipt> receipt;
    // The "Bring it from another PC…" button: default options and a discovery of the beacon
    // port on every address.
    std::function<void()> bringFromAnotherPc;
    // One receiving side at a time; nothing with nobody signed in.
    void openTransfer(pairing::TransferOptions options, std::shared_ptr<pairing::PcDiscovery> discovery);
    // Ends the receiving side (a copy under way is cancelled) and forgets it; repeatable.
    void closeTransfer();

    // Seams, filled by the composition and replaced by tests.
    std::shared_ptr<data::PasskeyAuthenticator> passkeys;
    // Opens a web address with the desktop's handler.
    std::function<void(const std::string& address)> openAddress;
    // Opens the page a browser sign-in starts from (its "file://" address; SignInPage.h).
    std::function<void(const std::string& fileAddress)> openPage;
    // The owner check before a remembered sign-in is resumed.
    std::function<TouchID::Result(const std::string& reason)> ownerCheck = TouchID::verify;
    // Puts the recovery key on the clipboard as a secret.
    std::function<void(const std::string& text)> copySecret;

    // The window's texts for the current mode.
    std::string heading() const;
    // On the forms that send the account's e-mail and password: the backend's host (and port),
    // so a settings file that points elsewhere shows; empty on the others.
    std::string backendLine() const;
    std::string sub() const;
    std::string submitTitle() const;
    std::optional<SwitchLink> switchLink() const;
    bool canSubmit() const;

    // The view's actions, on the main thread.
    void submit();
    void switchTapped();
    // Later on the Invitation screen: every invitation stays, and the organisation step goes on.
    void putOffTapped();
    void forgot();
    void forgotVaultPassword();
    void restoreFromBackup();
    void copyKey();
    void downloadKey();
    void passkeySignIn();
    void usePasskey();
    void toggleRecoveryCode();
    void signInWith(const std::string& provider);
    void sso();
    // The view's confirmed choice to start a new vault instead of the one that won't open.
    void showVaultPassword();

    // A flow (or the link wait) is running; the window is done with it when this is false.
    bool flowsRunning() const { return m_flows > 0; }

    // Wording of failures and the window's test for an e-mail address.
    static std::string friendly(const std::exception_ptr& error);
    static std::string secondStepFriendly(const std::exception_ptr& error);
    static bool looksLikeEmail(std::string_view text);

    // The status-line helpers every flow uses (main thread).
    void show(SignInMode next, std::string text = {}, bool error = false);
    void working(std::string text);
    void fail(std::string text);

private:
    struct Token {};

public:
    SignInModel(Token, std::shared_ptr<core::AppSession> session, std::string appVersion);

private:
    // Runs on the main thread, from a flow's worker, and waits for it.
    template <class F> auto onMain(F task) -> decltype(task());
    // Starts a flow on a worker; a failure it throws goes to `failed` on the main thread. A
    // form flow (the main button, the passkey buttons) keeps another from starting.
    void startFlow(std::function<void()> flow, std::function<void(const std::exception_ptr&)> failed, bool formFlow);

    // The flows (on the flow's worker).
    void signIn();
    void createAccount();
    void unlock();
    void secondCode();
    void checkSecondStepAgain();
    void afterSignIn();
    void changePassword();
    void createOrg();
    // After the vault: each waiting invitation is asked about, then the organisation opens.
    void routeOrganisation();
    void joinInvitation();
    void declineInvitation();
    void putOffInvitations();
    void vaultSetup();
    void confirmRecovery();
    void vaultUnlock();
    void recover();
    void sendCode();
    void reset();
    bool checkNewVaultPassword();
    void offerSelfServiceReset();
    void startLinkWait();
    void browserSignIn(const std::string& display, const std::string& cancelledText, const std::string& method,
                       std::function<void(const core::OpenBrowser&, const platform::CancelToken&)> signIn);
    // Main thread.
    void transferArrived(std::shared_ptr<vault::VaultData> contents, std::shared_ptr<pairing::TransferReceipt> arrived);
    bool showSecondStepIfPending();
    void showRecoveryKey();
    void runFlowOf(SignInMode current);
    void signOutToSignIn();
    core::OpenBrowser browserOpener();

    const std::shared_ptr<core::AppSession> m_session;
    const std::string m_appVersion;
    int m_flows = 0;                       // flows running (main thread)
    bool m_formFlow = false;               // a submit or passkey flow is running (main thread)
    std::shared_ptr<platform::CancelSource> m_googleCancel;   // the browser sign-in's (main thread)
    std::unique_ptr<SignInPage> m_signInPage;                 // its page, until it ends (main thread)
    std::shared_ptr<platform::CancelSource> m_linkCancel;     // the link wait's (main thread)
};

template <class F> auto SignInModel::onMain(F task) -> decltype(task())
{
    return platform::MainQueue::call(std::move(task));
}

} // namespace ostrel::app
