#include "OstrelTerminalView/CellColours.h"

#include "OstrelTerminal/TerminalEmulator.h"

#include <utility>

namespace ostrel::terminal {

std::optional<AnsiMap> makeAnsiMap(const TerminalAppearance& appearance)
{
    if (!appearance.ansi || appearance.ansi->size() < 16)
        return std::nullopt;
    const auto& palette = TerminalEmulator::palette();
    AnsiMap map;
    for (size_t i = 0; i < 16; ++i)
        map[palette[i]] = (*appearance.ansi)[i];   // a later entry wins over an equal earlier one
    return map;
}

CellColourPair cellColours(const Cell& cell, const TerminalAppearance& appearance, const AnsiMap* ansiMap)
{
    uint32_t fg = cell.fg != 0 ? cell.fg : appearance.foreground;
    uint32_t bg = cell.bg != 0 ? cell.bg : appearance.background;
    if (cell.fg != 0 && cell.attr.contains(Attrs::bold)) {
        const auto& palette = TerminalEmulator::palette();
        for (size_t k = 0; k < 8; ++k) {
            if (palette[k] == fg) {
                fg = palette[k + 8];
                break;
            }
        }
    }
    if (ansiMap) {
        if (cell.fg != 0) {
            if (auto it = ansiMap->find(fg); it != ansiMap->end())
                fg = it->second;
        }
        if (cell.bg != 0) {
            if (auto it = ansiMap->find(bg); it != ansiMap->end())
                bg = it->second;
        }
    }
    if (cell.attr.contains(Attrs::reverse))
        std::swap(fg, bg);
    if (cell.attr.contains(Attrs::faint))
        fg = (fg & 0x00FFFFFFu) | 0x99000000u;
    return {fg, bg};
}

} // namespace ostrel::terminal
