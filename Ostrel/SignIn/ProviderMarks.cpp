#include "Ostrel/SignIn/ProviderMarks.h"

namespace ostrel::app {

namespace {

// The letter G: a ring of radius 11 (inner 6.6) round (12, 12), open at the upper right, with a
// bar from the centre to the right edge. Each colour is one stretch of the ring.
std::vector<ShapeMark::Layer> google()
{
    return {
        {{"M12 9.8H22.8A11 11 0 0 1 19.78 19.78L16.67 16.67A6.6 6.6 0 0 0 18.4 14.2H12Z", 24},
         QColor(0x42, 0x85, 0xF4)},
        {{"M19.78 19.78A11 11 0 0 1 2.47 17.5L6.28 15.3A6.6 6.6 0 0 0 16.67 16.67Z", 24},
         QColor(0x34, 0xA8, 0x53)},
        {{"M2.47 17.5A11 11 0 0 1 2.47 6.5L6.28 8.7A6.6 6.6 0 0 0 6.28 15.3Z", 24}, QColor(0xFB, 0xBC, 0x05)},
        {{"M2.47 6.5A11 11 0 0 1 19.78 4.22L16.67 7.33A6.6 6.6 0 0 0 6.28 8.7Z", 24},
         QColor(0xEA, 0x43, 0x35)},
    };
}

std::vector<ShapeMark::Layer> microsoft()
{
    return {
        {{"M3 3h8.5v8.5H3z", 24}, QColor(0xF2, 0x50, 0x22)},
        {{"M12.5 3H21v8.5h-8.5z", 24}, QColor(0x7F, 0xBA, 0x00)},
        {{"M3 12.5h8.5V21H3z", 24}, QColor(0x00, 0xA4, 0xEF)},
        {{"M12.5 12.5H21V21h-8.5z", 24}, QColor(0xFF, 0xB9, 0x00)},
    };
}

// A head and shoulders on the left, a key standing on the right.
std::vector<ShapeMark::Layer> passkey()
{
    return {
        {{"M5 7a4 4 0 1 0 8 0a4 4 0 1 0 -8 0z", 24}, QColor()},
        {{"M1.5 20.5c0-4.4 3.4-7.5 7.5-7.5c1.6 0 3 .4 4.2 1.1V20.5z", 24}, QColor()},
        {{"M14.5 12.5a3 3 0 1 0 6 0a3 3 0 1 0 -6 0zM16.3 12.5a1.2 1.2 0 1 1 2.4 0a1.2 1.2 0 1 1 -2.4 0z"
                         "M16.8 15.2h1.5v6.3h-1.5zM18.3 17.6h2v1.4h-2zM18.3 20h1.5v1.4h-1.5z",
          24},
         QColor()},
    };
}

} // namespace

GoogleMark::GoogleMark(int size, QWidget* parent) : ShapeMark(google(), size, parent) {}
MicrosoftMark::MicrosoftMark(int size, QWidget* parent) : ShapeMark(microsoft(), size, parent) {}
PasskeyGlyph::PasskeyGlyph(int size, QWidget* parent) : ShapeMark(passkey(), size, parent) {}

} // namespace ostrel::app
