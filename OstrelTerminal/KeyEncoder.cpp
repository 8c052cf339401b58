#include "OstrelTerminal/KeyEncoder.h"
#include "OstrelTerminal/PasteShape.h"

#include "OstrelPlatform/Utf8.h"

#include <array>

namespace ostrel::terminal {

namespace {

constexpr char Esc = '\x1b';

int modifierParameter(KeyModifiers modifiers)
{
    return 1 + (modifiers.contains(KeyModifiers::Shift) ? 1 : 0)
        + (modifiers.contains(KeyModifiers::Alt) ? 2 : 0)
        + (modifiers.contains(KeyModifiers::Control) ? 4 : 0);
}

// ESC O x or ESC [ x unmodified (by mode), ESC [ 1 ; m x modified.
std::string letterKey(char final, int m, bool application)
{
    if (m == 1)
        return {Esc, application ? 'O' : '[', final};
    return std::string{Esc, '['} + "1;" + std::to_string(m) + final;
}

// ESC [ n ~ unmodified, ESC [ n ; m ~ modified.
std::string tildeKey(int n, int m)
{
    std::string out{Esc, '['};
    out += std::to_string(n);
    if (m > 1)
        out += ";" + std::to_string(m);
    out += '~';
    return out;
}

std::string functionKey(int64_t number, int m)
{
    constexpr std::array<char, 4> Letters{'P', 'Q', 'R', 'S'};
    constexpr std::array<int, 8> Numbers{15, 17, 18, 19, 20, 21, 23, 24};
    if (number >= 1 && number <= 4)
        return letterKey(Letters[static_cast<size_t>(number - 1)], m, true);
    if (number >= 5 && number <= 12)
        return tildeKey(Numbers[static_cast<size_t>(number - 5)], m);
    return {};
}

// One scalar from UTF-8, or nothing when the text is not exactly one well-formed scalar (an
// overlong "C1 81" is not "A", so it is no Ctrl+A).
std::optional<char32_t> singleScalar(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const platform::Utf8::Sequence sequence = platform::Utf8::sequenceAt(p, p + text.size());
    if (!sequence.wellFormed || sequence.length != text.size())
        return std::nullopt;
    return sequence.scalar;
}

// Inside a bracket a pasted ESC could close it early ("ESC [ 2 0 1 ~") and make the rest run
// as typed input, so ESC and the other C0 controls except TAB, CR and LF are dropped there.
bool isUnsafeInBracket(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && c != '\t' && c != '\r' && c != '\n';
}

} // namespace

std::string_view toString(CursorStyle style)
{
    switch (style) {
    case CursorStyle::Block: return "block";
    case CursorStyle::Underline: return "underline";
    case CursorStyle::Bar: return "bar";
    }
    return "block";
}

std::optional<CursorStyle> parseCursorStyle(std::string_view text)
{
    if (text == "block")
        return CursorStyle::Block;
    if (text == "underline")
        return CursorStyle::Underline;
    if (text == "bar")
        return CursorStyle::Bar;
    return std::nullopt;
}

std::string KeyEncoder::encode(TerminalKey key, KeyModifiers modifiers, bool appCursorKeys)
{
    using Kind = TerminalKey::Kind;
    const int m = modifierParameter(modifiers);
    const bool alt = modifiers.contains(KeyModifiers::Alt);
    const bool control = modifiers.contains(KeyModifiers::Control);
    switch (key.kind) {
    case Kind::Enter: return alt ? std::string{Esc, '\r'} : std::string{'\r'};
    case Kind::Backspace:
        if (control)
            return {'\b'};
        return alt ? std::string{Esc, '\x7f'} : std::string{'\x7f'};
    case Kind::Tab:
        return modifiers.contains(KeyModifiers::Shift) ? std::string{Esc, '[', 'Z'} : std::string{'\t'};
    case Kind::Escape: return {Esc};
    case Kind::Up: return letterKey('A', m, appCursorKeys);
    case Kind::Down: return letterKey('B', m, appCursorKeys);
    case Kind::Right: return letterKey('C', m, appCursorKeys);
    case Kind::Left: return letterKey('D', m, appCursorKeys);
    case Kind::Home: return letterKey('H', m, appCursorKeys);
    case Kind::End: return letterKey('F', m, appCursorKeys);
    case Kind::Insert: return tildeKey(2, m);
    case Kind::Delete: return tildeKey(3, m);
    case Kind::PageUp: return tildeKey(5, m);
    case Kind::PageDown: return tildeKey(6, m);
    case Kind::Function: return functionKey(key.number, m);
    }
    return {};
}

std::optional<std::string> KeyEncoder::control(std::string_view character)
{
    const auto scalar = singleScalar(character);
    if (!scalar)
        return std::nullopt;
    const char32_t c = *scalar;
    auto one = [](int value) { return std::string(1, static_cast<char>(value)); };
    if (c >= 0x61 && c <= 0x7A)
        return one(static_cast<int>(c - 0x60));
    if (c >= 0x40 && c <= 0x5F)
        return one(static_cast<int>(c - 0x40));
    switch (c) {
    case U' ':
    case U'2': return one(0);
    case U'3': return one(0x1B);
    case U'4': return one(0x1C);
    case U'5': return one(0x1D);
    case U'6': return one(0x1E);
    case U'7':
    case U'/': return one(0x1F);
    case U'8':
    case U'?': return one(0x7F);
    default: return std::nullopt;
    }
}

KeyEncoder::PasteShape KeyEncoder::pasteShape(std::string_view text)
{
    PasteShape shape;
    bool inLine = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\r' || byte == '\n') {
            if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            ++shape.lines;
            ++shape.breaks;
            inLine = false;
            continue;
        }
        inLine = true;
        if ((byte < 0x20 && byte != '\t') || byte == 0x7F
            || (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80
                && static_cast<unsigned char>(text[i + 1]) <= 0x9F))
            shape.controls = true;
    }
    if (inLine)
        ++shape.lines;
    return shape;
}

std::string KeyEncoder::paste(std::string_view text, bool bracketed)
{
    std::string out;
    out.reserve(text.size() + 12);
    if (bracketed)
        out += "\x1b[200~";
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += '\r';
            ++i;
        } else if (c == '\n') {
            out += '\r';
        } else if (bracketed && isUnsafeInBracket(c)) {
            continue;
        } else {
            out += c;
        }
    }
    if (bracketed)
        out += "\x1b[201~";
    return out;
}

} // namespace ostrel::terminal
