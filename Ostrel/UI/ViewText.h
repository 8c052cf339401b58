#pragma once
// Small helpers the main window's views share.

#include "OstrelPlatform/Text.h"

#include <QFontMetrics>
#include <QLayout>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>
#include <string_view>

namespace ostrel::app::views {

// Every text a view shows passes here. Qt writes one U+FFFD per byte of ill-formed UTF-8, so
// outside bytes (a remote file name, a command's output) are repaired by the platform's rule
// first: a widget shows the same text the rest of the system reads.
inline QString q(std::string_view text)
{
    if (platform::Text::isValidUtf8(text))
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const std::string repaired = platform::Text::repairUtf8(text);
    return QString::fromUtf8(repaired.data(), static_cast<qsizetype>(repaired.size()));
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

// A key of dash-separated groups on as few lines as `width` allows, the groups spread evenly
// over them and each line broken after a dash, so no group is cut. Typed back with the line
// breaks, a recovery key still reads.
inline QString brokenAtDashes(const QString& key, const QFontMetrics& metrics, int width)
{
    const QStringList groups = key.split(QLatin1Char('-'));
    const auto joined = [&](qsizetype from, qsizetype count) {
        QString line = groups.mid(from, count).join(QLatin1Char('-'));
        return from + count < groups.size() ? line + QLatin1Char('-') : line;
    };
    for (qsizetype lines = 1; lines < groups.size(); ++lines) {
        const qsizetype perLine = (groups.size() + lines - 1) / lines;
        QStringList shown;
        bool fits = true;
        for (qsizetype from = 0; from < groups.size() && fits; from += perLine) {
            shown << joined(from, perLine);
            fits = metrics.horizontalAdvance(shown.back()) <= width;
        }
        if (fits)
            return shown.join(QLatin1Char('\n'));
    }
    return groups.join(QStringLiteral("-\n"));
}

} // namespace ostrel::app::views
