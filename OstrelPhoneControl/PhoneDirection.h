#pragma once
// The two directions of the phone channel. The raw value is the direction byte of a frame's
// associated data; the column text is what the relay table stores.

#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrel::phonecontrol {

enum class PhoneDirection : uint8_t {
    phoneToPc = 1,   // "p2d"
    pcToPhone = 2,   // "d2p"
};

constexpr std::string_view column(PhoneDirection direction)
{
    return direction == PhoneDirection::phoneToPc ? "p2d" : "d2p";
}

// Exactly "p2d" or "d2p"; nothing for any other text or for none.
constexpr std::optional<PhoneDirection> directionFromColumn(std::optional<std::string_view> text)
{
    if (text == "p2d")
        return PhoneDirection::phoneToPc;
    if (text == "d2p")
        return PhoneDirection::pcToPhone;
    return std::nullopt;
}

} // namespace ostrel::phonecontrol
