#pragma once
// A push button drawn in one of the application's button styles (ButtonLook.h). It
// reads its enabled state (which Qt inherits from the enclosing widgets) and its pressed state
// at every paint. Main thread.

#include "Ostrel/UI/ButtonLook.h"

#include <QPushButton>

namespace ostrel::app {

class StyledButton : public QPushButton {
public:
    StyledButton(const QString& text, ButtonStyle style, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    const ButtonStyle& buttonStyle() const { return m_style; }
    ButtonAppearance currentLook() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ButtonStyle m_style;
};

} // namespace ostrel::app
