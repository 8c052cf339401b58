#pragma once
// UTF-8 as the Unicode standard defines it (chapter 3, table 3-7: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF), and the system's one rule for bytes that are not: each
// maximal ill-formed subpart (the longest start of a well-formed sequence, or one byte when
// none starts there) reads as one U+FFFD, as Unicode recommends and the WHATWG Encoding
// standard's decoder does. So "E2 82" is one U+FFFD, "F0 9F 98 41" is U+FFFD then "A", and
// "C0 80" is two. Every module decodes, checks and repairs UTF-8 here (Text::isValidUtf8 and
// Text::repairUtf8 are the whole-text forms); the stepping pieces are inline because the
// terminal and the JSON readers run them once per character.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrel::platform::Utf8 {

inline constexpr char32_t ReplacementCharacter = 0xFFFD;
inline constexpr std::string_view Replacement = "\xEF\xBF\xBD";

// What starts at a position.
struct Sequence {
    char32_t scalar;   // U+FFFD for an ill-formed subpart
    uint8_t length;    // 1 to 4 for a well-formed sequence; 1 to 3 for a subpart
    bool wellFormed;
    // Well-formed so far but cut off by the end: a stream may still complete it; text that
    // ends there has an ill-formed subpart of `length` bytes.
    bool cut;
};

// The sequence at `p`; `p` < `end`.
inline Sequence sequenceAt(const uint8_t* p, const uint8_t* end)
{
    const uint8_t lead = *p;
    if (lead < 0x80)
        return {lead, 1, true, false};
    uint8_t length;
    uint8_t low = 0x80, high = 0xBF;   // the range of the second byte
    if (lead < 0xC2) {
        return {ReplacementCharacter, 1, false, false};
    } else if (lead <= 0xDF) {
        length = 2;
    } else if (lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {ReplacementCharacter, 1, false, false};
    }
    char32_t value = lead & (0x7F >> length);
    for (uint8_t i = 1; i < length; ++i) {
        if (p + i == end)
            return {ReplacementCharacter, i, false, true};
        const uint8_t byte = p[i];
        if (byte < low || byte > high)
            return {ReplacementCharacter, i, false, false};
        low = 0x80;
        high = 0xBF;
        value = value << 6 | (byte & 0x3F);
    }
    return {value, length, true, false};
}

inline bool isScalar(char32_t c)
{
    return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF);
}

// Appends the UTF-8 form of `c`; a surrogate or a value past U+10FFFF, which has none, is
// written as U+FFFD.
inline void append(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        return;
    }
    if (!isScalar(c))
        c = ReplacementCharacter;
    char bytes[4];
    size_t n;
    if (c < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | c >> 6);
        n = 1;
    } else if (c < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | c >> 12);
        bytes[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        n = 2;
    } else {
        bytes[0] = static_cast<char>(0xF0 | c >> 18);
        bytes[1] = static_cast<char>(0x80 | (c >> 12 & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
        n = 3;
    }
    bytes[n] = static_cast<char>(0x80 | (c & 0x3F));
    out.append(bytes, n + 1);
}

// How many bytes at the end of [begin, end) are a well-formed start cut off by the end (0 to
// 3): what a stream holds back until its next piece.
inline size_t cutTail(const uint8_t* begin, const uint8_t* end)
{
    for (size_t back = 1; back <= 3 && back <= static_cast<size_t>(end - begin); ++back) {
        const uint8_t byte = end[-static_cast<ptrdiff_t>(back)];
        if ((byte & 0xC0) == 0x80)
            continue;   // a continuation byte: its lead is further back
        return sequenceAt(end - back, end).cut ? back : 0;
    }
    return 0;
}

// How many bytes from `p` are below 0x80, eight at a time.
inline size_t asciiRun(const uint8_t* p, const uint8_t* end)
{
    const uint8_t* start = p;
    while (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (word & 0x8080808080808080ULL)
            break;
        p += 8;
    }
    while (p < end && *p < 0x80)
        ++p;
    return static_cast<size_t>(p - start);
}

inline bool isAscii(std::string_view text)
{
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    return asciiRun(p, p + text.size()) == text.size();
}

// Whether all of [p, end) is well-formed UTF-8: sixteen bytes a step where the processor can, for
// long runs of non-ASCII text.
bool isWellFormed(const uint8_t* p, const uint8_t* end);

// How many bytes from `p` are well-formed UTF-8.
size_t validRun(const uint8_t* p, const uint8_t* end);

// Appends `text` with each maximal ill-formed subpart replaced by U+FFFD.
void appendRepaired(std::string_view text, std::string& out);

} // namespace ostrel::platform::Utf8
