#pragma once
// How many columns a Unicode scalar takes on the screen: 0, 1 or 2. Follows the Unicode
// properties that shells and full-screen programs also use (East Asian Width wide and
// fullwidth, emoji presentation: 2; nonspacing and enclosing marks, format characters: 0),
// so their idea of the cursor and ours agree.

#include <cstdint>

namespace ostrel::terminal {

int charWidth(uint32_t scalar);

} // namespace ostrel::terminal
