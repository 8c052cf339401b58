#include "Ostrel/Home/ClientCards.h"
#include "Ostrel/Home/ClientLists.h"
#include "Ostrel/Home/PageInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ostrel::app;
using ostrel::data::ClientRow;
using ostrel::data::Folder;
using ostrel::data::Guid;

namespace {

ClientRow client(std::string name, std::optional<Guid> folder, std::string host = "h.example.com",
                 std::string protocol = "ssh", std::optional<std::string> user = std::nullopt)
{
    ClientRow row;
    row.id = Guid::random();
    row.name = std::move(name);
    row.folderId = folder;
    row.host = std::move(host);
    row.protocol = std::move(protocol);
    row.username = std::move(user);
    return row;
}

Folder folder(std::string name, std::optional<Guid> parent = std::nullopt)
{
    Folder row;
    row.id = Guid::random();
    row.name = std::move(name);
    row.parentId = parent;
    return row;
}

ClientLines linesOf(const std::vector<ClientRow>& clients)
{
    ClientLines lines;
    lines.refresh(clients);
    return lines;
}

std::vector<std::string> names(const ClientLines& lines, const std::vector<size_t>& shown)
{
    std::vector<std::string> out;
    for (const size_t at : shown)
        out.push_back(lines.lines().at(at).name);
    return out;
}

using Names = std::vector<std::string>;

} // namespace

TEST(Pages, TableOrderIdsAndStrictParsing)
{
    EXPECT_EQ(AllPages.size(), 9u);
    EXPECT_EQ(AllPages.front().page, Page::Home);
    EXPECT_EQ(AllPages.back().page, Page::Settings);
    for (const auto& entry : AllPages) {
        EXPECT_EQ(pageFromId(entry.id), entry.page);
        EXPECT_EQ(info(entry.page).title, entry.title);
    }
    EXPECT_EQ(info(Page::Scanner).title, "SSH scanner");
    EXPECT_EQ(info(Page::Audit).icon, "list.bullet.rectangle");
    for (const char* bad : {"Home", "HOME", "", " home", "page", "chat"})
        EXPECT_FALSE(pageFromId(bad)) << bad;
    EXPECT_EQ(sidePanelFromId("files"), SidePanel::Files);
    EXPECT_EQ(sidePanelId(SidePanel::Chat), "chat");
    EXPECT_FALSE(sidePanelFromId("Files"));
}

TEST(ClientTreeOrder, UnfiledFirstThenFoldersFlatInVaultOrder)
{
    const auto servers = folder("Servers");
    const auto nested = folder("Inner", servers.id);
    const auto empty = folder("Empty");
    const auto gone = Guid::random();
    const std::vector<ClientRow> clients{client("a", servers.id), client("orphan", gone), client("b", nested.id),
                                         client("loose", std::nullopt), client("c", servers.id)};
    const auto lines = linesOf(clients);
    const auto tree = clientTree(lines.lines(), {servers, nested, empty});
    EXPECT_FALSE(tree.empty);
    EXPECT_EQ(names(lines, tree.unfiled), (Names{"orphan", "loose"}));
    ASSERT_EQ(tree.folders.size(), 3u);
    EXPECT_EQ(tree.folders[0].folder.name, "Servers");
    EXPECT_EQ(names(lines, tree.folders[0].clients), (Names{"a", "c"}));
    EXPECT_EQ(tree.folders[1].folder.name, "Inner");   // nested, listed at the top level
    EXPECT_EQ(names(lines, tree.folders[1].clients), (Names{"b"}));
    EXPECT_TRUE(tree.folders[2].clients.empty());      // a folder without clients still shows

    // No folders at all: every client is unfiled, folder id or not.
    const auto flat = clientTree(lines.lines(), {});
    EXPECT_EQ(flat.unfiled.size(), clients.size());
    // Folders but no clients: not empty; nothing at all: empty.
    EXPECT_FALSE(clientTree({}, {empty}).empty);
    EXPECT_TRUE(clientTree({}, {}).empty);
}

TEST(ClientTreeOrder, IconsAndRoleNames)
{
    EXPECT_EQ(clientIcon("local"), "terminal");
    EXPECT_EQ(clientIcon("serial"), "cable.connector");
    EXPECT_EQ(clientIcon("telnet"), "server.rack");
    EXPECT_EQ(clientIcon("Serial"), "server.rack");

    struct Case { const char* role; const char* custom; const char* shown; };
    const Case cases[] = {
        {"owner", "", "Owner"},        {"admin", "", "Admin"},       {"operator", "", "Operator"},
        {"readonly", "", "Read-only"}, {"auditor", "", "Auditor"},   {"Owner", "", "Owner"},
        {"ADMIN", "", "ADMIN"},        {"support", "", "support"},   {"owner", "Night shift", "Night shift"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(roleName(c.role, c.custom), c.shown) << c.role << "/" << c.custom;
    EXPECT_EQ(roleName(nullptr), "");
}

TEST(HomeFilter, TrimsMatchesNameOrAddressAndSaysWhyNothingShows)
{
    const auto servers = folder("Servers");
    const auto other = folder("Other");
    const auto clients = linesOf({client("web-01", servers.id, "web.example.com", "ssh", "deploy"),
                                  client("db-01", servers.id, "10.0.0.12"), client("NAS", std::nullopt, "nas.local"),
                                  client("lost", Guid::random(), "lost.example.com"),
                                  client("\xc3\x89TAPE", std::nullopt, "etape.example.com")});
    struct Case { const char* filter; std::vector<std::pair<std::string, Names>> sections; std::optional<std::string> empty; };
    const Case cases[] = {
        {"", {{"Servers", {"web-01", "db-01"}}, {"No folder", {"NAS", "lost", "\xc3\x89TAPE"}}}, std::nullopt},
        {"   \t ", {{"Servers", {"web-01", "db-01"}}, {"No folder", {"NAS", "lost", "\xc3\x89TAPE"}}}, std::nullopt},
        {"  WEB ", {{"Servers", {"web-01"}}}, std::nullopt},
        {"deploy@", {{"Servers", {"web-01"}}}, std::nullopt},      // the address only
        {"10.0.0", {{"Servers", {"db-01"}}}, std::nullopt},
        {"nas", {{"No folder", {"NAS"}}}, std::nullopt},
        {"\xc3\xa9tape", {{"No folder", {"\xc3\x89TAPE"}}}, std::nullopt},   // folded beyond ASCII
        {" zzz\t", {}, std::string("No client matches \"zzz\".")},
        {"\nweb", {}, std::string("No client matches \"\nweb\".")},   // line breaks are not trimmed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        const auto result = homeSections(clients, {servers, other}, c.filter);
        EXPECT_EQ(result.emptyText, c.empty);
        ASSERT_EQ(result.sections.size(), c.sections.size());
        for (size_t i = 0; i < c.sections.size(); ++i) {
            EXPECT_EQ(result.sections[i].title, c.sections[i].first);
            EXPECT_EQ(names(clients, result.sections[i].clients), c.sections[i].second);
        }
    }
    // No folders: one untitled section. No clients: the no-clients text whatever the filter.
    const auto flat = homeSections(clients, {}, "");
    ASSERT_EQ(flat.sections.size(), 1u);
    EXPECT_EQ(flat.sections[0].title, "");
    EXPECT_EQ(flat.sections[0].clients.size(), 5u);
    // A reload after a rename filters by the new name, not by what was folded before.
    std::vector<ClientRow> rows{client("alpha", std::nullopt, "a.example.com"), client("beta", std::nullopt, "b.lan")};
    auto renamed = linesOf(rows);
    rows[0].name = "gamma";
    renamed.refresh(rows);
    EXPECT_EQ(homeSections(renamed, {}, "alp").emptyText, "No client matches \"alp\".");
    ASSERT_EQ(homeSections(renamed, {}, "GAM").sections.size(), 1u);
    EXPECT_EQ(names(renamed, homeSections(renamed, {}, "GAM").sections[0].clients), Names{"gamma"});
    EXPECT_EQ(homeSections(ClientLines(), {servers}, "web").emptyText, "No clients yet. Create one with \"New client\".");
}

// A keystroke among a hundred thousand clients copied every line shown into its rows, and a
// card worked out what it shows on every paint: the rows point at the page's one face of each
// line, and a reload after one edit makes one new face and keeps every other (with the texts
// it made).
TEST(HomeCards, RowsPointAtThePagesFacesAndAnEditMakesOneFace)
{
    constexpr size_t Count = 100000;
    std::vector<ClientRow> rows;
    rows.reserve(Count);
    for (size_t i = 0; i < Count; ++i)
        rows.push_back(client("h" + std::to_string(i), std::nullopt, "10.0.0." + std::to_string(i % 250),
                              i % 2 ? "ssh" : "telnet"));
    ClientLines lines = linesOf(rows);
    CardFaces faces;
    faces.refresh(lines);
    ASSERT_EQ(faces.faces().size(), Count);
    EXPECT_EQ(faces.faces()[1]->shown().name, QStringLiteral("h1"));
    EXPECT_EQ(faces.faces()[1]->shown().protocol, QStringLiteral("SSH"));
    EXPECT_TRUE(faces.faces()[1]->offersFiles());
    EXPECT_FALSE(faces.faces()[0]->offersFiles());

    const HomeSections sections = homeSections(lines, {}, "h1");
    const auto shown = homeRows(faces, sections);
    ASSERT_EQ(sections.sections.size(), 1u);
    const auto& kept = sections.sections[0].clients;
    ASSERT_EQ(shown.size(), kept.size());
    for (size_t i = 0; i < shown.size(); ++i)
        ASSERT_EQ(std::get<HomeRow::Card>(shown[i].item).face.get(), faces.faces()[kept[i]].get()) << i;

    const auto before = faces.faces();
    const QString* madeText = &before[4000]->shown().name;
    rows[5000].name = "renamed";
    lines.refresh(rows);
    faces.refresh(lines);
    size_t made = 0;
    for (size_t i = 0; i < Count; ++i)
        made += faces.faces()[i] != before[i];
    EXPECT_EQ(made, 1u);
    EXPECT_EQ(&faces.faces()[4000]->shown().name, madeText);
    EXPECT_EQ(faces.faces()[5000]->shown().name, QStringLiteral("renamed"));
    EXPECT_FALSE(HomeRow{HomeRow::Card{before[5000]}} == HomeRow{HomeRow::Card{faces.faces()[5000]}});
    EXPECT_TRUE(HomeRow{HomeRow::Card{before[5000]}}.sameItem(HomeRow{HomeRow::Card{faces.faces()[5000]}}));
}

TEST(ClientMenus, EntriesFollowProtocolActionsAndPlace)
{
    using Kind = ClientMenuEntry::Kind;
    const auto kinds = [](const std::vector<ClientMenuEntry>& entries) {
        std::vector<Kind> out;
        for (const auto& e : entries)
            out.push_back(e.kind);
        return out;
    };
    const auto ssh = client("web", std::nullopt);
    const auto telnet = client("old", std::nullopt, "old.example.com", "telnet");
    EXPECT_EQ(kinds(clientMenu(ssh, {true, false, true}, nullptr, MenuPlace::Card)),
              (std::vector<Kind>{Kind::Connect, Kind::Files, Kind::Transfer, Kind::Edit, Kind::Action, Kind::Action,
                                 Kind::Divider, Kind::Delete}));
    EXPECT_EQ(kinds(clientMenu(telnet, {}, nullptr, MenuPlace::Card)),
              (std::vector<Kind>{Kind::Connect, Kind::Edit, Kind::Divider, Kind::Delete}));
    EXPECT_EQ(kinds(clientMenu(ssh, {}, nullptr, MenuPlace::Sidebar)),
              (std::vector<Kind>{Kind::Connect, Kind::Edit, Kind::Divider, Kind::Delete}));
    // The features' own "Files" and "Transfer" were listed a second time on the card.
    const std::vector<std::string> titles = {"Files", "Pin to favourites", "Transfer"};
    EXPECT_EQ(kinds(clientMenu(ssh, {true, true, true}, nullptr, MenuPlace::Card, titles)),
              (std::vector<Kind>{Kind::Connect, Kind::Files, Kind::Transfer, Kind::Edit, Kind::Action, Kind::Divider,
                                 Kind::Delete}));
    EXPECT_EQ(clientMenu(ssh, {true, true, true}, nullptr, MenuPlace::Card, titles)[4].action, 1u);
    EXPECT_EQ(kinds(clientMenu(ssh, {true, true, true}, nullptr, MenuPlace::Sidebar, titles)),
              (std::vector<Kind>{Kind::Connect, Kind::Edit, Kind::Action, Kind::Action, Kind::Action, Kind::Divider,
                                 Kind::Delete}));
    const auto menu = clientMenu(ssh, {false, true}, nullptr, MenuPlace::Sidebar);
    EXPECT_EQ(menu[2].action, 1u);
    for (const auto& entry : menu)
        EXPECT_TRUE(entry.enabled);   // no workspace: nothing is disabled
    EXPECT_EQ(menu.back().title, "Delete\u2026");
}

TEST(Favorites, AtMostTenInVaultOrderAndSymbolsByKind)
{
    std::vector<ostrel::data::FavoriteRow> eleven(11);
    for (size_t i = 0; i < eleven.size(); ++i)
        eleven[i].label = "f" + std::to_string(i);
    auto shown = shownFavorites(eleven);
    ASSERT_EQ(shown.size(), 10u);
    EXPECT_EQ(shown.back().label, "f9");
    eleven.erase(eleven.begin() + 3);
    shown = shownFavorites(eleven);
    EXPECT_EQ(shown.size(), 10u);
    EXPECT_EQ(shown.back().label, "f10");
    EXPECT_TRUE(shownFavorites({}).empty());

    EXPECT_EQ(favoriteIcon("files"), "folder");
    EXPECT_EQ(favoriteIcon("transfer"), "arrow.left.arrow.right");
    EXPECT_EQ(favoriteIcon("snippet"), "text.badge.plus");
    EXPECT_EQ(favoriteIcon("local"), "terminal");
    EXPECT_EQ(favoriteIcon("client"), "server.rack");
    EXPECT_EQ(favoriteIcon("robot"), "server.rack");
}
