#pragma once
// What the workspace asks of the organisation's team policy before it changes a shared item,
// and the registry of the items an organisation shares, kept in the vault's settings. The
// team feature implements TeamRights and attaches it once the person is signed in to an
// organisation; without it nothing is shared, so nothing is refused.

#include "OstrelData/Guid.h"
#include "OstrelData/JSONValue.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::vault {
class VaultData;
}

namespace ostrel::core {

class Workspace;

class TeamRights {
public:
    virtual ~TeamRights() = default;
    // The organisation whose policy this is.
    virtual data::Guid orgId() const = 0;
    // Whether the team is active or has been cut off (and not unknown or no team at all).
    virtual bool isMember() const = 0;
    // An active read-only member who is not an administrator.
    virtual bool isReadOnly() const = 0;
    // Whether the member may use `right` ("edit", "delete", ...) on the shared item.
    virtual bool canUseShared(std::string_view kind, const data::Guid& id, std::string_view right) const = 0;
    // Whether the policy held, when it is the policy of orgId(), has a grant of exactly this
    // kind and id.
    virtual bool grants(std::string_view kind, const data::Guid& id) const = 0;
};

// The ids an organisation shares, by kind.
struct TeamSharedItems {
    std::vector<data::Guid> folders;
    std::vector<data::Guid> clients;
    std::vector<data::Guid> snippets;
    std::vector<data::Guid> accounts;

    // The list of "folder", "client", "snippet" or "account"; nullptr for any other kind.
    const std::vector<data::Guid>* of(std::string_view kind) const;
    std::vector<data::Guid>* of(std::string_view kind);
    // {"Folders": [...], "Clients": [...], "Snippets": [...], "Accounts": [...]}, ids in lower case.
    data::JSONValue json() const;
};

// What a remote wipe removed from the vault.
struct WipeCounts {
    int64_t folders = 0;
    int64_t clients = 0;
    int64_t snippets = 0;
    int64_t accounts = 0;
    int64_t secrets = 0;
    int64_t favorites = 0;
    int64_t history = 0;

    int64_t total() const;
    bool operator==(const WipeCounts&) const = default;
};

// Tells the person that a wipe of an organisation's data ran.
struct WipeNotice {
    data::Guid orgId;
    std::string result;   // "wiped" or "nothing_to_wipe"
    std::string message;
    bool operator==(const WipeNotice&) const = default;
};

namespace TeamVaultScope {
    inline constexpr std::string_view prefix = "team.shared.";
    // "team.shared." and the organisation id as 32 hexadecimal digits.
    std::string settingKey(const data::Guid& orgId);
    // From the setting's JSON members "Folders", "Clients", "Snippets" and "Accounts"; all empty
    // when the setting is missing or not JSON.
    TeamSharedItems read(const std::map<std::string, std::string>& settings, const data::Guid& orgId);
    bool isShared(const std::map<std::string, std::string>& settings, const data::Guid& orgId, std::string_view kind,
                  const data::Guid& id);
    // Adds the item to the registry, written through the workspace; other kinds write nothing.
    void markShared(Workspace& workspace, const data::Guid& orgId, std::string_view kind, const data::Guid& id);
    // Removes the organisation's items that are shared with the person `me` or were made by
    // someone else, in memory; the caller saves the vault.
    WipeCounts wipe(vault::VaultData& data, const data::Guid& orgId, const data::Guid& me);
} // namespace TeamVaultScope

} // namespace ostrel::core
