// The vault side of an organisation's remote wipe, and the registry writer.

#include "OstrelAppCore/Team/TeamRights.h"

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/JSONValue.h"
#include "OstrelVault/VaultData.h"

#include <algorithm>
#include <set>

namespace ostrel::core {

using data::Guid;
using data::JSONValue;

namespace {

JSONValue idArray(const std::vector<Guid>& ids)
{
    JSONValue::Array array;
    for (const Guid& id : ids)
        array.push_back(JSONValue(id.description()));
    return JSONValue(std::move(array));
}

bool holds(const std::vector<Guid>& ids, const Guid& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

template <class Rows, class Pick> std::set<Guid> selected(const Rows& rows, Pick pick)
{
    std::set<Guid> ids;
    for (const auto& row : rows)
        if (pick(row))
            ids.insert(row.id);
    return ids;
}

template <class Rows> void removeIds(Rows& rows, const std::set<Guid>& ids)
{
    std::erase_if(rows, [&](const auto& row) { return ids.count(row.id) > 0; });
}

} // namespace

std::vector<Guid>* TeamSharedItems::of(std::string_view kind)
{
    return const_cast<std::vector<Guid>*>(std::as_const(*this).of(kind));
}

JSONValue TeamSharedItems::json() const
{
    return JSONValue::obj({{"Folders", idArray(folders)},
                           {"Clients", idArray(clients)},
                           {"Snippets", idArray(snippets)},
                           {"Accounts", idArray(accounts)}});
}

int64_t WipeCounts::total() const
{
    return folders + clients + snippets + accounts + secrets + favorites + history;
}

namespace TeamVaultScope {

bool isShared(const std::map<std::string, std::string>& settings, const Guid& orgId, std::string_view kind,
              const Guid& id)
{
    const TeamSharedItems items = read(settings, orgId);
    const auto* list = items.of(kind);
    return list && holds(*list, id);
}

void markShared(Workspace& workspace, const Guid& orgId, std::string_view kind, const Guid& id)
{
    std::map<std::string, std::string> settings;
    if (auto value = workspace.setting(settingKey(orgId)))
        settings[settingKey(orgId)] = std::move(*value);
    TeamSharedItems items = read(settings, orgId);
    auto* list = items.of(kind);
    if (!list)
        return;
    if (!holds(*list, id))
        list->push_back(id);
    workspace.setTeamRegistry(orgId, items.json().text());
}

WipeCounts wipe(vault::VaultData& data, const Guid& orgId, const Guid& me)
{
    const TeamSharedItems registry = read(data.settings, orgId);
    const std::set<Guid> folders = selected(data.folders, [&](const data::Folder& f) {
        return f.orgId == orgId && (holds(registry.folders, f.id) || f.createdBy != me);
    });
    const std::set<Guid> clients = selected(data.clients, [&](const data::ClientRow& c) {
        return c.orgId == orgId && (holds(registry.clients, c.id) || c.createdBy != me);
    });
    const std::set<Guid> snippets = selected(data.snippets, [&](const data::SnippetRow& s) {
        return s.orgId == orgId && (s.shared || holds(registry.snippets, s.id) || s.createdBy != me);
    });
    std::set<Guid> accounts;
    int64_t accountRows = 0;
    std::set<Guid> credentials;
    for (const auto& account : data.accounts)
        if (account.orgId == orgId && (account.shared || holds(registry.accounts, account.id) || account.createdBy != me)) {
            accounts.insert(account.id);
            ++accountRows;
            if (account.credentialId)
                credentials.insert(*account.credentialId);
        }
    for (const auto& client : data.clients)
        if (clients.count(client.id) && client.credentialId)
            credentials.insert(*client.credentialId);

    removeIds(data.clients, clients);
    removeIds(data.accounts, accounts);
    removeIds(data.snippets, snippets);
    removeIds(data.folders, folders);
    for (auto& client : data.clients)
        if (client.folderId && folders.count(*client.folderId))
            client.folderId.reset();
    for (auto& folder : data.folders)
        if (folder.parentId && folders.count(*folder.parentId))
            folder.parentId.reset();

    std::set<Guid> stillNamed;
    for (const auto& client : data.clients)
        if (client.credentialId)
            stillNamed.insert(*client.credentialId);
    for (const auto& account : data.accounts)
        if (account.credentialId)
            stillNamed.insert(*account.credentialId);
    int64_t secrets = 0;
    for (const Guid& credential : credentials)
        if (!stillNamed.count(credential))
            secrets += static_cast<int64_t>(data.secrets.erase(credential));

    const auto removed = [&](const Guid& id) {
        return clients.count(id) || snippets.count(id) || folders.count(id) || accounts.count(id);
    };
    const size_t favoritesBefore = data.favorites.size();
    std::erase_if(data.favorites,
                  [&](const data::FavoriteRow& f) { return f.orgId == orgId && f.refId && removed(*f.refId); });
    const size_t historyBefore = data.history.size();
    std::erase_if(data.history, [&](const data::HistoryRow& h) { return h.clientId && clients.count(*h.clientId); });

    using Stamped = std::pair<const char*, const std::set<Guid>*>;
    for (const auto& [kind, ids] : {Stamped{"client:", &clients}, Stamped{"folder:", &folders},
                                    Stamped{"snippet:", &snippets}, Stamped{"account:", &accounts}})
        for (const Guid& id : *ids)
            data.stamps.erase(kind + id.description());
    data.settings.erase(settingKey(orgId));

    return WipeCounts{static_cast<int64_t>(folders.size()),
                      static_cast<int64_t>(clients.size()),
                      static_cast<int64_t>(snippets.size()),
                      accountRows,
                      secrets,
                      static_cast<int64_t>(favoritesBefore - data.favorites.size()),
                      static_cast<int64_t>(historyBefore - data.history.size())};
}

} // namespace TeamVaultScope

} // namespace ostrel::core
