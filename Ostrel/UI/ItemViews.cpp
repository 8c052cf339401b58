#include "Ostrel/UI/ItemViews.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QToolTip>

namespace ostrel::app::views {

void setDrawnRowsLook(QAbstractItemView& view)
{
    view.setFrameShape(QFrame::NoFrame);
    view.setSelectionMode(QAbstractItemView::NoSelection);
    view.setEditTriggers(QAbstractItemView::NoEditTriggers);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view.setMouseTracking(true);
    view.viewport()->setAutoFillBackground(false);
    view.setAutoFillBackground(false);
}

bool opensRow(const QKeyEvent& event, SpaceOpens space)
{
    if ((event.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter
           || (space == SpaceOpens::Yes && event.key() == Qt::Key_Space);
}

void execRowMenu(QAbstractItemView& view, const QContextMenuEvent& event, const RowMenu& menuFor)
{
    const bool keyboard = event.reason() == QContextMenuEvent::Keyboard;
    const QModelIndex index = keyboard ? view.currentIndex() : view.indexAt(event.pos());
    auto menu = menuFor(index);
    if (!menu)
        return;
    menu->exec(keyboard ? view.viewport()->mapToGlobal(view.visualRect(index).center()) : event.globalPos());
}

void showPartTip(const QHelpEvent& event, QWidget* viewport, const QString& text, const QRect& over)
{
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event.globalPos(), text, viewport, over);
}

} // namespace ostrel::app::views
