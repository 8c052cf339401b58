#pragma once
// A credential of an organisation, its key wrapped for one person, and an access-control
// entry. Complete records with their JSON form; nothing in the system creates, stores or
// sends them yet. Conventions as in OrgRows.h.

#include "OstrelData/JSONValue.h"

#include <string>
#include <vector>

namespace ostrel::data {

struct CredentialRow {
    Guid id;
    Guid orgId;
    std::string name;
    std::string kind;
    std::string ciphertext;
    bool rotateFlag = false;
    Guid createdBy;

    static CredentialRow fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const CredentialRow& a, const CredentialRow& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("name", rows.name...);
        visit("kind", rows.kind...);
        visit("ciphertext", rows.ciphertext...);
        visit("rotate_flag", rows.rotateFlag...);
        visit("created_by", rows.createdBy...);
    }
};

struct CredentialKeyRow {
    Guid credentialId;
    Guid userId;
    std::string wrappedKey;

    static CredentialKeyRow fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const CredentialKeyRow& a, const CredentialKeyRow& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("credential_id", rows.credentialId...);
        visit("user_id", rows.userId...);
        visit("wrapped_key", rows.wrappedKey...);
    }
};

struct AclEntry {
    Guid id;
    Guid orgId;
    std::string objectType;
    Guid objectId;
    std::string principalType;
    Guid principalId;
    std::string effect;
    std::vector<std::string> rights;

    static AclEntry fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const AclEntry& a, const AclEntry& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("object_type", rows.objectType...);
        visit("object_id", rows.objectId...);
        visit("principal_type", rows.principalType...);
        visit("principal_id", rows.principalId...);
        visit("effect", rows.effect...);
        visit("rights", rows.rights...);
    }
};

} // namespace ostrel::data
