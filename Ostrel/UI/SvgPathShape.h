#pragma once
// Marks drawn from path texts in the SVG path-data syntax, with no image files. The parser is
// a small reader for the application's own built-in texts: it knows every command of the
// grammar (arcs become cubic curves), stops quietly at the first thing it cannot read and keeps
// what it drew up to there. The shape scales the parsed path, proportions kept, into the
// square centred in the rectangle it is given. Main thread for the widget.

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <vector>

namespace ostrel::app {

namespace SvgPathParser {
    QPainterPath parse(const QString& data);
} // namespace SvgPathParser

struct SvgPathShape {
    QString data;
    double canvas = 24;   // the side of the square `data` is written in; above 0

    // The parsed path scaled and centred in `rect`.
    QPainterPath path(const QRectF& rect) const;
};

// Filled shapes layered back to front in a square of `size` pixels, centred in whatever the
// layout gives; hidden from accessibility (the text beside a mark names it).
class ShapeMark : public QWidget {
public:
    struct Layer {
        SvgPathShape shape;
        QColor color;   // none (invalid): the widget's text colour
    };
    ShapeMark(std::vector<Layer> layers, int size, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {m_size, m_size}; }
    QSize minimumSizeHint() const override { return sizeHint(); }
    int markSize() const { return m_size; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<Layer> m_layers;
    int m_size;
};

} // namespace ostrel::app
