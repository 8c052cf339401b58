#include "Ostrel/UI/SvgPathShape.h"

#include <QPainter>

#include <algorithm>

namespace ostrel::app {

QPainterPath SvgPathShape::path(const QRectF& rect) const
{
    return place(SvgPathParser::parse(data), canvas, rect);
}

QPainterPath SvgPathShape::place(const SvgPath& parsed, double canvas, const QRectF& rect)
{
    const double scale = std::min(rect.width(), rect.height()) / canvas;
    const double dx = rect.left() + (rect.width() - scale * canvas) / 2;
    const double dy = rect.top() + (rect.height() - scale * canvas) / 2;
    const auto map = [&](const SvgPoint& p) { return QPointF(p.x * scale + dx, p.y * scale + dy); };
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    for (const auto& e : parsed.elements) {
        switch (e.kind) {
        case SvgPathElement::Kind::move: path.moveTo(map(e.points[0])); break;
        case SvgPathElement::Kind::line: path.lineTo(map(e.points[0])); break;
        case SvgPathElement::Kind::quad: path.quadTo(map(e.points[0]), map(e.points[1])); break;
        case SvgPathElement::Kind::cubic: path.cubicTo(map(e.points[0]), map(e.points[1]), map(e.points[2])); break;
        case SvgPathElement::Kind::close: path.closeSubpath(); break;
        }
    }
    return path;
}

ShapeMark::ShapeMark(std::vector<Layer> layers, int size, QWidget* parent)
    : QWidget(parent), m_layers(std::move(layers)), m_size(size)
{
    setFixedSize(size, size);
    setAccessibleName(QString());
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ShapeMark::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF square(0, 0, m_size, m_size);
    for (const auto& layer : m_layers) {
        QPainterPath path = layer.shape.path(square);
        path.setFillRule(Qt::WindingFill);
        painter.setBrush(layer.color.isValid() ? layer.color : palette().color(QPalette::WindowText));
        painter.drawPath(path);
    }
}

} // namespace ostrel::app
