#pragma once
// The decisions of the sidebar, the home page, the client cards and the favourites bar that
// depend only on the records: how clients group under folders, what the home filter keeps,
// which menu entries a client offers and which of them the organisation's policy disables,
// the role line, and the symbols of clients and favourites. The views draw what these answer.

#include "OstrelData/ClientRows.h"
#include "OstrelData/FavoriteSnippetHistoryRows.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {
class AppSession;
class Workspace;
} // namespace ostrel::core

namespace ostrel::app {

// What the sidebar and the home page show of a saved client: a few hundred bytes a client,
// read afresh from the vault on every change and compared, so that an edit redraws one row.
struct ClientLine {
    data::Guid id;
    std::optional<data::Guid> folderId;
    std::string name;
    std::string address;   // ClientRow::address()
    std::string protocol;
    std::optional<std::string> color;
    bool operator==(const ClientLine&) const = default;
};
ClientLine clientLine(const data::ClientRow& client);

// Every saved client's line in vault order, with its name and address case-folded once for the
// home filter. refresh() keeps the folded texts of a line that did not change, so a reload after
// one edit folds one client, and a keystroke folds only the filter.
class ClientLines {
public:
    void refresh(const std::vector<data::ClientRow>& clients);
    const std::vector<ClientLine>& lines() const { return m_lines; }
    size_t size() const { return m_lines.size(); }
    // Whether line `at`'s name, else its address, contains `folded` (foldedFilter()'s answer);
    // every line passes an empty one.
    bool passes(size_t at, std::string_view folded) const;

private:
    struct Folded {
        std::string name;
        std::string address;
    };
    std::vector<ClientLine> m_lines;
    std::vector<Folded> m_folded;
};

// The sidebar's tree: folders flat in vault order (nesting is not shown), each client under the
// folder its id names, and the clients whose folder is absent or gone at the top. Nothing is
// sorted. The clients are positions in the list given, found in one pass.
struct ClientTree {
    struct Group {
        data::Folder folder;
        std::vector<size_t> clients;
    };
    bool empty = true;   // neither clients nor folders
    std::vector<size_t> unfiled;
    std::vector<Group> folders;
};
ClientTree clientTree(const std::vector<ClientLine>& clients, const std::vector<data::Folder>& folders);

// "terminal" for a local client, "cable.connector" for a serial line, else "server.rack".
std::string_view clientIcon(std::string_view protocol);

// The role line of the organisation block; "" without a session.
std::string roleName(const core::AppSession* session);
std::string roleName(std::string_view role, std::string_view customRoleName);

// The home page's sections: one per folder with passing clients, in folder order, then the
// clients of no (existing) folder, titled "No folder" when there are folders and "" when
// there are none. With nothing to show, `emptyText` says why. The clients are positions in the
// lines; one pass over them and one over the folders.
struct HomeSection {
    std::string title;
    std::optional<data::Guid> folder;   // none for the clients of no folder
    std::vector<size_t> clients;
};
struct HomeSections {
    std::vector<HomeSection> sections;
    std::optional<std::string> emptyText;
};
// The filter trimmed of spaces and tabs at both ends (line breaks stay).
std::string trimmedFilter(std::string_view filter);
// The trimmed filter case-folded as ClientLines folds names, for ClientLines::passes.
std::string foldedFilter(std::string_view filter);
HomeSections homeSections(const ClientLines& clients, const std::vector<data::Folder>& folders,
                          std::string_view filter);

// "Edit…" or "Delete…" is disabled only for a client the organisation shares whose policy
// denies `right`; with no workspace or no team services nothing is disabled.
bool deniedByTeam(const core::Workspace* workspace, const data::Guid& client, std::string_view right);

// The entries of a saved client's menu, in order, as the sidebar and the card offer them.
struct ClientMenuEntry {
    enum class Kind : uint8_t { Connect, Files, Transfer, Edit, Action, Divider, Delete };
    Kind kind;
    std::string title;
    bool enabled = true;
    size_t action = 0;   // for Kind::Action: the index in the root state's client actions
};
enum class MenuPlace : uint8_t { Sidebar, Card };
// `applies[i]` says whether client action i is offered for the client and `titles[i]` is its
// title (none known when shorter). Files and Transfer are entries of the card, for SSH clients
// only; there an action of the same title is not listed a second time.
std::vector<ClientMenuEntry> clientMenu(const data::ClientRow& client, const std::vector<bool>& applies,
                                        const core::Workspace* workspace, MenuPlace place,
                                        const std::vector<std::string>& titles = {});
bool offersFiles(const data::ClientRow& client);

// The favourites bar shows at most this many, the first ones in the vault's order.
inline constexpr size_t MaxShownFavorites = 10;
std::vector<data::FavoriteRow> shownFavorites(const std::vector<data::FavoriteRow>& favorites);
// The symbol of a favourite's kind; "server.rack" for "client" and any unknown kind.
std::string_view favoriteIcon(std::string_view kind);

} // namespace ostrel::app
