#pragma once
// What the account type picker and the service logos share: the one or two letters shown for
// a service without a mark, the stable colour of such a tile, and the tile and mark colours of
// a brand colour (the brand fills the tile unless white on it would be too faint to read).
// Qt-free.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::app {

// An sRGB colour, each channel 0 to 1.
struct LogoColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double opacity = 1;
    friend bool operator==(const LogoColor&, const LogoColor&) = default;
};

class AccountTypePicker {
public:
    struct Colors {
        LogoColor back;
        LogoColor fore;
        friend bool operator==(const Colors&, const Colors&) = default;
    };

    // "Amazon Web Services" gives "Aw", "GitHub" "Gi", a name of separators alone "?".
    static std::string initials(std::string_view name);
    // The same hue for the same id, every run.
    static LogoColor badgeColor(std::string_view id);
    // `hex`: six hexadecimal digits without "#"; text that is no hexadecimal number is black.
    static Colors logoColors(std::string_view hex);
    // The tile of a brand colour that white on it would not stand out from.
    static constexpr LogoColor darkTile{0.125, 0.14, 0.17, 1};
};

} // namespace ostrel::app
