#include "Ostrel/UI/FlowRow.h"

#include <QWidget>

#include <algorithm>

namespace ostrel::app {

FlowRow::FlowRow(int spacing, QWidget* parent) : QLayout(parent), m_spacing(spacing)
{
    setContentsMargins(0, 0, 0, 0);
}

FlowRow::~FlowRow()
{
    for (auto* item : m_items)
        delete item;
}

FlowRow::Placement FlowRow::place(const std::vector<QSize>& children, int width, int spacing)
{
    Placement out;
    int x = 0, y = 0, h = 0, w = 0;
    for (const auto& child : children) {
        if (x > 0 && x + child.width() > width) {
            y += h + spacing;
            x = 0;
            h = 0;
        }
        out.points.emplace_back(x, y);
        h = std::max(h, child.height());
        x += child.width() + spacing;
        w = std::max(w, x - spacing);
    }
    out.size = children.empty() ? QSize(0, 0) : QSize(w, y + h);
    return out;
}

void FlowRow::addItem(QLayoutItem* item)
{
    m_items.push_back(item);
    invalidate();
}

QLayoutItem* FlowRow::itemAt(int index) const
{
    return index >= 0 && index < count() ? m_items[static_cast<size_t>(index)] : nullptr;
}

QLayoutItem* FlowRow::takeAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    auto* item = m_items[static_cast<size_t>(index)];
    m_items.erase(m_items.begin() + index);
    invalidate();
    return item;
}

std::vector<QLayoutItem*> FlowRow::shown() const
{
    std::vector<QLayoutItem*> out;
    for (auto* item : m_items)
        if (!item->isEmpty())
            out.push_back(item);
    return out;
}

std::vector<QSize> FlowRow::sizes(const std::vector<QLayoutItem*>& items)
{
    std::vector<QSize> out;
    for (auto* item : items)
        out.push_back(item->sizeHint());
    return out;
}

QSize FlowRow::sizeHint() const
{
    return place(sizes(shown()), std::numeric_limits<int>::max(), m_spacing).size;
}

QSize FlowRow::minimumSize() const
{
    QSize widest(0, 0);
    for (const auto& size : sizes(shown()))
        widest = widest.expandedTo(size);
    return widest;
}

int FlowRow::heightForWidth(int width) const
{
    return place(sizes(shown()), width, m_spacing).size.height();
}

void FlowRow::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    const auto items = shown();
    const auto children = sizes(items);
    const auto placed = place(children, rect.width(), m_spacing);
    for (size_t i = 0; i < items.size(); ++i)
        items[i]->setGeometry(QRect(rect.topLeft() + placed.points[i], children[i]));
}

} // namespace ostrel::app
