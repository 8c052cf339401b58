#pragma once
// The kinds of account the type picker offers, in titled sections: "General" (a git host, an
// MCP connector), then one section per catalogue category, narrowed by the search text. The
// list is rebuilt from the catalogue on every call; nothing is cached. Qt-free.

#include <optional>
#include <string>
#include <vector>

namespace ostrel::app {

namespace AccountTypeList {
    struct Tile {
        std::string id;
        std::string name;
        std::optional<std::string> sub;   // looked at by the search only (a tool's name finds its service)
        friend bool operator==(const Tile&, const Tile&) = default;
    };
    struct Section {
        std::string title;
        std::vector<Tile> tiles;
        friend bool operator==(const Section&, const Section&) = default;
    };

    // "General" first, then the other sections by title; empty sections left out.
    std::vector<Section> sections(const std::string& query);

    // Two letters for a tile without a mark: "Amazon Web Services" gives "Aw", "GitHub" "Gi".
    std::string initials(const std::string& name);
    // A hue (0 to 1) that stays the same for an id.
    double badgeHue(const std::string& id);
    // The badge of a brand colour (six hex digits, no "#"): its back and fore colours as 0xRRGGBB.
    // White marks on the brand colour where white reads well on it, else the brand colour on a
    // dark slate.
    struct LogoColors {
        uint32_t back;
        uint32_t fore;
        friend bool operator==(const LogoColors&, const LogoColors&) = default;
    };
    LogoColors logoColors(const std::string& hex);
} // namespace AccountTypeList

} // namespace ostrel::app
