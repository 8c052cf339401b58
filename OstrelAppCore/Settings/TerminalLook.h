#pragma once
// A partial terminal appearance: every setting may be unset and then falls through to the next
// look or to the built-in appearance. Looks exist app-wide, per saved client and per open tab;
// LookResolver turns the default look and one specific look into the appearance a view draws.

#include "OstrelData/JSONValue.h"
#include "OstrelTerminal/TerminalAppearance.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

struct TerminalLook {
    std::optional<std::string> fontFamily;
    std::optional<double> fontSize;
    std::optional<bool> bold;
    std::optional<double> lineHeight;
    std::optional<std::string> cursor;          // "underline", "bar", anything else a block
    std::optional<bool> cursorBlink;
    std::optional<std::string> scheme;          // "match" follows the app theme, "light", else dark
    std::optional<bool> optionIsMeta;
    std::optional<uint32_t> foreground;
    std::optional<uint32_t> background;
    std::optional<uint32_t> cursorColor;
    std::optional<uint32_t> selectionColor;
    std::optional<std::vector<uint32_t>> ansi;

    bool isEmpty() const { return *this == TerminalLook{}; }

    data::JSONValue json() const;
    // Never fails: anything that is not an object gives the empty look.
    static TerminalLook fromJson(const data::JSONValue* value);
    static TerminalLook fromJson(const data::JSONValue& value) { return fromJson(&value); }

    // "#AARRGGBB", upper-case.
    static std::string hex(uint32_t colour);
    // "#AARRGGBB" or "#RRGGBB" (opaque), the "#" optional; nothing for anything else.
    static std::optional<uint32_t> color(std::string_view text);

    bool operator==(const TerminalLook&) const = default;
};

namespace LookResolver {
    // The specific look wins over the default look; `appTheme` is "light" or "dark".
    terminal::TerminalAppearance resolve(const std::optional<TerminalLook>& defaults,
                                         const std::optional<TerminalLook>& specific,
                                         std::string_view appTheme);
} // namespace LookResolver

} // namespace ostrel::core
