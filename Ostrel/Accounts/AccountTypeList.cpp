#include "Ostrel/Accounts/AccountTypeList.h"

#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <cmath>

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

std::vector<char32_t> scalars(const std::string& text)
{
    const std::u16string units = Text::toUtf16(text);
    std::vector<char32_t> out;
    for (size_t i = 0; i < units.size(); ++i) {
        const char32_t unit = units[i];
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            out.push_back(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(unit);
        }
    }
    return out;
}

double linear(double c)
{
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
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

std::string AccountTypeList::initials(const std::string& name)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : name) {
        if (c == ' ' || c == '-' || c == '.' || c == '(' || c == ')' || c == '/') {
            if (!piece.empty())
                pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty())
        pieces.push_back(std::move(piece));
    if (pieces.empty())
        return "?";
    std::string letters = pieces.size() == 1
                              ? Text::prefixGraphemes(pieces[0], 2)
                              : Text::prefixGraphemes(pieces[0], 1) + Text::prefixGraphemes(pieces[1], 1);
    const std::string first = Text::prefixGraphemes(letters, 1);
    return Text::uppercased(first) + Text::lowercased(letters.substr(first.size()));
}

double AccountTypeList::badgeHue(const std::string& id)
{
    uint32_t h = 17;
    for (const char32_t scalar : scalars(id))
        h = h * 31u + static_cast<uint32_t>(scalar);
    return static_cast<double>(h % 360) / 360.0;
}

AccountTypeList::LogoColors AccountTypeList::logoColors(const std::string& hex)
{
    uint32_t v = 0;
    bool parsed = !hex.empty() && hex.size() <= 8;
    for (const char c : hex) {
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) {
            parsed = false;
            break;
        }
        v = v * 16 + static_cast<uint32_t>(digit);
    }
    if (!parsed)
        v = 0;
    const uint32_t brand = v & 0xFFFFFF;
    const double l = 0.2126 * linear(((v >> 16) & 0xFF) / 255.0) + 0.7152 * linear(((v >> 8) & 0xFF) / 255.0)
                     + 0.0722 * linear((v & 0xFF) / 255.0);
    if (1.05 / (l + 0.05) >= 3)
        return {brand, 0xFFFFFF};
    return {0x20242B, brand};   // sRGB (0.125, 0.14, 0.17)
}

} // namespace ostrel::app
