#pragma once
// What the views that draw their rows through one delegate share, so that each list and card
// view looks and answers the keyboard alike: the rows' plain look, the keys that open a row,
// the keyboard's way to a row's menu, a drawn part's tip, and the fonts a delegate measures
// with. Main thread.

#include <QFont>
#include <QRect>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QAbstractItemView;
class QContextMenuEvent;
class QHelpEvent;
class QKeyEvent;
class QMenu;
class QModelIndex;
class QWidget;

namespace ostrel::app::views {

// No frame, selection or editing, no horizontal scroll bar, scrolled by the pixel, the
// pointer followed for the hover look, and the page's background showing through.
void setDrawnRowsLook(QAbstractItemView& view);

// Return or Enter, with no modifier but the keypad's; Space as well where it opens a row.
enum class SpaceOpens : uint8_t { No, Yes };
bool opensRow(const QKeyEvent& event, SpaceOpens space);

// The menu `menuFor` gives for the row under the pointer, at the pointer; asked for from the
// keyboard, the current row's, at that row's centre.
using RowMenu = std::function<std::unique_ptr<QMenu>(const QModelIndex&)>;
void execRowMenu(QAbstractItemView& view, const QContextMenuEvent& event, const RowMenu& menuFor);

// `text` as the tip of the part at `over` in `viewport`; no tip where there is no text.
void showPartTip(const QHelpEvent& event, QWidget* viewport, const QString& text, const QRect& over);

// The metrics of the font last asked for: a layout asks for every row's height, and building
// fonts and their metrics for each of ten thousand rows would be most of its cost. `Metrics`
// is made from a font and keeps it as `base`.
template <class Metrics> const Metrics& cachedMetrics(const QFont& font)
{
    static std::optional<Metrics> cached;
    if (!cached || cached->base != font)
        cached.emplace(font);
    return *cached;
}

} // namespace ostrel::app::views
