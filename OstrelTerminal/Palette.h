#pragma once
// The built-in 256-colour table (sixteen standard colours, a 6x6x6 cube, a grey ramp) and
// the DEC special graphics map. Both are built once per process and never change.

#include <array>
#include <cstdint>

namespace ostrel::terminal {

using Palette = std::array<uint32_t, 256>;

const Palette& standardPalette();

// The line-drawing replacement for a printable ASCII scalar under DEC special graphics,
// or the scalar itself when the set has no entry for it.
char32_t decSpecialGraphic(char32_t scalar);

} // namespace ostrel::terminal
