#pragma once
// The colours a cell is drawn in: defaults from the appearance, bold brightening of the eight
// base colours, the appearance's replacement of the sixteen ANSI colours, reverse and faint.
// Colours are 0xAARRGGBB; a cell colour of 0 means the appearance's default.

#include "OstrelTerminal/Cell.h"
#include "OstrelTerminal/TerminalAppearance.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace ostrel::terminal {

using AnsiMap = std::unordered_map<uint32_t, uint32_t>;

// Palette entry i to ansi[i] for the first sixteen entries; none when ansi is absent or short.
std::optional<AnsiMap> makeAnsiMap(const TerminalAppearance& appearance);

struct CellColourPair {
    uint32_t fg = 0;
    uint32_t bg = 0;
    bool operator==(const CellColourPair&) const = default;
};

CellColourPair cellColours(const Cell& cell, const TerminalAppearance& appearance,
                           const AnsiMap* ansiMap);

} // namespace ostrel::terminal
