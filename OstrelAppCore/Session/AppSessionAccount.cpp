// The account on the backend once signed in: the organisation and role, the account
// password (changed, forced to change, or reset through the e-mailed code or link).

#include "OstrelAppCore/Session/AppSession.h"

#include "OstrelAppCore/Team/GoverningOrg.h"
#include "OstrelData/OrgRows.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/LocalStore.h"

#include <algorithm>

namespace ostrel::core {

namespace {

std::optional<data::Org> readOrg(data::SupabaseClient& db, const data::Guid& id)
{
    const auto orgs = db.select<data::Org>("orgs", data::RestQuery::of<data::Org>().eq("id", id.description()));
    return orgs.empty() ? std::nullopt : std::optional(orgs.front());
}

struct Opening {
    std::optional<data::OrgMember> member;
    bool suspended = false;
    // What the backend named in place of the organisation that holds here.
    std::optional<data::Guid> refused;
};

// The backend's choice is the newest stamped membership that is not suspended; the
// organisation that holds here (GoverningOrg) takes its place.
Opening chooseMembership(data::SupabaseClient& db, security::LocalStore& store, const data::Guid& user)
{
    const auto chosen = db.select<data::OrgMember>("org_members", data::RestQuery::of<data::OrgMember>()
                                                                      .eq("user_id", user.description())
                                                                      .notNull("chosen_at")
                                                                      .order("chosen_at.desc,org_id.asc"));
    const auto first = std::find_if(chosen.begin(), chosen.end(), [](const data::OrgMember& row) { return !row.suspended; });
    Opening opening;
    if (first != chosen.end())
        opening.member = *first;
    opening.suspended = !chosen.empty() && !opening.member;
    const auto holding = GoverningOrg::holding(store, user);
    if (!holding || (opening.member && opening.member->orgId == *holding))
        return opening;
    // Its membership counts whatever the backend stamped on it; without it none opens, and
    // its policy governs from what this computer holds.
    const auto rows = db.select<data::OrgMember>(
        "org_members",
        data::RestQuery::of<data::OrgMember>().eq("user_id", user.description()).eq("org_id", holding->description()));
    const bool active = !rows.empty() && !rows.front().suspended;
    if (opening.member)
        opening.refused = opening.member->orgId;
    opening.member = active ? std::optional(rows.front()) : std::nullopt;
    opening.suspended = !rows.empty() && !active;
    return opening;
}

} // namespace

// The organisation is the one the person chose last (created, joined through an invitation,
// signed in to through its single sign-on, or made an account in): the backend stamps that
// choice on the membership. A membership that appeared without the person's choice is never
// opened, however old or new its organisation is. The stamp is the backend's word, though:
// once this computer held an organisation's policy, that one stays open (or, without its
// membership, none does and its policy governs from here) until the person makes or joins
// another in this app, and what the backend named instead is kept for the person to see.
// Invitations are not answered here: the person answers each one (waitingInvites,
// joinInvite, declineInvite).
std::optional<data::Org> AppSession::loadOrg()
{
    if (m_offline)
        return m_org;
    const data::Guid user = userId();
    const Opening opening = chooseMembership(*m_db, store(), user);
    m_refusedOrg.reset();
    if (opening.refused) {
        m_refusedOrg = readOrg(*m_db, *opening.refused);
        if (!m_refusedOrg) {
            m_refusedOrg = data::Org();
            m_refusedOrg->id = *opening.refused;
        }
    }
    m_org = opening.member ? readOrg(*m_db, opening.member->orgId) : std::nullopt;
    if (!m_org) {
        m_suspended = opening.suspended;
        saveIdentity();
        return std::nullopt;
    }
    GoverningOrg::record(store(), user, m_org->id);
    m_suspended = false;
    m_role = opening.member->role;
    m_customRoleName.clear();
    if (opening.member->customRoleId) {
        const auto roles = m_db->select<data::RoleRow>(
            "org_roles", data::RestQuery::of<data::RoleRow>().eq("id", opening.member->customRoleId->description()));
        m_customRoleName = roles.empty() ? std::string() : roles.front().name;
    }
    saveIdentity();
    return m_org;
}

// The organisation the person makes here governs here from now.
void AppSession::createOrg(const std::string& name)
{
    const auto made =
        m_db->rpc("create_org", data::JSONValue::obj({{"p_name", std::string(platform::Text::trimSpacesAndTabs(name))}}));
    const data::JSONValue* id = made ? made->find("id") : nullptr;
    if (const auto org = id && id->stringValue() ? data::Guid::parse(*id->stringValue()) : std::nullopt)
        GoverningOrg::record(store(), userId(), *org);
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

// The organisation the person joins here governs here from now.
void AppSession::joinInvite(const data::PendingInvite& invite)
{
    answerInvite(*m_db, "accept_invite", invite.id);
    GoverningOrg::record(store(), userId(), invite.orgId);
    loadOrg();
}

void AppSession::declineInvite(const data::Guid& invite)
{
    answerInvite(*m_db, "decline_invite", invite);
}

void AppSession::leaveOrg(const std::optional<data::Guid>& org)
{
    const std::optional<data::Guid> leaving = org ? org : m_org ? std::optional(m_org->id) : std::nullopt;
    if (!leaving)
        throw data::SupabaseError("There is no organisation open.", 0);
    try {
        m_db->rpc("leave_org", data::JSONValue::obj({{"p_org", leaving->description()}}));
    } catch (const data::SupabaseError& error) {
        if (error.message() == "last_owner")
            throw data::SupabaseError("You are its last owner. Make another member an owner first.", error.status(),
                                      error.code());
        if (error.message() != "not_member")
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
