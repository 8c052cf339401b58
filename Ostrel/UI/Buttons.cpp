#include "Ostrel/UI/Buttons.h"

#include "Ostrel/UI/ItemPainting.h"
#include "Ostrel/UI/Theme.h"

#include <QPainter>

namespace ostrel::app {

StyledButton::StyledButton(const QString& text, ButtonStyle style, QWidget* parent)
    : QPushButton(text, parent), m_style(style)
{
    setFont(buttonFont(font(), m_style));
    setFixedHeight(m_style.height);
    setSizePolicy(m_style.width == ButtonWidth::FillsRow ? QSizePolicy::Expanding : QSizePolicy::Fixed,
                  QSizePolicy::Fixed);
}

QSize StyledButton::sizeHint() const
{
    return buttonSize(font(), m_style, text());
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
    QPainter painter(this);
    paintButton(painter, rect(), text(), m_style, currentLook(), hasFocus() && isEnabled() ? Focused::Yes : Focused::No,
                font());
}

} // namespace ostrel::app
