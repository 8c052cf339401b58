#pragma once
// One saved credential account: a git host login, a login for a service of the service
// catalogue, or an MCP connector. Its secrets are not in the row; the vault keeps them under
// `credentialId`. Conventions as in OrgRows.h.

#include "OstrelData/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::data {

struct AccountRow {
    Guid id;
    Guid orgId;
    Guid createdBy;
    std::string service;   // "github", "gitlab", "bitbucket", "other", "mcp" or a catalogue id
    std::string label;
    std::string host;
    std::string username;
    std::string email;
    std::string gitName;
    std::optional<std::string> publicKey;   // an OpenSSH public-key line
    std::vector<std::string> rules;         // "host", "host/owner" or "host/*"
    std::optional<Guid> credentialId;
    bool shared = false;
    std::optional<std::string> mode;   // "test" or "live" for services with key modes

    static AccountRow fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const AccountRow& a, const AccountRow& b);

    // The public host of "github", "gitlab" and "bitbucket" (exact ids); "" for any other.
    static std::string defaultHost(std::string_view service);
    // The display name of a service id (ServiceCatalog::nameOf).
    static std::string serviceName(std::string_view service);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("created_by", rows.createdBy...);
        visit("service", rows.service...);
        visit("label", rows.label...);
        visit("host", rows.host...);
        visit("username", rows.username...);
        visit("email", rows.email...);
        visit("git_name", rows.gitName...);
        visit("public_key", rows.publicKey...);
        visit("rules", rows.rules...);
        visit("credential_id", rows.credentialId...);
        visit("shared", rows.shared...);
        visit("mode", rows.mode...);
    }
};

} // namespace ostrel::data
