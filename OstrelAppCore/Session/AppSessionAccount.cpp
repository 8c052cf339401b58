// The account on the backend once signed in: the organisation and role, the account
// password (changed, forced to change, or reset through the e-mailed code or link).

#include "OstrelAppCore/Session/AppSession.h"

#include "OstrelData/OrgRows.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::core {

// The organisation is the one the person chose last (created, joined through an invitation,
// signed in to through its single sign-on, or made an account in): the backend stamps that
// choice on the membership. A membership that appeared without the person's choice is never
// opened, however old or new its organisation is. Invitations are not answered here: the
// person answers each one (waitingInvites, joinInvite, declineInvite).
std::optional<data::Org> AppSession::loadOrg()
{
    if (m_offline)
        return m_org;
    const std::string user = userId().description();
    const auto chosen = m_db->select<data::OrgMember>(
        "org_members", data::RestQuery::of<data::OrgMember>()
                           .eq("user_id", user)
                           .notNull("chosen_at")
                           .order("chosen_at.desc,org_id.asc"));
    const auto active = std::find_if(chosen.begin(), chosen.end(), [](const data::OrgMember& row) { return !row.suspended; });
    std::optional<data::Org> org;
    if (active != chosen.end()) {
        const auto orgs = m_db->select<data::Org>(
            "orgs", data::RestQuery::of<data::Org>().eq("id", active->orgId.description()));
        if (!orgs.empty())
            org = orgs.front();
    }
    m_org = org;
    if (!m_org) {
        m_suspended = !chosen.empty() && active == chosen.end();
        saveIdentity();
        return std::nullopt;
    }
    m_suspended = false;
    m_role = active->role;
    m_customRoleName.clear();
    if (active->customRoleId) {
        const auto roles = m_db->select<data::RoleRow>(
            "org_roles", data::RestQuery::of<data::RoleRow>().eq("id", active->customRoleId->description()));
        m_customRoleName = roles.empty() ? std::string() : roles.front().name;
    }
    saveIdentity();
    return m_org;
}

void AppSession::createOrg(const std::string& name)
{
    m_db->rpc("create_org", data::JSONValue::obj({{"p_name", std::string(platform::Text::trimSpacesAndTabs(name))}}));
    loadOrg();
}

InvitationsWaiting AppSession::waitingInvites()
{
    if (m_offline)
        return {};
    InvitationsWaiting waiting;
    const auto answer = m_db->rpc("waiting_invites", data::JSONValue(data::JSONObject{}));
    const data::JSONValue* listed = answer ? answer->find("invites") : nullptr;
    if (const auto* rows = listed ? listed->arrayValue() : nullptr)
        for (const auto& row : *rows)
            if (row.objectValue())
                waiting.shown.push_back(data::PendingInvite::fromJson(row));
    const data::JSONValue* count = answer ? answer->find("count") : nullptr;
    const int64_t counted = count ? count->intValue().value_or(0) : 0;
    waiting.count = std::max(waiting.shown.size(), static_cast<size_t>(std::max<int64_t>(counted, 0)));
    return waiting;
}

namespace {

// An answer to an invitation that is no longer open.
void answerInvite(data::SupabaseClient& db, const char* procedure, const data::Guid& invite)
{
    try {
        db.rpc(procedure, data::JSONValue::obj({{"p_invite", invite.description()}}));
    } catch (const data::SupabaseError& error) {
        if (error.message() == "invite_not_found")
            throw data::SupabaseError("This invitation has expired or was withdrawn.", error.status(), error.code());
        throw;
    }
}

} // namespace

void AppSession::joinInvite(const data::Guid& invite)
{
    answerInvite(*m_db, "accept_invite", invite);
    loadOrg();
}

void AppSession::declineInvite(const data::Guid& invite)
{
    answerInvite(*m_db, "decline_invite", invite);
}

void AppSession::leaveOrg()
{
    if (!m_org)
        throw data::SupabaseError("There is no organisation open.", 0);
    try {
        m_db->rpc("leave_org", data::JSONValue::obj({{"p_org", m_org->id.description()}}));
    } catch (const data::SupabaseError& error) {
        if (error.message() == "last_owner")
            throw data::SupabaseError("You are its last owner. Make another member an owner first.", error.status(),
                                      error.code());
        throw;
    }
    loadOrg();
}

void AppSession::changeAccountPassword(const std::string& current, const std::string& replacement)
{
    if (!m_db->session())
        throw data::SupabaseError("Sign in first.", 401);
    if (passwordChangeNeedsCode())
        throw needsTotp();
    const std::string identity = email();
    const security::DerivedKeys now = derive(identity, current);
    try {
        m_db->checkPassword(identity, now.authPassword);
    } catch (const data::SupabaseError& error) {
        if (error.code() == "invalid_credentials")
            throw data::SupabaseError("The current account password isn't right.", 401, "invalid_credentials");
        throw;
    }
    const security::DerivedKeys fresh = derive(identity, replacement);
    m_db->updatePassword(fresh.authPassword);
    if (m_accountAuth)
        holdDerived(fresh);
}

bool AppSession::mustChangePassword() const
{
    if (m_passwordChangeDone)
        return false;
    const auto session = m_db->session();
    return session && session->user.mustChangePassword;
}

void AppSession::completePasswordChange()
{
    m_db->updateUserData(data::JSONValue::obj({{"must_change_password", false}}));
    m_passwordChangeDone = true;
}

void AppSession::sendResetCode(const std::string& email)
{
    cancelReset();
    std::shared_ptr<data::OAuthLoopback> listener;
    try {
        listener = startLoopback();
        listener->setSuccessPage("Email confirmed",
                                 "Go back to Ostrel to choose your new password. You can close this tab.");
    } catch (const data::SupabaseError&) {
        // Without a free port the reset works with the e-mailed code alone.
    }
    const std::string verifier = data::Pkce::newVerifier();
    {
        std::lock_guard lock(m_resetLock);
        m_resetLoopback = listener;
        m_resetVerifier = verifier;
    }
    const std::string address(platform::Text::trimSpacesAndTabs(email));
    if (listener)
        m_db->sendRecoveryCode(address, data::Pkce::challenge(verifier), listener->redirectUri());
    else
        m_db->sendRecoveryCode(address, std::nullopt, std::nullopt);
}

bool AppSession::waitForResetLink(const platform::CancelToken& cancel)
{
    std::shared_ptr<data::OAuthLoopback> listener;
    std::optional<std::string> verifier;
    {
        std::lock_guard lock(m_resetLock);
        listener = m_resetLoopback;
        verifier = m_resetVerifier;
    }
    if (!listener || !verifier)
        return false;
    const data::OAuthResult visit = listener->wait(std::chrono::seconds(1200), cancel);
    // The error's own words may come from another account on this computer: ours are shown.
    if (!visit.code)
        throw data::SupabaseError("The link didn't work. Ask for a new one.", 400, "link");
    std::lock_guard finishing(m_resetFinishing);
    m_db->exchangeAuthCode(*visit.code, *verifier);
    m_signInMethod = "password";
    tryLoadProfile();
    return true;
}

void AppSession::cancelReset()
{
    std::shared_ptr<data::OAuthLoopback> listener;
    {
        std::lock_guard lock(m_resetLock);
        listener = std::move(m_resetLoopback);
        m_resetLoopback.reset();
        m_resetVerifier.reset();
    }
    // Stopping ends a pending link wait.
    if (listener)
        listener->stop();
}

void AppSession::verifyResetCode(const std::string& email, const std::string& code)
{
    std::lock_guard finishing(m_resetFinishing);
    m_db->verifyRecoveryCode(std::string(platform::Text::trimSpacesAndTabs(email)), std::string(platform::Text::trimSpacesAndTabs(code)));
    m_signInMethod = "password";
    tryLoadProfile();
}

void AppSession::tryLoadProfile()
{
    try {
        loadProfile();
    } catch (const data::SupabaseError& error) {
        if (error.status() == 401 || error.status() == 403 || error.status() == 404)
            m_profile.reset();
    } catch (const std::exception&) {
    }
}

void AppSession::finishReset(const std::string& newAccountPassword)
{
    if (m_pendingSecondStep != data::SecondStep::None)
        throw data::SupabaseError("The second sign-in step hasn't passed.", 0, "no_step");
    if (!m_db->session())
        throw data::SupabaseError("Verify the emailed code first.", 401);
    if (passwordChangeNeedsCode()) {
        const auto session = m_db->session();
        m_pendingSecondStep = data::SecondStep::Challenge;
        m_secondFactors = session->user.factors;
        m_afterSecondStep = [this, newAccountPassword] { finishReset(newAccountPassword); };
        m_totpOnly = true;
        throw needsTotp();
    }
    const security::DerivedKeys keys = derive(email(), newAccountPassword);
    m_db->updatePassword(keys.authPassword);
    holdDerived(keys);
    openAccount();
}

} // namespace ostrel::core
