#include "OstrelAppCore/Team/TeamRights.h"

#include "OstrelData/JSONValue.h"

namespace ostrel::core {

const std::vector<data::Guid>* TeamSharedItems::of(std::string_view kind) const
{
    if (kind == "folder")
        return &folders;
    if (kind == "client")
        return &clients;
    if (kind == "snippet")
        return &snippets;
    if (kind == "account")
        return &accounts;
    return nullptr;
}

std::string TeamVaultScope::settingKey(const data::Guid& orgId)
{
    return std::string(prefix) + orgId.compact();
}

TeamSharedItems TeamVaultScope::read(const std::map<std::string, std::string>& settings, const data::Guid& orgId)
{
    TeamSharedItems items;
    const auto found = settings.find(settingKey(orgId));
    if (found == settings.end())
        return items;
    data::JSONValue json;
    try {
        json = data::JSONValue::parse(found->second);
    } catch (const data::JSONValue::ParseError&) {
        return items;
    }
    const data::JSONObject* object = json.objectValue();
    if (!object)
        return items;
    auto ids = [&](std::string_view key) {
        std::vector<data::Guid> list;
        for (const std::string& text : object->strings(key))
            if (auto id = data::Guid::parse(text))
                list.push_back(*id);
        return list;
    };
    items.folders = ids("Folders");
    items.clients = ids("Clients");
    items.snippets = ids("Snippets");
    items.accounts = ids("Accounts");
    return items;
}

} // namespace ostrel::core
