#include "Ostrel/UI/Buttons.h"

#include "Ostrel/UI/Theme.h"

#include <QPainter>

namespace ostrel::app {

StyledButton::StyledButton(const QString& text, ButtonStyle style, QWidget* parent)
    : QPushButton(text, parent), m_style(style)
{
    QFont f = font();
    f.setPixelSize(m_style.fontSize);
    f.setWeight(m_style.weight == FontWeight::Semibold ? QFont::DemiBold : QFont::Normal);
    setFont(f);
    setFixedHeight(m_style.height);
    setSizePolicy(m_style.width == ButtonWidth::FillsRow ? QSizePolicy::Expanding : QSizePolicy::Fixed,
                  QSizePolicy::Fixed);
}

QSize StyledButton::sizeHint() const
{
    const int label = fontMetrics().horizontalAdvance(text());
    return {label + 2 * std::max(m_style.horizontalInset, 8), m_style.height};
}

QSize StyledButton::minimumSizeHint() const
{
    return m_style.width == ButtonWidth::FillsRow ? QSize(0, m_style.height) : sizeHint();
}

ButtonAppearance StyledButton::currentLook() const
{
    return resolve(m_style, isEnabled() ? Enabled::Yes : Enabled::No, isDown() ? Pressed::Yes : Pressed::No);
}

void StyledButton::paintEvent(QPaintEvent*)
{
    const ButtonAppearance look = currentLook();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(look.opacity);
    QColor fill = Theme::color(look.fill);
    fill.setAlphaF(static_cast<float>(fill.alphaF() * look.fillOpacity));
    const QRectF shape = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(look.border ? QPen(Theme::color(*look.border), 1.0) : QPen(Qt::NoPen));
    painter.setBrush(fill);
    painter.drawRoundedRect(shape, m_style.cornerRadius, m_style.cornerRadius);
    painter.setPen(Theme::color(look.label));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
    if (hasFocus() && isEnabled()) {
        QColor ring = Theme::accent();
        ring.setAlphaF(0.6f);
        painter.setPen(QPen(ring, 1.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(shape.adjusted(1, 1, -1, -1), m_style.cornerRadius - 1, m_style.cornerRadius - 1);
    }
}

} // namespace ostrel::app
