#include "Ostrel/UI/Controls.h"

#include <cmath>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

constexpr const char* HeadingProperty = "ostrelHeading";

// Section headers read as headings to assistive technology.
QAccessibleInterface* headingFactory(const QString&, QObject* object)
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || !widget->property(HeadingProperty).toBool())
        return nullptr;
    return new QAccessibleWidget(widget, QAccessible::Heading, widget->accessibleName());
}

void installHeadingFactory()
{
    static const bool installed = [] {
        QAccessible::installFactory(headingFactory);
        return true;
    }();
    (void)installed;
}

} // namespace

ThemedLabel::ThemedLabel(const QString& text, int pixelSize, Weight weight, ThemeColor color, QWidget* parent)
    : QLabel(parent), m_color(std::move(color))
{
    // Set before the text: a label that may be rich would lay out (and load what its markup
    // names) as soon as it is given text.
    setTextFormat(Qt::PlainText);
    setText(text);
    setFont(sizedFont(font(), pixelSize, weight));
    recolor();
}

void ThemedLabel::setColor(ThemeColor color)
{
    m_color = std::move(color);
    recolor();
}

bool ThemedLabel::event(QEvent* event)
{
    if (event->type() == QEvent::ApplicationPaletteChange)
        recolor();
    return QLabel::event(event);
}

void ThemedLabel::recolor()
{
    QPalette p = palette();
    p.setColor(QPalette::WindowText, m_color.resolve());
    p.setColor(QPalette::Disabled, QPalette::WindowText, m_color.resolve());
    setPalette(p);
}

ThemedLabel* plainLabel(const QString& text, double pixelSize, ThemeColor color, QWidget* parent, bool wrap)
{
    auto* label = new ThemedLabel(text, static_cast<int>(std::lround(pixelSize)), Weight::Regular, std::move(color), parent);
    label->setWordWrap(wrap);
    label->setTextFormat(Qt::PlainText);
    return label;
}

Card::Card(ThemeColor border, int padding, QWidget* content, QWidget* parent)
    : QWidget(parent), m_border(std::move(border))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(0);
    // The full width: a word-wrapped text inside gets its height for the width it really has.
    layout->addWidget(content);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

void Card::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintRounded(painter, rect(), 10, Theme::panel(), m_border.resolve());
}

SectionHeader::SectionHeader(const QString& text, QWidget* parent)
    : ThemedLabel(text.toUpper(), 11, Weight::Semibold, ThemeRole::Faint, parent)
{
    installHeadingFactory();
    setContentsMargins(0, 14, 0, 2);
    setProperty(HeadingProperty, true);
    setAccessibleName(this->text());
}

Pill::Pill(const QString& text, PillAccent accent, std::optional<QColor> color, QWidget* parent)
    : QWidget(parent), m_text(text), m_accent(accent), m_color(color)
{
    setFont(sizedFont(font(), 10, Weight::Semibold));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Pill::sizeHint() const
{
    return pillSize(font(), m_text);
}

QColor Pill::textColor() const
{
    if (m_color)
        return *m_color;
    return m_accent == PillAccent::Yes ? Theme::accent() : Theme::muted();
}

QColor Pill::fillColor() const
{
    if (m_color) {
        QColor fill = *m_color;
        fill.setAlphaF(0.16f);
        return fill;
    }
    return m_accent == PillAccent::Yes ? Theme::accentWash() : Theme::raised();
}

void Pill::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintPill(painter, rect(), m_text, textColor(), fillColor(), font());
}

DialogFrame::DialogFrame(const QString& title, int width, const QString& status, bool statusIsError,
                         QWidget* content, const QList<QWidget*>& buttons, QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(12);
    layout->addWidget(new ThemedLabel(title, 17, Weight::Semibold, ThemeRole::Text, this));
    if (content)
        layout->addWidget(content);
    m_status = new ThemedLabel(QString(), 12, Weight::Regular, ThemeRole::Muted, this);
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    for (QWidget* button : buttons)
        row->addWidget(button, 0, Qt::AlignVCenter);
    layout->addLayout(row);

    setFixedWidth(width);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Minimum);
    setStatus(status, statusIsError);
}

void DialogFrame::setStatus(const QString& status, bool statusIsError)
{
    m_status->setText(status);
    m_status->setColor(statusIsError ? ThemeRole::Danger : ThemeRole::Muted);
    // A hidden widget takes no room and no spacing in the layout.
    m_status->setVisible(!status.isEmpty());
}

void DialogFrame::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::panel());
}

} // namespace ostrel::app
