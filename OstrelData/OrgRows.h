#pragma once
// The rows of a person and their organisation, each mirroring one table of the hosted
// backend: profiles, orgs, org_members, org_roles, org_invites, groups, group_members.
// Profile and Org are also kept locally in the stored identity, in the same JSON form.
//
// Every row: aggregate creation with its fields in declaration order, fromJson that throws
// JSONValue::ParseError "Expected a JSON object." only for a non-object and otherwise falls
// back field by field, json() with its members in declaration order (absent optionals left
// out), and field-by-field equality.

#include "OstrelData/JSONValue.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::data {

struct Profile {
    Guid userId;
    std::string email;
    std::string displayName;
    std::optional<std::string> publicKey;
    std::optional<std::string> encPrivateKey;   // sealed under the vault password's key
    std::optional<JSONValue> kdfParams;
    std::optional<std::string> encPrivateKeyRecovery;   // sealed under the recovery key

    // What co-members may read of a profile (the sealed keys are the owner's alone).
    static constexpr const char* CardColumns = "user_id,email,display_name,public_key";

    static Profile fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const Profile& a, const Profile& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("user_id", rows.userId...);
        visit("email", rows.email...);
        visit("display_name", rows.displayName...);
        visit("public_key", rows.publicKey...);
        visit("enc_private_key", rows.encPrivateKey...);
        visit("kdf_params", rows.kdfParams...);
        visit("enc_private_key_recovery", rows.encPrivateKeyRecovery...);
    }
};

struct Org {
    Guid id;
    std::string name;
    Guid createdBy;
    Timestamp createdAt;

    static Org fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const Org& a, const Org& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("name", rows.name...);
        visit("created_by", rows.createdBy...);
        visit("created_at", rows.createdAt...);
    }
};

struct OrgMember {
    Guid orgId;
    Guid userId;
    std::string role;   // "owner", "admin", "operator", "readonly" or "auditor"
    std::optional<Guid> customRoleId;
    bool suspended = false;

    static OrgMember fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const OrgMember& a, const OrgMember& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("org_id", rows.orgId...);
        visit("user_id", rows.userId...);
        visit("role", rows.role...);
        visit("custom_role_id", rows.customRoleId...);
        visit("suspended", rows.suspended...);
    }
};

struct RoleRow {
    Guid id;
    Guid orgId;
    std::string name;
    std::string base;   // the built-in role it is based on
    std::vector<std::string> defaultRights;

    static RoleRow fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const RoleRow& a, const RoleRow& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("name", rows.name...);
        visit("base", rows.base...);
        visit("default_rights", rows.defaultRights...);
    }
};

struct OrgInvite {
    Guid id;
    Guid orgId;
    std::string email;
    std::string role;
    Timestamp createdAt;
    std::optional<Timestamp> expiresAt;

    static OrgInvite fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const OrgInvite& a, const OrgInvite& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("email", rows.email...);
        visit("role", rows.role...);
        visit("created_at", rows.createdAt...);
        visit("expires_at", rows.expiresAt...);
    }
};

// One invitation waiting for the signed-in person's answer, as pending_invites gives it: the
// organisation's name and who invited them, which the person cannot read otherwise.
struct PendingInvite {
    Guid id;
    Guid orgId;
    std::string orgName;
    std::string role;
    std::string inviterName;
    std::string inviterEmail;
    Timestamp createdAt;
    std::optional<Timestamp> expiresAt;

    static PendingInvite fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const PendingInvite& a, const PendingInvite& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("org_name", rows.orgName...);
        visit("role", rows.role...);
        visit("inviter_name", rows.inviterName...);
        visit("inviter_email", rows.inviterEmail...);
        visit("created_at", rows.createdAt...);
        visit("expires_at", rows.expiresAt...);
    }
};

struct GroupRow {
    Guid id;
    Guid orgId;
    std::string name;

    static GroupRow fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const GroupRow& a, const GroupRow& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("name", rows.name...);
    }
};

// A membership has no id of its own: the pair of identifiers names it.
struct GroupMember {
    Guid groupId;
    Guid userId;

    static GroupMember fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const GroupMember& a, const GroupMember& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("group_id", rows.groupId...);
        visit("user_id", rows.userId...);
    }
};

} // namespace ostrel::data
