#include "Ostrel/Clients/ClientDialog.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/Clients/ClientDialogModel.h"
#include "Ostrel/Clients/ClientElevationSection.h"
#include "Ostrel/Clients/SerialPresetRow.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/DialogKeys.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FilePanels.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Theme.h"
#include "OstrelAppCore/Team/TeamSummary.h"

#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

QString q(const std::string& text)
{
    return views::q(text);
}

// Controls side by side, top-aligned, 12 apart; a width fixes a column, 0 shares the rest.
QWidget* row(std::initializer_list<std::pair<QWidget*, int>> columns, Qt::Alignment align = Qt::AlignTop)
{
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    for (const auto& [widget, width] : columns) {
        if (width > 0)
            widget->setFixedWidth(width);
        layout->addWidget(widget, width > 0 ? 0 : 1, align);
    }
    return holder;
}

QWidget* column(std::initializer_list<QWidget*> rows, int spacing)
{
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (auto* each : rows)
        layout->addWidget(each);
    return holder;
}

QFont sized(QFont font, int pixelSize)
{
    font.setPixelSize(pixelSize);
    return font;
}

} // namespace

ClientDialog::ClientDialog(std::shared_ptr<ClientDialogModel> model, Actions actions, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)), m_actions(std::move(actions))
{
    build();
    m_observer = m_model->observe([this] { refresh(); });
    refresh();
}

ClientDialog::~ClientDialog()
{
    m_model->removeObserver(m_observer);
}

void ClientDialog::build()
{
    setFixedWidth(Width);
    setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 22, 22, 22);
    layout->setSpacing(0);
    // The sheet is as tall as what it shows: rows that appear make it grow.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    m_title = new ThemedLabel(m_model->editing ? QStringLiteral("Edit client") : QStringLiteral("New client"), 17,
                              Weight::Semibold, ThemeRole::Text, this);
    layout->addWidget(m_title);
    layout->addSpacing(14);

    m_rows = new QWidget;
    auto* rows = new QVBoxLayout(m_rows);
    rows->setContentsMargins(0, 0, 6, 0);
    rows->setSpacing(12);
    const auto menu = [this](auto binding, auto items) {
        auto* choice = new Choice(std::move(binding), std::move(items));
        m_refreshers.push_back([choice] { choice->refresh(); });
        return choice;
    };
    auto& model = *m_model;

    rows->addWidget(row({{new Labeled("Name", textField(model.name, "Name")), 0},
                         {new Labeled("Protocol", menu(bind(model.protocolName),
                                                       ChoiceItems<std::string>{{"SSH", "ssh"},
                                                                                {"Telnet", "telnet"},
                                                                                {"Serial port", "serial"},
                                                                                {"Raw TCP", "raw"},
                                                                                {"Local shell", "local"}})),
                          170}}));
    m_hostRow = row({{new Labeled("Host", textField(model.host, "Host name or address")), 0},
                     {new Labeled("Port", textField(model.port, "Port")), 90}});
    rows->addWidget(m_hostRow);
    m_ssh = buildSsh();
    rows->addWidget(m_ssh);
    m_serial = buildSerial();
    rows->addWidget(m_serial);

    ChoiceItems<std::string> shells;
    for (const auto& shell : model.shells)
        shells.emplace_back(shell.name, shell.name);
    m_local = row({{new Labeled("Shell", menu(bind(model.shellName), shells)), 170},
                   {new Labeled("Extra arguments", textField(model.localArgs, "Arguments")), 0}});
    rows->addWidget(m_local);

    ChoiceItems<std::optional<data::Guid>> folders{{"No folder", std::nullopt}};
    for (const auto& folder : model.folders)
        folders.emplace_back(folder.name, folder.id);
    ChoiceItems<std::optional<std::string>> colours(ClientDialogModel::colours.begin(), ClientDialogModel::colours.end());
    rows->addWidget(row({{new Labeled("Folder", menu(bind(model.folderId), folders)), 0},
                         {new Labeled("Tab colour", menu(bind(model.color), colours)), 0}}));

    if (model.sharingId) {
        auto* id = new QLineEdit(q(*model.sharingId));
        id->setReadOnly(true);
        id->setFrame(false);
        id->setFont(sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), 12));
        id->setAccessibleName(QStringLiteral("Sharing id"));
        QPalette ground = id->palette();
        ground.setColor(QPalette::Base, Qt::transparent);
        id->setPalette(ground);
        m_copy = new StyledButton(QStringLiteral("Copy"), CompactQuietStyle(Danger::No));
        m_copy->setAutoDefault(false);
        m_copy->setAccessibleName(QStringLiteral("Copy the sharing id"));
        QObject::connect(m_copy, &QPushButton::clicked, this, [this] {
            auto* clipboard = QGuiApplication::clipboard();
            clipboard->clear();
            clipboard->setText(q(*m_model->sharingId));
        });
        auto* idRow = new QWidget;
        auto* line = new QHBoxLayout(idRow);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        line->addWidget(id, 1, Qt::AlignVCenter);
        line->addWidget(m_copy, 0, Qt::AlignVCenter);
        m_sharing = column({new Labeled("Sharing id", idRow), noteLabel(q(core::TeamSharing::help()), 12, ThemeRole::Muted)}, 6);
        rows->addWidget(m_sharing);
    }

    auto* ai = new QCheckBox(QStringLiteral("Let the AI see this session's output"));
    ai->setFont(sized(ai->font(), 12));
    QObject::connect(ai, &QCheckBox::clicked, this, [this](bool on) { m_model->aiAllowed.set(on); });
    m_refreshers.push_back([this, ai] { ai->setChecked(m_model->aiAllowed.get()); });
    rows->addWidget(ai);

    m_elevation = new ClientElevationSection(m_model);
    rows->addWidget(m_elevation);

    m_appearance = new TextButton(QStringLiteral("Appearance (font, size, colours)\u2026"), 12, ThemeRole::Accent);
    if (model.editing) {
        m_appearance->setToolTip(QStringLiteral("This client's own terminal look"));
    } else {
        m_appearance->setEnabled(false);
        m_appearance->setColor(ThemeRole::Faint);
        m_appearance->setToolTip(
            QStringLiteral("Save the client first, then edit its look. The app-wide look is in Settings."));
    }
    QObject::connect(m_appearance, &QPushButton::clicked, this, [this] {
        if (m_model->editing && m_actions.appearance)
            m_actions.appearance(*m_model->editing);
    });
    rows->addWidget(m_appearance);

    m_advancedSwitch = new TextButton(QStringLiteral("Advanced"), 12, ThemeRole::Accent);
    QObject::connect(m_advancedSwitch, &QPushButton::clicked, this,
                     [this] { m_model->showAdvanced.set(!m_model->showAdvanced.get()); });
    rows->addWidget(m_advancedSwitch);
    m_advanced = buildAdvanced();
    rows->addWidget(m_advanced);
    rows->addStretch(1);

    m_scroll = new QScrollArea(this);
    m_scroll->setWidget(m_rows);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_scroll->setFixedWidth(Width - 44);   // with the padding, the sheet's width
    m_scroll->viewport()->setAutoFillBackground(false);
    m_rows->setAutoFillBackground(false);
    layout->addWidget(m_scroll, 1);

    m_errorRow = new QWidget(this);
    auto* errorLayout = new QVBoxLayout(m_errorRow);
    errorLayout->setContentsMargins(0, 10, 0, 0);
    m_error = new ThemedLabel(QString(), 12, Weight::Regular, ThemeRole::Danger, m_errorRow);
    m_error->setWordWrap(true);
    errorLayout->addWidget(m_error);
    layout->addWidget(m_errorRow);

    layout->addSpacing(16);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    m_cancel = new StyledButton(QStringLiteral("Cancel"), QuietButtonStyle());
    m_cancel->setFixedWidth(110);
    m_save = new StyledButton(m_model->editing ? QStringLiteral("Save changes") : QStringLiteral("Save client"),
                              PrimaryButtonStyle());
    m_save->setFixedWidth(150);
    for (auto* each : {m_cancel, m_save})
        each->setAutoDefault(false);
    QObject::connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_actions.cancel)
            m_actions.cancel();
    });
    QObject::connect(m_save, &QPushButton::clicked, this, [this] { submit(); });
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_save);
    layout->addLayout(buttons);

    DialogKeys::install(*this, {[this] { m_save->click(); }, [this] { m_cancel->click(); },
                                [model = m_model] { return model->edited(); }});
}

QWidget* ClientDialog::buildSsh()
{
    auto& model = *m_model;
    auto* user = new PlainField("Username", [this] { submit(); });
    user->onTextChanged([this](const QString& typed) { m_model->user.set(typed.toStdString()); });
    auto* method = new Choice(bind(model.auth), ChoiceItems<std::string>{{"Password", "password"},
                                                                         {"Private key", "key"},
                                                                         {"Ask every time", "ask"},
                                                                         {"SSH agent", "agent"},
                                                                         {"System OpenSSH (agent, SSH config)", "openssh"}});
    m_password = new SecretField("Password", [this] { submit(); });
    m_password->onTextChanged([this](const QString& typed) { m_model->password.set(typed.toStdString()); });
    m_passwordRow = new Labeled("Password", m_password);
    m_keyPath = new PlainField("~/.ssh/id_ed25519", [this] { submit(); });
    m_keyPath->onTextChanged([this](const QString& typed) { m_model->keyPath.set(typed.toStdString()); });
    auto* browse = new StyledButton(QStringLiteral("Browse"), QuietButtonStyle());
    browse->setAutoDefault(false);
    browse->setFixedWidth(90);
    QObject::connect(browse, &QPushButton::clicked, this, [this] { browseKey(); });
    auto* keyLine = new QWidget;
    auto* keyLayout = new QHBoxLayout(keyLine);
    keyLayout->setContentsMargins(0, 0, 0, 0);
    keyLayout->setSpacing(8);
    keyLayout->addWidget(new Labeled("Private key file", m_keyPath), 1, Qt::AlignBottom);
    keyLayout->addWidget(browse, 0, Qt::AlignBottom);
    auto* passphrase = new SecretField("Passphrase", [this] { submit(); });
    passphrase->onTextChanged([this](const QString& typed) { m_model->passphrase.set(typed.toStdString()); });
    m_keyRows = column({keyLine, new Labeled("Key passphrase (if it has one)", passphrase)}, 12);
    m_savedNote = noteLabel(QString(), 12, ThemeRole::Muted);

    m_refreshers.push_back([this, user, method, passphrase] {
        if (user->text().toStdString() != m_model->user.get())
            user->setText(q(m_model->user.get()));
        method->refresh();
        const std::pair<QLineEdit*, const std::string*> fields[] = {
            {m_password->editor(), &m_model->password.get()},
            {m_keyPath->editor(), &m_model->keyPath.get()},
            {passphrase->editor(), &m_model->passphrase.get()}};
        for (const auto& [field, value] : fields)
            if (field->text().toStdString() != *value)
                field->setText(q(*value));
    });
    return column({row({{new Labeled("Username", user), 0}, {new Labeled("Sign in with", method), 230}}), m_passwordRow,
                   m_keyRows, m_savedNote},
                  12);
}

PlainField* ClientDialog::textField(Published<std::string>& field, const QString& placeholder)
{
    auto* edit = new PlainField(placeholder, [this] { submit(); });
    edit->onTextChanged([&field](const QString& typed) { field.set(typed.toStdString()); });
    m_refreshers.push_back([edit, &field] {
        if (edit->text().toStdString() != field.get())
            edit->setText(q(field.get()));
    });
    return edit;
}

QWidget* ClientDialog::buildSerial()
{
    auto& model = *m_model;
    std::vector<Choice*> menus{
        new Choice(bind(model.dataBits), ChoiceItems<int64_t>{{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}}),
        new Choice(bind(model.parity), ChoiceItems<std::string>{{"None", "none"}, {"Even", "even"}, {"Odd", "odd"}}),
        new Choice(bind(model.stopBits), ChoiceItems<std::string>{{"1", "1"}, {"2", "2"}}),
        new Choice(bind(model.flowControl), ChoiceItems<std::string>{{"None", "none"},
                                                                     {"XON/XOFF", "xonxoff"},
                                                                     {"RTS/CTS", "rtscts"},
                                                                     {"DSR/DTR", "dsrdtr"}}),
    };
    for (auto* each : menus)
        m_refreshers.push_back([each] { each->refresh(); });
    m_found = noteLabel(QString(), 12, ThemeRole::Muted);
    m_found->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* serial = column({row({{new Labeled("Port", textField(model.serialPort, "/dev/ttyUSB0")), 0},
                                {new Labeled("Baud rate", textField(model.baud, "9600")), 130}}),
                           row({{new Labeled("Data bits", menus[0]), 0},
                                {new Labeled("Parity", menus[1]), 0},
                                {new Labeled("Stop bits", menus[2]), 0},
                                {new Labeled("Flow control", menus[3]), 0}}),
                           m_found},
                          12);
    return serial;
}

QWidget* ClientDialog::buildAdvanced()
{
    auto& model = *m_model;
    const auto check = [this](Published<bool>& field, const QString& label) {
        auto* box = new QCheckBox(label);
        box->setFont(sized(box->font(), 12));
        QObject::connect(box, &QCheckBox::clicked, this, [&field](bool on) { field.set(on); });
        m_refreshers.push_back([box, &field] { box->setChecked(field.get()); });
        return box;
    };
    ChoiceItems<std::optional<data::Guid>> jumps{{"None", std::nullopt}};
    for (const auto& client : model.jumpChoices)
        jumps.emplace_back(client.name, client.id);
    auto* jump = new Choice(bind(model.jumpId), jumps);
    auto* proxy = new Choice(bind(model.proxyType), ChoiceItems<std::string>{{"No proxy", "none"},
                                                                            {"SOCKS5", "socks5"},
                                                                            {"SOCKS4", "socks4"},
                                                                            {"HTTP (CONNECT)", "http"}});
    m_refreshers.push_back([jump, proxy] {
        jump->refresh();
        proxy->refresh();
    });
    auto* proxyPassword = new SecretField("Password", [this] { submit(); });
    proxyPassword->onTextChanged([this](const QString& typed) { m_model->proxyPassword.set(typed.toStdString()); });
    m_refreshers.push_back([this, proxyPassword] {
        if (proxyPassword->text().toStdString() != m_model->proxyPassword.get())
            proxyPassword->setText(q(m_model->proxyPassword.get()));
    });
    m_proxyPasswordRow = new Labeled("Proxy password", proxyPassword);
    m_proxySignIn = row({{new Labeled("Proxy user (if it needs one)", textField(model.proxyUser, "User")), 0},
                         {m_proxyPasswordRow, 0}});
    m_sshAdvanced = column({row({{new Labeled("Jump host (connect through)", jump), 0},
                                 {new Labeled("Keepalive (seconds)", textField(model.keepalive, "30")), 150}}),
                            row({{new Labeled("Reach the server through", proxy), 170},
                                 {new Labeled("Proxy host", textField(model.proxyHost, "Proxy host")), 0},
                                 {new Labeled("Port", textField(model.proxyPort, "1080")), 80}}),
                            m_proxySignIn},
                           12);
    return column({m_sshAdvanced, new Labeled("Run after connecting", textField(model.startup, "Command")),
                   check(model.shellIntegration, "Shell integration (better autocomplete and file-panel follow)"),
                   check(model.backgroundConnections, "Allow background connections for path completion")},
                  12);
}

void ClientDialog::showSerialRows(bool shown)
{
    // The preset row lives only while the serial rows show: it starts afresh each time, and
    // going away cancels its detection.
    if (shown && !m_presetRow) {
        m_presetRow = new SerialPresetRow(m_model);
        static_cast<QVBoxLayout*>(m_serial->layout())->insertWidget(0, m_presetRow);
    } else if (!shown && m_presetRow) {
        delete m_presetRow;
        m_presetRow = nullptr;
    }
    m_serial->setVisible(shown);
    if (shown) {
        // Read each time: a device plugged in while the dialog is open shows at once.
        const auto ports = ClientDialogModel::serialDevices();
        QStringList paths;
        for (const auto& port : ports)
            paths << q(port);
        m_found->setText(QStringLiteral("Found: ") + paths.join(QStringLiteral(", ")));
        m_found->setVisible(!ports.empty());
    }
}

void ClientDialog::refresh()
{
    for (const auto& refresher : m_refreshers)
        refresher();
    refreshFields();
}

void ClientDialog::refreshFields()
{
    const auto& model = *m_model;
    const std::string& protocol = model.protocolName.get();
    const std::string& auth = model.auth.get();
    const bool ssh = protocol == "ssh";
    m_hostRow->setVisible(ssh || protocol == "telnet" || protocol == "raw");
    m_ssh->setVisible(ssh);
    m_passwordRow->setVisible(auth == "password");
    m_keyRows->setVisible(auth == "key");
    m_password->editor()->setPlaceholderText(model.hasSavedSecret() ? QStringLiteral("Saved: type a new one to replace it")
                                                                    : QStringLiteral("Password"));
    m_keyPath->editor()->setPlaceholderText(model.hasSavedSecret() ? QStringLiteral("Saved: choose a file to replace it")
                                                                   : QStringLiteral("~/.ssh/id_ed25519"));
    m_savedNote->setText(q(model.savedNote()));
    showSerialRows(protocol == "serial");
    m_local->setVisible(protocol == "local");
    m_elevation->setVisible(ssh);
    m_advancedSwitch->setText(model.showAdvanced.get() ? QStringLiteral("Hide advanced") : QStringLiteral("Advanced"));
    m_advancedSwitch->updateGeometry();
    m_advanced->setVisible(model.showAdvanced.get());
    m_sshAdvanced->setVisible(ssh);
    m_proxySignIn->setVisible(model.proxyType.get() != "none");
    const bool savedProxyPassword = model.existingSecret && model.existingSecret->proxyPassword &&
                                    !model.existingSecret->proxyPassword->empty();
    m_proxyPasswordRow->caption()->setText(savedProxyPassword ? QStringLiteral("Proxy password (saved: type a new one)")
                                                              : QStringLiteral("Proxy password"));
    m_error->setText(q(model.error.get()));
    m_errorRow->setVisible(!model.error.get().empty());
    // As tall as the rows shown, up to the scroll area's limit.
    m_rows->layout()->activate();
    const int rowsHeight = m_rows->layout()->hasHeightForWidth()
                               ? m_rows->layout()->totalHeightForWidth(Width - 44 - m_scroll->verticalScrollBar()->sizeHint().width())
                               : m_rows->sizeHint().height();
    m_scroll->setFixedHeight(std::min(MaxRowsHeight, rowsHeight));
}

void ClientDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Theme::panel());
}

void ClientDialog::submit()
{
    if (const auto draft = m_model->draft(); draft && m_actions.save)
        m_actions.save(*draft);
}

void ClientDialog::browseKey()
{
    FilePanels::followConfigHome();
    QFileDialog chooser(this, QStringLiteral("Choose a private key"), q(ClientDialogModel::keyFolder()));
    chooser.setFileMode(QFileDialog::ExistingFile);
    chooser.setFilter(chooser.filter() | QDir::Hidden);
    chooser.setOption(QFileDialog::DontUseNativeDialog);   // the only way the hidden files show
    if (chooser.exec() == QDialog::Accepted && !chooser.selectedFiles().isEmpty())
        m_model->keyPath.set(chooser.selectedFiles().front().toStdString());
}

QWidget* ClientDialog::control(const QString& caption) const
{
    // Labeled has no meta-object of its own, so it is told apart by its C++ type.
    for (auto* child : findChildren<QWidget*>())
        if (auto* labeled = dynamic_cast<Labeled*>(child);
            labeled && labeled->caption()->text() == caption && labeled->isVisibleTo(this))
            return labeled->content();
    return nullptr;
}

QCheckBox* ClientDialog::checkBox(const QString& text) const
{
    for (auto* box : findChildren<QCheckBox*>())
        if (box->text() == text && box->isVisibleTo(this))
            return box;
    return nullptr;
}

} // namespace ostrel::app
