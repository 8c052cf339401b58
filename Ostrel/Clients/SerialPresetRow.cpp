#include "Ostrel/Clients/SerialPresetRow.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/FormRows.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace ostrel::app {

SerialPresetRow::SerialPresetRow(std::shared_ptr<ClientDialogModel> model, std::unique_ptr<SerialPresetChoice> choice,
                                 QWidget* parent)
    : QWidget(parent), m_model(std::move(model)),
      m_choice(choice ? std::move(choice) : std::make_unique<SerialPresetChoice>(m_model))
{
    ChoiceItems<std::string> items{{"Custom", ""}};
    std::vector<std::pair<size_t, std::string>> headers;
    for (const auto& [vendor, presets] : core::SerialPresets::byVendor(m_choice->presets())) {
        headers.emplace_back(items.size(), vendor);
        for (const auto& preset : presets)
            items.emplace_back(preset.menuLabel(), preset.id);
    }
    auto* picker = m_choice.get();
    m_menu = new Choice(Binding<std::string>{[picker] { return picker->selection(); },
                                             [picker](std::string id) { picker->choose(id); }},
                        std::move(items), std::move(headers));
    m_menu->setAccessibleName(QStringLiteral("Preset"));
    m_detect = new StyledButton(QStringLiteral("Detect speed"), CompactQuietStyle(Danger::No));
    m_detect->setAutoDefault(false);
    m_detect->setToolTip(views::q(SerialPresetChoice::detectHelp));
    QObject::connect(m_detect, &QPushButton::clicked, this, [this] { m_choice->detect(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(new Labeled(QStringLiteral("Preset (fills in the fields below)"), m_menu), 1, Qt::AlignBottom);
    auto* button = new QVBoxLayout;
    button->setContentsMargins(0, 0, 0, 2);
    button->addWidget(m_detect);
    row->addLayout(button);
    row->setAlignment(button, Qt::AlignBottom);
    layout->addLayout(row);
    m_note = noteLabel(QString(), 12, ThemeRole::Muted, this);
    m_note->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_note);

    m_choice->changed = [this] { refresh(); };
    m_observer = m_model->observe([this] { refresh(); });
    refresh();
}

SerialPresetRow::~SerialPresetRow()
{
    m_model->removeObserver(m_observer);
    m_choice->changed = nullptr;
}

void SerialPresetRow::refresh()
{
    m_menu->refresh();
    const bool running = m_choice->isDetecting();
    m_detect->setText(running ? QStringLiteral("Detecting\u2026") : QStringLiteral("Detect speed"));
    m_detect->setEnabled(!running);
    const QString note = views::q(m_choice->note());
    m_note->setText(note);
    m_note->setAccessibleName(note);
    m_note->setVisible(!note.isEmpty());
}

} // namespace ostrel::app
