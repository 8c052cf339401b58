#pragma once
// Blanks in a saved snippet, "{{name}}" or "{{name:default}}", that the person fills in just
// before the snippet is typed into a terminal.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

namespace SnippetFill {
    struct Blank {
        std::string name;            // as written; names differ by case
        std::string defaultValue;    // after the colon, untrimmed; empty without one
        bool operator==(const Blank&) const = default;
    };

    // Each name once, in order of first appearance, with its first default.
    std::vector<Blank> blanks(std::string_view text);
    // Every blank replaced by its name's value, or by nothing when the map has none (defaults
    // are the caller's business). Values go in as they are and are not filled again.
    std::string fill(std::string_view text, const std::map<std::string, std::string>& values);
    // A filled snippet that holds a line break runs at once when typed, so it is shown first.
    bool needsReview(std::string_view filled);
} // namespace SnippetFill

} // namespace ostrel::core
