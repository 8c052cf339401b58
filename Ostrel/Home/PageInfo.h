#pragma once
// The fixed facts of each page (its id, sidebar title and symbol) and of the side panels, in
// the order the sidebar lists them.

#include "Ostrel/Home/Page.h"

#include <array>
#include <optional>
#include <string_view>

namespace ostrel::app {

struct PageInfo {
    Page page;
    std::string_view id;
    std::string_view title;
    std::string_view icon;   // the symbol's name; views map it to a picture
};

inline constexpr std::array<PageInfo, 9> AllPages{{
    {Page::Home, "home", "Home", "house"},
    {Page::Snippets, "snippets", "Snippets", "text.badge.plus"},
    {Page::Accounts, "accounts", "Accounts", "key"},
    {Page::Transfer, "transfer", "Transfer", "arrow.left.arrow.right"},
    {Page::Scanner, "scanner", "SSH scanner", "dot.radiowaves.left.and.right"},
    {Page::People, "people", "People", "person.2"},
    {Page::Audit, "audit", "Audit log", "list.bullet.rectangle"},
    {Page::Models, "models", "AI models", "sparkles"},
    {Page::Settings, "settings", "Settings", "gearshape"},
}};

const PageInfo& info(Page page);
// Exactly a raw value of the table; "Home" is not "home".
std::optional<Page> pageFromId(std::string_view id);

std::string_view sidePanelId(SidePanel panel);
std::optional<SidePanel> sidePanelFromId(std::string_view id);

} // namespace ostrel::app
