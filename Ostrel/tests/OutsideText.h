#pragma once
// What a screen must never do with text from others: draw it as rich text (a label, a tool tip
// or an item's text that Qt reads as markup while it holds the planted text raw), or read a file
// its markup names.

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

namespace ostrel::app::test {

// Whether Qt lays this label's text out as markup.
inline bool readsRich(const QLabel& label)
{
    return label.textFormat() == Qt::RichText
        || (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
}

// Where a widget is, for a failure's message: its class, its name and its window's title.
inline QString whereIs(const QWidget& widget)
{
    QString out = QString::fromLatin1(widget.metaObject()->className());
    if (!widget.objectName().isEmpty())
        out += QLatin1Char(' ') + widget.objectName();
    if (const QWidget* window = widget.window(); window && window != &widget)
        out += QStringLiteral(" in ") + QString::fromLatin1(window->metaObject()->className()) + QLatin1Char(' ')
            + window->windowTitle();
    return out;
}

// Rests the pointer on `point` of `widget` as a hover does, so that whatever tool tip it has is
// put on screen by the road Qt takes for it; the tip shown then, if it holds `planted` and is
// read as markup, is one fault.
inline void hoverFor(QWidget& widget, const QPoint& point, const QString& planted, const QString& where,
                     QStringList& out)
{
    QToolTip::hideText();
    QHelpEvent help(QEvent::ToolTip, point, widget.mapToGlobal(point));
    QApplication::sendEvent(&widget, &help);
    for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* tip = qobject_cast<QLabel*>(top);
        if (!tip || !top->inherits("QTipLabel") || !tip->isVisible())
            continue;
        if (readsRich(*tip) && tip->text().contains(planted))
            out << QStringLiteral("tool tip of ") + where + QStringLiteral(": ") + tip->text();
    }
    QToolTip::hideText();
}

// Every label under `root` that is read as markup while it holds `planted`, and every tool tip
// of a widget under it that is, shown as a hover shows it: each as "label: <text>" or "tool tip
// of <where>: <text>".
inline QStringList richWith(QWidget& root, const QString& planted)
{
    QStringList out;
    QList<QWidget*> widgets = root.findChildren<QWidget*>();
    widgets.prepend(&root);
    for (QWidget* widget : widgets) {
        if (const auto* label = qobject_cast<const QLabel*>(widget); label && readsRich(*label)
                                                                      && label->text().contains(planted))
            out << QStringLiteral("label: ") + label->text();
        if (widget->isVisible() && widget->toolTip().contains(planted))
            hoverFor(*widget, widget->rect().center(), planted, whereIs(*widget), out);
    }
    return out;
}

// The same for an item view: the tool tip of every item on screen, shown as a hover over it
// shows it, and every item's What's This text (which Qt draws as markup when it may be).
inline QStringList richItems(QAbstractItemView& view, const QString& planted)
{
    QStringList out;
    const QAbstractItemModel* model = view.model();
    if (!model)
        return out;
    const QRect shown = view.viewport()->rect();
    const int rows = model->rowCount(view.rootIndex());
    const int columns = model->columnCount(view.rootIndex());
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) {
            const QModelIndex index = model->index(row, column, view.rootIndex());
            const QString where = whereIs(view) + QStringLiteral(" row ") + QString::number(row);
            const QString whatsThis = index.data(Qt::WhatsThisRole).toString();
            if (whatsThis.contains(planted) && Qt::mightBeRichText(whatsThis))
                out << QStringLiteral("what's this of ") + where + QStringLiteral(": ") + whatsThis;
            const QRect at = view.visualRect(index);
            if (at.isValid() && shown.intersects(at) && index.data(Qt::ToolTipRole).toString().contains(planted))
                hoverFor(*view.viewport(), shown.intersected(at).center(), planted, where, out);
        }
    return out;
}

// Every road of the visible windows that draws `planted` as rich text, after each window was
// laid out and painted whole: their labels, their widgets' tool tips and their views' items.
inline QStringList richRoads(const QString& planted)
{
    QStringList out;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible() || top->inherits("QTipLabel"))
            continue;
        (void)top->grab();
        out << richWith(*top, planted);
        for (auto* view : top->findChildren<QAbstractItemView*>())
            if (view->isVisible())
                out << richItems(*view, planted);
    }
    return out;
}

// The texts of the labels under `root`.
inline QStringList labelTexts(const QWidget& root)
{
    QStringList out;
    for (const auto* label : root.findChildren<QLabel*>())
        out << label->text();
    return out;
}

// Tells whether anything opened or read a file since it was made (inotify: the event is queued
// by the open itself, so nothing is missed and nothing waits).
class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& file) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (m_fd >= 0)
            ::inotify_add_watch(m_fd, file.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool valid() const { return m_fd >= 0; }
    bool opened() const
    {
        alignas(inotify_event) char buffer[4096];
        return ::read(m_fd, buffer, sizeof buffer) > 0;
    }

private:
    int m_fd;
};

} // namespace ostrel::app::test
