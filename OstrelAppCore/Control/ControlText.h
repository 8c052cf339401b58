#pragma once
// Terminal output made plain: escape sequences and control characters removed, carriage
// returns and backspaces applied to the line they act on, so the text reads as the screen
// would show it.

#include <string>
#include <string_view>

namespace ostrel::core {

namespace ControlText {
    std::string plain(std::string_view text);
} // namespace ControlText

} // namespace ostrel::core
