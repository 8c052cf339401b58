#pragma once
// How one terminal view looks: font, cursor, the four base colours, an optional replacement of
// the sixteen ANSI colours, and whether Alt acts as Meta. Plain data; clamped() makes any value
// safe to draw with. Colours are 0xAARRGGBB.

#include "OstrelPlatform/Error.h"
#include "OstrelTerminal/KeyEncoder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::terminal {

// A keyed coded form: fields in order, each a boolean, a number, an unsigned integer, a text or
// a list of unsigned integers. Whatever coder carries it (JSON, a settings map) maps these.
using CodedField = std::variant<bool, double, uint64_t, std::string, std::vector<uint64_t>>;
using CodedRecord = std::vector<std::pair<std::string, CodedField>>;

class DecodingError : public ostrel::Error {
public:
    using Error::Error;
};

struct TerminalAppearance {
    static constexpr const char* DefaultFontFamily = "DejaVu Sans Mono, Liberation Mono, Noto Sans Mono";
    static constexpr double minSize = 8;
    static constexpr double maxSize = 40;

    std::string fontFamily = DefaultFontFamily;
    double fontSize = 13.0;
    bool bold = false;
    double lineHeight = 1.0;
    CursorStyle cursor = CursorStyle::Block;
    bool cursorBlink = false;
    uint32_t foreground = 0xFFE8EAF0;
    uint32_t background = 0xFF14161C;
    uint32_t cursorColor = 0xFF2DE0C2;
    uint32_t selectionColor = 0x552DE0C2;
    std::optional<std::vector<uint32_t>> ansi;
    bool optionIsMeta = false;

    static TerminalAppearance dark();
    static TerminalAppearance light();

    // Font family trimmed (the default when blank), size in [8, 40] (13 when not a number),
    // line height in [1, 2] (1 when not a number); everything else unchanged.
    TerminalAppearance clamped() const;

    CodedRecord encode() const;
    // Every key but "ansi" is required; a missing key, a wrong type or an unknown cursor style
    // throws DecodingError. Not clamped.
    static TerminalAppearance decode(const CodedRecord& record);

    bool operator==(const TerminalAppearance&) const = default;
};

} // namespace ostrel::terminal
