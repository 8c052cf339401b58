#include "OstrelTerminal/CharWidth.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace ostrel::terminal {

namespace {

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

} // namespace

// ICU's property calls cost several times a table read, and the width lookup sits on the
// print path.
WidthTable::WidthTable()
{
    std::array<uint8_t, BlockSize> block;
    for (uint32_t b = 0; b < BlockCount; ++b) {
        for (uint32_t i = 0; i < BlockSize; ++i)
            block[i] = static_cast<uint8_t>(propertyWidth(static_cast<UChar32>(b << BlockBits | i)));
        m_index[b] = internBlock(block);
    }
    block.fill(1);
    m_index[BlockCount] = internBlock(block);
}

uint16_t WidthTable::internBlock(const std::array<uint8_t, BlockSize>& block)
{
    const size_t blocks = m_widths.size() / BlockSize;
    for (size_t i = 0; i < blocks; ++i)
        if (std::equal(block.begin(), block.end(), m_widths.begin() + static_cast<std::ptrdiff_t>(i * BlockSize)))
            return static_cast<uint16_t>(i);
    m_widths.insert(m_widths.end(), block.begin(), block.end());
    return static_cast<uint16_t>(blocks);
}

const WidthTable& WidthTable::get()
{
    static const WidthTable table;
    return table;
}

int charWidth(uint32_t scalar) { return WidthTable::get().width(scalar); }

} // namespace ostrel::terminal
