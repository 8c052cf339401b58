#pragma once
// Texts that come from a server (file names, link targets, error messages) are shown as
// they are, never obeyed: control characters and the marks that reorder text would let a
// server disguise one name as another, so they are drawn as visible stand-ins instead.

#include <string>
#include <string_view>

namespace ostrel::app {

namespace VisibleText {
    // C0 controls become their control pictures (U+2400 + code), DEL U+2421, and every other
    // character that would make a name read as another where it stands (platform::Text::hiddenAt:
    // C1 controls, direction marks, invisible and ignorable characters) "<U+202E>".
    std::string of(std::string_view text);
    // A server's name as one of Ostrel's questions quotes it: as of() shows it, in quotation
    // marks, cut with an ellipsis after `longest` characters so the question stays readable.
    std::string quoted(std::string_view name, size_t longest = 120);
} // namespace VisibleText

} // namespace ostrel::app
