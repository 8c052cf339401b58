#include "OstrelTerminal/Palette.h"

namespace ostrel::terminal {

namespace {

constexpr uint32_t Opaque = 0xFF000000u;

constexpr Palette buildPalette()
{
    constexpr uint32_t standard[16] = {
        0x000000, 0xCD3131, 0x0DBC79, 0xE5E510, 0x2472C8, 0xBC3FBC, 0x11A8CD, 0xE5E5E5,
        0x666666, 0xF14C4C, 0x23D18B, 0xF5F543, 0x3B8EEA, 0xD670D6, 0x29B8DB, 0xFFFFFF,
    };
    constexpr uint32_t levels[6] = {0, 95, 135, 175, 215, 255};
    Palette p{};
    for (int i = 0; i < 16; ++i)
        p[i] = Opaque | standard[i];
    for (int i = 0; i < 216; ++i)
        p[16 + i] = Opaque | levels[i / 36] << 16 | levels[(i / 6) % 6] << 8 | levels[i % 6];
    for (uint32_t k = 0; k < 24; ++k) {
        uint32_t grey = 8 + 10 * k;
        p[232 + k] = Opaque | grey << 16 | grey << 8 | grey;
    }
    return p;
}

constexpr Palette ThePalette = buildPalette();

// Indexed from '`' (0x60) to '~' (0x7E); 0 keeps the scalar as it is.
constexpr char32_t Graphics[] = {
    0x25C6, 0x2592, 0,      0,      0,      0,      0x00B0, 0x00B1, // ` a b c d e f g
    0,      0,      0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, // h i j k l m n o
    0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534, 0x252C, // p q r s t u v w
    0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,         // x y z { | } ~
};

} // namespace

const Palette& standardPalette() { return ThePalette; }

char32_t decSpecialGraphic(char32_t scalar)
{
    if (scalar < 0x60 || scalar > 0x7E)
        return scalar;
    char32_t mapped = Graphics[scalar - 0x60];
    return mapped ? mapped : scalar;
}

} // namespace ostrel::terminal
