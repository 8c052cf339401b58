#pragma once
// Folders and saved clients, the vault's `folders` and `clients` lists. A client's details
// beyond host, port and user are in `options`, carried as the JSON object ClientOptions
// writes; `settings()` gives them typed. Both rows follow the record conventions of
// OrgRows.h: aggregate creation, fromJson, json() and field-by-field equality.

#include "OstrelData/ClientOptions.h"
#include "OstrelData/JSONValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::data {

struct Folder {
    Guid id;
    Guid orgId;   // empty when there was no organisation
    std::optional<Guid> parentId;
    std::string name;
    std::optional<std::string> color;
    int64_t sort = 0;
    Guid createdBy;

    static Folder fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const Folder& a, const Folder& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("parent_id", rows.parentId...);
        visit("name", rows.name...);
        visit("color", rows.color...);
        visit("sort", rows.sort...);
        visit("created_by", rows.createdBy...);
    }
};

struct ClientRow {
    Guid id;
    Guid orgId;
    std::optional<Guid> folderId;
    std::string name;
    std::string protocol;   // "ssh", "telnet", "raw", "serial" or "local"
    std::optional<std::string> host;
    std::optional<int64_t> port;   // absent: the protocol's default
    std::optional<std::string> username;
    std::optional<Guid> credentialId;   // the key of the client's secret in the vault
    JSONValue options;                  // as ClientOptions::json() wrote it; carried unchecked
    std::optional<std::string> color;
    bool aiAllowed = false;
    int64_t sort = 0;
    Guid createdBy;

    static ClientRow fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const ClientRow& a, const ClientRow& b);

    // The options typed; all defaults when `options` is not an object.
    ClientOptions settings() const;
    // "user@host:port" for network clients (the port only when not the default), the shell
    // profile for a local client, "port at baud" for a serial line.
    std::string address() const;
    // 22 for "ssh", 23 for "telnet", 0 for anything else (compared exactly).
    static int64_t defaultPort(std::string_view protocol);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("org_id", rows.orgId...);
        visit("folder_id", rows.folderId...);
        visit("name", rows.name...);
        visit("protocol", rows.protocol...);
        visit("host", rows.host...);
        visit("port", rows.port...);
        visit("username", rows.username...);
        visit("credential_id", rows.credentialId...);
        visit("options", rows.options...);
        visit("color", rows.color...);
        visit("ai_allowed", rows.aiAllowed...);
        visit("sort", rows.sort...);
        visit("created_by", rows.createdBy...);
    }
};

} // namespace ostrel::data
