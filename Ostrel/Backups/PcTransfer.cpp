#include "Ostrel/Backups/PcTransfer.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/Demo/DemoIdentity.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/VaultCopy/PcTransferWords.h"
#include "OstrelVault/VaultBackup.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel::app {

namespace Words = core::PcTransferWords;

namespace {

QString text(std::string_view words) { return views::q(words); }

ThemedLabel* note(const QString& words)
{
    auto* label = new ThemedLabel(words, 12, Weight::Regular, ThemeRole::Muted);
    label->setWordWrap(true);
    return label;
}

QProgressBar* bar(double fraction)
{
    auto* progress = new QProgressBar;
    progress->setRange(0, 1000);
    progress->setValue(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 1000));
    progress->setTextVisible(false);
    progress->setFixedHeight(6);
    return progress;
}

} // namespace

std::string DeviceName::current()
{
    if (const auto demo = core::DemoIdentity::deviceName())
        return *demo;
    return vault::VaultBackup::machineName();
}

void PcTransferOpen::origin(AppState& app)
{
    const auto session = app.session;
    const auto workspace = app.workspace.get();
    if (!session || !workspace || !session->vault())
        return;
    std::string account;
    try {
        account = session->userId().description();
    } catch (const std::exception&) {
        return;
    }
    pairing::TransferOptions options;
    if (std::ranges::find(app.arguments(), std::string("--demo")) != app.arguments().end()) {
        options.allowLoopback = true;
        options.announce = false;
    }
    std::weak_ptr<core::AppSession> weakSession = session;
    auto provider = [weakSession]() -> std::shared_ptr<vault::VaultStore> {
        const auto held = weakSession.lock();
        return held ? held->vault() : nullptr;
    };
    std::weak_ptr<core::Workspace> weakWorkspace = workspace;
    auto model = std::make_shared<core::TransferOriginModel>(
        provider, account, DeviceName::current(), options, [weakWorkspace](const pairing::TransferAudit& record) {
            if (const auto held = weakWorkspace.lock())
                held->transferAudit(record);
        });
    std::weak_ptr<AppState> weakApp = app.weak_from_this();
    app.sheet.set(AppSheet(std::make_shared<WidgetSheet>(
        [weakApp, model] { return new TransferOriginDialog(weakApp, model); })));
}

TransferOriginDialog::TransferOriginDialog(std::weak_ptr<AppState> app,
                                           std::shared_ptr<core::TransferOriginModel> model, QWidget* parent)
    : QWidget(parent), m_app(std::move(app)), m_model(std::move(model)), m_ticker(new QTimer(this))
{
    setObjectName(QStringLiteral("transferOrigin"));
    new QVBoxLayout(this);
    layout()->setContentsMargins(0, 0, 0, 0);
    QPointer<TransferOriginDialog> self(this);
    m_model->onChanged = [self] {
        if (self)
            self->rebuild();
    };
    m_ticker->setInterval(100);
    connect(m_ticker, &QTimer::timeout, this, [this] { m_model->tick(); });
    rebuild();
}

TransferOriginDialog::~TransferOriginDialog()
{
    m_model->onChanged = nullptr;
    m_model->close();
}

void TransferOriginDialog::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_begun)
        return;
    m_begun = true;
    m_model->begin();
    m_ticker->start();
}

void TransferOriginDialog::closeSheet()
{
    if (const auto app = m_app.lock())
        app->sheet.set(std::nullopt);
}

void TransferOriginDialog::rebuild()
{
    while (auto* item = layout()->takeAt(0)) {
        if (auto* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    QList<QWidget*> buttons;
    auto button = [&buttons](const QString& title, bool primary, std::function<void()> run) {
        auto* made = new StyledButton(title, primary ? CompactPrimaryStyle() : CompactQuietStyle(Danger::No));
        if (primary)
            made->setDefault(true);
        else
            made->setShortcut(Qt::Key_Escape);
        connect(made, &QPushButton::clicked, made, [run = std::move(run)] { run(); });
        buttons << made;
    };
    const auto model = m_model;
    const auto& phase = m_model->phase();
    if (std::holds_alternative<core::TransferOriginModel::Starting>(phase) ||
        std::holds_alternative<core::TransferOriginModel::Waiting>(phase)) {
        column->addWidget(note(text(Words::originIntro)));
        auto* pin = new ThemedLabel(views::q(m_model->pin()), 40, Weight::Semibold, ThemeRole::Accent);
        pin->setObjectName(QStringLiteral("pin"));
        QFont mono = pin->font();
        mono.setFamily(QStringLiteral("monospace"));
        mono.setStyleHint(QFont::Monospace);
        pin->setFont(mono);
        pin->setAlignment(Qt::AlignCenter);
        pin->setTextInteractionFlags(Qt::TextSelectableByMouse);
        pin->setAccessibleName(QStringLiteral("PIN ") + views::q(m_model->pin()));
        column->addWidget(pin);
        column->addWidget(bar(m_model->remaining()));
        column->addWidget(note(views::q(m_model->secondsText())));
        column->addSpacing(8);
        column->addWidget(note(text(Words::originWaiting)));
        button(QStringLiteral("Cancel"), false, [this, model] {
            model->cancel();
            closeSheet();
        });
    } else if (const auto* asking = std::get_if<core::TransferOriginModel::Asking>(&phase)) {
        column->addWidget(new ThemedLabel(views::q(Words::ask(views::shownName(asking->name).toStdString(), asking->address)), 15,
                                          Weight::Regular, ThemeRole::Text));
        column->addSpacing(6);
        column->addWidget(note(text(Words::originAskNote)));
        button(QStringLiteral("Cancel"), false, [model] { model->cancel(); });
        button(QStringLiteral("Allow"), true, [model] { model->allow(); });
    } else if (const auto* sending = std::get_if<core::TransferOriginModel::Sending>(&phase)) {
        column->addWidget(bar(sending->percent / 100.0));
        QString words = text(Words::originSending);
        if (sending->percent >= 1)
            words += QStringLiteral(" %1%").arg(sending->percent);
        column->addWidget(note(words));
        button(QStringLiteral("Cancel"), false, [model] { model->cancel(); });
    } else if (std::holds_alternative<core::TransferOriginModel::Done>(phase)) {
        column->addWidget(
            new ThemedLabel(views::q(m_model->doneText()), 14, Weight::Regular, ThemeRole::Text));
        button(QStringLiteral("Close"), true, [this] { closeSheet(); });
    } else if (const auto* failed = std::get_if<core::TransferOriginModel::Failed>(&phase)) {
        column->addWidget(note(views::q(failed->text)));
        button(QStringLiteral("Close"), false, [this] { closeSheet(); });
        button(QStringLiteral("Get a new PIN"), true, [model] { model->begin(); });
    }
    layout()->addWidget(new DialogFrame(text(Words::originTitle), 520, QString(), false, content, buttons));
}

TransferDestinationDialog::TransferDestinationDialog(std::shared_ptr<core::TransferDestinationModel> model,
                                                     std::function<void()> close, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)), m_close(std::move(close))
{
    setObjectName(QStringLiteral("transferDestination"));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    m_input = new QWidget;
    auto* input = new QVBoxLayout(m_input);
    input->setContentsMargins(0, 0, 0, 0);
    input->setSpacing(10);
    input->addWidget(note(text(Words::destinationIntro)));
    input->addWidget(new ThemedLabel(text(Words::foundHeader), 11, Weight::Semibold, ThemeRole::Muted));
    m_list = new QWidget;
    new QVBoxLayout(m_list);
    m_list->layout()->setContentsMargins(0, 0, 0, 0);
    m_list->layout()->setSpacing(6);
    input->addWidget(m_list);
    const auto shared = m_model;
    m_address = new PlainField(QStringLiteral("Address or name of the other PC"));
    m_address->setObjectName(QStringLiteral("address"));
    m_address->onTextChanged([this, shared](const QString& typed) {
        shared->setAddress(typed.toStdString());
        fillFound();
    });
    auto* addressRow = new QHBoxLayout;
    addressRow->addWidget(new ThemedLabel(text(Words::addressLabel), 12, Weight::Regular, ThemeRole::Text));
    addressRow->addWidget(m_address, 1);
    input->addLayout(addressRow);
    input->addWidget(note(text(Words::addressHelp)));
    m_pin = new PlainField(QStringLiteral("PIN"), [shared] { shared->start(); });
    m_pin->setObjectName(QStringLiteral("pin"));
    QFont mono = m_pin->editor()->font();
    mono.setFamily(QStringLiteral("monospace"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(20);
    m_pin->editor()->setFont(mono);
    m_pin->onTextChanged([shared](const QString& typed) { shared->setPin(typed.toStdString()); });
    auto* pinRow = new QHBoxLayout;
    pinRow->addWidget(new ThemedLabel(text(Words::pinLabel), 12, Weight::Regular, ThemeRole::Text));
    pinRow->addWidget(m_pin, 1);
    input->addLayout(pinRow);
    column->addWidget(m_input);

    m_working = new QWidget;
    new QVBoxLayout(m_working);
    m_working->layout()->setContentsMargins(0, 0, 0, 0);
    column->addWidget(m_working);
    m_done = new ThemedLabel(QStringLiteral("Done. The vault is next."), 14, Weight::Regular, ThemeRole::Text);
    column->addWidget(m_done);

    m_cancel = new StyledButton(QStringLiteral("Cancel"), CompactQuietStyle(Danger::No));
    m_cancel->setShortcut(Qt::Key_Escape);
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // A running copy is asked to stop and the dialog stays; with nothing running it closes.
        if (m_model->cancel() && m_close)
            m_close();
    });
    m_start = new StyledButton(text(Words::startButton), CompactPrimaryStyle());
    m_start->setDefault(true);
    connect(m_start, &QPushButton::clicked, this, [this] { m_model->start(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_frame = new DialogFrame(text(Words::destinationTitle), 540, QString(), true, content, {m_cancel, m_start});
    layout->addWidget(m_frame);
    QPointer<TransferDestinationDialog> self(this);
    m_model->onChanged = [self] {
        if (self)
            self->update();
    };
    update();
}

TransferDestinationDialog::~TransferDestinationDialog()
{
    m_model->onChanged = nullptr;
    m_model->close();
}

void TransferDestinationDialog::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_listening)
        return;
    m_listening = true;
    m_model->startListening();
}

namespace {

std::string foundKey(const pairing::FoundPc& pc)
{
    return pc.address.text() + "|" + std::to_string(pc.port);
}

void styleRow(QPushButton& row)
{
    const bool picked = row.property("picked").toBool();
    row.setStyleSheet(QStringLiteral("QPushButton{text-align:left;padding:8px 10px;border-radius:6px;"
                                     "background:%1;border:1px solid %2;color:%3;}")
                          .arg(Theme::color(picked ? ThemeRole::AccentWash : ThemeRole::Raised).name(),
                               Theme::color(picked ? ThemeRole::Accent : ThemeRole::Line).name(),
                               Theme::color(ThemeRole::Text).name()));
}

} // namespace

QPushButton* TransferDestinationDialog::makeRow(const std::string& key)
{
    auto* row = new QPushButton;
    row->setObjectName(QStringLiteral("found"));
    row->setCursor(Qt::PointingHandCursor);
    row->setProperty("picked", false);
    Theme::follow(*row, [row] { styleRow(*row); });
    connect(row, &QPushButton::clicked, this, [this, key] {
        const auto& found = m_model->found();
        const auto pc = std::find_if(found.begin(), found.end(), [&](const pairing::FoundPc& p) { return foundKey(p) == key; });
        if (pc == found.end())
            return;
        m_model->choose(*pc);
        if (!m_address->text().isEmpty())
            m_address->setText(QString());
        fillFound();
    });
    return row;
}

void TransferDestinationDialog::fillFound()
{
    const auto& found = m_model->found();
    const auto& chosen = m_model->chosen();
    auto* layout = static_cast<QVBoxLayout*>(m_list->layout());
    if (!m_none) {
        m_none = note(text(Words::nonePlaceholder));
        layout->addWidget(m_none);
    }
    std::map<std::string, QPushButton*> kept;
    for (const auto& pc : found) {
        const std::string key = foundKey(pc);
        if (kept.count(key))
            continue;
        auto at = m_rows.find(key);
        kept[key] = at != m_rows.end() ? at->second : makeRow(key);
        if (at != m_rows.end())
            m_rows.erase(at);
    }
    for (auto& [key, gone] : m_rows) {
        layout->removeWidget(gone);
        gone->deleteLater();
    }
    m_rows = std::move(kept);
    int index = 0;
    for (const auto& pc : found) {
        QPushButton* row = m_rows[foundKey(pc)];
        const QString name = views::shownName(pc.name);
        const QString address = views::q(pc.address.text());
        const QString label = name + QStringLiteral("   ") + address;
        if (row->text() != label) {
            row->setText(label);
            row->setAccessibleName(name + QStringLiteral(" at ") + address);
        }
        const bool picked = chosen && chosen->address == pc.address && chosen->port == pc.port;
        if (row->property("picked").toBool() != picked) {
            row->setProperty("picked", picked);
            styleRow(*row);
        }
        if (layout->indexOf(row) != index) {
            // Moved, not made again: a focused row keeps the focus.
            layout->removeWidget(row);
            layout->insertWidget(index, row);
        }
        ++index;
    }
    m_none->setVisible(found.empty());
}

std::vector<QWidget*> TransferDestinationDialog::foundRows() const
{
    std::vector<QWidget*> out;
    for (int i = 0; i < m_list->layout()->count(); ++i)
        if (auto* widget = m_list->layout()->itemAt(i)->widget(); widget && widget != m_none)
            out.push_back(widget);
    return out;
}

void TransferDestinationDialog::update()
{
    const auto& phase = m_model->phase();
    const bool input = std::holds_alternative<core::TransferDestinationModel::Input>(phase);
    const auto* working = std::get_if<core::TransferDestinationModel::Working>(&phase);
    m_input->setVisible(input);
    m_done->setVisible(std::holds_alternative<core::TransferDestinationModel::Done>(phase));
    m_start->setVisible(input);
    m_working->setVisible(working != nullptr);
    if (working) {
        while (auto* item = m_working->layout()->takeAt(0)) {
            if (auto* widget = item->widget())
                widget->deleteLater();
            delete item;
        }
        m_working->layout()->addWidget(bar(working->fraction));
        m_working->layout()->addWidget(note(views::q(working->text)));
    }
    if (input)
        fillFound();
    m_frame->setStatus(views::q(m_model->message()), true);
}

QWidget* pcTransferCard(std::weak_ptr<AppState> app)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(note(text(Words::originCardNote)));
    auto* row = new QHBoxLayout;
    auto* open = new StyledButton(text(Words::originButton), CompactQuietStyle(Danger::No));
    open->setObjectName(QStringLiteral("copyToAnotherPc"));
    QObject::connect(open, &QPushButton::clicked, open, [app] {
        if (const auto held = app.lock())
            PcTransferOpen::origin(*held);
    });
    row->addWidget(open);
    row->addStretch(1);
    column->addLayout(row);
    return new Card(ThemeRole::Line, 14, content);
}

} // namespace ostrel::app
