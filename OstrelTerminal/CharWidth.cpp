#include "OstrelTerminal/CharWidth.h"

#include <unicode/uchar.h>

#include <array>
#include <memory>
#include <vector>

namespace ostrel::terminal {

namespace {

constexpr uint32_t ScalarCount = 0x110000;
constexpr uint32_t BlockBits = 8;
constexpr uint32_t BlockSize = 1u << BlockBits;
constexpr uint32_t BlockCount = ScalarCount / BlockSize;

// Programs count columns with the C library's wcwidth, so this follows its rules: marks and
// format characters take none, except the prepended concatenation marks (the Arabic number
// signs) that stand before the digits they span; the medial vowels and final consonants of
// conjoining Hangul take none, so a decomposed syllable is as wide as its initial;
// East Asian wide and fullwidth take two, as do the two blocks the C library adds to them.
// Regional indicators are one each (a flag is two), as the C library has them.
int propertyWidth(UChar32 c)
{
    if (c < 0x300)
        return 1;
    const int syllable = u_getIntPropertyValue(c, UCHAR_HANGUL_SYLLABLE_TYPE);
    if (syllable == U_HST_VOWEL_JAMO || syllable == U_HST_TRAILING_JAMO)
        return 0;
    switch (u_charType(c)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
        return 0;
    case U_FORMAT_CHAR:
        return u_hasBinaryProperty(c, UCHAR_PREPENDED_CONCATENATION_MARK) ? 1 : 0;
    default:
        break;
    }
    if ((c >= 0x3248 && c <= 0x324F) || (c >= 0x4DC0 && c <= 0x4DFF))
        return 2;
    const int eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    return eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH ? 2 : 1;
}

// A two-level table, blocks of 256 scalars shared when equal: the width lookup sits on the
// print path, and ICU's property calls cost several times a table read.
class WidthTable {
public:
    WidthTable()
    {
        std::array<uint8_t, BlockSize> block;
        for (uint32_t b = 0; b < BlockCount; ++b) {
            for (uint32_t i = 0; i < BlockSize; ++i)
                block[i] = static_cast<uint8_t>(propertyWidth(static_cast<UChar32>(b << BlockBits | i)));
            m_index[b] = static_cast<uint16_t>(internBlock(block));
        }
    }

    int width(uint32_t scalar) const
    {
        if (scalar >= ScalarCount)
            return 1;
        return m_blocks[m_index[scalar >> BlockBits]][scalar & (BlockSize - 1)];
    }

private:
    size_t internBlock(const std::array<uint8_t, BlockSize>& block)
    {
        for (size_t i = 0; i < m_blocks.size(); ++i)
            if (m_blocks[i] == block)
                return i;
        m_blocks.push_back(block);
        return m_blocks.size() - 1;
    }

    std::array<uint16_t, BlockCount> m_index{};
    std::vector<std::array<uint8_t, BlockSize>> m_blocks;
};

const WidthTable& widthTable()
{
    static const WidthTable table;
    return table;
}

} // namespace

int charWidth(uint32_t scalar)
{
    if (scalar < 0x300)
        return 1;
    return widthTable().width(scalar);
}

} // namespace ostrel::terminal
