#include "Ostrel/UI/ThemePalette.h"

#include <charconv>

namespace ostrel::app {

namespace {

constexpr RoleColor opaque(uint32_t rgb) { return {rgb, 1.0}; }

const std::array<RoleValues, ThemeRoleCount> Roles = {{
    {ThemeRole::Bg, "bg", opaque(0x14161C), opaque(0xF4F5F8)},
    {ThemeRole::Panel, "panel", opaque(0x181B22), opaque(0xFFFFFF)},
    {ThemeRole::Raised, "raised", opaque(0x20242E), opaque(0xEEF0F4)},
    {ThemeRole::Hover, "hover", opaque(0x262B37), opaque(0xE4E7EE)},
    {ThemeRole::Line, "line", opaque(0x2A2F3A), opaque(0xD5D9E2)},
    {ThemeRole::Text, "text", opaque(0xE8EAF0), opaque(0x1B1F29)},
    {ThemeRole::Muted, "muted", opaque(0x8B93A5), opaque(0x5B6475)},
    {ThemeRole::Faint, "faint", opaque(0x5C6475), opaque(0x7C8497)},
    {ThemeRole::Accent, "accent", opaque(0x2DE0C2), opaque(0x0E9F8A)},
    {ThemeRole::AccentDim, "accentDim", opaque(0x1F9C88), opaque(0x0B7A6B)},
    {ThemeRole::AccentWash, "accentWash", {0x2DE0C2, 0.1}, {0x0E9F8A, 0.1}},
    {ThemeRole::OnAccent, "onAccent", opaque(0x0B1512), opaque(0xFFFFFF)},
    {ThemeRole::Danger, "danger", opaque(0xFF6B6B), opaque(0xD93636)},
}};

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

const std::array<RoleValues, ThemeRoleCount>& themeRoles() { return Roles; }

RoleColor roleColor(ThemeRole role, Appearance appearance)
{
    const auto& values = Roles[static_cast<size_t>(role)];
    return appearance == Appearance::Dark ? values.dark : values.light;
}

ThemeChoice parseThemeChoice(std::string_view text)
{
    if (text == "light")
        return ThemeChoice::Light;
    if (text == "system")
        return ThemeChoice::System;
    return ThemeChoice::Dark;
}

std::optional<DesktopScheme> desktopSchemeFromPortal(int64_t value)
{
    switch (value) {
    case 0: return DesktopScheme::NoPreference;
    case 1: return DesktopScheme::PreferDark;
    case 2: return DesktopScheme::PreferLight;
    default: return std::nullopt;
    }
}

Appearance effectiveAppearance(ThemeChoice choice, std::optional<DesktopScheme> desktop)
{
    switch (choice) {
    case ThemeChoice::Light: return Appearance::Light;
    case ThemeChoice::Dark: return Appearance::Dark;
    case ThemeChoice::System: break;
    }
    if (!desktop)
        return Appearance::Dark;
    return *desktop == DesktopScheme::PreferDark ? Appearance::Dark : Appearance::Light;
}

std::string appearanceName(Appearance appearance)
{
    return appearance == Appearance::Light ? "light" : "dark";
}

std::optional<uint32_t> colorFromCss(std::string_view text)
{
    if (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    // Six characters, counted as characters, not bytes: a multi-byte character is one.
    size_t characters = 0;
    for (unsigned char c : text)
        characters += (c & 0xC0) != 0x80;
    if (characters != 6)
        return std::nullopt;

    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    for (char c : digits)
        if (!isHexDigit(c))
            return std::nullopt;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

} // namespace ostrel::app
