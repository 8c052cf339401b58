#include "Ostrel/VaultCopy/TransferDestinationDialog.h"

#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Theme.h"

#include <QHBoxLayout>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

ThemedLabel* note(const QString& text)
{
    auto* label = new ThemedLabel(text, 12, Weight::Regular, ThemeRole::Muted);
    label->setWordWrap(true);
    return label;
}

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

const char* const networkNote = "Your computer's firewall may keep the two computers from seeing each other: allow "
                                "Ostrel on the local network. Without it, the two computers can't see each other.";

} // namespace

TransferDestinationDialog::TransferDestinationDialog(std::shared_ptr<core::TransferDestinationModel> model,
                                                     std::function<void()> close, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)), m_close(std::move(close))
{
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_model->onChanged = [this, alive = std::weak_ptr<bool>(m_alive)] {
        if (alive.expired())
            return;
        // After the model's own change, so typing in a field is never rebuilt under the cursor.
        QMetaObject::invokeMethod(this, [this, alive] {
            if (!alive.expired())
                rebuild();
        }, Qt::QueuedConnection);
    };
    rebuild();
}

TransferDestinationDialog::~TransferDestinationDialog()
{
    *m_alive = false;
    m_model->onChanged = nullptr;
    if (m_listening)
        m_model->close();
}

void TransferDestinationDialog::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!m_listening) {
        m_listening = true;
        m_model->startListening();
    }
}

void TransferDestinationDialog::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (m_listening) {
        m_listening = false;
        m_model->close();
    }
}

std::string TransferDestinationDialog::shown() const
{
    std::string out = std::to_string(m_model->phase().index()) + "|" + m_model->message() + "|";
    if (const auto* working = std::get_if<core::TransferDestinationModel::Working>(&m_model->phase()))
        out += working->text + std::to_string(working->fraction);
    for (const auto& pc : m_model->found())
        out += "|" + pc.name + "@" + pc.address.text() + ":" + std::to_string(pc.port);
    if (m_model->chosen())
        out += "|chosen " + m_model->chosen()->address.text() + ":" + std::to_string(m_model->chosen()->port);
    return out;
}

void TransferDestinationDialog::rebuild()
{
    // Only when what the dialog shows changed: the list's refresh ticks often.
    const std::string now = shown();
    if (m_frame && now == m_shown)
        return;
    m_shown = now;
    // The typed texts stay where they were when the list around them changes.
    const bool hadFocus = m_pin && m_pin->editor()->hasFocus();
    const bool addressFocus = m_address && m_address->editor()->hasFocus();
    if (m_frame) {
        m_layout->removeWidget(m_frame);
        m_frame->deleteLater();
    }
    m_address = nullptr;
    m_pin = nullptr;
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    QList<QWidget*> buttons;

    auto* cancel = new StyledButton(QStringLiteral("Cancel"), CompactQuietStyle(Danger::No));
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, cancel, [this] {
        if (m_model->cancel() && m_close)
            m_close();
    });
    buttons.push_back(cancel);

    const auto& phase = m_model->phase();
    if (const auto* working = std::get_if<core::TransferDestinationModel::Working>(&phase)) {
        auto* bar = new QProgressBar;
        bar->setRange(0, 1000);
        bar->setValue(static_cast<int>(working->fraction * 1000));
        bar->setTextVisible(false);
        column->addWidget(bar);
        column->addWidget(note(q(working->text)));
    } else if (std::holds_alternative<core::TransferDestinationModel::Done>(phase)) {
        column->addWidget(new ThemedLabel(QStringLiteral("Done. The vault is next."), 14, Weight::Regular, ThemeRole::Text));
    } else {
        column->addWidget(note(QStringLiteral(
            "On the other PC, sign in to the same account, open Ostrel, and choose to copy its vault to another PC. It "
            "shows an 8-character PIN for 30 seconds. Pick that PC here and type the PIN.")));
        auto* header = new ThemedLabel(QStringLiteral("PCs found on your network"), 11, Weight::Regular, ThemeRole::Muted);
        column->addWidget(header);
        if (m_model->found().empty()) {
            column->addWidget(note(QStringLiteral("Looking for PCs on your network… None yet. Start the copy on the "
                                                  "other PC, then this list fills in.")));
        } else {
            auto* list = new QVBoxLayout;
            list->setSpacing(6);
            for (const auto& pc : m_model->found()) {
                const bool selected = m_model->chosen() && m_model->chosen()->address == pc.address
                    && m_model->chosen()->port == pc.port;
                auto* row = new QPushButton;
                row->setFlat(true);
                row->setObjectName(QStringLiteral("found"));
                row->setAccessibleName(q(pc.name) + QStringLiteral(" at ") + q(pc.address.text()));
                row->setText(q(pc.name) + QStringLiteral("   ") + q(pc.address.text()));
                row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 8px 10px; border-radius: 6px; "
                                                  "background: %1; border: 1px solid %2; color: %3; }")
                                       .arg((selected ? Theme::accentWash() : Theme::raised()).name(QColor::HexArgb),
                                            (selected ? Theme::accent() : Theme::line()).name(), Theme::text().name()));
                QObject::connect(row, &QPushButton::clicked, row, [this, pc] { m_model->choose(pc); });
                list->addWidget(row);
            }
            column->addLayout(list);
        }
        m_address = new PlainField(QStringLiteral("Address or name of the other PC"), [] {});
        m_address->setText(q(m_model->address()));
        m_address->onTextChanged([this](const QString& text) { m_model->setAddress(text.toStdString()); });
        column->addWidget(new Labeled(QStringLiteral("Type an address"), m_address));
        column->addWidget(note(QStringLiteral("For a PC that isn't listed, for example over a VPN such as Tailscale: its "
                                              "name or address, like 100.64.1.2 or office-pc.")));
        m_pin = new PlainField(QStringLiteral("PIN"), [this] { m_model->start(); });
        QFont mono(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(20);
        m_pin->editor()->setFont(mono);
        m_pin->setText(q(m_model->pin()));
        m_pin->onTextChanged([this](const QString& text) { m_model->setPin(text.toStdString()); });
        column->addWidget(new Labeled(QStringLiteral("PIN (8 letters and numbers)"), m_pin));
        column->addWidget(note(QString::fromUtf8(networkNote)));

        auto* copy = new StyledButton(QStringLiteral("Copy the vault"), CompactPrimaryStyle());
        copy->setObjectName(QStringLiteral("copyVault"));
        copy->setDefault(true);
        QObject::connect(copy, &QPushButton::clicked, copy, [this] { m_model->start(); });
        buttons.push_back(copy);
    }
    m_frame = new DialogFrame(QStringLiteral("Copy a vault from another PC"), 540, q(m_model->message()), true, content,
                              buttons, this);
    m_layout->addWidget(m_frame);
    if (hadFocus && m_pin)
        m_pin->editor()->setFocus();
    else if (addressFocus && m_address)
        m_address->editor()->setFocus();
}

} // namespace ostrel::app
