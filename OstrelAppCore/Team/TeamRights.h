#pragma once
// What the workspace asks of the organisation's team policy before it changes a shared item,
// and the registry of the items an organisation shares, kept in the vault's settings. The
// team feature implements TeamRights and attaches it once the person is signed in to an
// organisation; without it nothing is shared, so nothing is refused.

#include "OstrelData/Guid.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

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
};

namespace TeamVaultScope {
    inline constexpr std::string_view prefix = "team.shared.";
    // "team.shared." and the organisation id as 32 hexadecimal digits.
    std::string settingKey(const data::Guid& orgId);
    // From the setting's JSON members "Folders", "Clients", "Snippets" and "Accounts"; all empty
    // when the setting is missing or not JSON.
    TeamSharedItems read(const std::map<std::string, std::string>& settings, const data::Guid& orgId);
} // namespace TeamVaultScope

} // namespace ostrel::core
