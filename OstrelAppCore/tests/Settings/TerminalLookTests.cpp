#include "OstrelAppCore/Settings/TerminalLook.h"

#include <gtest/gtest.h>

using namespace ostrel::core;
using ostrel::data::JSONValue;
using ostrel::terminal::CursorStyle;
using ostrel::terminal::TerminalAppearance;

TEST(TerminalLook, ColourTexts)
{
    struct Case { const char* text; std::optional<uint32_t> colour; };
    const Case cases[] = {
        {"#1e1e1e", 0xFF1E1E1E}, {"80FF0000", 0x80FF0000}, {"#FFFF0000", 0xFFFF0000},
        {"+FFFFF", 0xFF0FFFFF}, {"-00000", 0xFF000000}, {"-00001", std::nullopt},
        {"#abc", std::nullopt}, {"#12345G", std::nullopt}, {"#", std::nullopt}, {"", std::nullopt},
        {"##123456", std::nullopt}, {"1234567", std::nullopt}, {"0x1234", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TerminalLook::color(c.text), c.colour);
    }
    EXPECT_EQ(TerminalLook::hex(0xFFFF0000), "#FFFF0000");
    EXPECT_EQ(TerminalLook::hex(0x0000000A), "#0000000A");
}

TEST(TerminalLook, JsonFormAndReadingRules)
{
    EXPECT_EQ(TerminalLook{}.json().text(),
              R"({"FontFamily":null,"FontSize":null,"Bold":null,"LineHeight":null,"Cursor":null,"CursorBlink":null,"Scheme":null})");
    EXPECT_TRUE(TerminalLook::fromJson(TerminalLook{}.json()).isEmpty());

    EXPECT_FALSE(TerminalLook::fromJson(JSONValue::parse(R"({"FontSize":"14"})")).fontSize);
    EXPECT_EQ(TerminalLook::fromJson(JSONValue::parse(R"({"FontSize":14})")).fontSize, 14.0);
    EXPECT_TRUE(TerminalLook::fromJson(JSONValue::parse(R"({"FontFamily":""})")).isEmpty());
    EXPECT_TRUE(TerminalLook::fromJson(JSONValue::parse("[1]")).isEmpty());
    EXPECT_TRUE(TerminalLook::fromJson(nullptr).isEmpty());

    // An empty cursor text counts as set.
    const auto blankCursor = TerminalLook::fromJson(JSONValue::parse(R"({"cursor":""})"));
    EXPECT_FALSE(blankCursor.isEmpty());
    EXPECT_EQ(LookResolver::resolve(std::nullopt, blankCursor, "dark").cursor, CursorStyle::Block);

    std::string sixteen, oneBad, seventeen;
    for (int i = 0; i < 16; ++i)
        sixteen += std::string(i ? "," : "") + "\"#00000" + "0123456789ABCDEF"[i] + "\"";
    oneBad = sixteen;
    oneBad.replace(1, 7, "#zzzzzz");
    seventeen = sixteen + ",\"#FFFFFF\"";
    EXPECT_EQ(TerminalLook::fromJson(JSONValue::parse("{\"Ansi\":[" + sixteen + "]}")).ansi->size(), 16u);
    EXPECT_FALSE(TerminalLook::fromJson(JSONValue::parse("{\"Ansi\":[" + oneBad + "]}")).ansi);
    EXPECT_FALSE(TerminalLook::fromJson(JSONValue::parse("{\"Ansi\":[" + seventeen + "]}")).ansi);

    TerminalLook full;
    full.fontSize = 13;
    full.lineHeight = 1.25;
    full.optionIsMeta = true;
    full.foreground = 0xFF102030;
    full.ansi = std::vector<uint32_t>(16, 0xFF000000);
    const auto text = full.json().text();
    EXPECT_NE(text.find(R"("FontSize":13,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("LineHeight":1.25,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("Foreground":"#FF102030")"), std::string::npos) << text;
    EXPECT_EQ(TerminalLook::fromJson(JSONValue::parse(text)), full);

    full.ansi = std::vector<uint32_t>(15, 0xFF000000);   // only a full palette is written
    EXPECT_EQ(full.json().text().find("Ansi"), std::string::npos);
}

TEST(LookResolver, ResolutionOrder)
{
    EXPECT_EQ(LookResolver::resolve(std::nullopt, std::nullopt, "light"), TerminalAppearance::light().clamped());
    EXPECT_EQ(LookResolver::resolve(std::nullopt, std::nullopt, "dark"), TerminalAppearance::dark().clamped());

    TerminalLook lightDefault;
    lightDefault.scheme = "light";
    TerminalLook match;
    match.scheme = "match";
    EXPECT_EQ(LookResolver::resolve(lightDefault, match, "dark").background, TerminalAppearance::dark().background);

    TerminalLook odd;
    odd.scheme = "";
    EXPECT_EQ(LookResolver::resolve(odd, TerminalLook{}, "light").background, TerminalAppearance::dark().background);

    TerminalLook defaults;
    defaults.fontSize = 100;
    defaults.fontFamily = "  ";
    defaults.cursor = "bar";
    defaults.ansi = std::vector<uint32_t>(16, 0xFF111111);
    TerminalLook tab;
    tab.foreground = 0xFFABCDEF;
    tab.ansi = std::vector<uint32_t>(15, 0xFF222222);
    const auto resolved = LookResolver::resolve(defaults, tab, "dark");
    EXPECT_EQ(resolved.foreground, 0xFFABCDEFu);
    EXPECT_EQ(resolved.fontSize, 40);
    EXPECT_EQ(resolved.fontFamily, TerminalAppearance::DefaultFontFamily);
    EXPECT_EQ(resolved.cursor, CursorStyle::Bar);
    EXPECT_EQ(resolved.ansi, TerminalAppearance::dark().ansi);   // the tab's 15 colours win, and fail
    EXPECT_EQ(resolved.background, TerminalAppearance::dark().background);
}
