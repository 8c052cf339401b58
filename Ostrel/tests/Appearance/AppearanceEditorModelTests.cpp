// The look editor's model and value rules, without a toolkit.

#include "Ostrel/Appearance/AppearanceEditorModel.h"
#include "OstrelTerminal/TerminalEmulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace ostrel;
using namespace ostrel::app;
using core::TerminalLook;

namespace {

struct Editing {
    explicit Editing(TerminalLook look = {}, std::optional<TerminalLook> under = std::nullopt, bool allowMatch = true,
                     std::string theme = "dark")
        : model(std::make_shared<AppearanceEditorModel>(look)),
          rules(model, std::move(under), allowMatch, [this] { return appTheme; }), appTheme(std::move(theme))
    {
        model->onChange = [this](const TerminalLook& changed) { calls.push_back(changed); };
    }
    std::shared_ptr<AppearanceEditorModel> model;
    AppearanceRules rules;
    std::string appTheme;
    std::vector<TerminalLook> calls;
};

std::vector<uint32_t> sixteen(uint32_t first)
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < 16; ++i)
        out.push_back(first + i);
    return out;
}

TerminalLook allColours()
{
    TerminalLook look;
    look.fontSize = 15;
    look.scheme = "light";
    look.bold = true;
    look.foreground = 0xFF111111;
    look.background = 0xFF222222;
    look.cursorColor = 0xFF333333;
    look.selectionColor = 0x80444444;
    look.ansi = sixteen(0xFF000100);
    return look;
}

} // namespace

TEST(AppearanceModel, OpensTheColoursOnlyForCustomColoursAndHearsOnlyRealChanges)
{
    TerminalLook schemeOnly;
    schemeOnly.scheme = "light";
    EXPECT_FALSE(AppearanceEditorModel(schemeOnly).showColours.get());
    TerminalLook ansiOnly;
    ansiOnly.ansi = sixteen(0xFF000000);
    EXPECT_TRUE(AppearanceEditorModel(ansiOnly).showColours.get());
    EXPECT_FALSE(AppearanceEditorModel(std::nullopt).showColours.get());

    Editing editing(schemeOnly);
    int redraws = 0;
    editing.model->observe([&] { ++redraws; });
    editing.model->setLook(schemeOnly);
    EXPECT_TRUE(editing.calls.empty());
    EXPECT_EQ(redraws, 0);
    editing.rules.setFontSize(14.0);
    ASSERT_EQ(editing.calls.size(), 1u);
    EXPECT_EQ(editing.calls[0].fontSize, 14.0);
    EXPECT_EQ(editing.calls[0].scheme, "light");
    EXPECT_EQ(redraws, 1);
    // Picking what is already stored changes nothing.
    editing.rules.setFontSize(14.0);
    EXPECT_EQ(editing.calls.size(), 1u);
    // The colour section's switch never touches the look.
    editing.model->showColours.set(true);
    EXPECT_EQ(editing.calls.size(), 1u);
    EXPECT_EQ(redraws, 2);
}

TEST(AppearanceModel, TheFontListKeepsFixedPitchFamiliesInACaseInsensitiveStableOrder)
{
    const std::vector<FontFamily> installed{{"Noto Mono", true},   {".Hidden Mono", true}, {"DejaVu Sans", false},
                                            {"dejavu sans mono", true}, {"Courier", true}, {"DejaVu Sans Mono", true},
                                            {"", true}};
    EXPECT_EQ(AppearanceEditorModel::fontList(installed),
              (std::vector<std::string>{"Courier", "dejavu sans mono", "DejaVu Sans Mono", "Noto Mono"}));

    const auto items = AppearanceRules::fontItems("DejaVu Sans Mono", {"Courier New", "Menlo", "Monaco", "SF Mono"});
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0].first, "Default (DejaVu Sans Mono)");
    EXPECT_EQ(items[0].second, std::nullopt);
    EXPECT_EQ(items[4], (std::pair<std::string, std::optional<std::string>>{"SF Mono", "SF Mono"}));
}

TEST(AppearanceModel, MenusOfferTheirEntriesAndShowOnlyWhatTheyKnow)
{
    const auto sizes = AppearanceRules::sizeItems();
    ASSERT_EQ(sizes.size(), 26u);
    EXPECT_EQ(sizes.front().first, "Default (13)");
    EXPECT_EQ(sizes[1], (std::pair<std::string, std::optional<double>>{"8", 8.0}));
    EXPECT_EQ(sizes.back(), (std::pair<std::string, std::optional<double>>{"32", 32.0}));
    EXPECT_EQ(AppearanceRules::lineHeightItems()[2].first, "Comfortable (1.15)");

    // A stored value outside the menus stays stored until an entry is chosen.
    TerminalLook odd;
    odd.fontFamily = "SF Mono, Menlo, Monaco";
    odd.fontSize = 40;
    odd.cursor = "beam";
    odd.scheme = "match";
    Editing editing(odd);
    EXPECT_EQ(editing.rules.fontFamily(), "SF Mono, Menlo, Monaco");
    EXPECT_EQ(editing.rules.fontSize(), 40.0);
    EXPECT_EQ(editing.rules.cursor(), std::nullopt);     // shows "Block (default)"
    EXPECT_EQ(editing.rules.scheme(), std::nullopt);     // shows "Match the app"
    EXPECT_EQ(editing.model->look(), odd);
    editing.rules.setScheme("dark");
    EXPECT_EQ(editing.model->look().scheme, "dark");
    editing.rules.setScheme(std::nullopt);
    EXPECT_EQ(editing.model->look().scheme, std::nullopt);   // "Match the app" clears, never "match"
    editing.rules.setCursor("bar");
    EXPECT_EQ(editing.rules.cursor(), "bar");
    editing.rules.setCursor(std::nullopt);
    EXPECT_EQ(editing.model->look().cursor, std::nullopt);

    // Without "Match the app" an unknown scheme reads as the app's theme.
    struct Case {
        std::optional<std::string> stored;
        bool allowMatch;
        std::string theme;
        std::optional<std::string> shown;
    };
    for (const auto& c : {Case{std::nullopt, true, "light", std::nullopt}, Case{"light", true, "dark", "light"},
                          Case{"match", false, "light", "light"}, Case{std::nullopt, false, "dark", "dark"},
                          Case{"sepia", false, "light", "light"}, Case{"dark", false, "light", "dark"}}) {
        TerminalLook look;
        look.scheme = c.stored;
        Editing e(look, std::nullopt, c.allowMatch, c.theme);
        EXPECT_EQ(e.rules.scheme(), c.shown) << c.stored.value_or("unset") << " " << c.allowMatch;
        EXPECT_EQ(e.rules.schemeItems().size(), c.allowMatch ? 3u : 2u);
    }
}

TEST(AppearanceModel, UntickingClearsAFlagSoTheLookUnderneathShows)
{
    TerminalLook under;
    under.bold = true;
    TerminalLook storedFalse;
    storedFalse.cursorBlink = false;
    Editing editing(storedFalse, under);
    EXPECT_FALSE(editing.rules.flag(&TerminalLook::bold));
    EXPECT_FALSE(editing.rules.flag(&TerminalLook::cursorBlink));   // a stored false shows unticked
    EXPECT_TRUE(editing.rules.resolved().bold);

    editing.rules.setFlag(&TerminalLook::bold, true);
    EXPECT_EQ(editing.model->look().bold, true);
    editing.rules.setFlag(&TerminalLook::bold, false);
    EXPECT_EQ(editing.model->look().bold, std::nullopt);
    EXPECT_TRUE(editing.rules.resolved().bold);
    editing.rules.setFlag(&TerminalLook::cursorBlink, false);
    EXPECT_EQ(editing.model->look().cursorBlink, std::nullopt);
}

TEST(AppearanceModel, WellsShowTheColourTheTerminalReallyShowsUntilOneIsChosen)
{
    TerminalLook under;
    under.background = 0xFF0A0B0C;
    Editing editing({}, under);
    EXPECT_EQ(editing.rules.swatch(&TerminalLook::background), 0xFF0A0B0Cu);
    EXPECT_EQ(editing.rules.swatch(&TerminalLook::foreground), terminal::TerminalAppearance::dark().foreground);
    EXPECT_TRUE(editing.calls.empty());
    editing.rules.setSwatch(&TerminalLook::foreground, 0x80FF0000);
    EXPECT_EQ(editing.model->look().foreground, 0x80FF0000u);   // opacity kept
    EXPECT_EQ(editing.rules.resolved().foreground, 0x80FF0000u);
    EXPECT_EQ(editing.rules.resolved().background, 0xFF0A0B0Cu);   // the look wins only where it sets
}

TEST(AppearanceModel, TheFirstAnsiEditStoresAllSixteenFromWhereTheyCameOpaque)
{
    const auto& standard = terminal::TerminalEmulator::palette();
    struct Case {
        std::string scheme;
        std::vector<uint32_t> inherited;
    };
    const auto light = terminal::TerminalAppearance::light().ansi;
    ASSERT_TRUE(light);
    for (const auto& c : {Case{"dark", {standard.begin(), standard.begin() + 16}}, Case{"light", *light}}) {
        TerminalLook under;
        under.scheme = c.scheme;
        Editing editing({}, under);
        EXPECT_EQ(editing.rules.palette(), c.inherited) << c.scheme;
        editing.rules.setAnsi(9, 0x40123456);
        auto expected = c.inherited;
        expected[9] = 0xFF123456;
        ASSERT_EQ(editing.calls.size(), 1u);
        EXPECT_EQ(editing.model->look().ansi, expected) << c.scheme;
        // A later edit works on the stored list.
        editing.rules.setAnsi(0, 0xFFABCDEF);
        expected[0] = 0xFFABCDEF;
        EXPECT_EQ(editing.model->look().ansi, expected);
    }

    TerminalLook inheritsAnsi;
    inheritsAnsi.ansi = sixteen(0xFF101010);
    Editing overUnder({}, inheritsAnsi);
    EXPECT_EQ(overUnder.rules.ansi(15), 0xFF10101Fu);
}

TEST(AppearanceModel, SchemeColoursClearTheFiveColourFieldsOneAtATime)
{
    Editing none;
    none.rules.useSchemeColours();
    EXPECT_TRUE(none.calls.empty());

    Editing all(allColours());
    all.model->showColours.set(true);
    all.rules.useSchemeColours();
    ASSERT_EQ(all.calls.size(), 5u);
    EXPECT_FALSE(all.calls[0].foreground);
    EXPECT_TRUE(all.calls[0].background);
    EXPECT_TRUE(all.calls[3].ansi);
    TerminalLook expected = allColours();
    expected.foreground = expected.background = expected.cursorColor = expected.selectionColor = std::nullopt;
    expected.ansi = std::nullopt;
    EXPECT_EQ(all.calls.back(), expected);   // font, size, scheme and flags stay
    EXPECT_TRUE(all.model->showColours.get());
}

TEST(AppearanceModel, ColourComponentsRoundHalfAwayFromZeroAndClamp)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double a, r, g, b;
        uint32_t packed;
    };
    for (const auto& c : {Case{0.5, 1, 0, 0, 0x80FF0000}, Case{1, 0.5, 0.25, 0.75, 0xFF8040BF},
                          Case{127.4 / 255, 0, 0, 0, 0x7F000000}, Case{2, -1, 1.5, 0, 0xFF00FF00},
                          Case{nan, nan, 1, 0, 0x0000FF00}, Case{0, 0, 0, 0, 0}}) {
        EXPECT_EQ(AppearanceRules::argb(c.a, c.r, c.g, c.b), c.packed) << std::hex << c.packed;
    }
}
