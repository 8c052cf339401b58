// The sign-in window model's construction, its texts per mode, the main button's dispatch,
// the switch link and the status-line helpers. The flows are in SignInFlows.cpp (sign-in,
// second step, routing), SignInVaultFlows.cpp (vault and reset) and SignInActions.cpp
// (passkeys, the browser, the reset link).

#include "Ostrel/SignIn/SignInModel.h"

#include "Ostrel/SignIn/SystemPasskey.h"
#include "Ostrel/UI/Desktop.h"
#include "OstrelAppCore/People/PeopleService.h"
#include "OstrelAppCore/VaultCopy/VaultCopy.h"
#include "OstrelPairing/IPAddr.h"
#include "OstrelPairing/MonotonicClock.h"
#include "OstrelPairing/PcDiscovery.h"
#include "OstrelPairing/Wire.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Url.h"

namespace ostrel::app {

namespace {

std::string trimmed(std::string_view text)
{
    return platform::Text::trimWhitespace(text);
}

} // namespace

std::shared_ptr<SignInModel> SignInModel::make(std::shared_ptr<core::AppSession> session, std::string appVersion)
{
    return std::make_shared<SignInModel>(Token{}, std::move(session), std::move(appVersion));
}

SignInModel::SignInModel(Token, std::shared_ptr<core::AppSession> session, std::string appVersion)
    : mode(SignInMode::SignIn),
      passkeys(std::make_shared<SystemPasskey>()),
      openAddress(Desktop::openAddress),
      openPage(Desktop::openLocalPage),
      copySecret([](const std::string& text) { Desktop::copySecret(text); }),
      m_session(std::move(session)),
      m_appVersion(std::move(appVersion))
{
    if (const auto remembered = m_session->store().load()) {
        email.set(remembered->email);
        mode.set(SignInMode::Unlock);
    }
    bringFromAnotherPc = [this] {
        openTransfer(pairing::TransferOptions(),
                     pairing::PcDiscovery::make(std::make_shared<pairing::SystemMonotonicClock>(), false,
                                                pairing::Wire::beaconPort, *pairing::IPAddr::parse("0.0.0.0")));
    };
}

void SignInModel::openTransfer(pairing::TransferOptions options, std::shared_ptr<pairing::PcDiscovery> discovery)
{
    if (transfer.get())
        return;
    std::string account;
    try {
        account = m_session->userId().description();
    } catch (const std::exception&) {
        return;
    }
    transfer.set(std::make_shared<core::TransferDestinationModel>(
        account, core::DeviceName::current(), std::move(options), std::move(discovery), nullptr,
        [weak = weak_from_this()](std::shared_ptr<vault::VaultData> contents,
                                  std::shared_ptr<pairing::TransferReceipt> arrived) {
            if (const auto self = weak.lock())
                self->transferArrived(std::move(contents), std::move(arrived));
        }));
}

void SignInModel::transferArrived(std::shared_ptr<vault::VaultData> contents,
                                  std::shared_ptr<pairing::TransferReceipt> arrived)
{
    if (receipt)
        receipt->wipe();
    receipt = std::move(arrived);
    if (receipt)
        m_session->keepTransferAudit(receipt->audit());
    closeTransfer();
    newSource = NewVaultSource::Transfer;
    newContents = std::move(contents);
    showVaultPassword();
}

void SignInModel::closeTransfer()
{
    const auto open = transfer.get();
    if (!open)
        return;
    // Forgotten first: the close may tell the view, which would close again.
    transfer.set(nullptr);
    open->close();
}

SignInModel::~SignInModel()
{
    if (receipt)
        receipt->wipe();
    if (const auto open = transfer.get())
        open->close();
    if (m_googleCancel)
        m_googleCancel->cancel();
    if (m_linkCancel)
        m_linkCancel->cancel();
}

// Texts ----------------------------------------------------------------------------------

std::string SignInModel::heading() const
{
    switch (mode.get()) {
    case SignInMode::SignIn: return "Sign in";
    case SignInMode::Create: return "Create your account";
    case SignInMode::Unlock: return "Welcome back";
    case SignInMode::ResetEmail: return "Reset your account password";
    case SignInMode::ResetCode: return "Choose a new account password";
    case SignInMode::VaultSetup: return "Set a vault password";
    case SignInMode::VaultUnlock: return "Unlock your vault";
    case SignInMode::Recovery: return "Save your recovery key";
    case SignInMode::Org: return "Name your organisation";
    case SignInMode::VaultNew: return "Set up this computer";
    case SignInMode::VaultRecover: return "Open this computer's vault";
    case SignInMode::ChangePassword: return "Choose your own account password";
    case SignInMode::SecondFactor: return "Confirm it's you";
    case SignInMode::SecondSetup: return "Add a second step";
    case SignInMode::Invitation:
        return invitation.get() ? "Join " + invitation.get()->orgName + "?" : "Join an organisation?";
    }
    return "";
}

std::string SignInModel::backendLine() const
{
    switch (mode.get()) {
    case SignInMode::SignIn:
    case SignInMode::Create:
    case SignInMode::Unlock:
    case SignInMode::ResetEmail:
    case SignInMode::ResetCode:
    case SignInMode::ChangePassword:
        break;
    default:
        return "";
    }
    const auto address = platform::Url::parse(m_session->config().url);
    if (!address || address->host.empty())
        return "";
    const std::string host = address->host + (address->port ? ":" + std::to_string(*address->port) : std::string());
    return "Your account is on " + host + ".";
}

std::string SignInModel::sub() const
{
    const std::string who = m_session->email();
    switch (mode.get()) {
    case SignInMode::SignIn: return "Use your Ostrel email and account password.";
    case SignInMode::Create:
        return "Your account password signs you in to Ostrel. Your vault password, which locks your saved hosts and "
               "logins on this computer, is separate and comes next.";
    case SignInMode::Unlock: return email.get();
    case SignInMode::ResetEmail: return "Enter your email and Ostrel sends a message to prove it's you.";
    case SignInMode::ResetCode:
        return "Click the link in the email sent to " + trimmed(resetEmail.get())
            + ". Then choose a new account password.";
    case SignInMode::VaultSetup:
        return "You're signed in as " + who
            + ". This locks your saved hosts and logins on this computer. It stays on this computer and is never sent "
              "anywhere.";
    case SignInMode::VaultUnlock:
        return "Signed in as " + who + ". Enter this vault's password to open your saved hosts and logins.";
    case SignInMode::Recovery:
        return "This computer's vault is encrypted. If you forget its password, this key is the only way back in. Ostrel "
               "shows it once and never stores or sends it.";
    case SignInMode::Org:
        return "Saved clients, groups and permissions live in an organisation. You can invite people later.";
    case SignInMode::VaultNew:
    case SignInMode::VaultRecover: return "You're signed in as " + who + ".";
    case SignInMode::ChangePassword:
        return "An administrator created your account with a temporary password. Choose your own now: only you will "
               "know it. Your vault password, which locks your saved hosts and logins on each computer, is separate and "
               "is set when you set up this computer.";
    case SignInMode::SecondFactor:
        return "Signed in as " + who + ". One more step before your vault opens.";
    case SignInMode::SecondSetup:
        return "Signed in as " + who + ". Set up a passkey or an authenticator app first.";
    case SignInMode::Invitation: {
        if (!invitation.get())
            return "";
        std::string text = core::PeopleService::invitationText(*invitation.get(), data::Timestamp::now());
        const size_t more = invitationCount.get() > 1 ? invitationCount.get() - 1 : 0;
        if (more == 1)
            text += " One more invitation is waiting.";
        else if (more > 1)
            text += " " + std::to_string(more) + " more invitations are waiting.";
        return text;
    }
    }
    return "";
}

std::string SignInModel::submitTitle() const
{
    switch (mode.get()) {
    case SignInMode::SignIn: return "Sign in";
    case SignInMode::Create: return "Create account";
    // There is no biometry here: the owner check is the computer's own password.
    case SignInMode::Unlock: return "Unlock with your computer password";
    case SignInMode::ResetEmail: return "Send email";
    case SignInMode::ResetCode: return "Reset password";
    case SignInMode::VaultSetup: return "Continue";
    case SignInMode::VaultUnlock: return "Unlock";
    case SignInMode::Recovery: return "Continue";
    case SignInMode::Org: return "Create organisation";
    case SignInMode::VaultNew: return "Start with an empty vault";
    case SignInMode::VaultRecover: return "Unlock vault";
    case SignInMode::ChangePassword: return "Change password";
    case SignInMode::SecondFactor: return useRecoveryCode.get() ? "Use recovery code" : "Verify code";
    case SignInMode::SecondSetup: return "I've done it, check again";
    case SignInMode::Invitation: return "Join";
    }
    return "";
}

std::optional<SwitchLink> SignInModel::switchLink() const
{
    if (googleWaiting.get())
        return SwitchLink{"", "Cancel"};
    switch (mode.get()) {
    case SignInMode::SignIn: return SwitchLink{"New to Ostrel?", "Create an account"};
    case SignInMode::Create: return SwitchLink{"Already have an account?", "Sign in"};
    case SignInMode::Unlock: return SwitchLink{"Not you?", "Use another account"};
    case SignInMode::ResetEmail:
    case SignInMode::ResetCode: return SwitchLink{"", "Back to sign in"};
    case SignInMode::Recovery:
    case SignInMode::Org: return std::nullopt;
    case SignInMode::VaultSetup:
    case SignInMode::VaultUnlock:
    case SignInMode::VaultNew:
    case SignInMode::VaultRecover:
    case SignInMode::ChangePassword:
    case SignInMode::SecondFactor:
    case SignInMode::SecondSetup: return SwitchLink{"", "Use another account"};
    case SignInMode::Invitation: return SwitchLink{"Not for you?", "Decline"};
    }
    return std::nullopt;
}

bool SignInModel::canSubmit() const
{
    if (busy.get())
        return false;
    if (mode.get() == SignInMode::Recovery)
        return savedTicked.get();
    if (mode.get() == SignInMode::SecondFactor)
        return useRecoveryCode.get() || hasTotp.get();
    return true;
}

// Helpers --------------------------------------------------------------------------------

void SignInModel::show(SignInMode next, std::string text, bool error)
{
    mode.set(next);
    note.set(std::move(text));
    noteIsError.set(error);
    busy.set(false);
}

void SignInModel::working(std::string text)
{
    busy.set(true);
    note.set(std::move(text));
    noteIsError.set(false);
}

void SignInModel::fail(std::string text)
{
    busy.set(false);
    note.set(std::move(text));
    noteIsError.set(true);
}

void SignInModel::startFlow(std::function<void()> flow, std::function<void(const std::exception_ptr&)> failed,
                            bool formFlow)
{
    ++m_flows;
    if (formFlow)
        m_formFlow = true;
    platform::TaskPool::shared().post([self = shared_from_this(), flow = std::move(flow), failed = std::move(failed),
                                       formFlow] {
        std::exception_ptr error;
        try {
            flow();
        } catch (...) {
            error = std::current_exception();
        }
        platform::MainQueue::post([self, error, failed, formFlow] {
            if (error && failed)
                failed(error);
            if (formFlow)
                self->m_formFlow = false;
            --self->m_flows;
        });
    });
}

// The main button and the links -------------------------------------------------------------

void SignInModel::submit()
{
    if (busy.get() || m_formFlow)
        return;
    const SignInMode current = mode.get();
    if (current == SignInMode::VaultNew) {
        newSource = NewVaultSource::Empty;
        newContents.reset();
        showVaultPassword();
        return;
    }
    startFlow([this, current] { runFlowOf(current); },
              [this](const std::exception_ptr& error) {
                  const SignInMode now = mode.get();
                  const bool secondStep = now == SignInMode::SecondFactor || now == SignInMode::SecondSetup;
                  fail(secondStep ? secondStepFriendly(error) : friendly(error));
              },
              true);
}

void SignInModel::runFlowOf(SignInMode current)
{
    switch (current) {
    case SignInMode::SignIn: signIn(); break;
    case SignInMode::Create: createAccount(); break;
    case SignInMode::Unlock: unlock(); break;
    case SignInMode::ResetEmail: sendCode(); break;
    case SignInMode::ResetCode: reset(); break;
    case SignInMode::VaultSetup: vaultSetup(); break;
    case SignInMode::VaultUnlock: vaultUnlock(); break;
    case SignInMode::Recovery: confirmRecovery(); break;
    case SignInMode::Org: createOrg(); break;
    case SignInMode::VaultNew: break;
    case SignInMode::VaultRecover: recover(); break;
    case SignInMode::ChangePassword: changePassword(); break;
    case SignInMode::SecondFactor: secondCode(); break;
    case SignInMode::SecondSetup: checkSecondStepAgain(); break;
    case SignInMode::Invitation: joinInvitation(); break;
    }
}

void SignInModel::switchTapped()
{
    if (googleWaiting.get()) {
        if (m_googleCancel)
            m_googleCancel->cancel();
        return;
    }
    switch (mode.get()) {
    case SignInMode::SignIn: show(SignInMode::Create); return;
    case SignInMode::Create:
    case SignInMode::ResetEmail: show(SignInMode::SignIn); return;
    case SignInMode::Unlock:
        m_session->store().clear();
        email.set("");
        show(SignInMode::SignIn);
        return;
    case SignInMode::Recovery:
    case SignInMode::Org: return;
    case SignInMode::ResetCode:
    case SignInMode::VaultSetup:
    case SignInMode::VaultUnlock:
    case SignInMode::VaultNew:
    case SignInMode::VaultRecover:
    case SignInMode::ChangePassword:
    case SignInMode::SecondFactor:
    case SignInMode::SecondSetup: signOutToSignIn(); return;
    case SignInMode::Invitation:
        if (busy.get() || m_formFlow)
            return;
        startFlow([this] { declineInvitation(); }, [this](const std::exception_ptr& error) { fail(friendly(error)); },
                  true);
        return;
    }
}

void SignInModel::putOffTapped()
{
    if (mode.get() != SignInMode::Invitation || busy.get() || m_formFlow)
        return;
    startFlow([this] { putOffInvitations(); }, [this](const std::exception_ptr& error) { fail(friendly(error)); }, true);
}

void SignInModel::signOutToSignIn()
{
    if (m_linkCancel)
        m_linkCancel->cancel();
    m_session->cancelReset();
    m_session->cancelSecondStep();
    startFlow(
        [this] {
            // The window changed nothing in the vault, so nothing unsaved can be lost here.
            m_session->signOut(core::UnsavedChanges::Discard);
            onMain([this] {
                linkConfirmed.set(false);
                acknowledged.set(false);
                acknowledgement.set(std::nullopt);
                show(SignInMode::SignIn);
            });
        },
        nullptr, false);
}

void SignInModel::forgot()
{
    resetEmail.set(trimmed(email.get()));
    show(SignInMode::ResetEmail);
}

} // namespace ostrel::app
