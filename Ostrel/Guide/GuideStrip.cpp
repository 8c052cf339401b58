#include "Ostrel/Guide/GuideStrip.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/Guide/SystemBrowser.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/Theme.h"

#include <QApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

QString q(const std::string& text)
{
    return views::q(text);
}

} // namespace

GuideStrip* GuideStrip::forDialog(std::shared_ptr<core::Workspace> workspace, std::string service,
                                  std::optional<std::string> socket)
{
    auto strip = std::make_shared<QPointer<GuideStrip>>();
    GuideController::Parts parts;
    parts.opener = std::make_shared<SystemBrowser>();
    parts.confirm = [](const std::string& title, const std::string& message) {
        return Prompts::confirm(title, message, "Continue", Destructive::No);
    };
    parts.bringForward = [strip] {
        if (!*strip)
            return;
        QWidget* window = (*strip)->window();
        // Wayland refuses to let a program raise itself; asking for attention is what it allows.
        if (QGuiApplication::platformName().startsWith(QStringLiteral("wayland"))) {
            QApplication::alert(window);
            return;
        }
        window->raise();
        window->activateWindow();
    };
    parts.socket = std::move(socket);
    auto* made = new GuideStrip(GuideController::make(std::move(workspace), std::move(parts)), std::move(service));
    *strip = made;
    return made;
}

GuideStrip::GuideStrip(std::shared_ptr<GuideController> controller, std::string service, QWidget* parent)
    : QWidget(parent), m_controller(std::move(controller)), m_service(std::move(service))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    m_button = new StyledButton(QString(), QuietButtonStyle());
    m_button->setFixedWidth(260);
    m_button->setToolTip(QStringLiteral("Ostrel takes you to the right page and checks your settings. It never reads the token."));
    column->addWidget(m_button, 0, Qt::AlignLeft);
    m_box = new QFrame;
    m_box->setObjectName(QStringLiteral("guideStatus"));
    Theme::follow(*m_box, [box = m_box] {
        box->setStyleSheet(QStringLiteral("QFrame#guideStatus { background: %1; border: 1px solid %2; border-radius: 8px; }")
                               .arg(Theme::color(ThemeRole::Raised).name(), Theme::color(ThemeRole::Line).name()));
    });
    auto* row = new QHBoxLayout(m_box);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(8);
    m_status = new QLabel;
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = m_status->font();
    font.setPointSizeF(12.5);
    m_status->setFont(font);
    row->addWidget(m_status, 1);
    m_finish = new StyledButton(QStringLiteral("Finish"), CompactQuietStyle(Danger::No));
    m_cancel = new StyledButton(QStringLiteral("Cancel"), CompactQuietStyle(Danger::No));
    row->addWidget(m_finish);
    row->addWidget(m_cancel);
    column->addWidget(m_box);

    connect(m_button, &QPushButton::clicked, this, [this] { m_controller->press(m_service); });
    connect(m_finish, &QPushButton::clicked, this, [this] { m_controller->flow().finish(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { m_controller->flow().cancel(); });
    m_observer = m_controller->tick().observe([this] { update(); });
    update();
}

GuideStrip::~GuideStrip()
{
    m_controller->tick().removeObserver(m_observer);
    m_controller->close();
}

void GuideStrip::setService(std::string service)
{
    if (service == m_service)
        return;
    m_service = std::move(service);
    m_controller->flow().serviceChanged();
    m_controller->refresh();
}

void GuideStrip::update()
{
    auto& flow = m_controller->flow();
    const auto title = flow.buttonText(m_service);
    const bool running = flow.isRunning();
    m_button->setVisible(title.has_value());
    m_button->setText(q(title.value_or("")));
    m_button->setEnabled(!running);
    const std::string text = flow.stripText(std::chrono::system_clock::now());
    m_box->setVisible(!text.empty());
    m_status->setText(q(text));
    m_finish->setVisible(running);
    m_cancel->setVisible(running);
    setVisible(title.has_value() || !text.empty());
}

} // namespace ostrel::app
