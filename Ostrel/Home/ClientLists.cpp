#include "Ostrel/Home/ClientLists.h"

#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <unordered_map>

namespace ostrel::app {

namespace {

// Each folder's position in the list, so that placing a client is one look-up.
std::unordered_map<data::Guid, size_t> folderPositions(const std::vector<data::Folder>& folders)
{
    std::unordered_map<data::Guid, size_t> out;
    out.reserve(folders.size());
    for (size_t i = 0; i < folders.size(); ++i)
        out.emplace(folders[i].id, i);   // the first of two folders with one id takes its clients
    return out;
}

} // namespace

ClientLine clientLine(const data::ClientRow& client)
{
    return {client.id, client.folderId, client.name, client.address(), client.protocol, client.color};
}

void ClientLines::refresh(const std::vector<data::ClientRow>& clients)
{
    std::vector<ClientLine> lines;
    std::vector<Folded> folded;
    lines.reserve(clients.size());
    folded.reserve(clients.size());
    for (size_t i = 0; i < clients.size(); ++i) {
        lines.push_back(clientLine(clients[i]));
        const ClientLine& line = lines.back();
        if (i < m_lines.size() && m_lines[i].name == line.name && m_lines[i].address == line.address)
            folded.push_back(std::move(m_folded[i]));
        else
            folded.push_back({platform::Text::caseFolded(line.name), platform::Text::caseFolded(line.address)});
    }
    m_lines = std::move(lines);
    m_folded = std::move(folded);
}

bool ClientLines::passes(size_t at, std::string_view folded) const
{
    // Folded texts are whole code points, so a byte match is a match of characters.
    return folded.empty() || m_folded[at].name.find(folded) != std::string::npos
           || m_folded[at].address.find(folded) != std::string::npos;
}

ClientTree clientTree(const std::vector<ClientLine>& clients, const std::vector<data::Folder>& folders)
{
    ClientTree tree;
    tree.empty = clients.empty() && folders.empty();
    const auto positions = folderPositions(folders);
    tree.folders.reserve(folders.size());
    for (const auto& folder : folders)
        tree.folders.push_back({folder, {}});
    for (size_t i = 0; i < clients.size(); ++i) {
        const auto found = clients[i].folderId ? positions.find(*clients[i].folderId) : positions.end();
        if (found == positions.end())
            tree.unfiled.push_back(i);
        else
            tree.folders[found->second].clients.push_back(i);
    }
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

std::string foldedFilter(std::string_view filter)
{
    return platform::Text::caseFolded(trimmedFilter(filter));
}

HomeSections homeSections(const ClientLines& clients, const std::vector<data::Folder>& folders,
                          std::string_view filter)
{
    HomeSections out;
    if (clients.size() == 0) {
        out.emptyText = "No clients yet. Create one with \"New client\".";
        return out;
    }
    const auto text = trimmedFilter(filter);
    const auto folded = foldedFilter(text);
    const auto positions = folderPositions(folders);
    std::vector<std::vector<size_t>> inFolder(folders.size());
    std::vector<size_t> rest;
    bool any = false;
    for (size_t i = 0; i < clients.size(); ++i) {
        if (!clients.passes(i, folded))
            continue;
        any = true;
        const auto& folder = clients.lines()[i].folderId;
        const auto found = folder ? positions.find(*folder) : positions.end();
        (found == positions.end() ? rest : inFolder[found->second]).push_back(i);
    }
    if (!any) {
        out.emptyText = "No client matches \"" + text + "\".";
        return out;
    }
    for (size_t f = 0; f < folders.size(); ++f)
        if (!inFolder[f].empty())
            out.sections.push_back({folders[f].name, folders[f].id, std::move(inFolder[f])});
    if (!rest.empty())
        out.sections.push_back({folders.empty() ? std::string() : std::string("No folder"), std::nullopt, std::move(rest)});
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
