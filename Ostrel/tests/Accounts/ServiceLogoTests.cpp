// The logo square of a service: which of brand mark, section symbol and initials it shows, its
// proportions, and the colour rules behind the tiles.
#include "Ostrel/Accounts/AccountTypePicker.h"
#include "Ostrel/Accounts/ServiceLogo.h"
#include "Ostrel/UI/SvgPathShape.h"
#include "Ostrel/UI/Theme.h"

#include "QtApp.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>

namespace ostrel::app::test {

TEST(AccountTypePicker, InitialsTakeTwoLettersFromOneOrTwoWords)
{
    struct Case {
        const char* name;
        const char* initials;
    };
    const Case cases[] = {
        {"Acme Cloud", "Ac"}, {"Acme", "Ac"}, {"Amazon Web Services", "Aw"}, {"GitHub", "Gi"}, {"x", "X"},
        {"cal.com", "Cc"},    {"(beta)/x", "Bx"}, {" - . ( ) / ", "?"}, {"", "?"},
        {"\u00e9tude", "\u00c9t"},          // the first letter upper case, whatever its script
        {"e\u0301cole", "E\u0301c"},        // a letter and its accent are one character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AccountTypePicker::initials(c.name), c.initials);
    }
}

TEST(AccountTypePicker, LogoColorsPutWhiteOnTheBrandUnlessItWouldBeFaint)
{
    const auto dark = AccountTypePicker::darkTile;
    const LogoColor white{1, 1, 1, 1};
    struct Case {
        const char* hex;
        LogoColor back;
        LogoColor fore;
    };
    const Case cases[] = {
        {"000000", {0, 0, 0, 1}, white},
        {"FFFFFF", dark, white},
        {"FFD21E", dark, {1, 0xD2 / 255.0, 0x1E / 255.0, 1}},
        {"0078D4", {0, 0x78 / 255.0, 0xD4 / 255.0, 1}, white},
        {"not hex", {0, 0, 0, 1}, white},   // unreadable counts as black
        {"", {0, 0, 0, 1}, white},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const auto colors = AccountTypePicker::logoColors(c.hex);
        EXPECT_EQ(colors.back, c.back);
        EXPECT_EQ(colors.fore, c.fore);
    }
    // The same id, the same tile; another id, another hue.
    EXPECT_EQ(AccountTypePicker::badgeColor("acme"), AccountTypePicker::badgeColor("acme"));
    EXPECT_NE(AccountTypePicker::badgeColor("acme"), AccountTypePicker::badgeColor("acne"));
    // An empty id keeps the starting hue, 17 of 360 degrees: red well above blue.
    const auto empty = AccountTypePicker::badgeColor("");
    EXPECT_NEAR(empty.red, 0.62, 1e-9);
    EXPECT_NEAR(empty.blue, 0.62 * 0.45, 1e-9);
}

TEST(ServiceLogo, ShowsTheSymbolOrTheInitialsInTheirProportions)
{
    qtApp();
    EXPECT_EQ(BrandIcons::find("acme"), nullptr) << "an id the table lacks gives nothing";

    const auto initials = ServiceLogo::look("acme", "Acme Cloud", 40);
    EXPECT_EQ(initials.kind, ServiceLogo::Look::Kind::initials);
    EXPECT_EQ(initials.text, "Ac");
    EXPECT_DOUBLE_EQ(initials.cornerRadius, 9.6);
    EXPECT_DOUBLE_EQ(initials.fontSize, 14.8);
    EXPECT_EQ(initials.mark, QColor(Qt::white));
    const auto badge = AccountTypePicker::badgeColor("acme");
    EXPECT_EQ(initials.tile, QColor::fromRgbF(static_cast<float>(badge.red), static_cast<float>(badge.green),
                                              static_cast<float>(badge.blue)));

    for (const auto& [key, symbol] : ServiceLogo::symbols()) {
        SCOPED_TRACE(key);
        ASSERT_NE(ServiceLogo::symbolPath(symbol), nullptr);
        const auto look = ServiceLogo::look(key, "", 40);
        EXPECT_EQ(look.kind, ServiceLogo::Look::Kind::symbol);
        EXPECT_DOUBLE_EQ(look.cornerRadius, 9.6);
        EXPECT_DOUBLE_EQ(look.fontSize, 16.8);
        EXPECT_EQ(look.markRect, QRectF(11.6, 11.6, 16.8, 16.8));
        EXPECT_EQ(look.mark, Theme::onAccent());
        EXPECT_NEAR(look.tile.alphaF(), Theme::accent().alphaF() * 0.85, 0.01);
    }
    EXPECT_EQ(ServiceLogo::symbols().at("pc:git"), "arrow.triangle.branch");
    ASSERT_NE(ServiceLogo::symbolPath("puzzlepiece.extension"), nullptr);
    EXPECT_EQ(ServiceLogo::symbolPath("no.such.symbol"), nullptr);
}

// Each symbol fills part of its square and keeps its holes: the key's ring and the window of
// the terminal are hollow, so the non-zero rule and the outline directions agree.
TEST(ServiceLogo, OurSymbolsDrawWithTheirHoles)
{
    qtApp();
    struct Case {
        const char* symbol;
        QPointF filled;   // in the 24 canvas
        QPointF hollow;
    };
    const Case cases[] = {
        {"key.horizontal", {3, 12}, {7, 12}},
        {"terminal", {2.9, 12}, {15, 9}},
        {"arrow.triangle.branch", {12, 17}, {12, 4}},
        {"puzzlepiece.extension", {9.7, 14}, {20, 20}},
    };
    constexpr int side = 96;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.fillPath(SvgPathShape{*ServiceLogo::symbolPath(c.symbol), 24}.path(QRectF(0, 0, side, side)), Qt::black);
        }
        const auto alphaAt = [&](QPointF p) { return qAlpha(image.pixel(static_cast<int>(p.x() * 4), static_cast<int>(p.y() * 4))); };
        EXPECT_GT(alphaAt(c.filled), 200);
        EXPECT_LT(alphaAt(c.hollow), 50);
    }
}

} // namespace ostrel::app::test
