// Path texts read into path elements, and the marks they draw compared with QtSvg's drawing of
// the same texts.
#include "Ostrel/UI/SvgPathShape.h"

#include "QtApp.h"

#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <gtest/gtest.h>

#include <cmath>

namespace ostrel::app::test {

namespace {

using Kind = SvgPathElement::Kind;

// One element as the cases write it: its kind and its points (controls first, end last).
struct Step {
    Kind kind;
    std::vector<SvgPoint> points;
};

Step M(double x, double y) { return {Kind::move, {{x, y}}}; }
Step L(double x, double y) { return {Kind::line, {{x, y}}}; }
Step Z() { return {Kind::close, {}}; }
Step Q(SvgPoint c, SvgPoint p) { return {Kind::quad, {c, p}}; }
Step C(SvgPoint c1, SvgPoint c2, SvgPoint p) { return {Kind::cubic, {c1, c2, p}}; }

void expectSteps(const SvgPath& path, const std::vector<Step>& steps)
{
    ASSERT_EQ(path.elements.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(path.elements[i].kind, steps[i].kind);
        for (size_t p = 0; p < steps[i].points.size(); ++p) {
            EXPECT_NEAR(path.elements[i].points[p].x, steps[i].points[p].x, 1e-9);
            EXPECT_NEAR(path.elements[i].points[p].y, steps[i].points[p].y, 1e-9);
        }
    }
}

} // namespace

TEST(SvgPathParser, ReadsTheGrammarAndStopsQuietlyAtWhatItCannotRead)
{
    struct Case {
        const char* text;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"M10 10 20 20 30 10", {M(10, 10), L(20, 20), L(30, 10)}},
        {"m10 10 20 20", {M(10, 10), L(30, 30)}},
        {"M0 0L10 0L10 10Z l5 0", {M(0, 0), L(10, 0), L(10, 10), Z(), L(5, 0)}},
        {"M0 0C0 10 10 10 10 0S20 -10 20 0", {M(0, 0), C({0, 10}, {10, 10}, {10, 0}), C({10, -10}, {20, -10}, {20, 0})}},
        {"M0 0c0 10 10 10 10 0s10 -10 10 0", {M(0, 0), C({0, 10}, {10, 10}, {10, 0}), C({10, -10}, {20, -10}, {20, 0})}},
        {"M0 0S5 5 10 0", {M(0, 0), C({0, 0}, {5, 5}, {10, 0})}},   // no curve before: the pen
        {"M0 0T10 0", {M(0, 0), Q({0, 0}, {10, 0})}},
        {"M0 0Q5 5 10 0T20 0", {M(0, 0), Q({5, 5}, {10, 0}), Q({15, -5}, {20, 0})}},
        {"M0 0Q5 5 10 0L12 0T20 0", {M(0, 0), Q({5, 5}, {10, 0}), L(12, 0), Q({12, 0}, {20, 0})}},
        {"M0 0H5V5h-5v-5", {M(0, 0), L(5, 0), L(5, 5), L(0, 5), L(0, 0)}},
        {"M.5.5", {M(0.5, 0.5)}},
        {"M1e2 0", {M(100, 0)}},
        {"M1E+2-1e-1", {M(100, -0.1)}},
        {"M1-2", {M(1, -2)}},
        {"M0-.207", {M(0, -0.207)}},
        {"M+3,4", {M(3, 4)}},
        {"M1e 2", {}},
        {"M0 0A0 5 0 0 1 10 0", {M(0, 0), L(10, 0)}},
        {"M0 0A5 5 0 0 1 0 0", {M(0, 0), L(0, 0)}},
        {"M1 2X3 4", {M(1, 2)}},
        {"M1 2L3", {M(1, 2)}},
        {"10 20 30 40", {M(10, 20), L(30, 40)}},   // numbers first: a moveto
        {"", {}},
        {" ,\t\r\n", {}},
        {"M0 0\r\nL1 1", {M(0, 0), L(1, 1)}},
        {"M0 0Z5 5", {M(0, 0), Z()}},      // nothing may follow closepath but a command
        {"L5 5", {M(0, 0), L(5, 5)}},      // a drawing before any moveto starts at the origin
        {"M0 0L1e400 0", {M(0, 0)}},       // too large to hold ends the path
        {"M1e-400 2", {M(0, 2)}},          // too small to hold is zero
        // Outside ASCII: a digit of another script does not convert, another letter is no command.
        {"M1 \u0663", {}},
        {"M1 2L3 4\u0663", {M(1, 2)}},
        {"M1 2\u00e93 4", {M(1, 2)}},
        {"M1 2L3 4\u0301", {M(1, 2)}},     // the 4 and its combining accent are one character
        {"M1 2 \u00a0L3 4", {M(1, 2)}},    // a no-break space is no separator
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expectSteps(SvgPathParser::parse(c.text), c.steps);
    }
}

TEST(SvgPathParser, ArcsBecomeQuarterTurnCubicsEndingOnTheEndPoint)
{
    struct Case {
        const char* text;
        size_t cubics;
        SvgPoint firstEnd;   // where the first piece ends
    };
    const Case cases[] = {
        {"M0 0A5 5 0 1 1 10 0", 2, {5, -5}},
        {"M0 0A1 1 0 1 1 10 0", 2, {5, -5}},   // radii too small: scaled up to 5
        {"M0 0A5 5 0 1 0 10 0", 2, {5, 5}},    // the other sweep
        {"M0 0a5 5 0 1 1 10 0", 2, {5, -5}},
        {"M0 0A10 10 0 0 1 10 10", 1, {10, 10}},   // a quarter turn
        {"M0 0A10 10 0 1 1 10 10", 3, {10, -10}},  // the large way round: three quarters
        {"M0 0A-5 -5 0 1 1 10 0", 2, {5, -5}},     // negative radii count as their size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto path = SvgPathParser::parse(c.text);
        ASSERT_EQ(path.elements.size(), c.cubics + 1);
        for (size_t i = 1; i < path.elements.size(); ++i)
            EXPECT_EQ(path.elements[i].kind, Kind::cubic);
        EXPECT_NEAR(path.elements[1].points[2].x, c.firstEnd.x, 1e-9);
        EXPECT_NEAR(path.elements[1].points[2].y, c.firstEnd.y, 1e-9);
    }
    // Packed flags: radii 1 and 1, rotation 0, large-arc 0, sweep 1, end (1, 5); the pen then
    // stands on that end point.
    const auto packed = SvgPathParser::parse("M0 0a1 1 0 011 5l1 0");
    ASSERT_GE(packed.elements.size(), 3u);
    const auto& line = packed.elements.back();
    EXPECT_EQ(line.kind, Kind::line);
    EXPECT_NEAR(line.points[0].x, 2, 1e-9);
    EXPECT_NEAR(line.points[0].y, 5, 1e-9);
    // Numbers at the edge of a double draw nothing odd and never fail.
    const auto huge = SvgPathParser::parse("M0 0A1e300 1e300 0 1 1 1e-300 0L1 1");
    for (const auto& e : huge.elements)
        for (const auto& p : e.points)
            EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y));
}

TEST(SvgPathShape, ScalesTheCanvasUniformlyAndCentresIt)
{
    struct Case {
        QRectF rect;
        QRectF placed;
    };
    const Case cases[] = {
        {QRectF(0, 0, 48, 24), QRectF(12, 0, 24, 24)},   // scale 1, moved 12 to the right
        {QRectF(0, 0, 12, 12), QRectF(0, 0, 12, 12)},    // scale 0.5, not moved
        {QRectF(10, 20, 40, 80), QRectF(10, 40, 40, 40)},
    };
    for (const auto& c : cases) {
        const QPainterPath path = SvgPathShape{"M0 0H24V24H0z", 24}.path(c.rect);
        EXPECT_EQ(path.boundingRect(), c.placed);
        EXPECT_EQ(path.fillRule(), Qt::WindingFill);
    }
}

// The same texts drawn by QtSvg: our curves must cover the same pixels, give or take the
// antialiased rim.
TEST(SvgPathShape, DrawsWhatQtSvgDrawsForTheSameTexts)
{
    qtApp();
    const char* texts[] = {
        "M12 9.8H22.8A11 11 0 0 1 19.78 19.78L16.67 16.67A6.6 6.6 0 0 0 18.4 14.2H12Z",
        "M2 12a10 10 0 1 0 20 0a10 10 0 1 0 -20 0zM7 12a5 5 0 1 1 10 0a5 5 0 1 1 -10 0z",   // a ring
        "M4 12A8 4 30 1 1 20 12A8 4 30 0 1 4 12z",                // rotated ellipse arcs
        "M2 12A1 1 0 0 1 22 12z",                                 // radii scaled up
        "M3 12a9 9 0 0118 0z",                                    // packed flags
        "M2 20C2 4 12 4 12 12S22 20 22 4L22 22z",
        "M2 12Q7 2 12 12T22 12V22H2z",
        "M2 2h12v12H2zM8 8h12v12H8z",                             // overlap, non-zero: filled
        "M1.5 20.5c0-4.4 3.4-7.5 7.5-7.5c1.6 0 3 .4 4.2 1.1V20.5z",
    };
    constexpr int side = 96;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        QImage ours(side, side, QImage::Format_ARGB32_Premultiplied);
        ours.fill(Qt::transparent);
        {
            QPainter painter(&ours);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.fillPath(SvgPathShape{text, 24}.path(QRectF(0, 0, side, side)), Qt::black);
        }
        QImage theirs(side, side, QImage::Format_ARGB32_Premultiplied);
        theirs.fill(Qt::transparent);
        {
            const QByteArray svg = QByteArray("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' width='96' "
                                              "height='96'><path fill='#000' d='") +
                                   text + "'/></svg>";
            QSvgRenderer renderer(svg);
            ASSERT_TRUE(renderer.isValid());
            QPainter painter(&theirs);
            renderer.render(&painter, QRectF(0, 0, side, side));
        }
        int filled = 0, apart = 0;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const int a = qAlpha(ours.pixel(x, y)), b = qAlpha(theirs.pixel(x, y));
                filled += b > 128;
                apart += std::abs(a - b) > 96;
            }
        }
        EXPECT_GT(filled, side * side / 20);        // the mark is really there
        EXPECT_LE(apart, side * side / 500);         // a handful of rim pixels at most
    }
}

} // namespace ostrel::app::test
