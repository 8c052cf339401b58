#pragma once
// The common layout of every page: a header with the title, an optional subtitle and the
// page's actions at the right end, a one-pixel rule, and the content filling the rest from the
// top-left corner. It draws no background: the page host behind it does. Main thread.

#include <QString>
#include <QWidget>

namespace ostrel::app {

class ThemedLabel;

class PageFrame : public QWidget {
public:
    // `actions` and `content` may be null (no actions, an empty body); the frame owns them.
    PageFrame(const QString& title, const QString& subtitle, QWidget* actions, QWidget* content,
              QWidget* parent = nullptr);
    ThemedLabel* titleLabel() const { return m_title; }
    ThemedLabel* subtitleLabel() const { return m_subtitle; }   // null for an empty subtitle
    QWidget* header() const { return m_header; }
    QWidget* rule() const { return m_rule; }

private:
    ThemedLabel* m_title;
    ThemedLabel* m_subtitle = nullptr;
    QWidget* m_header;
    QWidget* m_rule;
};

// A filled line in Theme::line: a horizontal rule one pixel high or a vertical one one wide.
class Rule : public QWidget {
public:
    explicit Rule(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace ostrel::app
