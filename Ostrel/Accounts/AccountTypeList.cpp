#include "Ostrel/Accounts/AccountTypeList.h"

#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::app {

namespace Text = platform::Text;

namespace {

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

bool matches(const AccountTypeList::Tile& tile, const std::string& q)
{
    return q.empty() || contains(Text::lowercased(tile.name), q) || contains(tile.id, q)
           || contains(Text::lowercased(tile.sub.value_or("")), q);
}

bool before(const std::string& a, const std::string& b)
{
    return Text::compareCaseInsensitive(a, b) < 0;
}



} // namespace

std::vector<AccountTypeList::Section> AccountTypeList::sections(const std::string& query)
{
    const std::string q = Text::lowercased(Text::trimWhitespace(query));
    std::vector<Section> out;
    Section general{"General", {}};
    for (Tile tile : {Tile{"git", "Git host", "GitHub, GitLab, Bitbucket"},
                      Tile{data::ServiceCatalog::mcp, "MCP connector", "A server tools can use"}})
        if (matches(tile, q))
            general.tiles.push_back(std::move(tile));
    if (!general.tiles.empty())
        out.push_back(std::move(general));
    for (const auto& [category, kinds] : data::ServiceCatalog::categories()) {
        Section section{category, {}};
        for (const auto& kind : kinds) {
            Tile tile{kind.id, kind.name, kind.cli};
            if (matches(tile, q))
                section.tiles.push_back(std::move(tile));
        }
        if (section.tiles.empty())
            continue;
        std::stable_sort(section.tiles.begin(), section.tiles.end(),
                         [](const Tile& a, const Tile& b) { return before(a.name, b.name); });
        out.push_back(std::move(section));
    }
    std::stable_sort(out.begin(), out.end(), [](const Section& a, const Section& b) {
        if (a.title == "General")
            return b.title != "General";
        if (b.title == "General")
            return false;
        return before(a.title, b.title);
    });
    return out;
}

} // namespace ostrel::app
