#include "Ostrel/Clients/ClientElevationSection.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/Clients/ClientDialogModel.h"
#include "Ostrel/UI/FormRows.h"
#include "OstrelAppCore/Control/ControlElevation.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

ChoiceItems<int64_t> minutes(const std::vector<core::ControlElevation::Choice>& choices)
{
    ChoiceItems<int64_t> out;
    for (const auto& [title, count] : choices)
        out.emplace_back(title, count);
    return out;
}

} // namespace

ClientElevationSection::ClientElevationSection(std::shared_ptr<ClientDialogModel> model, QWidget* parent)
    : QWidget(parent), m_model(std::move(model))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* heading = new ThemedLabel(QStringLiteral("AI TOOLS: SUDO"), 11, Weight::Semibold, ThemeRole::Faint, this);
    heading->setContentsMargins(0, 6, 0, 0);
    layout->addWidget(heading);

    m_mode = new Choice(bind(m_model->elevation),
                        ChoiceItems<std::string>{{"Off", "off"}, {"On", "on"}, {"On for a set time", "timed"}});
    m_mode->setFixedWidth(230);
    auto* modeRow = new QWidget(this);
    auto* modeLine = new QHBoxLayout(modeRow);
    modeLine->setContentsMargins(0, 0, 0, 0);
    modeLine->addWidget(m_mode);
    modeLine->addStretch(1);
    layout->addWidget(new Labeled(QStringLiteral("Let AI tools run commands as root (sudo) on this host"), modeRow, this));

    m_window = new QWidget(this);
    auto* window = new QHBoxLayout(m_window);
    window->setContentsMargins(0, 0, 0, 0);
    window->setSpacing(12);
    m_starts = new Choice(bind(m_model->elevationStartIn), minutes(core::ControlElevation::startChoices));
    m_lasts = new Choice(bind(m_model->elevationLasts), minutes(core::ControlElevation::durationChoices));
    window->addWidget(new Labeled(QStringLiteral("Starts"), m_starts), 1, Qt::AlignTop);
    window->addWidget(new Labeled(QStringLiteral("Lasts"), m_lasts), 1, Qt::AlignTop);
    layout->addWidget(m_window);

    m_description = noteLabel(QString(), 12, ThemeRole::Text, this);
    m_note = noteLabel(QString(), 12, ThemeRole::Muted, this);
    layout->addWidget(m_description);
    layout->addWidget(m_note);
    setAccessibleName(QStringLiteral("AI tools: sudo"));

    m_tick.setInterval(RefreshSeconds * 1000);
    QObject::connect(&m_tick, &QTimer::timeout, this, [this] { refresh(); });
    m_tick.start();
    m_observer = m_model->observe([this] { refresh(); });
    refresh();
}

ClientElevationSection::~ClientElevationSection()
{
    m_model->removeObserver(m_observer);
}

void ClientElevationSection::refresh()
{
    const std::string& mode = m_model->elevation.get();
    m_mode->refresh();
    m_starts->refresh();
    m_lasts->refresh();
    m_window->setVisible(mode == "timed");
    const auto at = now();
    m_description->setText(
        views::q(core::ControlElevation::describe(m_model->elevationDraft(at), at, timeZone)));
    if (mode == "off") {
        m_note->setText(QStringLiteral(
            "AI tools run commands as the signed-in user only, and you type sudo's password yourself."));
        m_note->setColor(ThemeRole::Muted);
    } else {
        // An AI tool's commands can change what runs on the host (start-up files, ~/.ssh/rc,
        // the PATH), so whatever the host's programs are given could reach it: the saved
        // password is never one of them for AI tools, and in the person's own tab it waits
        // for their click, since the prompt there may come from such a program.
        QString note = QStringLiteral(
            "This lets AI tools run as root only the commands a sudoers rule with NOPASSWD allows (for example \"ana "
            "ALL=(root) NOPASSWD: /usr/bin/systemctl restart nginx\"), never with the saved password");
        note += m_model->hasPasswordForSudo()
                    ? QStringLiteral(", which fills sudo's prompt in your own tab only when you click the notice there.")
                    : QStringLiteral(".");
        m_note->setText(note);
        m_note->setColor(ThemeRole::Muted);
    }
}

} // namespace ostrel::app
