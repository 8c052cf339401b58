#pragma once
// The palette behind every page and control: thirteen named colour roles, each with a dark and
// a light value, and the rules that pick which of the two is in effect. Plain C++ so the rules
// are testable without a display; the Qt side (Theme.h) only turns the answers into
// QColors and palettes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::app {

enum class Appearance : uint8_t { Light, Dark };

enum class ThemeRole : uint8_t {
    Bg, Panel, Raised, Hover, Line, Text, Muted, Faint, Accent, AccentDim, AccentWash, OnAccent,
    Danger,
};
inline constexpr size_t ThemeRoleCount = 13;

// An sRGB colour: red in bits 16-23, green 8-15, blue 0-7; opacity 0 to 1.
struct RoleColor {
    uint32_t rgb = 0;
    double opacity = 1.0;
    friend bool operator==(const RoleColor&, const RoleColor&) = default;
};

struct RoleValues {
    ThemeRole role;
    const char* name;
    RoleColor dark;
    RoleColor light;
};

// The table, in role order.
const std::array<RoleValues, ThemeRoleCount>& themeRoles();
RoleColor roleColor(ThemeRole role, Appearance appearance);

// The stored or given theme text. Only the exact texts "light" and "system" mean those; every
// other text, "Light" included, means dark.
enum class ThemeChoice : uint8_t { Dark, Light, System };
ThemeChoice parseThemeChoice(std::string_view text);

// The desktop's colour-scheme preference as the settings portal reports it
// (org.freedesktop.appearance color-scheme: 0 no preference, 1 prefer dark, 2 prefer light).
enum class DesktopScheme : uint8_t { NoPreference, PreferDark, PreferLight };
std::optional<DesktopScheme> desktopSchemeFromPortal(int64_t value);

// What is in effect for a choice. Following the system: a desktop that prefers dark gives dark;
// one that states no preference shows light windows, so light; no answer at all (no portal)
// matches neither, which gives dark, as an unmatched appearance does.
Appearance effectiveAppearance(ThemeChoice choice, std::optional<DesktopScheme> desktop);
std::string appearanceName(Appearance appearance);   // "light" or "dark"

// A colour mark such as "#2de0c2": exactly six hexadecimal digits after one optional "#".
// Like the standard unsigned conversion, a leading "+" is accepted, and "-" only before a
// value of zero. Gives 0xRRGGBB, opaque.
std::optional<uint32_t> colorFromCss(std::string_view text);

} // namespace ostrel::app
