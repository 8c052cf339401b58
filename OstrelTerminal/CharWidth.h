#pragma once
// How many columns a Unicode scalar takes on the screen: 0, 1 or 2. Shells and full-screen
// programs count with the C library's wcwidth, so this agrees with it wherever it gives an
// answer (East Asian wide and fullwidth: 2; marks, format characters and conjoining Hangul
// vowels and finals: 0). A scalar of width 0 joins the character before it in its cell.

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace ostrel::terminal {

int charWidth(uint32_t scalar);

// The table behind charWidth, for a loop that looks up every character it prints: fetched
// once, then read inline with two loads and no branch. Blocks of 256 scalars are shared when
// equal; values past U+10FFFF read a block of ones.
class WidthTable {
public:
    static const WidthTable& get();

    int width(uint32_t scalar) const
    {
        const uint32_t block = std::min<uint32_t>(scalar >> BlockBits, BlockCount);
        // Unchecked reads: the block is in range by the clamp, the index by construction.
        return m_widths.data()[size_t{m_index.data()[block]} << BlockBits | (scalar & (BlockSize - 1))];
    }

private:
    static constexpr uint32_t BlockBits = 8;
    static constexpr uint32_t BlockSize = 1u << BlockBits;
    static constexpr uint32_t BlockCount = 0x110000 >> BlockBits;

    WidthTable();
    uint16_t internBlock(const std::array<uint8_t, BlockSize>& block);

    std::array<uint16_t, BlockCount + 1> m_index{};
    std::vector<uint8_t> m_widths;  // the blocks, one after another
};

} // namespace ostrel::terminal
