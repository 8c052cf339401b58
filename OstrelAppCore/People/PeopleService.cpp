#include "OstrelAppCore/People/PeopleService.h"

#include "OstrelAppCore/Reports/ErrorReports.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/KeyVault.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace ostrel::core {

namespace {

using data::Guid;
using data::JSONObject;
using data::JSONValue;
using data::SupabaseError;

JSONValue object(std::initializer_list<std::pair<std::string, JSONValue>> members)
{
    JSONObject out;
    for (const auto& [key, value] : members)
        out.members.push_back({key, value});
    return JSONValue(std::move(out));
}

JSONValue texts(const std::vector<std::string>& values)
{
    JSONValue::Array out;
    for (const auto& value : values)
        out.emplace_back(value);
    return JSONValue(std::move(out));
}

std::vector<std::string> idsOf(const auto& rows, auto id)
{
    std::vector<std::string> out;
    for (const auto& row : rows)
        out.push_back(id(row).description());
    return out;
}

// The rows of `table` whose `column` is one of `ids`, read a page of ids at a time: every id
// goes into the request's address, which servers cap at a few kilobytes, and an organisation
// may hold thousands.
template <class Row>
std::vector<Row> rowsWithIds(data::SupabaseClient& db, std::string_view table, data::RestQuery query,
                             std::string_view column, const std::vector<std::string>& ids)
{
    constexpr size_t PerRequest = 100;   // about 5 KB of address
    std::vector<Row> out;
    for (size_t from = 0; from < ids.size(); from += PerRequest) {
        const std::vector<std::string> page(ids.begin() + static_cast<std::ptrdiff_t>(from),
                                            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), from + PerRequest)));
        data::RestQuery paged = query;
        auto rows = db.select<Row>(table, paged.in(column, page));
        out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    }
    return out;
}

// A name is its owner's choice and may be megabytes long; the page shows a few dozen
// characters of it, so no more than this many bytes (cut between characters) is kept.
constexpr size_t NameBytes = 512;

void bound(std::string& text)
{
    if (text.size() <= NameBytes)
        return;
    size_t cut = NameBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
}

// The filter of one membership row.
data::RestQuery membership(const Guid& orgId, const Guid& userId)
{
    return data::RestQuery().eq("org_id", orgId.description()).eq("user_id", userId.description());
}

data::RestQuery byId(const Guid& id)
{
    return data::RestQuery().eq("id", id.description());
}

bool isAdminRole(const std::string& role)
{
    return role == "owner" || role == "admin";
}

// Spaces and tabs at both ends (not line breaks), then lower case.
std::string normalisedEmail(std::string_view email)
{
    while (!email.empty() && (email.front() == ' ' || email.front() == '\t'))
        email.remove_prefix(1);
    while (!email.empty() && (email.back() == ' ' || email.back() == '\t'))
        email.remove_suffix(1);
    return platform::Text::lowercased(email);
}

// The temporary session of createUser: its folder made for it alone and removed on every way
// out, and the session signed out on every way out once sign-up gave it a backend session.
class TemporaryAccount {
public:
    TemporaryAccount()
    {
        const auto base = platform::Paths::privateTemp();
        folder = base / ("ostrel-newuser-" + Guid::random().description().substr(0, 8));
        if (::mkdir(folder.c_str(), 0700) != 0)
            throw platform::FileError("A temporary folder for the new account could not be made.");
    }
    ~TemporaryAccount()
    {
        if (session && signedIn) {
            try {
                session->signOut(UnsavedChanges::Discard);
            } catch (...) {
            }
        }
        session.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    TemporaryAccount(const TemporaryAccount&) = delete;
    TemporaryAccount& operator=(const TemporaryAccount&) = delete;

    std::filesystem::path folder;
    std::shared_ptr<AppSession> session;
    bool signedIn = false;
};

} // namespace

// --- values ------------------------------------------------------------------------------------

std::string PeopleSnapshot::name(const data::Guid& userId) const
{
    const auto found = profiles.find(userId);
    if (found == profiles.end())
        return "Unknown";
    return found->second.displayName.empty() ? found->second.email : found->second.displayName;
}

std::string TemporaryPassword::generate(int64_t length)
{
    if (length < 0)
        throw std::invalid_argument("a password length can't be negative");
    const uint64_t size = alphabet.size();
    // 2^64 mod 55: a low half below it would make some indexes likelier than others.
    const uint64_t threshold = (0 - size) % size;
    std::string out;
    out.reserve(static_cast<size_t>(length));
    while (static_cast<int64_t>(out.size()) < length) {
        const Bytes random = platform::Crypto::randomBytes(8);
        uint64_t value = 0;
        for (uint8_t byte : random)
            value = (value << 8) | byte;
        const unsigned __int128 product = static_cast<unsigned __int128>(value) * size;
        if (static_cast<uint64_t>(product) < threshold)
            continue;
        out += alphabet[static_cast<size_t>(product >> 64)];
    }
    return out;
}

const std::vector<RoleEntry>& PeopleService::roles()
{
    static const std::vector<RoleEntry> table = {
        {"Owner", "owner"}, {"Admin", "admin"}, {"Operator", "operator"}, {"Read-only", "readonly"}, {"Auditor", "auditor"},
    };
    return table;
}

std::string PeopleService::roleLabel(std::string_view key)
{
    for (const auto& entry : roles())
        if (entry.value == key)
            return entry.label;
    return std::string(key);
}

std::string PeopleService::ageText(const data::Timestamp& made, const data::Timestamp& now)
{
    const auto days = static_cast<int64_t>(std::max(0.0, now.secondsSince(made)) / 86400.0);
    if (days == 0)
        return "today";
    if (days == 1)
        return "yesterday";
    return std::to_string(days) + " days ago";
}

bool PeopleService::expired(const data::OrgInvite& invite, const data::Timestamp& now)
{
    return invite.expiresAt && invite.expiresAt->secondsSince(now) <= 0;
}

std::string PeopleService::inviteStateText(const data::OrgInvite& invite, const data::Timestamp& now)
{
    std::string text = "Invited " + ageText(invite.createdAt, now);
    if (!invite.expiresAt)
        return text;
    if (expired(invite, now))
        return text + ", expired";
    const double left = invite.expiresAt->secondsSince(now);
    const auto days = static_cast<int64_t>(left / 86400.0);
    if (days >= 1)
        return text + ", expires in " + std::to_string(days) + (days == 1 ? " day" : " days");
    const auto hours = std::max<int64_t>(1, static_cast<int64_t>(left / 3600.0));
    return text + ", expires in " + std::to_string(hours) + (hours == 1 ? " hour" : " hours");
}

std::string PeopleService::invitationText(const data::PendingInvite& invite, const data::Timestamp& now)
{
    std::string who = invite.inviterName.empty() ? invite.inviterEmail : invite.inviterName;
    if (!invite.inviterName.empty() && !invite.inviterEmail.empty())
        who += " (" + invite.inviterEmail + ")";
    if (who.empty())
        who = "An administrator";
    const std::string role = invite.role == "readonly" ? "a read-only member"
        : invite.role == "admin"                      ? "an administrator"
        : invite.role == "operator"                   ? "an operator"
        : invite.role == "auditor"                    ? "an auditor"
                                                      : "a member (" + invite.role + ")";
    std::string text = who + " invited you " + ageText(invite.createdAt, now) + " to join " + invite.orgName + " as "
        + role + ".";
    return text + " Nothing of " + invite.orgName + " applies to you until you join.";
}

SupabaseError PeopleService::noOrganisation() { return SupabaseError("There is no organisation open.", 400); }
SupabaseError PeopleService::refusal() { return SupabaseError(refusalText, 403, "42501"); }
SupabaseError PeopleService::goneRole() { return SupabaseError("That role no longer exists.", 404); }
SupabaseError PeopleService::unknownRole() { return SupabaseError("Unknown role.", 400); }
SupabaseError PeopleService::selfSuspend() { return SupabaseError("You can't suspend yourself.", 400); }
SupabaseError PeopleService::adminOnly() { return SupabaseError("Only an admin can create users.", 403, "42501"); }
SupabaseError PeopleService::ownerOnly()
{
    return SupabaseError("Only an owner can create another owner.", 403, "42501");
}
SupabaseError PeopleService::confirmFirst()
{
    return SupabaseError("This project asks people to confirm their email, so an account can't be made without it. "
                         "Use Invite instead.",
                         409, "confirm");
}
SupabaseError PeopleService::alreadyRegistered()
{
    return SupabaseError("That email already has a Ostrel account. Use Invite instead: they keep their own password.",
                         409, "exists");
}

std::string PeopleService::explain(const std::exception_ptr& error)
{
    if (!error)
        return {};
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError& cancelled) {
        return cancelled.what();
    } catch (const std::exception& failure) {
        ErrorReports::log(ErrorReports::describe(failure, ErrorReports::currentSymbols()), ErrorReports::Clock::now(), 0);
        if (const auto* backend = dynamic_cast<const SupabaseError*>(&failure)) {
            if (backend->code() == "42501" || backend->status() == 403)
                return refusalText;
            return backend->message();
        }
        return failure.what();
    } catch (...) {
        return "Something went wrong.";
    }
}

// --- the service -------------------------------------------------------------------------------

PeopleService::PeopleService(std::shared_ptr<Workspace> workspace, std::shared_ptr<data::SupabaseClient> db,
                             MakeSession makeSession)
    : m_workspace(std::move(workspace)), m_db(db ? std::move(db) : m_workspace->session().db()),
      m_makeSession(makeSession ? std::move(makeSession) : MakeSession([config = m_workspace->session().config()](
                                                                          const std::filesystem::path& folder) {
          return std::make_shared<AppSession>(config, nullptr, folder, security::KeyVault::randomBytes(32));
      }))
{
}

const data::Org& PeopleService::openOrg() const
{
    const auto& org = m_workspace->session().org();
    if (!org)
        throw noOrganisation();
    return *org;
}

void PeopleService::audit(std::string event, std::optional<std::string> target, std::optional<data::JSONValue> detail)
{
    auto write = [workspace = m_workspace, event = std::move(event), target = std::move(target),
                  detail = std::move(detail)]() mutable {
        workspace->audit("admin", std::move(event), std::move(target), std::move(detail));
    };
    if (platform::MainQueue::isMainThread())
        write();
    else
        platform::MainQueue::call(std::move(write));
}

PeopleService::Resolved PeopleService::resolveRole(const std::string& choice,
                                                   const std::vector<data::RoleRow>& customRoles)
{
    constexpr std::string_view custom = "custom:";
    if (choice.rfind(custom, 0) == 0) {
        const auto id = Guid::parse(std::string_view(choice).substr(custom.size()));
        if (!id)
            throw goneRole();
        const auto found = std::find_if(customRoles.begin(), customRoles.end(),
                                        [&](const data::RoleRow& role) { return role.id == *id; });
        if (found == customRoles.end())
            throw goneRole();
        return {found->base, found->id};
    }
    std::string key = choice;
    if (key.rfind("role:", 0) == 0)
        key.erase(0, 5);
    for (const auto& entry : roles())
        if (entry.value == key)
            return {key, std::nullopt};
    throw unknownRole();
}

PeopleSnapshot PeopleService::load()
{
    const auto org = openOrg();
    const std::string orgId = org.id.description();
    PeopleSnapshot snapshot;
    snapshot.members =
        m_db->select<data::OrgMember>("org_members", data::RestQuery::of<data::OrgMember>().eq("org_id", orgId));
    snapshot.customRoles =
        m_db->select<data::RoleRow>("org_roles", data::RestQuery::of<data::RoleRow>().eq("org_id", orgId).order("name"));
    for (auto& profile : rowsWithIds<data::Profile>(*m_db, "profiles", data::RestQuery::select(data::Profile::CardColumns),
                                                    "user_id", idsOf(snapshot.members, [](const auto& m) { return m.userId; }))) {
        bound(profile.displayName);
        bound(profile.email);
        snapshot.profiles.emplace(profile.userId, std::move(profile));   // the first row of an id wins
    }
    snapshot.groups =
        m_db->select<data::GroupRow>("groups", data::RestQuery::of<data::GroupRow>().eq("org_id", orgId).order("name"));
    snapshot.groupLinks = rowsWithIds<data::GroupMember>(*m_db, "group_members", data::RestQuery::of<data::GroupMember>(),
                                                         "group_id", idsOf(snapshot.groups, [](const auto& g) { return g.id; }));
    if (isAdminRole(m_workspace->session().role()))
        snapshot.invites = m_db->select<data::OrgInvite>(
            "org_invites", data::RestQuery::of<data::OrgInvite>().eq("org_id", orgId).order("created_at"));
    for (auto& role : snapshot.customRoles)
        bound(role.name);
    for (auto& group : snapshot.groups)
        bound(group.name);
    for (auto& invite : snapshot.invites)
        bound(invite.email);
    return snapshot;
}

void PeopleService::changeRole(const data::OrgMember& member, const std::string& choice,
                               const std::vector<data::RoleRow>& customRoles, const std::optional<std::string>& email)
{
    const auto resolved = resolveRole(choice, customRoles);
    const auto changed = m_db->update(
        "org_members", membership(member.orgId, member.userId),
        object({{"role", resolved.role},
                {"custom_role_id", resolved.customRoleId ? JSONValue(resolved.customRoleId->description()) : JSONValue()}}));
    if (changed != 1)
        throw refusal();
    audit("member.role", email, object({{"role", choice}}));
}

void PeopleService::createRole(const std::string& name, const std::string& base,
                               const std::vector<std::string>& defaultRights)
{
    const auto org = openOrg();
    m_db->insert<data::RoleRow>(
        "org_roles",
        object({{"org_id", org.id.description()}, {"name", name}, {"base", base}, {"default_rights", texts(defaultRights)}}));
    audit("role.create", name, std::nullopt);
}

void PeopleService::updateRole(const data::RoleRow& role, const std::string& name, const std::string& base,
                               const std::vector<std::string>& defaultRights)
{
    const auto changed = m_db->update("org_roles", byId(role.id),
                                      object({{"name", name}, {"base", base}, {"default_rights", texts(defaultRights)}}));
    if (changed != 1)
        throw refusal();
    audit("role.edit", name, object({{"rights", texts(defaultRights)}, {"base", base}}));
}

// A delete the backend refused removes no row: that is a refusal, not a success to audit.
void PeopleService::deleteRole(const data::RoleRow& role)
{
    if (m_db->deleteRows("org_roles", byId(role.id)) == 0)
        throw refusal();
    audit("role.delete", role.name, std::nullopt);
}

data::Guid PeopleService::createUser(const NewUser& user, const std::vector<data::RoleRow>& customRoles)
{
    const std::string myRole = m_workspace->session().role();
    if (!isAdminRole(myRole))
        throw adminOnly();
    const auto resolved = resolveRole(user.roleChoice, customRoles);
    if (resolved.role == "owner" && myRole != "owner")
        throw ownerOnly();
    const auto org = openOrg();
    const Guid adminId = m_workspace->session().userId();
    const std::string email = normalisedEmail(user.email);

    Guid newId;
    {
        TemporaryAccount temporary;
        temporary.session = m_makeSession(temporary.folder);
        bool opened;
        try {
            opened = temporary.session->signUp(email, user.displayName, user.temporaryPassword);
        } catch (const SupabaseError& error) {
            if (platform::Text::asciiLowercased(error.message()).find("already") != std::string::npos)
                throw alreadyRegistered();
            throw;
        }
        if (!opened)
            throw confirmFirst();
        temporary.signedIn = true;
        newId = temporary.session->userId();
        temporary.session->db()->updateUserData(object({{"must_change_password", true}}));
        // The new account's own consent to being added by this administrator: the backend
        // adds no account to an organisation without it.
        temporary.session->db()->rpc("mark_account_made_by", object({{"p_org", org.id.description()},
                                                                     {"p_admin", adminId.description()}}));
        temporary.session->signOut(UnsavedChanges::Discard);
        temporary.signedIn = false;
    }

    m_db->rpc("org_add_made_account",
              object({{"p_org", org.id.description()},
                      {"p_user", newId.description()},
                      {"p_role", resolved.role},
                      {"p_custom_role", resolved.customRoleId ? JSONValue(resolved.customRoleId->description()) : JSONValue()}}));
    for (const auto& group : user.groups)
        m_db->insertOnly("group_members", object({{"group_id", group.description()}, {"user_id", newId.description()}}));
    audit("member.create", email,
          object({{"role", resolved.role},
                  {"custom", resolved.customRoleId.has_value()},
                  {"groups", static_cast<int64_t>(user.groups.size())}}));
    return newId;
}

void PeopleService::setSuspended(const data::Guid& userId, bool suspended, const std::string& who)
{
    if (userId == m_workspace->session().userId())
        throw selfSuspend();
    const auto org = openOrg();
    const auto changed = m_db->update("org_members", membership(org.id, userId),
                                      object({{"suspended", suspended}}));
    if (changed != 1)
        throw refusal();
    audit(suspended ? "member.suspend" : "member.reactivate", who, std::nullopt);
}

void PeopleService::remove(const data::OrgMember& member, const std::optional<std::string>& email)
{
    if (m_db->deleteRows("org_members", membership(member.orgId, member.userId)) == 0)
        throw refusal();
    audit("member.remove", email, std::nullopt);
}

void PeopleService::invite(const std::string& email, const std::string& role, int days)
{
    const auto org = openOrg();
    const Guid me = m_workspace->session().userId();
    if (days < 1 || days > maxInviteDays)
        throw SupabaseError("An invitation lasts from 1 to " + std::to_string(maxInviteDays) + " days.", 400);
    JSONValue row = object({{"org_id", org.id.description()},
                            {"email", email},
                            {"role", role},
                            {"invited_by", me.description()}});
    // The backend dates the invitation; its end is sent only when it is not the default one.
    if (days != defaultInviteDays)
        row = object({{"org_id", org.id.description()},
                      {"email", email},
                      {"role", role},
                      {"invited_by", me.description()},
                      {"expires_at", data::Timestamp::now().addingDays(days).format(data::Timestamp::Fraction::Trimmed)}});
    try {
        m_db->insert<data::OrgInvite>("org_invites", row);
    } catch (const SupabaseError& error) {
        // The backend bounds invitations against floods; its refusals say why in words of ours.
        if (error.message() == "invite_limit")
            throw SupabaseError("Too many invitations were sent in the last hour. Send the rest later.", 429);
        if (error.message() == "invite_address_full")
            throw SupabaseError("This address already has as many invitations waiting from organisations it "
                                "doesn't know as it takes. It can be invited once the person has answered some.",
                                429);
        if (error.message() == "not_an_administrator")
            throw refusal();
        if (error.message() == "invite_declined")
            throw SupabaseError("This address turned down an invitation to the organisation a short while ago, "
                                "so it can't be invited again yet.",
                                409);
        throw;
    }
    audit("invite.create", email, std::nullopt);
}

void PeopleService::cancelInvite(const data::OrgInvite& invite)
{
    if (m_db->deleteRows("org_invites", byId(invite.id)) == 0)
        throw refusal();
}

void PeopleService::createGroup(const std::string& name)
{
    const auto org = openOrg();
    m_db->insert<data::GroupRow>("groups", object({{"org_id", org.id.description()}, {"name", name}}));
    audit("group.create", name, std::nullopt);
}

void PeopleService::deleteGroup(const data::GroupRow& group)
{
    if (m_db->deleteRows("groups", byId(group.id)) == 0)
        throw refusal();
    audit("group.delete", group.name, std::nullopt);
}

void PeopleService::setGroupMember(const data::GroupRow& group, const data::Guid& user, bool member)
{
    if (member) {
        m_db->insertOnly("group_members",
                         object({{"group_id", group.id.description()}, {"user_id", user.description()}}));
    } else if (m_db->deleteRows("group_members", data::RestQuery()
                                                     .eq("group_id", group.id.description())
                                                     .eq("user_id", user.description()))
               == 0) {
        throw refusal();
    }
    audit("group.members", group.name, std::nullopt);
}

} // namespace ostrel::core
