#include "Ostrel/Home/PageInfo.h"

namespace ostrel::app {

const PageInfo& info(Page page)
{
    for (const auto& entry : AllPages)
        if (entry.page == page)
            return entry;
    return AllPages.front();
}

std::optional<Page> pageFromId(std::string_view id)
{
    for (const auto& entry : AllPages)
        if (entry.id == id)
            return entry.page;
    return std::nullopt;
}

std::string_view sidePanelId(SidePanel panel)
{
    return panel == SidePanel::Files ? "files" : "chat";
}

std::optional<SidePanel> sidePanelFromId(std::string_view id)
{
    if (id == "files")
        return SidePanel::Files;
    if (id == "chat")
        return SidePanel::Chat;
    return std::nullopt;
}

} // namespace ostrel::app
