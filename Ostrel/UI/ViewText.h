#pragma once
// Small helpers the main window's views share.

#include <QLayout>
#include <QString>
#include <QWidget>

#include <string_view>

namespace ostrel::app::views {

inline QString q(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

// Empties a layout. Widgets leave the tree at once and are deleted later, as one of them may be
// running the click that caused this.
inline void clear(QLayout* layout)
{
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        } else if (auto* inner = item->layout()) {
            clear(inner);
        }
        delete item;
    }
}

} // namespace ostrel::app::views
