#pragma once
// The organisation's people administration: one snapshot of what the people screens show
// (members, their profiles, custom roles, groups and memberships, open invitations) and each
// change an administrator makes. Permission decisions are the backend's: the service checks
// only a few rules first, reads a refused update or delete from the number of rows changed,
// and a refused request from the backend's code. Every success but cancelling an invitation
// writes one local audit entry of kind "admin".
//
// Every operation but the static ones blocks until the backend has answered, so it runs off
// the main thread; the calls of one operation go one after another. The audit entries are
// written on the main thread (the workspace's), directly when the operation already runs there.
// The service holds no state of its own beyond its fields.

#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/Guid.h"
#include "OstrelData/OrgRows.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelData/SupabaseError.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct PeopleSnapshot {
    std::vector<data::OrgMember> members;
    std::map<data::Guid, data::Profile> profiles;
    std::vector<data::RoleRow> customRoles;   // by name
    std::vector<data::GroupRow> groups;       // by name
    std::vector<data::GroupMember> groupLinks;
    std::vector<data::OrgInvite> invites;     // oldest first; only for owners and admins

    // The display name, else the e-mail (even empty); "Unknown" without a profile.
    std::string name(const data::Guid& userId) const;
    bool operator==(const PeopleSnapshot&) const = default;
};

// The form of a person to create.
struct NewUser {
    std::string email;
    std::string displayName;
    std::string temporaryPassword;
    // "custom:<role id>", or a built-in role key with or without "role:".
    std::string roleChoice;
    std::vector<data::Guid> groups;
    bool operator==(const NewUser&) const = default;
};

namespace TemporaryPassword {
    // 55 characters: no i, l, o, I, O, 0 or 1.
    inline constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    // Each character drawn uniformly from the alphabet with the secure random source (an
    // unbiased multiply-and-reject draw). `length` must not be negative.
    std::string generate(int64_t length);
} // namespace TemporaryPassword

struct RoleEntry {
    std::string label;
    std::string value;
};

class PeopleService {
public:
    // A throw-away session whose local store lives in the given folder.
    using MakeSession = std::function<std::shared_ptr<AppSession>(const std::filesystem::path& folder)>;

    // Without `db` the session's own client; without `makeSession` a session on the
    // configuration of the workspace's session (read now), its own client, the folder as its
    // store and 32 fresh random bytes as the store's key.
    explicit PeopleService(std::shared_ptr<Workspace> workspace, std::shared_ptr<data::SupabaseClient> db = nullptr,
                           MakeSession makeSession = {});

    PeopleSnapshot load();
    void changeRole(const data::OrgMember& member, const std::string& choice,
                    const std::vector<data::RoleRow>& customRoles, const std::optional<std::string>& email);
    void createRole(const std::string& name, const std::string& base, const std::vector<std::string>& defaultRights);
    void updateRole(const data::RoleRow& role, const std::string& name, const std::string& base,
                    const std::vector<std::string>& defaultRights);
    void deleteRole(const data::RoleRow& role);
    // The new person's user id. The administrator's own session is not touched.
    data::Guid createUser(const NewUser& user, const std::vector<data::RoleRow>& customRoles);
    void setSuspended(const data::Guid& userId, bool suspended, const std::string& who);
    void remove(const data::OrgMember& member, const std::optional<std::string>& email);
    // The invitation lasts `days` (1 to 30; the backend's default is 7).
    void invite(const std::string& email, const std::string& role, int days = defaultInviteDays);
    void cancelInvite(const data::OrgInvite& invite);
    void createGroup(const std::string& name);
    void deleteGroup(const data::GroupRow& group);
    void setGroupMember(const data::GroupRow& group, const data::Guid& user, bool member);

    static const std::vector<RoleEntry>& roles();
    static std::string roleLabel(std::string_view key);
    static constexpr int defaultInviteDays = 7;
    static constexpr int maxInviteDays = 30;
    // "today", "yesterday", "3 days ago".
    static std::string ageText(const data::Timestamp& made, const data::Timestamp& now);
    // An open invitation's line on the People page: its age, and when it expires or that it has.
    static std::string inviteStateText(const data::OrgInvite& invite, const data::Timestamp& now);
    static bool expired(const data::OrgInvite& invite, const data::Timestamp& now);
    // What the invited person is asked at sign-in: who invited them, to which organisation,
    // with which role, and when.
    static std::string invitationText(const data::PendingInvite& invite, const data::Timestamp& now);
    // The sentence shown for a failed change or load. Logs the error to the local error log,
    // except a cancellation.
    static std::string explain(const std::exception_ptr& error);

    // The service's own errors.
    static data::SupabaseError noOrganisation();
    static data::SupabaseError refusal();
    static data::SupabaseError goneRole();
    static data::SupabaseError unknownRole();
    static data::SupabaseError selfSuspend();
    static data::SupabaseError adminOnly();
    static data::SupabaseError ownerOnly();
    static data::SupabaseError confirmFirst();
    static data::SupabaseError alreadyRegistered();

    static constexpr const char* refusalText = "Your role doesn't allow that change.";

private:
    struct Resolved {
        std::string role;
        std::optional<data::Guid> customRoleId;
    };
    static Resolved resolveRole(const std::string& choice, const std::vector<data::RoleRow>& customRoles);
    const data::Org& openOrg() const;
    void audit(std::string event, std::optional<std::string> target, std::optional<data::JSONValue> detail);

    const std::shared_ptr<Workspace> m_workspace;
    const std::shared_ptr<data::SupabaseClient> m_db;
    const MakeSession m_makeSession;
};

} // namespace ostrel::core
