#include "Ostrel/Home/PageFrame.h"

#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace ostrel::app {

Rule::Rule(Qt::Orientation orientation, QWidget* parent) : QWidget(parent)
{
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void Rule::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), Theme::line());
}

PageFrame::PageFrame(const QString& title, const QString& subtitle, QWidget* actions, QWidget* content,
                     QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_header = new QWidget(this);
    auto* row = new QHBoxLayout(m_header);
    row->setContentsMargins(24, 20, 24, 14);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    m_title = new ThemedLabel(title, 20, Weight::Semibold, ThemeRole::Text, m_header);
    titles->addWidget(m_title);
    if (!subtitle.isEmpty()) {
        m_subtitle = new ThemedLabel(subtitle, 12, Weight::Regular, ThemeRole::Muted, m_header);
        // A long subtitle wraps in the room the actions leave instead of widening the window.
        m_subtitle->setWordWrap(true);
        titles->addWidget(m_subtitle);
    }
    // Actions line up with the title's first baseline: both sit at the row's top, and the
    // actions are centred on the title line's height.
    row->addLayout(titles, 1);
    row->setAlignment(titles, Qt::AlignTop);
    row->addSpacing(12);
    if (actions) {
        actions->setParent(m_header);
        row->addWidget(actions, 0, Qt::AlignTop);
        const int titleHeight = m_title->sizeHint().height();
        const int gap = (titleHeight - actions->sizeHint().height()) / 2;
        if (gap > 0)
            actions->setContentsMargins(0, gap, 0, 0);
    }
    column->addWidget(m_header);
    m_rule = new Rule(Qt::Horizontal, this);
    column->addWidget(m_rule);
    if (!content)
        content = new QWidget;
    content->setParent(this);
    column->addWidget(content, 1);
}

} // namespace ostrel::app
