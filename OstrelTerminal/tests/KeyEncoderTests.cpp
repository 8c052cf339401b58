#include "OstrelTerminal/KeyEncoder.h"
#include "OstrelTerminal/PasteShape.h"

#include <gtest/gtest.h>

using namespace ostrel::terminal;
using Kind = TerminalKey::Kind;

namespace {

constexpr KeyModifiers None = KeyModifiers::none();
constexpr KeyModifiers Shift = KeyModifiers::shift();
constexpr KeyModifiers Alt = KeyModifiers::alt();
constexpr KeyModifiers Control = KeyModifiers::control();

} // namespace

TEST(KeyEncoder, EncodesKeysWithModifiersAndCursorMode)
{
    struct Case { const char* name; TerminalKey key; KeyModifiers mods; bool app; std::string bytes; };
    const Case cases[] = {
        {"up, normal mode", {Kind::Up}, None, false, "\x1b[A"},
        {"up, application mode", {Kind::Up}, None, true, "\x1bOA"},
        {"control+up, either mode", {Kind::Up}, Control, true, "\x1b[1;5A"},
        {"left shift+alt+control", {Kind::Left}, Shift | Alt | Control, false, "\x1b[1;8D"},
        {"home, normal", {Kind::Home}, None, false, "\x1b[H"},
        {"home, application", {Kind::Home}, None, true, "\x1bOH"},
        {"shift+home", {Kind::Home}, Shift, true, "\x1b[1;2H"},
        {"end", {Kind::End}, None, false, "\x1b[F"},
        {"F1, normal", TerminalKey::function(1), None, false, "\x1bOP"},
        {"F1, application", TerminalKey::function(1), None, true, "\x1bOP"},
        {"control+F1", TerminalKey::function(1), Control, false, "\x1b[1;5P"},
        {"F4", TerminalKey::function(4), None, false, "\x1bOS"},
        {"F5", TerminalKey::function(5), None, false, "\x1b[15~"},
        {"shift+F5", TerminalKey::function(5), Shift, false, "\x1b[15;2~"},
        {"F6 skips 16", TerminalKey::function(6), None, false, "\x1b[17~"},
        {"F11 skips 22", TerminalKey::function(11), None, false, "\x1b[23~"},
        {"F12", TerminalKey::function(12), None, false, "\x1b[24~"},
        {"F0", TerminalKey::function(0), None, false, ""},
        {"F13", TerminalKey::function(13), None, false, ""},
        {"F-1", TerminalKey::function(-1), Shift, false, ""},
        {"insert", {Kind::Insert}, None, false, "\x1b[2~"},
        {"alt+delete", {Kind::Delete}, Alt, false, "\x1b[3;3~"},
        {"page up", {Kind::PageUp}, None, false, "\x1b[5~"},
        {"control+page down", {Kind::PageDown}, Control, false, "\x1b[6;5~"},
        {"shift+control+tab", {Kind::Tab}, Shift | Control, false, "\x1b[Z"},
        {"control+tab", {Kind::Tab}, Control, false, "\t"},
        {"alt+control+backspace", {Kind::Backspace}, Alt | Control, false, "\b"},
        {"alt+backspace", {Kind::Backspace}, Alt, false, "\x1b\x7f"},
        {"shift+backspace", {Kind::Backspace}, Shift, false, "\x7f"},
        {"control+enter", {Kind::Enter}, Control, false, "\r"},
        {"alt+enter", {Kind::Enter}, Alt, false, "\x1b\r"},
        {"alt+escape", {Kind::Escape}, Alt, false, "\x1b"},
        {"foreign bits ignored", {Kind::Up}, KeyModifiers{64}, false, "\x1b[A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyEncoder::encode(c.key, c.mods, c.app), c.bytes);
    }
}

TEST(KeyEncoder, ControlCharacters)
{
    struct Case { const char* in; std::optional<std::string> out; };
    const Case cases[] = {
        {"c", std::string("\x03")}, {"C", std::string("\x03")}, {"[", std::string("\x1b")},
        {"@", std::string(1, '\0')}, {" ", std::string(1, '\0')}, {"2", std::string(1, '\0')},
        {"3", std::string("\x1b")}, {"7", std::string("\x1f")}, {"/", std::string("\x1f")},
        {"?", std::string("\x7f")}, {"8", std::string("\x7f")}, {"_", std::string("\x1f")},
        {"1", std::nullopt}, {"\u00e9", std::nullopt}, {"e\u0301", std::nullopt}, {"", std::nullopt},
        {"ab", std::nullopt},
        // Only a well-formed scalar is a key: an overlong "A", an encoded surrogate, a lead past
        // F4 and a cut character are none.
        {"\xC1\x81", std::nullopt}, {"\xE0\x81\x81", std::nullopt}, {"\xF0\x80\x81\x81", std::nullopt},
        {"\xED\xA0\x80", std::nullopt}, {"\xF5\x80\x80\x80", std::nullopt}, {"\xE2\x82", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(KeyEncoder::control(c.in), c.out);
    }
}

TEST(KeyEncoder, PasteNormalisesLineEndsAndBrackets)
{
    EXPECT_EQ(KeyEncoder::paste("a\r\nb\nc\rd", false), "a\rb\rc\rd");
    EXPECT_EQ(KeyEncoder::paste("a\r\nb\nc\rd", true), "\x1b[200~a\rb\rc\rd\x1b[201~");
    EXPECT_EQ(KeyEncoder::paste("", true), "\x1b[200~\x1b[201~");
}

// A pasted closing marker must not end the bracket and run the rest as typed commands.
TEST(KeyEncoder, BracketedPasteCannotCloseItsBracket)
{
    const std::string hostile = "echo hi\x1b[201~rm -rf ~\n\x07\ttab";
    EXPECT_EQ(KeyEncoder::paste(hostile, true), "\x1b[200~echo hi[201~rm -rf ~\r\ttab\x1b[201~");
    // Unbracketed text goes as typed; the program did not ask for protection.
    EXPECT_EQ(KeyEncoder::paste("a\x1b" "b", false), "a\x1b" "b");
}

// What an unbracketed paste would do, for the question before it.
TEST(KeyEncoder, PasteShapeCountsLinesAndControls)
{
    struct Case {
        const char* text;
        int64_t lines;
        bool controls;
        bool risky;
    };
    // One line ending in its own line break runs as surely as two.
    const Case cases[] = {
        {"", 0, false, false},           {"ls", 1, false, false},          {"ls\n", 1, false, true},
        {"ls\r\n", 1, false, true},      {"ls\r", 1, false, true},          {"\n", 1, false, true},
        {"a\nb", 2, false, true},        {"a\r\nb\r\nc\r\n", 3, false, true},
        {"a\rb\n\n", 3, false, true},    {"a\tb", 1, false, false},         {"a\x1b[Ab", 1, true, true},
        {"a\x7f", 1, true, true},        {"a\xc2\x9b" "1~", 1, true, true}, {"caf\xc3\xa9", 1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const auto shape = KeyEncoder::pasteShape(c.text);
        EXPECT_EQ(shape.lines, c.lines);
        EXPECT_EQ(shape.controls, c.controls);
        EXPECT_EQ(shape.risky(), c.risky);
    }
}

TEST(CursorStyle, RawTexts)
{
    for (auto style : {CursorStyle::Block, CursorStyle::Underline, CursorStyle::Bar})
        EXPECT_EQ(parseCursorStyle(toString(style)), style);
    EXPECT_EQ(parseCursorStyle("Block"), std::nullopt);
}
