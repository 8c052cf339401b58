#include "Ostrel/App/StartupProblem.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/Theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace ostrel::app {

StartupProblem::StartupProblem(const std::string& message, QWidget* parent) : QWidget(parent), m_label(new QLabel(this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setWordWrap(true);
    // The paths it names can be copied.
    m_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_label, 0, Qt::AlignCenter);
    setMessage(message);
}

void StartupProblem::setMessage(const std::string& message)
{
    m_label->setText(message.empty() ? QStringLiteral("Starting…") : views::q(message));
    Theme::textColour(m_label, ThemeRole::Text);
}

QString StartupProblem::shownText() const
{
    return m_label->text();
}

void StartupProblem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::bg());
}

} // namespace ostrel::app
