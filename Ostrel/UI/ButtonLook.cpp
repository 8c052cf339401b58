#include "Ostrel/UI/ButtonLook.h"

namespace ostrel::app {

ButtonStyle CompactPrimaryStyle()
{
    return {"CompactPrimaryStyle", 12, FontWeight::Semibold, ButtonWidth::FitsLabel, 14, 30, 7,
            ThemeRole::Accent, std::nullopt, 0.8, 0.35, std::nullopt, std::nullopt,
            ThemeRole::OnAccent};
}

ButtonStyle CompactQuietStyle(Danger danger)
{
    return {"CompactQuietStyle", 12, FontWeight::Regular, ButtonWidth::FitsLabel, 12, 30, 7,
            ThemeRole::Raised, ThemeRole::Hover, std::nullopt, std::nullopt, 0.5, ThemeRole::Line,
            danger == Danger::Yes ? ThemeRole::Danger : ThemeRole::Text};
}

ButtonStyle PrimaryButtonStyle()
{
    return {"PrimaryButtonStyle", 13, FontWeight::Semibold, ButtonWidth::FillsRow, 0, 36, 8,
            ThemeRole::Accent, std::nullopt, 0.8, 0.35, std::nullopt, std::nullopt,
            ThemeRole::OnAccent};
}

// Reads no enabled state: a disabled quiet form button looks like an enabled one.
ButtonStyle QuietButtonStyle()
{
    return {"QuietButtonStyle", 13, FontWeight::Regular, ButtonWidth::FillsRow, 0, 34, 8,
            ThemeRole::Raised, ThemeRole::Hover, std::nullopt, std::nullopt, std::nullopt,
            ThemeRole::Line, ThemeRole::Text};
}

ButtonStyle GhostButtonStyle(Danger danger)
{
    return {"GhostButtonStyle", 12, FontWeight::Regular, ButtonWidth::FitsLabel, 8, 26, 6,
            ThemeRole::Hover, ThemeRole::Hover, 1.0, std::nullopt, 0.4, std::nullopt,
            danger == Danger::Yes ? ThemeRole::Danger : ThemeRole::Text, 0.0};
}

ButtonAppearance resolve(const ButtonStyle& style, Enabled enabled, Pressed pressed)
{
    ButtonAppearance look{style.fill, style.restingFillOpacity, 1.0, style.border, style.label};
    const bool disabled = enabled == Enabled::No;
    if (disabled && style.disabledFillOpacity) {
        look.fillOpacity = *style.disabledFillOpacity;
    } else if (pressed == Pressed::Yes) {
        if (style.pressedFill)
            look.fill = *style.pressedFill;
        if (style.pressedFillOpacity)
            look.fillOpacity = *style.pressedFillOpacity;
    }
    if (disabled && style.disabledOpacity)
        look.opacity = *style.disabledOpacity;
    return look;
}

} // namespace ostrel::app
