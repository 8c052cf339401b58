#pragma once
// UTF-8 well-formedness by the Unicode standard's table of well-formed byte sequences, for the
// JSON reader and writer and the body readers: they copy valid text as it is and put one
// U+FFFD in place of each maximal ill-formed subpart.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::ai::utf8 {

inline constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at `p` (1 to 4), or minus the length of the maximal
// ill-formed subpart there (-1 to -3). `p` < `end`.
inline int sequenceAt(const uint8_t* p, const uint8_t* end)
{
    const uint8_t lead = *p;
    if (lead < 0x80)
        return 1;
    int length;
    uint8_t low = 0x80, high = 0xBF;     // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (p + i >= end)
            return -i;
        const uint8_t byte = p[i];
        const uint8_t from = i == 1 ? low : 0x80;
        const uint8_t to = i == 1 ? high : 0xBF;
        if (byte < from || byte > to)
            return -i;
    }
    return length;
}

inline bool isValid(std::string_view text)
{
    auto p = reinterpret_cast<const uint8_t*>(text.data());
    const auto end = p + text.size();
    while (p < end) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const int length = sequenceAt(p, end);
        if (length < 0)
            return false;
        p += length;
    }
    return true;
}

// Appends `text` with each maximal ill-formed subpart replaced by U+FFFD.
inline void appendRepaired(std::string_view text, std::string& out)
{
    auto p = reinterpret_cast<const uint8_t*>(text.data());
    const auto end = p + text.size();
    while (p < end) {
        const auto start = p;
        while (p < end && *p < 0x80)
            ++p;
        while (p < end && *p >= 0x80) {
            const int length = sequenceAt(p, end);
            if (length < 0)
                break;
            p += length;
            while (p < end && *p < 0x80)
                ++p;
        }
        out.append(reinterpret_cast<const char*>(start), size_t(p - start));
        if (p < end) {
            const int length = sequenceAt(p, end);
            if (length < 0) {
                out += Replacement;
                p += -length;
            }
        }
    }
}

inline std::string repaired(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    appendRepaired(text, out);
    return out;
}

inline bool isAscii(std::string_view text)
{
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

} // namespace ostrel::ai::utf8
