#pragma once
// Checks between a terminal tab and the completion engine that keep no state.

#include <string_view>

namespace ostrel::core {

namespace CompletionSupport {
    // Whether a screen row shows what was typed: only the last 24 characters of `typed` count,
    // compared case-sensitively; never for an empty `typed`.
    bool rowShows(std::string_view row, std::string_view typed);
} // namespace CompletionSupport

} // namespace ostrel::core
