#pragma once
// What a person would see as a broken layout in a window or sheet on screen: a widget wider than
// the widget it sits in, and a one-line text (a label's, a button's) cut because its widget is
// narrower than the text. Texts a widget elides on purpose pass: what it shows fits.

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QScrollBar>
#include <QTextDocument>
#include <QWidget>

#include <string>
#include <vector>

namespace ostrel::app::test {

namespace layout {

inline std::string nameOf(const QWidget& widget)
{
    std::string name = widget.metaObject()->className();
    if (!widget.objectName().isEmpty())
        name += " \"" + widget.objectName().toStdString() + "\"";
    if (!widget.accessibleName().isEmpty())
        name += " (" + widget.accessibleName().toStdString() + ")";
    if (const auto* label = qobject_cast<const QLabel*>(&widget))
        name += " '" + label->text().left(60).toStdString() + "'";
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget))
        name += " '" + button->text().left(60).toStdString() + "'";
    return name;
}

// Inside a scroll area that may scroll sideways, content wider than the view is the point.
inline bool scrollsSideways(const QWidget& widget)
{
    for (const QWidget* up = widget.parentWidget(); up; up = up->parentWidget())
        if (const auto* area = qobject_cast<const QAbstractScrollArea*>(up))
            return area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
    return false;
}

inline int widestLine(const QFontMetrics& metrics, const QString& text)
{
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest;
}

} // namespace layout

// One sentence per fault found under `root`, which is on screen.
inline std::vector<std::string> layoutFaults(QWidget& root)
{
    std::vector<std::string> faults;
    for (QWidget* widget : root.findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->isWindow() || widget->width() <= 0)
            continue;
        QWidget* parent = widget->parentWidget();
        // Qt's own parts of scroll areas and the like keep their own geometry.
        if (!parent || qobject_cast<QScrollBar*>(widget) || widget->objectName().startsWith(QLatin1String("qt_")))
            continue;
        if (widget->width() > parent->width() + 1 && !layout::scrollsSideways(*widget))
            faults.push_back(layout::nameOf(*widget) + " is " + std::to_string(widget->width()) + " wide in "
                             + layout::nameOf(*parent) + " of " + std::to_string(parent->width()));
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            const bool rich = label->textFormat() == Qt::RichText
                || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            if (label->wordWrap() || rich || label->text().isEmpty())
                continue;
            const int room = label->contentsRect().width() - 2 * label->margin() - std::max(0, label->indent());
            const int needs = layout::widestLine(label->fontMetrics(), label->text());
            if (needs > room + 1)
                faults.push_back(layout::nameOf(*label) + " is cut: it needs " + std::to_string(needs) + " and has "
                                 + std::to_string(room));
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            if (button->text().isEmpty())
                continue;
            const int needs = layout::widestLine(button->fontMetrics(), button->text().remove(QLatin1Char('&')));
            if (needs > button->width())
                faults.push_back(layout::nameOf(*button) + " is cut: it needs " + std::to_string(needs) + " and has "
                                 + std::to_string(button->width()));
        }
    }
    return faults;
}

} // namespace ostrel::app::test
