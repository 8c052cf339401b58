#pragma once
// How many columns a Unicode scalar takes on the screen: 0, 1 or 2. Shells and full-screen
// programs count with the C library's wcwidth, so this agrees with it wherever it gives an
// answer (East Asian wide and fullwidth: 2; marks, format characters and conjoining Hangul
// vowels and finals: 0). A scalar of width 0 joins the character before it in its cell.

#include <cstdint>

namespace ostrel::terminal {

int charWidth(uint32_t scalar);

} // namespace ostrel::terminal
