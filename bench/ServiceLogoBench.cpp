// The marks of the accounts page and the type picker, drawn from their path texts at tile
// size (a 38-pixel tile, its mark inset 8 on each side) as the picker does for every tile on
// every keystroke. Ours parses each text and fills it; the outside reference is QtSvg's
// QSvgRenderer loading an SVG document with the same path text and drawing it into the same
// image, timed in the same run. A second pair draws from a path parsed once against a
// renderer loaded once.

#include "Ostrel/Accounts/ServiceLogo.h"
#include "Ostrel/UI/SvgPathShape.h"

#include "Summary.h"

#include <QApplication>
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Tile = 38;
constexpr int Inset = 8;
constexpr int Rounds = 7;
constexpr int Repeats = 200;

std::vector<std::string> texts()
{
    std::vector<std::string> out;
    for (const char* symbol : {"key.horizontal", "terminal", "arrow.triangle.branch", "puzzlepiece.extension"})
        out.push_back(*app::ServiceLogo::symbolPath(symbol));
    // The sign-in window's marks and a few more of the shapes marks are made of.
    out.push_back("M12 9.8H22.8A11 11 0 0 1 19.78 19.78L16.67 16.67A6.6 6.6 0 0 0 18.4 14.2H12Z");
    out.push_back("M19.78 19.78A11 11 0 0 1 2.47 17.5L6.28 15.3A6.6 6.6 0 0 0 16.67 16.67Z");
    out.push_back("M3 3h8.5v8.5H3zM12.5 3H21v8.5h-8.5zM3 12.5h8.5V21H3zM12.5 12.5H21V21h-8.5z");
    out.push_back("M5 7a4 4 0 1 0 8 0a4 4 0 1 0 -8 0zM1.5 20.5c0-4.4 3.4-7.5 7.5-7.5c1.6 0 3 .4 4.2 1.1V20.5z");
    out.push_back("M2 12a10 10 0 1 0 20 0a10 10 0 1 0 -20 0zM7 12a5 5 0 1 1 10 0a5 5 0 1 1 -10 0z");
    out.push_back("M4 12A8 4 30 1 1 20 12A8 4 30 0 1 4 12z");
    out.push_back("M2 20C2 4 12 4 12 12S22 20 22 4L22 22zM2 12Q7 2 12 12T22 12V22H2z");
    // A long one, as some brand marks are: many short relative pieces.
    std::string longer = "M1 12";
    for (int i = 0; i < 120; ++i)
        longer += (i % 2 ? "c.3-.6.9-.9 1.2-.3" : "s-.3 .9 .15-.2") + std::string(i % 7 ? "" : "l-.1.4");
    out.push_back(longer + "z");
    return out;
}

QByteArray document(const std::string& path)
{
    return QByteArray("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' width='24' height='24'>"
                      "<path fill='#fff' d='")
           + QByteArray::fromStdString(path) + "'/></svg>";
}

template <class Draw> double best(Draw draw)
{
    double fastest = 1e30;
    for (int round = 0; round < Rounds; ++round) {
        const auto start = Clock::now();
        for (int i = 0; i < Repeats; ++i)
            draw();
        fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - start).count() / Repeats);
    }
    return fastest;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qt(argc, argv);
    const auto paths = texts();
    const QRectF mark(Inset, Inset, Tile - 2 * Inset, Tile - 2 * Inset);
    QImage image(Tile, Tile, QImage::Format_ARGB32_Premultiplied);

    const auto ours = [&] {
        for (const auto& text : paths) {
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.fillPath(app::SvgPathShape{text, 24}.path(mark), Qt::white);
        }
    };
    std::vector<QByteArray> documents;
    for (const auto& text : paths)
        documents.push_back(document(text));
    const auto theirs = [&] {
        for (const auto& svg : documents) {
            image.fill(Qt::transparent);
            QSvgRenderer renderer(svg);
            QPainter painter(&image);
            renderer.render(&painter, mark);
        }
    };
    std::vector<app::SvgPath> parsed;
    for (const auto& text : paths)
        parsed.push_back(app::SvgPathParser::parse(text));
    const auto oursParsedOnce = [&] {
        for (const auto& path : parsed) {
            image.fill(Qt::transparent);
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.fillPath(app::SvgPathShape::place(path, 24, mark), Qt::white);
        }
    };
    std::vector<std::unique_ptr<QSvgRenderer>> renderers;
    for (const auto& svg : documents)
        renderers.push_back(std::make_unique<QSvgRenderer>(svg));
    const auto theirsLoadedOnce = [&] {
        for (const auto& renderer : renderers) {
            image.fill(Qt::transparent);
            QPainter painter(&image);
            renderer->render(&painter, mark);
        }
    };

    const double a = best(ours), b = best(theirs), c = best(oursParsedOnce), d = best(theirsLoadedOnce);
    std::printf("%zu marks at %d px: parse and fill %.1f us, QSvgRenderer load and draw %.1f us\n", paths.size(), Tile,
                a * 1e6, b * 1e6);
    std::printf("from a path parsed once %.1f us, from a renderer loaded once %.1f us\n", c * 1e6, d * 1e6);
    bench::summaryLine("logo marks: parse and fill at tile size", "QtSvg QSvgRenderer load and render", b / a);
    bench::summaryLine("logo marks: fill a parsed path at tile size", "QtSvg QSvgRenderer render (loaded once)", d / c);
    return 0;
}
