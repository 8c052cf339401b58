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

} // namespace AccountTypeList

} // namespace ostrel::app
