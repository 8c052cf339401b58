#pragma once
// A row of controls at their natural sizes that wraps: a child that is not the first of its
// line and would end past the right edge starts the next line. One spacing between children
// and between lines; a line is as high as its highest child. Unlike a fill-the-width layout it
// reports the width its lines really take, so it sits beside other controls. Main thread.

#include <QLayout>
#include <QRect>
#include <QSize>

#include <limits>
#include <vector>

namespace ostrel::app {

class FlowRow : public QLayout {
public:
    explicit FlowRow(int spacing, QWidget* parent = nullptr);
    ~FlowRow() override;

    struct Placement {
        std::vector<QPoint> points;   // top-left of each child, from (0, 0)
        QSize size;                   // widest line and the lines' height; (0, 0) for none
    };
    // The rule on its own, for children of these sizes within `width`.
    static Placement place(const std::vector<QSize>& children, int width, int spacing);

    void addItem(QLayoutItem* item) override;
    int count() const override { return static_cast<int>(m_items.size()); }
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

private:
    // Hidden children take no place.
    std::vector<QLayoutItem*> shown() const;
    static std::vector<QSize> sizes(const std::vector<QLayoutItem*>& items);
    std::vector<QLayoutItem*> m_items;
    int m_spacing;
};

} // namespace ostrel::app
