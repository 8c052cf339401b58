// The flows from the first screen to a signed-in session, and the routing every sign-in ends
// in. Each runs on its flow's worker: the session's calls block there, and the model's fields
// are read and written on the main thread through onMain().

#include "Ostrel/SignIn/SignInModel.h"
#include "Ostrel/People/InvitationsModel.h"
#include "OstrelAppCore/Team/GoverningOrg.h"

#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/PasswordRules.h"

namespace ostrel::app {

namespace {

std::string trimmed(std::string_view text)
{
    return platform::Text::trimWhitespace(text);
}

std::optional<std::string> passwordProblem(const std::string& password, const std::string& email)
{
    if (const auto problem = security::PasswordRules::check(password, email))
        return security::message(*problem);
    return std::nullopt;
}

} // namespace

void SignInModel::signIn()
{
    struct Typed { std::string email, password; };
    const Typed typed = onMain([this] { return Typed{trimmed(email.get()), password.get()}; });
    if (!looksLikeEmail(typed.email))
        return onMain([this] { fail("Enter your email address."); });
    if (typed.password.empty())
        return onMain([this] { fail("Enter your account password."); });
    onMain([this] { working("Signing in…"); });
    m_session->signIn(typed.email, typed.password);
    const bool pending = onMain([this] {
        password.set("");
        return showSecondStepIfPending();
    });
    if (!pending)
        afterSignIn();
}

void SignInModel::createAccount()
{
    struct Typed { std::string email, name, password, confirm; };
    const Typed typed = onMain([this] { return Typed{trimmed(email.get()), name.get(), password.get(), confirm.get()}; });
    if (!looksLikeEmail(typed.email))
        return onMain([this] { fail("Enter your email address."); });
    if (trimmed(typed.name).empty())
        return onMain([this] { fail("Enter your name."); });
    if (const auto problem = passwordProblem(typed.password, typed.email))
        return onMain([&] { fail(*problem); });
    if (typed.password != typed.confirm)
        return onMain([this] { fail("The two account passwords don't match."); });
    onMain([this] { working("Creating your account…"); });
    const bool signedIn = m_session->signUp(typed.email, typed.name, typed.password);
    const bool pending = onMain([&] {
        password.set("");
        confirm.set("");
        if (!signedIn) {
            show(SignInMode::SignIn, "Check " + typed.email + " for a confirmation link, open it, then sign in here.");
            return true;
        }
        return showSecondStepIfPending();
    });
    if (!pending)
        afterSignIn();
}

void SignInModel::unlock()
{
    onMain([this] { working("Waiting for your computer password…"); });
    const TouchID::Result owner = ownerCheck ? ownerCheck("unlock Ostrel") : TouchID::Result::Unavailable;
    if (owner == TouchID::Result::Failed)
        return onMain([this] { fail("That didn't confirm it was you. Try again, or use another account."); });
    if (owner == TouchID::Result::Cancelled)
        return onMain([this] {
            busy.set(false);
            note.set("");
            noteIsError.set(false);
        });
    if (owner == TouchID::Result::Unavailable)
        return onMain([this] {
            show(SignInMode::SignIn, "This computer can't confirm it's you, so enter your account password.");
        });
    onMain([this] {
        note.set("Unlocking…");
        noteIsError.set(false);
    });
    if (!m_session->resume())
        return onMain([this] {
            show(SignInMode::SignIn, "Your saved session has expired. Sign in with your account password.");
        });
    if (!onMain([this] { return showSecondStepIfPending(); }))
        afterSignIn();
}

bool SignInModel::showSecondStepIfPending()
{
    const data::SecondStep step = m_session->pendingSecondStep();
    if (step == data::SecondStep::None)
        return false;
    useRecoveryCode.set(false);
    totpCode.set("");
    recoveryCode.set("");
    hasPasskey.set(m_session->hasPasskeyFactor());
    hasTotp.set(m_session->hasTotpFactor());
    show(step == data::SecondStep::Enrol ? SignInMode::SecondSetup : SignInMode::SecondFactor);
    return true;
}

void SignInModel::secondCode()
{
    struct Typed { bool recovery; std::string recoveryCode, totpCode; };
    const Typed typed = onMain([this] { return Typed{useRecoveryCode.get(), recoveryCode.get(), totpCode.get()}; });
    if (typed.recovery) {
        if (!core::AppSession::normalizeRecoveryCode(typed.recoveryCode))
            return onMain([this] { fail("Enter one of your recovery codes."); });
        onMain([this] { working("Checking the recovery code…"); });
        m_session->passWithRecoveryCode(typed.recoveryCode);
    } else {
        if (!core::AppSession::normalizeTotp(typed.totpCode))
            return onMain([this] { fail("Enter the 6-digit code from your authenticator app."); });
        onMain([this] { working("Checking the code…"); });
        m_session->passWithTotp(typed.totpCode);
    }
    onMain([this] {
        totpCode.set("");
        recoveryCode.set("");
    });
    if (m_session->usedRecoveryCode())
        offerSelfServiceReset();
    afterSignIn();
}

void SignInModel::checkSecondStepAgain()
{
    onMain([this] { working("Checking your account…"); });
    const data::SecondStep step = m_session->checkSecondStepAgain();
    if (step == data::SecondStep::None)
        return afterSignIn();
    if (step == data::SecondStep::Challenge)
        return onMain([this] { showSecondStepIfPending(); });
    onMain([this] {
        fail("No passkey or authenticator app on your account yet. Add one on " + m_session->config().site
             + ", then check again.");
    });
}

void SignInModel::afterSignIn()
{
    const bool changeFirst = m_session->mustChangePassword() && !m_session->offline();
    const bool routed = onMain([&] {
        invitationsPutOff = false;
        if (changeFirst) {
            password.set("");
            confirm.set("");
            show(SignInMode::ChangePassword);
            return true;
        }
        switch (m_session->vaultStatus()) {
        case core::VaultStatus::Missing:
            if (m_session->hasLegacyData())
                show(SignInMode::VaultNew,
                     "This account still has saved data on the server from an older Ostrel. Open Ostrel on Windows "
                     "once to move it into a vault, then restore a backup of it here. You can also start empty.",
                     true);
            else
                show(SignInMode::VaultNew);
            return true;
        case core::VaultStatus::Locked:
            password.set("");
            show(SignInMode::VaultUnlock);
            return true;
        case core::VaultStatus::Damaged:
            recoverText.set("");
            password.set("");
            confirm.set("");
            acknowledged.set(false);
            acknowledgement.set(std::nullopt);
            show(SignInMode::VaultRecover, m_session->vaultError() + " Restore from a backup, or start a new vault.",
                 true);
            return true;
        case core::VaultStatus::None:
        case core::VaultStatus::Open:
            break;
        }
        working("Loading your organisation…");
        return false;
    });
    if (routed)
        return;
    routeOrganisation();
}

void SignInModel::routeOrganisation()
{
    // The person's own organisation opens first, whatever invitations wait: those are offered
    // once it is open. Someone in no organisation yet is asked about each invitation here,
    // and may put them all off (Later) to name an organisation of their own.
    const auto finish = [this] {
        onMain([this] {
            busy.set(false);
            if (finished)
                finished();
        });
    };
    const auto org = m_session->loadOrg();
    if (org)
        return finish();
    if (m_session->suspended()) {
        m_session->signOut(core::UnsavedChanges::Discard);
        return onMain([this] {
            show(SignInMode::SignIn,
                 "An administrator has suspended your access to the organisation. Ask them to reactivate you.");
        });
    }
    // Without its membership, the organisation whose policy this computer holds still governs:
    // the sign-in completes under it, since joining or naming another here would end its hold.
    if (core::GoverningOrg::holding(m_session->store(), m_session->userId()))
        return finish();
    // Nothing of an invitation's organisation applies until the person joins it. Invitations
    // that cannot be read hold nothing up: the person goes on to name their own organisation,
    // and is asked again at the next sign-in.
    const bool putOff = onMain([this] { return invitationsPutOff; });
    core::InvitationsWaiting waiting;
    if (!putOff) {
        try {
            waiting = m_session->waitingInvites();
        } catch (const data::SupabaseError&) {
            waiting = {};
        }
    }
    if (!waiting.shown.empty())
        return onMain([this, first = waiting.shown.front(), count = waiting.count] {
            invitation.set(InvitationsModel::shown(first));
            invitationCount.set(count);
            show(SignInMode::Invitation);
        });
    onMain([this] { show(SignInMode::Org); });
}

void SignInModel::putOffInvitations()
{
    onMain([this] { invitationsPutOff = true; });
    routeOrganisation();
}

void SignInModel::joinInvitation()
{
    const auto invite = onMain([this] { return invitation.get(); });
    if (!invite)
        return routeOrganisation();
    onMain([this, name = invite->orgName] { working("Joining " + name + "…"); });
    m_session->joinInvite(*invite);
    routeOrganisation();
}

void SignInModel::declineInvitation()
{
    const auto invite = onMain([this] {
        working("Declining the invitation…");
        return invitation.get();
    });
    if (invite)
        m_session->declineInvite(invite->id);
    routeOrganisation();
}

void SignInModel::changePassword()
{
    struct Typed { std::string current, password, confirm; };
    const Typed typed = onMain([this] { return Typed{recoverText.get(), password.get(), confirm.get()}; });
    if (typed.current.empty())
        return onMain([this] { fail("Enter the temporary password you signed in with."); });
    if (const auto problem = passwordProblem(typed.password, m_session->email()))
        return onMain([&] { fail(*problem); });
    if (typed.password != typed.confirm)
        return onMain([this] { fail("The two account passwords don't match."); });
    if (typed.password == typed.current)
        return onMain([this] { fail("The new password is the same as the temporary one."); });
    onMain([this] { working("Changing your account password…"); });
    m_session->changeAccountPassword(typed.current, typed.password);
    m_session->completePasswordChange();
    onMain([this] {
        password.set("");
        confirm.set("");
        recoverText.set("");
    });
    afterSignIn();
}

void SignInModel::createOrg()
{
    const std::string typed = onMain([this] { return orgName.get(); });
    if (trimmed(typed).empty())
        return onMain([this] { fail("Give the organisation a name."); });
    onMain([this] { working("Creating the organisation…"); });
    m_session->createOrg(typed);
    // The sign-in completes only with an organisation: a reload that found none (a refused
    // creation the backend did not report) goes through the routing again.
    if (!m_session->org())
        return afterSignIn();
    onMain([this] {
        busy.set(false);
        if (finished)
            finished();
    });
}

} // namespace ostrel::app
