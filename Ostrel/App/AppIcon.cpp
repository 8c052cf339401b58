#include "Ostrel/App/AppIcon.h"

#include <QPainter>
#include <QPainterPath>

#include <fmt/format.h>

namespace ostrel::app::AppIcon {

namespace {

// The picture on a 256-unit canvas; both the painter and the SVG read these.
constexpr double Canvas = 256;
constexpr double Inset = 16, Radius = 48;
constexpr double Stroke = 22;
constexpr double Chevron[3][2] = {{76, 88}, {128, 128}, {76, 168}};
constexpr double Bar[2][2] = {{146, 168}, {188, 168}};
constexpr const char* Ground = "#16202B";
constexpr const char* Prompt = "#5EEAD4";
constexpr const char* Cursor = "#E5E7EB";

} // namespace

QImage image(int size)
{
    QImage out(size, size, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / Canvas, size / Canvas);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(Ground));
    painter.drawRoundedRect(QRectF(Inset, Inset, Canvas - 2 * Inset, Canvas - 2 * Inset), Radius, Radius);

    QPen pen(QColor(Prompt), Stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath chevron(QPointF(Chevron[0][0], Chevron[0][1]));
    chevron.lineTo(Chevron[1][0], Chevron[1][1]);
    chevron.lineTo(Chevron[2][0], Chevron[2][1]);
    painter.drawPath(chevron);
    pen.setColor(QColor(Cursor));
    painter.setPen(pen);
    painter.drawLine(QPointF(Bar[0][0], Bar[0][1]), QPointF(Bar[1][0], Bar[1][1]));
    return out;
}

QIcon icon()
{
    QIcon out;
    for (const int size : Sizes)
        out.addPixmap(QPixmap::fromImage(image(size)));
    return out;
}

std::string svg()
{
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\">\n"
        "  <rect x=\"{1}\" y=\"{1}\" width=\"{2}\" height=\"{2}\" rx=\"{3}\" fill=\"{4}\"/>\n"
        "  <polyline points=\"{5},{6} {7},{8} {9},{10}\" fill=\"none\" stroke=\"{11}\" stroke-width=\"{12}\" "
        "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n"
        "  <line x1=\"{13}\" y1=\"{14}\" x2=\"{15}\" y2=\"{16}\" stroke=\"{17}\" stroke-width=\"{12}\" "
        "stroke-linecap=\"round\"/>\n"
        "</svg>\n",
        Canvas, Inset, Canvas - 2 * Inset, Radius, Ground, Chevron[0][0], Chevron[0][1], Chevron[1][0], Chevron[1][1],
        Chevron[2][0], Chevron[2][1], Prompt, Stroke, Bar[0][0], Bar[0][1], Bar[1][0], Bar[1][1], Cursor);
}

} // namespace ostrel::app::AppIcon
