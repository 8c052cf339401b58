#pragma once
// The button styles of pages, dialogs and forms as data: each style is one row of sizes and
// roles, and `resolve` says how a button in that style draws in a given enabled and pressed
// state. The widgets in Buttons.h paint exactly what this answers.

#include "Ostrel/UI/ThemePalette.h"

#include <optional>

namespace ostrel::app {

enum class ButtonWidth : uint8_t { FitsLabel, FillsRow };
enum class FontWeight : uint8_t { Regular, Semibold };
enum class Danger : uint8_t { No, Yes };

struct ButtonStyle {
    const char* name;
    int fontSize;                     // logical pixels (the points of the layout)
    FontWeight weight;
    ButtonWidth width;
    int horizontalInset;              // around the label when the width fits the label
    int height;
    int cornerRadius;
    ThemeRole fill;
    std::optional<ThemeRole> pressedFill;      // a different fill while pressed
    std::optional<double> pressedFillOpacity;  // or the same fill, fainter
    std::optional<double> disabledFillOpacity; // the fill when disabled (wins over pressed)
    std::optional<double> disabledOpacity;     // the whole button when disabled
    std::optional<ThemeRole> border;           // a 1-pixel outline
    ThemeRole label;
    double restingFillOpacity = 1.0;           // the fill when neither pressed nor disabled
};

// The main action of a row or page ("New client").
ButtonStyle CompactPrimaryStyle();
// Secondary actions of a row; `danger` for destructive ones.
ButtonStyle CompactQuietStyle(Danger danger);
// Full-width form buttons.
ButtonStyle PrimaryButtonStyle();
ButtonStyle QuietButtonStyle();
// A borderless text button: no fill until pressed, faint when disabled; `danger` for
// destructive ones.
ButtonStyle GhostButtonStyle(Danger danger);

enum class Enabled : uint8_t { No, Yes };
enum class Pressed : uint8_t { No, Yes };

struct ButtonAppearance {
    ThemeRole fill;
    double fillOpacity = 1.0;
    double opacity = 1.0;             // of the whole button
    std::optional<ThemeRole> border;
    ThemeRole label;
    friend bool operator==(const ButtonAppearance&, const ButtonAppearance&) = default;
};

ButtonAppearance resolve(const ButtonStyle& style, Enabled enabled, Pressed pressed);

} // namespace ostrel::app
