#pragma once
// Reading the printable text of program output at speed: where a run of printable ASCII ends,
// and the printable scalar a well-formed UTF-8 sequence holds, both without a branch per byte.
// What they cannot tell apart (controls, malformed or cut sequences) they leave to the
// platform's decoder, which gives one U+FFFD for each maximal ill-formed subpart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ostrel::terminal::utf8scan {

// Each lead byte has its rule: the length, the lead's value bits, the range of the second
// byte (which rules out overlong forms, surrogates and values past U+10FFFF, as in Unicode's
// table of well-formed sequences) and which later bytes must be continuations.
struct Rule {
    uint8_t length;      // 0 for a control or a byte no sequence starts with
    uint8_t leadMask;
    uint8_t shift;       // the value is built as if four bytes long, then shifted down
    uint8_t secondLow;
    uint8_t secondSpan;  // the second byte's highest less its lowest
    uint16_t tailMask;   // the top bits of the third and fourth bytes that must read 10
};

inline constexpr std::array<Rule, 256> Rules = [] {
    std::array<Rule, 256> rules{};
    for (int b = 0x20; b < 0x7F; ++b)
        rules[b] = {1, 0x7F, 18, 0, 0xFF, 0};
    for (int b = 0xC2; b <= 0xDF; ++b)
        rules[b] = {2, 0x1F, 12, 0x80, 0x3F, 0};
    for (int b = 0xE0; b <= 0xEF; ++b)
        rules[b] = {3, 0x0F, 6, 0x80, 0x3F, 0xC000};
    rules[0xE0].secondLow = 0xA0;
    rules[0xE0].secondSpan = 0x1F;
    rules[0xED].secondSpan = 0x1F;
    for (int b = 0xF0; b <= 0xF4; ++b)
        rules[b] = {4, 0x07, 0, 0x80, 0x3F, 0xC0C0};
    rules[0xF0].secondLow = 0x90;
    rules[0xF0].secondSpan = 0x2F;
    rules[0xF4].secondSpan = 0x0F;
    return rules;
}();

// The printable scalar that starts at `p`, with at least four bytes readable there, decoded
// without a branch on its length: text that mixes scripts changes length every character or
// two, so a branch per length would be mispredicted half the time. Its length, or 0 for a
// control, DEL, a malformed sequence or one this cannot tell from those.
inline size_t printableAt(const unsigned char* p, char32_t& out)
{
    const Rule rule = Rules[p[0]];
    const uint32_t second = p[1], third = p[2], fourth = p[3];
    out = (uint32_t(p[0] & rule.leadMask) << 18 | (second & 0x3F) << 12 | (third & 0x3F) << 6 | (fourth & 0x3F))
        >> rule.shift;
    const uint32_t tail = third << 8 | fourth;
    const bool ok = (static_cast<uint8_t>(second - rule.secondLow) <= rule.secondSpan)
        & ((tail & rule.tailMask) == (rule.tailMask & 0x8080u));
    return ok ? rule.length : 0;
}

// Whether all eight bytes of `word` are printable ASCII (0x20-0x7E): a byte is outside when it
// is below 0x20 or above 0x7E, and both tests work on all eight lanes at once without carrying
// between them.
inline bool allPrintableAscii(uint64_t word)
{
    constexpr uint64_t Ones = 0x0101010101010101ull;
    constexpr uint64_t Highs = 0x8080808080808080ull;
    const uint64_t below = (word - Ones * 0x20) & ~word;          // high bit set where a byte is below 0x20
    const uint64_t above = (word + Ones * (0x7F - 0x7E)) | word;  // high bit set where a byte is above 0x7E
    return ((below | above) & Highs) == 0;
}

inline uint64_t wordAt(const unsigned char* p)
{
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// Where the printable ASCII from `p` ends, eight bytes at a time.
inline const unsigned char* printableAsciiEnd(const unsigned char* p, const unsigned char* end)
{
    while (end - p >= 8 && allPrintableAscii(wordAt(p)))
        p += 8;
    while (p < end && *p >= 0x20 && *p < 0x7F)
        ++p;
    return p;
}

} // namespace ostrel::terminal::utf8scan
