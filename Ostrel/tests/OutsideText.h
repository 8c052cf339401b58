#pragma once
// What a screen must never do with text from others: draw it as rich text (a label or a tool
// tip Qt reads as markup while it holds the planted text raw), or read a file its markup names.

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <QWidget>

#include <filesystem>
#include <sys/inotify.h>
#include <unistd.h>

namespace ostrel::app::test {

// Every label and tool tip under `root` that would draw `planted` (raw markup) as rich text,
// each as "label: <text>" or "tip: <text>".
inline QStringList richWith(const QWidget& root, const QString& planted)
{
    QStringList out;
    const auto check = [&](const QWidget* widget) {
        if (const auto* label = qobject_cast<const QLabel*>(widget)) {
            const bool rich = label->textFormat() == Qt::RichText
                || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
            if (rich && label->text().contains(planted))
                out << QStringLiteral("label: ") + label->text();
        }
        if (Qt::mightBeRichText(widget->toolTip()) && widget->toolTip().contains(planted))
            out << QStringLiteral("tip: ") + widget->toolTip();
    };
    check(&root);
    for (const auto* widget : root.findChildren<QWidget*>())
        check(widget);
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
