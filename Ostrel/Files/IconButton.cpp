#include "Ostrel/Files/IconButton.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/Symbols.h"

#include <QPainter>

namespace ostrel::app {

IconButton::IconButton(const std::string& icon, const std::string& help, std::optional<ThemeColor> tint,
                       std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), m_tint(std::move(tint))
{
    setFixedSize(26, 26);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setIcon(icon);
    setHelp(help);
    if (action)
        connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] { action(); });
}

void IconButton::setIcon(const std::string& icon)
{
    m_icon = views::q(icon);
    update();
}

void IconButton::setHelp(const std::string& help)
{
    setToolTip(views::q(help));
    setAccessibleName(views::q(help));
}

void IconButton::setTint(std::optional<ThemeColor> tint)
{
    m_tint = std::move(tint);
    update();
}

QColor IconButton::tintColor() const
{
    return m_tint ? m_tint->resolve() : Theme::muted();
}

void IconButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(opacity());
    QFont f = font();
    f.setPixelSize(14);
    painter.setFont(f);
    painter.setPen(tintColor());
    painter.drawText(rect(), Qt::AlignCenter, symbolGlyph(m_icon.toStdString(), f));
}

} // namespace ostrel::app
