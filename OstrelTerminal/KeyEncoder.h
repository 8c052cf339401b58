#pragma once
// Key presses and pastes as the bytes a terminal program expects, after xterm: cursor,
// editing and function keys with the modifier parameter 1 + shift + 2*alt + 4*control.
// Which platform key is which TerminalKey is the view's business; this only maps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::terminal {

struct TerminalKey {
    enum class Kind : uint8_t {
        Function, Enter, Backspace, Tab, Escape, Up, Down, Left, Right,
        Home, End, Insert, Delete, PageUp, PageDown,
    };
    Kind kind = Kind::Enter;
    int64_t number = 0;             // F1 = 1 ... F12 = 12; only for Function

    static TerminalKey function(int64_t number) { return {Kind::Function, number}; }
    friend bool operator==(const TerminalKey& a, const TerminalKey& b)
    {
        return a.kind == b.kind && (a.kind != Kind::Function || a.number == b.number);
    }
};

// An option set over a raw integer; bits other than the three are ignored by the encoder.
struct KeyModifiers {
    int64_t rawValue = 0;

    static constexpr int64_t Shift = 1;
    static constexpr int64_t Alt = 2;
    static constexpr int64_t Control = 4;

    constexpr bool contains(int64_t member) const { return (rawValue & member) == member; }
    constexpr KeyModifiers operator|(KeyModifiers other) const { return {rawValue | other.rawValue}; }
    constexpr bool operator==(const KeyModifiers&) const = default;
    static constexpr KeyModifiers none() { return {0}; }
    static constexpr KeyModifiers shift() { return {Shift}; }
    static constexpr KeyModifiers alt() { return {Alt}; }
    static constexpr KeyModifiers control() { return {Control}; }
};

enum class CursorStyle : uint8_t { Block, Underline, Bar };

std::string_view toString(CursorStyle style);
std::optional<CursorStyle> parseCursorStyle(std::string_view text);

namespace KeyEncoder {
    // The sequence for one press; empty for a function key number without one.
    std::string encode(TerminalKey key, KeyModifiers modifiers, bool appCursorKeys);
    // Control plus `character` (one grapheme, UTF-8): the control character, or nothing when
    // the combination has none or the character is more than one scalar.
    std::optional<std::string> control(std::string_view character);
    // Line ends as the terminal's Return sends them (CR), bracketed when the program asked;
    // a bracketed paste carries no ESC or other C0 control but TAB and CR.
    std::string paste(std::string_view text, bool bracketed);
} // namespace KeyEncoder

} // namespace ostrel::terminal
