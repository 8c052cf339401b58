#include "Ostrel/Accounts/AccountTypePicker.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace ostrel::app {

namespace {

LogoColor fromHsb(double hue, double saturation, double brightness)
{
    const double h = std::fmod(hue, 1.0) * 6;
    const int sector = static_cast<int>(h) % 6;
    const double f = h - std::floor(h);
    const double p = brightness * (1 - saturation), q = brightness * (1 - saturation * f),
                 t = brightness * (1 - saturation * (1 - f)), v = brightness;
    switch (sector) {
    case 0: return {v, t, p, 1};
    case 1: return {q, v, p, 1};
    case 2: return {p, v, t, 1};
    case 3: return {p, q, v, 1};
    case 4: return {t, p, v, 1};
    default: return {v, p, q, 1};
    }
}

double linear(double c)
{
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

} // namespace

std::string AccountTypePicker::initials(std::string_view name)
{
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || std::string_view(" -.()/").find(name[i]) != std::string_view::npos) {
            if (i > start)
                pieces.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    if (pieces.empty())
        return "?";
    std::string letters;
    if (pieces.size() == 1) {
        letters = platform::Text::prefixGraphemes(pieces[0], 2);
    } else {
        letters = platform::Text::prefixGraphemes(pieces[0], 1) + platform::Text::prefixGraphemes(pieces[1], 1);
    }
    const std::string first = platform::Text::prefixGraphemes(letters, 1);
    return platform::Text::uppercased(first) + platform::Text::lowercased(std::string_view(letters).substr(first.size()));
}

LogoColor AccountTypePicker::badgeColor(std::string_view id)
{
    uint32_t h = 17;
    for (const char32_t scalar : platform::Unicode::scalars(id))
        h = h * 31 + static_cast<uint32_t>(scalar);
    return fromHsb(static_cast<double>(h % 360) / 360.0, 0.55, 0.62);
}

AccountTypePicker::Colors AccountTypePicker::logoColors(std::string_view hex)
{
    uint32_t v = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    if (hex.empty() || error != std::errc() || end != hex.data() + hex.size())
        v = 0;
    const double r = ((v >> 16) & 0xFF) / 255.0, g = ((v >> 8) & 0xFF) / 255.0, b = (v & 0xFF) / 255.0;
    const double luminance = 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
    const LogoColor brand{r, g, b, 1};
    const LogoColor white{1, 1, 1, 1};
    if (1.05 / (luminance + 0.05) >= 3)
        return {brand, white};
    return {darkTile, brand};
}

} // namespace ostrel::app
