#include "OstrelVault/Utf8Repair.h"

#include <cstdint>

namespace ostrel::vault {

namespace {

// Length of the valid sequence at `i`, or 0 with `bad` set to the bytes to replace.
size_t validAt(const std::string& text, size_t i, size_t& bad)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        const size_t at = i + k;
        const uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
        if (at >= text.size() || byte(at) < lo || byte(at) > hi) {
            bad = k;
            return 0;
        }
    }
    return length;
}

} // namespace

std::string repairedUtf8(std::string text)
{
    size_t i = 0, bad = 0;
    while (i < text.size()) {
        const size_t n = validAt(text, i, bad);
        if (n == 0)
            break;
        i += n;
    }
    if (i == text.size())
        return text;
    std::string repaired = text.substr(0, i);
    while (i < text.size()) {
        const size_t n = validAt(text, i, bad);
        if (n) {
            repaired.append(text, i, n);
            i += n;
        } else {
            repaired += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return repaired;
}

} // namespace ostrel::vault
