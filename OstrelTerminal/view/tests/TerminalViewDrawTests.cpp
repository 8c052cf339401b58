// What the view draws, read back from grabbed pictures of it under the offscreen platform.

#include "OstrelTerminalView/TerminalView.h"

#include "ViewTestSupport.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QScreen>
#include <QWheelEvent>
#include <QtTest/QTest>

#include <cmath>
#include <functional>
#include <cstdlib>

using namespace ostrel::terminal;
using namespace ostrel::terminal::test;

namespace {

constexpr uint32_t Green = 0xFF00FF00;

// A view of exactly cols x rows cells, with a little room to spare on the right and below.
struct DrawnView {
    QApplication& app = qtApp();
    TerminalView view;

    DrawnView(int64_t cols = 30, int64_t rows = 6, const TerminalAppearance& look = TerminalAppearance())
    {
        view.setAppearanceSettings(look);
        const QSizeF cell = view.cellSize();
        view.resize(static_cast<int>(8 + cols * cell.width() + cell.width() / 2),
                    static_cast<int>(8 + rows * cell.height() + cell.height() / 2));
        // A hidden widget gets its resize only when shown; the offscreen platform shows nothing.
        view.show();
    }
    TerminalEmulator& emu() { return *view.emulator(); }
    QImage picture() { return view.grab().toImage().convertToFormat(QImage::Format_ARGB32); }
    double cw() const { return view.cellSize().width(); }
    double ch() const { return view.cellSize().height(); }
    // The pixel rectangle of one screen cell.
    QRect cell(int64_t col, int64_t row, int64_t width = 1) const
    {
        const int left = static_cast<int>(std::ceil(4 + col * cw()));
        const int top = static_cast<int>(std::ceil(4 + row * ch()));
        return QRect(QPoint(left, top),
                     QPoint(static_cast<int>(std::floor(4 + (col + width) * cw())) - 1,
                            static_cast<int>(std::floor(4 + (row + 1) * ch())) - 1));
    }
    QPoint middle(int64_t col, int64_t row) const { return cell(col, row).center(); }
};

// `over` with its alpha laid on the opaque `under`.
uint32_t blend(uint32_t over, uint32_t under)
{
    const double a = ((over >> 24) & 0xFF) / 255.0;
    uint32_t out = 0xFF000000;
    for (int shift : {16, 8, 0}) {
        const double o = (over >> shift) & 0xFF;
        const double u = (under >> shift) & 0xFF;
        out |= static_cast<uint32_t>(std::lround(o * a + u * (1 - a))) << shift;
    }
    return out;
}

bool near(uint32_t a, uint32_t b, int tolerance = 2)
{
    for (int shift : {24, 16, 8, 0}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
            return false;
    }
    return true;
}

} // namespace

TEST(TerminalViewDraw, FillsBackgroundRunsAndLeavesTheDefaultUnfilled)
{
    DrawnView d;
    const uint32_t bg = d.view.appearanceSettings().background;
    const uint32_t red = TerminalEmulator::palette()[1];
    const uint32_t blue = TerminalEmulator::palette()[4];
    d.emu().feed("\x1b[2;1H\x1b[41m   \x1b[44m\xe4\xb8\xad\x1b[0m \x1b[7m \x1b[0m");
    const QImage image = d.picture();
    keepPicture(image, "terminal-view-backgrounds.png");
    for (int col = 0; col < 3; ++col)
        EXPECT_EQ(countColour(image, d.cell(col, 1), red), d.cell(col, 1).width() * d.cell(col, 1).height()) << col;
    // The wide character's background covers both of its cells.
    EXPECT_EQ(pixel(image, d.cell(4, 1).right(), d.cell(4, 1).bottom()), blue);
    EXPECT_EQ(pixel(image, d.middle(5, 1).x(), d.cell(5, 1).bottom()), bg);
    // A reverse blank with default colours is the foreground.
    EXPECT_EQ(pixel(image, d.middle(6, 1).x(), d.middle(6, 1).y()), d.view.appearanceSettings().foreground);
    EXPECT_EQ(pixel(image, d.middle(10, 3).x(), d.middle(10, 3).y()), bg);
}

TEST(TerminalViewDraw, BoldBrightensAndFaintFadesTheText)
{
    TerminalAppearance large;
    large.fontSize = 24;   // stems wide enough to hold pixels of the exact ink
    DrawnView d(30, 6, large);
    const auto& palette = TerminalEmulator::palette();
    const uint32_t bg = d.view.appearanceSettings().background;
    // Bold red ASCII through the glyph runs, faint red as a full block through line layout.
    d.emu().feed("\x1b[2;1H\x1b[1;31mMMM\x1b[0m \x1b[2;31m\xe2\x96\x88\x1b[0m \x1b[31mMMM");
    const QImage image = d.picture();
    const QRect bold = d.cell(0, 1, 3);
    EXPECT_GT(countColour(image, bold, palette[9]), 10) << "bold palette 1 is drawn in palette 9";
    EXPECT_EQ(countColour(image, bold, palette[1]), 0);
    EXPECT_GT(countColour(image, d.cell(6, 1, 3), palette[1]), 10) << "plain red stays red";
    const QPoint faint = d.middle(4, 1);
    EXPECT_TRUE(near(pixel(image, faint.x(), faint.y()), blend(0x99CD3131, bg)))
        << std::hex << pixel(image, faint.x(), faint.y());
}

TEST(TerminalViewDraw, LightAppearanceReplacesThePalette)
{
    DrawnView d(30, 6, TerminalAppearance::light());
    d.emu().feed("\x1b[41m  ");
    const QImage image = d.picture();
    EXPECT_EQ(pixel(image, d.middle(0, 0).x(), d.middle(0, 0).y()), 0xFFC4281Cu);
    EXPECT_EQ(pixel(image, d.middle(3, 0).x(), d.middle(3, 0).y()), 0xFFFFFFFFu);
}

TEST(TerminalViewDraw, UnderlineWithoutGlyphAndConcealedTextShowsOnlyItsLine)
{
    DrawnView d;
    const uint32_t fg = d.view.appearanceSettings().foreground;
    d.emu().feed("\x1b[4m \x1b[0m \x1b[4;8mMM\x1b[0m");
    const QImage image = d.picture();
    const QRect space = d.cell(0, 0);
    const int underlineY = static_cast<int>(4 + d.ch() - 3);
    EXPECT_EQ(pixel(image, space.center().x(), underlineY), fg);
    EXPECT_EQ(countColour(image, QRect(space.left(), space.top(), space.width(), underlineY - space.top()), fg), 0);
    const QRect hidden = d.cell(2, 0, 2);
    EXPECT_EQ(pixel(image, hidden.center().x(), underlineY), fg);
    EXPECT_EQ(countColour(image, QRect(hidden.left(), hidden.top(), hidden.width(), underlineY - hidden.top()), fg), 0)
        << "concealed text draws no glyphs";
}

TEST(TerminalViewDraw, MarksAreDrawnWithTheirCharacter)
{
    TerminalAppearance large;
    large.fontSize = 24;
    DrawnView d(30, 6, large);
    const uint32_t bg = d.view.appearanceSettings().background;
    // The same letter twice, the second with an acute accent and the third with a dot below.
    d.emu().feed("\x1b[2;1He e\xcc\x81 e\xcc\xa3");
    const QImage image = d.picture();
    keepPicture(image, "terminal-view-marks.png");
    auto inked = [&](int col, int fromY, int toY) {
        const QRect cell = d.cell(col, 1);
        int count = 0;
        for (int y = cell.top() + fromY; y < cell.top() + toY; ++y)
            for (int x = cell.left(); x <= cell.right(); ++x)
                count += pixel(image, x, y) != bg;
        return count;
    };
    const int h = d.cell(0, 1).height();
    EXPECT_GT(inked(2, 0, h / 3), inked(0, 0, h / 3) + 3) << "the accent above the second e";
    EXPECT_GT(inked(4, h * 3 / 4, h), inked(0, h * 3 / 4, h) + 3) << "the dot below the third";
}

TEST(TerminalViewDraw, CursorStyles)
{
    DrawnView d;
    const TerminalAppearance look = d.view.appearanceSettings();
    const uint32_t bg = look.background;
    d.emu().feed("\x1b[3;6H");
    const QRect cell = d.cell(5, 2);

    // Unfocused block: an outline only.
    QImage image = d.picture();
    EXPECT_EQ(pixel(image, cell.center().x(), cell.center().y()), bg);
    EXPECT_EQ(pixel(image, cell.center().x(), cell.top()), look.cursorColor);

    TerminalAppearance underline = look;
    underline.cursor = CursorStyle::Underline;
    d.view.setAppearanceSettings(underline);
    image = d.picture();
    EXPECT_EQ(pixel(image, cell.center().x(), cell.bottom() - 1), look.cursorColor);
    EXPECT_EQ(pixel(image, cell.center().x(), cell.center().y()), bg);

    TerminalAppearance bar = look;
    bar.cursor = CursorStyle::Bar;
    d.view.setAppearanceSettings(bar);
    image = d.picture();
    EXPECT_EQ(pixel(image, cell.left(), cell.center().y()), look.cursorColor);
    EXPECT_EQ(pixel(image, cell.left() + 3, cell.center().y()), bg);

    // Scrolled back: no cursor at all.
    d.emu().feed("\x1b[H" + std::string(10, '\n') + "\x1b[3;6H");
    d.view.setAppearanceSettings(look);
    QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&d.view, &wheel);
    ASSERT_TRUE(d.view.isScrolledBack());
    image = d.picture();
    EXPECT_EQ(countColour(image, cell, look.cursorColor), 0);
}

TEST(TerminalViewDraw, FocusedBlockCursorIsTranslucentFill)
{
    DrawnView d;
    const TerminalAppearance look = d.view.appearanceSettings();
    bool focused = false;
    d.view.focusChanged = [&](bool on) { focused = on; };
    d.view.activateWindow();
    d.view.setFocus();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d.view));
    ASSERT_TRUE(waitFor([&] { return focused; }));
    const QImage image = d.picture();
    const QRect cell = d.cell(0, 0);
    EXPECT_TRUE(near(pixel(image, cell.center().x(), cell.center().y()),
                     blend((look.cursorColor & 0x00FFFFFF) | 0xAA000000, look.background)));
    // A blinking cursor disappears now and then while focused.
    TerminalAppearance blinking = look;
    blinking.cursorBlink = true;
    d.view.setAppearanceSettings(blinking);
    EXPECT_TRUE(waitFor([&] {
        const QImage frame = d.picture();
        return pixel(frame, cell.center().x(), cell.center().y()) == look.background;
    })) << "the blink never hid the cursor";
    d.view.clearFocus();
    EXPECT_FALSE(focused);
}

TEST(TerminalViewDraw, SuggestionIsCutAtTheRightEdgeAndSelectionTintsCells)
{
    DrawnView d(30, 6);
    ASSERT_EQ(d.emu().cols(), 30);
    d.view.setGhostColor(Green);
    d.emu().feed("\x1b[2;26H");
    d.view.setGhostText(std::string(30, 'M'));
    d.view.selectAll();
    const QImage image = d.picture();
    keepPicture(image, "terminal-view-suggestion.png");
    EXPECT_GT(countColour(image, d.cell(25, 1, 5), Green) + countColour(image, d.cell(25, 1, 5), blend(0x552DE0C2, Green)), 10);
    const int edge = static_cast<int>(std::ceil(4 + 30 * d.cw())) + 1;
    EXPECT_EQ(countColour(image, QRect(edge, 0, image.width() - edge, image.height()), Green), 0)
        << "nothing of the suggestion past the last column";
    // Selected blank cells carry the selection colour over the background.
    const uint32_t tinted = blend(d.view.appearanceSettings().selectionColor, d.view.appearanceSettings().background);
    const QPoint blank = d.middle(10, 4);
    EXPECT_TRUE(near(pixel(image, blank.x(), blank.y()), tinted)) << std::hex << pixel(image, blank.x(), blank.y());
}

TEST(TerminalViewDraw, MixedScreenForALook)
{
    // A picture with most of what the view draws, kept for a person to look at.
    DrawnView d(48, 10);
    d.emu().feed("\x1b[1;32muser@host\x1b[0m:\x1b[1;34m~/src\x1b[0m$ ls -l\r\n"
                 "\x1b[31mred \x1b[32mgreen \x1b[33myellow \x1b[34mblue \x1b[35mmagenta \x1b[36mcyan\x1b[0m\r\n"
                 "\x1b[1mbold\x1b[0m \x1b[2mfaint\x1b[0m \x1b[3mitalic\x1b[0m \x1b[4munderline\x1b[0m \x1b[9mstrike\x1b[0m \x1b[7mreverse\x1b[0m\r\n"
                 "\x1b[48;5;236m wide: \xe4\xb8\xad\xe6\x96\x87 box: \xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90 \x1b[0m\r\n"
                 "\x1b[38;2;255;128;0mtruecolour orange\x1b[0m \x1b[41;97m white on red \x1b[0m\r\n$ git sta");
    d.view.setGhostText("tus --short");
    const QImage image = d.picture();
    keepPicture(image, "terminal-view-mixed.png");
    EXPECT_GT(countColour(image, d.cell(0, 1, 3), TerminalEmulator::palette()[1]), 5);
}

// Output that changes one row repaints that row only; the window keeps the others' picture.
// The cursor's row counts as changed when the cursor moves, blinks or gets a suggestion.
TEST(TerminalViewDraw, RepaintsOnlyTheRowsThatChanged)
{
    DrawnView d;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d.view));
    const int64_t shown = d.view.renderCount();
    d.emu().feed("one\r\ntwo\r\nthree");
    ASSERT_TRUE(waitFor([&] { return d.view.renderCount() > shown; }));
    d.picture();                        // a picture for a test is no frame of the window
    struct Case {
        const char* name;
        std::function<void()> change;
        int64_t rows;
    };
    const Case cases[] = {
        {"a row away from the cursor", [&] { d.emu().feed("\x1b" "7\x1b[5;1Hfive\x1b" "8"); }, 1},
        {"the cursor moves a row", [&] { d.emu().feed("\x1b[2;1H"); }, 2},
        {"a suggestion at the cursor", [&] { d.view.setGhostText("hint"); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = d.view.renderCount();
        c.change();
        ASSERT_TRUE(waitFor([&] { return d.view.renderCount() > before; }));
        ASSERT_TRUE(waitFor([&] { return d.view.rowsDrawnLast() == c.rows; })) << d.view.rowsDrawnLast();
    }
    const int64_t before = d.view.renderCount();
    d.emu().feed("\x1b[6;1Hsix");
    ASSERT_TRUE(waitFor([&] { return d.view.renderCount() > before; }));
    EXPECT_EQ(d.view.rowsDrawnLast(), 2) << "the row written and the cursor's old row";
}

TEST(TerminalViewDraw, RedrawsWhenTheEmulatorChanges)
{
    DrawnView d;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d.view));
    ASSERT_TRUE(waitFor([&] { return d.view.renderCount() > 0; }));
    const int64_t before = d.view.renderCount();
    d.emu().feed("hello");
    EXPECT_TRUE(waitFor([&] { return d.view.renderCount() > before; })) << "the tick notices the new version";
    EXPECT_GE(d.view.renderSecondsTotal(), d.view.renderSecondsMax());
    d.view.resetRenderStats();
    EXPECT_EQ(d.view.renderCount(), 0);
}

// Rows that only moved (output scrolling, the view scrolled back or forward, a line pushed
// down) are moved in the window's picture and only the rest are drawn; what the window shows
// then is what a full repaint draws, pixel for pixel.
TEST(TerminalViewDraw, MovedRowsShowWhatAFullRepaintDraws)
{
    DrawnView d(30, 6);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d.view));
    const auto window = [&] {
        return d.view.screen()->grabWindow(d.view.winId()).toImage().convertToFormat(QImage::Format_ARGB32);
    };
    const auto wheel = [&](int notches) {
        const QPointF at(20, 20);
        QWheelEvent event(at, d.view.mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(&d.view, &event);
    };
    std::string lines;
    for (int i = 0; i < 20; ++i)
        lines += "\x1b[" + std::to_string(31 + i % 7) + (i % 3 ? "" : ";1;44") + "mline " + std::to_string(i)
            + " _gjy|\x1b[0m\r\n";
    const int64_t shown = d.view.renderCount();
    d.emu().feed(lines + "$ ");
    ASSERT_TRUE(waitFor([&] { return d.view.renderCount() > shown; }));
    struct Case {
        const char* name;
        std::function<void()> change;
        int64_t mostRows;   // the rows a frame may draw
    };
    const Case cases[] = {
        {"two lines of output", [&] { d.emu().feed("one\r\n\x1b[35mtwo\x1b[0m\r\n$ "); }, 3},
        {"the view scrolled back three lines", [&] { wheel(1); }, 3},
        {"and forward again", [&] { wheel(-1); }, 3},
        {"a line pushed down from the top", [&] { d.emu().feed("\x1b[H\x1bM\x1b[33mtop\x1b[0m\x1b[6;3H"); }, 2},
        {"a scroll region", [&] { d.emu().feed("\x1b[2;5r\x1b[5;1H\r\nin region\x1b[r\x1b[6;3H"); }, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = d.view.renderCount();
        c.change();
        ASSERT_TRUE(waitFor([&] { return d.view.renderCount() > before; }));
        EXPECT_LE(d.view.rowsDrawnLast(), c.mostRows);
        const QImage shownNow = window();
        const QImage repainted = d.picture();
        ASSERT_EQ(shownNow.size(), repainted.size());
        int differing = 0;
        for (int y = 0; y < repainted.height(); ++y)
            for (int x = 0; x < repainted.width(); ++x)
                differing += shownNow.pixel(x, y) != repainted.pixel(x, y);
        EXPECT_EQ(differing, 0);
        if (differing) {
            keepPicture(shownNow, "terminal-view-moved-window.png");
            keepPicture(repainted, "terminal-view-moved-repaint.png");
        }
    }
}

// A frame of the window lays cells from pictures made once and draws over them what those
// cannot show; the result is what the painter draws alone, here for a view inside a window
// at an odd offset, with every kind of cell: faces, colours, lines, marks, wide and
// concealed characters, glyphs reaching past their cells, a selection and the cursor.
TEST(TerminalViewDraw, AWindowFrameShowsWhatThePainterDrawsAlone)
{
    qtApp();
    QWidget window;
    window.resize(420, 200);
    TerminalView view(&window);
    view.setGeometry(13, 7, 380, 170);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const int64_t shown = view.renderCount();
    view.emulator()->feed("plain \x1b[1mbold \x1b[3mboth\x1b[0m \x1b[3mitalic\x1b[0m \x1b[2mfaint\x1b[0m_gjy|W\r\n"
                          "\x1b[41;97m red \x1b[0m\x1b[4munder\x1b[0m \x1b[9mstruck\x1b[0m \x1b[8mhidden\x1b[0m x\r\n"
                          "e\xcc\x81\xcc\xa3 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x87\xab\xf0\x9f\x87\xb7 \x1b[7mreverse\x1b[0m "
                          "\x1b[38;2;10;200;90m\x1b[48;5;236mtrue\x1b[0m\r\n"
                          // Italic letters reach a pixel past their cells: into spaces, into
                          // each other in one colour and in two, onto other backgrounds, next to
                          // a wide character and at both edges of the grid.
                          "\x1b[3mWAX mwx \x1b[44mw\x1b[0m\x1b[3mM\x1b[41my\x1b[0m \x1b[3mM\xe4\xb8\xadZ\x1b[1;3m Kx3f }\x1b[0m"
                          "\x1b[3;32mw \x1b[31mx\x1b[32mxw\x1b[33mm\x1b[0m"
                          "\x1b[999G\x1b[3mX\x1b[0m\r\n\x1b[3mW\x1b[0m$ ");
    ASSERT_TRUE(waitFor([&] { return view.renderCount() > shown; }));
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(30, 24), view.mapToGlobal(QPointF(30, 24)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &press);
    QMouseEvent move(QEvent::MouseMove, QPointF(90, 40), view.mapToGlobal(QPointF(90, 40)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    const int64_t before = view.renderCount();
    QCoreApplication::sendEvent(&view, &move);
    ASSERT_TRUE(waitFor([&] { return view.renderCount() > before; }));
    view.update();   // one whole frame of the window, every row laid
    const int64_t again = view.renderCount();
    ASSERT_TRUE(waitFor([&] { return view.renderCount() > again; }));

    const QImage shownNow = view.screen()
                                ->grabWindow(window.winId(), view.x(), view.y(), view.width(), view.height())
                                .toImage()
                                .convertToFormat(QImage::Format_ARGB32);
    const QImage alone = view.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(shownNow.size(), alone.size());
    int differing = 0;
    for (int y = 0; y < alone.height(); ++y)
        for (int x = 0; x < alone.width(); ++x)
            differing += shownNow.pixel(x, y) != alone.pixel(x, y);
    EXPECT_EQ(differing, 0);
    if (differing) {
        keepPicture(shownNow, "terminal-view-laid-window.png");
        keepPicture(alone, "terminal-view-laid-alone.png");
    }
}
