#pragma once
// The PIN, the only secret the two computers share: 8 characters of a 32-character alphabet
// (no 0, 1, I or O), 40 bits. The origin makes it from random bytes and shows it in two groups;
// the destination turns what the person typed into the canonical form or refuses it.

#include "OstrelPlatform/Bytes.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::pairing {

namespace TransferPin {
    inline constexpr std::string_view alphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
    inline constexpr size_t length = 8;

    // One character per byte: the alphabet entry at (byte AND 0x1F). 256 is a multiple of 32,
    // so a uniform byte picks each character equally often without rejection.
    std::string fromBytes(ByteView bytes);
    // fromBytes of 8 bytes from the source; a source that gives another count is a fault.
    std::string generate(const std::function<Bytes(size_t)>& randomBytes);
    // "ABCD EFGH" for 8 characters; any other text unchanged.
    std::string format(std::string_view pin);
    // Drops white space, newlines and "-", upper-cases, and accepts exactly 8 alphabet
    // characters. No look-alike mapping: a typed 0, 1, O or I makes the input invalid.
    std::optional<std::string> normalize(const std::optional<std::string>& typed);
} // namespace TransferPin

} // namespace ostrel::pairing
