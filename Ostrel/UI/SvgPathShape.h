#pragma once
// Marks drawn from path texts in the SVG path-data syntax (read by SvgPathParser), with no
// image files. The shape scales the parsed path, proportions kept, into the square centred in
// the rectangle it is given; its users fill it with the non-zero rule. Main thread for the
// widget.

#include "Ostrel/UI/SvgPathParser.h"

#include <QColor>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace ostrel::app {

struct SvgPathShape {
    std::string data;
    double canvas = 24;   // the side of the square `data` is written in; above 0

    // The parsed path scaled and centred in `rect`, with the non-zero fill rule.
    QPainterPath path(const QRectF& rect) const;
    // The same for a path parsed before (marks drawn often keep theirs).
    static QPainterPath place(const SvgPath& parsed, double canvas, const QRectF& rect);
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
