#include "Ostrel/Home/ClientLists.h"

#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::app {

namespace {

bool folderExists(const std::vector<data::Folder>& folders, const std::optional<data::Guid>& id)
{
    return id && std::any_of(folders.begin(), folders.end(), [&](const data::Folder& f) { return f.id == *id; });
}

std::vector<data::ClientRow> inFolder(const std::vector<data::ClientRow>& clients, const data::Guid& folder)
{
    std::vector<data::ClientRow> out;
    for (const auto& client : clients)
        if (client.folderId == folder)
            out.push_back(client);
    return out;
}

std::vector<data::ClientRow> withoutFolder(const std::vector<data::ClientRow>& clients,
                                           const std::vector<data::Folder>& folders)
{
    std::vector<data::ClientRow> out;
    for (const auto& client : clients)
        if (!folderExists(folders, client.folderId))
            out.push_back(client);
    return out;
}

} // namespace

ClientTree clientTree(const std::vector<data::ClientRow>& clients, const std::vector<data::Folder>& folders)
{
    ClientTree tree;
    tree.empty = clients.empty() && folders.empty();
    tree.unfiled = withoutFolder(clients, folders);
    for (const auto& folder : folders)
        tree.folders.push_back({folder, inFolder(clients, folder.id)});
    return tree;
}

std::string_view clientIcon(std::string_view protocol)
{
    if (protocol == "local")
        return "terminal";
    if (protocol == "serial")
        return "cable.connector";
    return "server.rack";
}

std::string roleName(const core::AppSession* session)
{
    if (!session)
        return {};
    return roleName(session->role(), session->customRoleName());
}

std::string roleName(std::string_view role, std::string_view customRoleName)
{
    if (!customRoleName.empty())
        return std::string(customRoleName);
    struct Name { std::string_view key, shown; };
    static constexpr Name Names[] = {
        {"owner", "Owner"}, {"admin", "Admin"}, {"operator", "Operator"}, {"readonly", "Read-only"}, {"auditor", "Auditor"},
    };
    for (const auto& name : Names)
        if (name.key == role)
            return std::string(name.shown);
    return std::string(role);
}

std::string trimmedFilter(std::string_view filter)
{
    const auto first = filter.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = filter.find_last_not_of(" \t");
    return std::string(filter.substr(first, last - first + 1));
}

bool passesFilter(const data::ClientRow& client, std::string_view trimmed)
{
    return trimmed.empty() || platform::Text::containsCaseInsensitive(client.name, trimmed)
           || platform::Text::containsCaseInsensitive(client.address(), trimmed);
}

HomeSections homeSections(const std::vector<data::ClientRow>& clients, const std::vector<data::Folder>& folders,
                          std::string_view filter)
{
    HomeSections out;
    if (clients.empty()) {
        out.emptyText = "No clients yet. Create one with \"New client\".";
        return out;
    }
    const auto text = trimmedFilter(filter);
    std::vector<data::ClientRow> passing;
    for (const auto& client : clients)
        if (passesFilter(client, text))
            passing.push_back(client);
    if (passing.empty()) {
        out.emptyText = "No client matches \"" + text + "\".";
        return out;
    }
    for (const auto& folder : folders)
        if (auto inside = inFolder(passing, folder.id); !inside.empty())
            out.sections.push_back({folder.name, std::move(inside)});
    if (auto rest = withoutFolder(passing, folders); !rest.empty())
        out.sections.push_back({folders.empty() ? std::string() : std::string("No folder"), std::move(rest)});
    return out;
}

bool deniedByTeam(const core::Workspace* workspace, const data::Guid& client, std::string_view right)
{
    return workspace && workspace->team && workspace->isTeamShared("client", client)
           && !workspace->team->canUseShared("client", client, right);
}

bool offersFiles(const data::ClientRow& client)
{
    return client.protocol == "ssh";
}

std::vector<ClientMenuEntry> clientMenu(const data::ClientRow& client, const std::vector<bool>& applies,
                                        const core::Workspace* workspace, MenuPlace place,
                                        const std::vector<std::string>& titles)
{
    using Kind = ClientMenuEntry::Kind;
    std::vector<ClientMenuEntry> out{{Kind::Connect, "Connect"}};
    const bool cardFiles = place == MenuPlace::Card && offersFiles(client);
    if (cardFiles) {
        out.push_back({Kind::Files, "Files"});
        out.push_back({Kind::Transfer, "Transfer"});
    }
    out.push_back({Kind::Edit, "Edit\u2026", !deniedByTeam(workspace, client.id, "edit")});
    for (size_t i = 0; i < applies.size(); ++i) {
        const bool listed = cardFiles && i < titles.size() && (titles[i] == "Files" || titles[i] == "Transfer");
        if (applies[i] && !listed)
            out.push_back({Kind::Action, {}, true, i});
    }
    out.push_back({Kind::Divider, {}});
    out.push_back({Kind::Delete, "Delete\u2026", !deniedByTeam(workspace, client.id, "delete")});
    return out;
}

std::vector<data::FavoriteRow> shownFavorites(const std::vector<data::FavoriteRow>& favorites)
{
    const auto count = std::min(favorites.size(), MaxShownFavorites);
    return {favorites.begin(), favorites.begin() + static_cast<std::ptrdiff_t>(count)};
}

std::string_view favoriteIcon(std::string_view kind)
{
    if (kind == "files")
        return "folder";
    if (kind == "transfer")
        return "arrow.left.arrow.right";
    if (kind == "snippet")
        return "text.badge.plus";
    if (kind == "local")
        return "terminal";
    return "server.rack";
}

} // namespace ostrel::app
