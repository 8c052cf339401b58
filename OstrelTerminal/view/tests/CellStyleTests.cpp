#include "OstrelTerminalView/CellColours.h"
#include "OstrelTerminalView/CellMetrics.h"
#include "OstrelTerminalView/TerminalView.h"

#include "OstrelTerminal/TerminalEmulator.h"

#include "ViewTestSupport.h"

#include <gtest/gtest.h>

#include <QFontInfo>

#include <limits>

using namespace ostrel::terminal;

TEST(CellMetrics, RoundsWidthToHalvesAndHeightUp)
{
    struct Case { const char* name; double advance; double cw; };
    const Case widths[] = {{"7.8 rounds up", 7.8, 8.0}, {"7.7 to a half", 7.7, 7.5},
                           {"7.75 half away from zero", 7.75, 8.0}, {"tiny is 4", 1.0, 4.0}};
    for (const auto& c : widths) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CellMetrics::from(c.advance, 11.2, 3.1, 0, 1.0).cw, c.cw);
    }
    // A natural line of 15 at 1.5 gives 23 with 4 above the glyph box.
    const auto tall = CellMetrics::from(8, 11.5, 3.0, 0.5, 1.5);
    EXPECT_EQ(tall.ch, 23);
    EXPECT_EQ(tall.lineExtra, 4);
    EXPECT_EQ(tall.ascent, 12);
    EXPECT_EQ(CellMetrics::from(8, 2, 1, 0, 1.0).ch, 8) << "never below 8";
}

TEST(CellMetrics, FitsWholeCellsInsideTheMargins)
{
    CellMetrics m;
    m.cw = 8;
    m.ch = 17;
    EXPECT_EQ(fitGrid(500, 400, m), (GridSize{61, 23}));
    EXPECT_EQ(fitGrid(100, 400, m).cols, 20) << "at least 20 columns";
    EXPECT_EQ(fitGrid(500, 30, m).rows, 4) << "at least 4 rows";
}

TEST(CellColours, DefaultsBrighteningMappingReverseAndFaint)
{
    const auto& palette = TerminalEmulator::palette();
    const TerminalAppearance dark = TerminalAppearance::dark();
    const TerminalAppearance light = TerminalAppearance::light();
    const auto lightMap = makeAnsiMap(light);
    ASSERT_TRUE(lightMap);
    auto cell = [](uint32_t fg, uint32_t bg, Attrs attrs) { return Cell{'x', fg, bg, attrs}; };
    struct Case {
        const char* name; Cell cell; const TerminalAppearance* look; const AnsiMap* map; CellColourPair drawn;
    };
    const Case cases[] = {
        {"defaults", cell(0, 0, {}), &dark, nullptr, {dark.foreground, dark.background}},
        {"bold palette 1 draws palette 9", cell(palette[1], 0, Attrs::bold), &dark, nullptr, {palette[9], dark.background}},
        {"bold direct colour unchanged", cell(0xFF123456, 0, Attrs::bold), &dark, nullptr, {0xFF123456, dark.background}},
        {"bold default stays default", cell(0, 0, Attrs::bold), &dark, nullptr, {dark.foreground, dark.background}},
        {"reverse defaults swap", cell(0, 0, Attrs::reverse), &dark, nullptr, {dark.background, dark.foreground}},
        {"faint red", cell(0xFFCD3131, 0, Attrs::faint), &dark, nullptr, {0x99CD3131, dark.background}},
        {"light maps palette 1", cell(palette[1], palette[4], {}), &light, &*lightMap, {0xFFC4281C, 0xFF1F5FBF}},
        {"light maps bold after brightening", cell(palette[1], 0, Attrs::bold), &light, &*lightMap, {0xFFD93636, light.background}},
        {"light never maps defaults", cell(0, 0, {}), &light, &*lightMap, {light.foreground, light.background}},
        {"reverse after mapping", cell(palette[2], 0, Attrs::reverse), &light, &*lightMap, {light.background, 0xFF1A8A3C}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cellColours(c.cell, *c.look, c.map), c.drawn);
    }
}

TEST(CellColours, AnsiReplacementNeedsSixteenEntries)
{
    TerminalAppearance look;
    look.ansi = std::vector<uint32_t>(15, 0xFF010203);
    EXPECT_FALSE(makeAnsiMap(look)) << "fifteen entries replace nothing";
    std::vector<uint32_t> seventeen(17);
    for (size_t i = 0; i < seventeen.size(); ++i)
        seventeen[i] = 0xFF000000u + static_cast<uint32_t>(i);
    look.ansi = seventeen;
    const auto map = makeAnsiMap(look);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 16u);
    EXPECT_EQ(map->at(TerminalEmulator::palette()[15]), 0xFF00000Fu);
    look.ansi = std::nullopt;
    EXPECT_FALSE(makeAnsiMap(look));
}

TEST(TerminalViewFonts, TakesTheFirstFixedPitchFamilyAndNeverAProportionalOne)
{
    test::qtApp();
    const QFont named = TerminalView::baseFont(" No Such Font , DejaVu Sans Mono", 13);
    EXPECT_EQ(QFontInfo(named).family(), QStringLiteral("DejaVu Sans Mono"));
    const QFont proportional = TerminalView::baseFont("DejaVu Sans, Nimbus Sans", 13);
    EXPECT_TRUE(QFontInfo(proportional).fixedPitch()) << QFontInfo(proportional).family().toStdString();
    EXPECT_NE(QFontInfo(proportional).family(), QStringLiteral("DejaVu Sans"));
    EXPECT_TRUE(QFontInfo(TerminalView::baseFont(",,", 13)).fixedPitch());
}

TEST(TerminalViewFonts, AppearanceIsStoredClampedAndSetsTheCellSize)
{
    test::qtApp();
    TerminalView view;
    TerminalAppearance big;
    big.fontSize = 50;
    view.setAppearanceSettings(big);
    EXPECT_EQ(view.appearanceSettings().fontSize, 40);
    const QSizeF large = view.cellSize();
    big.fontSize = 8;
    big.lineHeight = std::numeric_limits<double>::quiet_NaN();
    view.setAppearanceSettings(big);
    EXPECT_EQ(view.appearanceSettings().lineHeight, 1.0);
    EXPECT_LT(view.cellSize().width(), large.width());
    EXPECT_LT(view.cellSize().height(), large.height());
    // The default family at 13 gives about an 8 by 16 cell.
    view.setAppearanceSettings(TerminalAppearance());
    EXPECT_EQ(view.cellSize().width(), 8);
    EXPECT_GE(view.cellSize().height(), 14);
    EXPECT_LE(view.cellSize().height(), 18);
}
