#include "Ostrel/Settings/SettingsPage.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Appearance/AppearanceEditor.h"
#include "Ostrel/Appearance/AppearanceEditorModel.h"
#include "Ostrel/Backups/BackupFlows.h"
#include "Ostrel/Backups/PcTransfer.h"
#include "Ostrel/Control/ConnectCenter.h"
#include "Ostrel/Background/LoginItem.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/Settings/AiToolsSettings.h"
#include "Ostrel/Settings/AssistantToolsCard.h"
#include "Ostrel/Settings/CardKit.h"
#include "Ostrel/Settings/NewRecoveryKeyDialog.h"
#include "Ostrel/Settings/PhoneSettings.h"
#include "Ostrel/Settings/SettingsCardState.h"
#include "Ostrel/Phone/PhoneUI.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Settings/SettingsFeature.h"
#include "Ostrel/Tabs/TabSeams.h"
#include "Ostrel/Team/TeamCard.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/Backups/Backups.h"
#include "OstrelAppCore/Demo/DemoIdentity.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/VaultCopy/PcTransferWords.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelVault/BackupManager.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <charconv>

namespace ostrel::app {

namespace {

using namespace CardKit;

// A form row: its title at the left, the control after it.
QWidget* labeled(const QString& title, QWidget* control)
{
    auto* holder = new QWidget;
    auto* line = new QHBoxLayout(holder);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    auto* label = new ThemedLabel(title, 12, Weight::Regular, ThemeRole::Text);
    label->setMinimumWidth(160);
    label->setWordWrap(true);
    line->addWidget(label);
    line->addWidget(control, 1);
    return holder;
}

// The form's own menu control, so it is drawn like the menus of every other page.
QComboBox* choice(const std::vector<std::pair<QString, std::string>>& items, const std::string& current,
                  std::function<void(const std::string&)> chosen)
{
    ChoiceItems<std::string> entries;
    for (const auto& [label, value] : items)
        entries.emplace_back(label.toStdString(), value);
    auto held = std::make_shared<std::string>(current);
    auto* menu = new Choice(Binding<std::string>{[held] { return *held; },
                                                 [held, chosen = std::move(chosen)](std::string value) {
                                                     *held = value;
                                                     chosen(value);
                                                 }},
                            std::move(entries));
    menu->setFixedWidth(220);
    return menu;
}

bool vaultOpen(const AppState& app) { return app.session && app.session->vault(); }

void publish(AppState& app, std::function<QWidget*()> make)
{
    app.sheet.set(AppSheet(std::make_shared<WidgetSheet>(std::move(make))));
}

// Runs a flow after the button's click has returned, so a reload it causes can take the button.
void later(QObject* context, std::function<void()> run)
{
    QTimer::singleShot(0, context, std::move(run));
}

} // namespace

std::optional<std::string> SettingsPage::productPage(const std::string& site, const std::string& name)
{
    static const std::map<std::string, std::string> pages{
        {"terms", "/terms"}, {"privacy", "/privacy"}, {"crash-reports", "/privacy#crash-reports"}};
    const auto found = pages.find(name);
    if (found == pages.end() || site.empty())
        return std::nullopt;
    return "https://" + site + found->second;
}

std::optional<int64_t> SettingsPage::keepNumber(const std::string& typed)
{
    size_t start = typed.find_first_not_of(" \t");
    if (start == std::string::npos)
        return std::nullopt;
    size_t end = typed.find_last_not_of(" \t");
    std::string_view text(typed.data() + start, end - start + 1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    int64_t value = 0;
    const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || at != text.data() + text.size() || value <= 0)
        return std::nullopt;
    return value;
}

SettingsPage::SettingsPage(WindowHost& host, QWidget* parent)
    : QWidget(parent), m_host(host), m_cards(std::make_shared<SettingsCardState>())
{
    setObjectName(QStringLiteral("settingsPage"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    reload();
}

SettingsPage::~SettingsPage()
{
    if (const auto ui = m_phone.lock())
        ui->version.removeObserver(m_phoneObserver);
}

void SettingsPage::watchPhone(const std::shared_ptr<PhoneUI>& ui)
{
    if (ui == m_phone.lock())
        return;
    if (const auto old = m_phone.lock())
        old->version.removeObserver(m_phoneObserver);
    m_phone = ui;
    if (!ui)
        return;
    QPointer<SettingsPage> self(this);
    m_phoneObserver = ui->version.observe([self] {
        if (!self || self->m_reloadQueued)
            return;
        // Later: the change may come from a button the reload deletes.
        self->m_reloadQueued = true;
        later(self, [self] {
            if (!self)
                return;
            self->m_reloadQueued = false;
            self->reload();
        });
    });
}

void SettingsPage::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The login item and the AI tools' files may have been changed outside the application.
    if (const auto app = m_host.root())
        if (const auto connect = app->connectCenter())
            connect->refresh();
    reload();
}

void SettingsPage::reload()
{
    // A redraw after a change keeps the page where the person was.
    const int scrolled = m_scroll ? m_scroll->verticalScrollBar()->value() : 0;
    m_scroll = nullptr;
    while (auto* item = m_column->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const auto app = m_host.root();
    watchPhone(app ? app->phoneUI() : nullptr);
    if (!app || !app->settingsCenter()) {
        auto* hint = muted(QStringLiteral("Sign in to see your settings."));
        hint->setContentsMargins(24, 24, 24, 24);
        m_column->addWidget(new PageFrame(QStringLiteral("Settings"), QString(), nullptr, hint));
        return;
    }
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
    scroll->setWidget(content(*app));
    scroll->widget()->setAutoFillBackground(false);
    m_scroll = scroll;
    if (scrolled > 0)
        later(scroll, [scroll, scrolled] { scroll->verticalScrollBar()->setValue(scrolled); });
    m_column->addWidget(new PageFrame(QStringLiteral("Settings"),
                                      QStringLiteral("These apply to this computer only. They don't change anything "
                                                     "for other people in your organisation."),
                                      nullptr, scroll));
}

QWidget* SettingsPage::content(AppState& app)
{
    auto* body = new QWidget;
    auto* outer = new QHBoxLayout(body);
    outer->setContentsMargins(24, 0, 24, 28);
    auto* inner = new QWidget;
    inner->setMaximumWidth(760);
    outer->addWidget(inner, 1);
    outer->addStretch(0);
    auto* column = stack(inner, 8);
    column->addWidget(new SectionHeader(QStringLiteral("App")));
    column->addWidget(appCard(app));
    column->addWidget(new AiToolsSettings(app, *m_cards));
    column->addWidget(new PhoneSettings(app, m_cards));
    column->addWidget(new AssistantToolsCard(app));
    column->addWidget(backgroundCard(app));
    column->addWidget(new TeamSettings(app));
    auto* account = new SectionHeader(QStringLiteral("Account"));
    account->setObjectName(QStringLiteral("account"));
    column->addWidget(account);
    column->addWidget(accountCard(app));
    if (vaultOpen(app)) {
        column->addWidget(new SectionHeader(QStringLiteral("Backup")));
        column->addWidget(backupCard(app));
        auto* move = new SectionHeader(views::q(core::PcTransferWords::originCardTitle));
        move->setObjectName(QStringLiteral("move"));
        column->addWidget(move);
        column->addWidget(pcTransferCard(app.weak_from_this()));
    }
    auto* terminals = new SectionHeader(QStringLiteral("Terminals"));
    terminals->setObjectName(QStringLiteral("terminals"));
    column->addWidget(terminals);
    column->addWidget(terminalCard(app));
    auto* about = new SectionHeader(QStringLiteral("About"));
    about->setObjectName(QStringLiteral("about"));
    column->addWidget(about);
    column->addWidget(aboutCard(app));
    column->addWidget(crashCard(app));
    column->addStretch(1);
    return body;
}

QWidget* SettingsPage::appCard(AppState& app)
{
    auto& settings = SettingsFeature::settings(app.arguments());
    auto* content = new QWidget;
    auto* column = stack(content, 14);
    auto* theme = choice({{QStringLiteral("Dark (default)"), "dark"},
                          {QStringLiteral("Light"), "light"},
                          {QStringLiteral("Match this computer"), "system"}},
                         settings.theme(), [&settings](const std::string& value) { settings.setTheme(value); });
    theme->setObjectName(QStringLiteral("appearance"));
    column->addWidget(labeled(QStringLiteral("Appearance"), theme));
    auto* detail = check(QStringLiteral("Autocomplete: explain each suggestion (what it does and how to write it)"),
                         settings.autocompleteDetail(), 12,
                         [&settings](bool on) { settings.setAutocompleteDetail(on); });
    detail->setObjectName(QStringLiteral("autocompleteDetail"));
    column->addWidget(detail);
    return card(content);
}

QWidget* SettingsPage::backgroundCard(AppState& app)
{
    auto& settings = SettingsFeature::settings(app.arguments());
    auto* holder = new QWidget;
    auto* outer = stack(holder, 8);
    auto* header = new SectionHeader(QStringLiteral("Background"));
    header->setObjectName(QStringLiteral("background"));
    outer->addWidget(header);
    auto* content = new QWidget;
    auto* column = stack(content, 6);
    column->addWidget(muted(QStringLiteral(
        "Ostrel can keep running without taking screen space: an icon in the tray opens it again, and its menu has "
        "Lock and Quit. AI tools, tunnels, scheduled backups and open sessions keep working while the window is "
        "hidden.")));
    column->addSpacing(6);
    auto* keep = check(QStringLiteral("Closing the window keeps Ostrel running"), settings.closeKeepsRunning(), 12,
                       [&settings](bool on) { settings.setCloseKeepsRunning(on); });
    keep->setObjectName(QStringLiteral("closeKeepsRunning"));
    column->addWidget(keep);
    column->addWidget(
        muted(QStringLiteral("Off: closing the window quits Ostrel, as before. Quit is always in the tray icon's menu.")));
    column->addSpacing(8);
    const bool available = LoginItem::available();
    auto* login = new QCheckBox(QStringLiteral("Start Ostrel when I log in to this computer"));
    login->setObjectName(QStringLiteral("startAtLogin"));
    QFont font = login->font();
    font.setPixelSize(12);
    login->setFont(font);
    login->setChecked(available && LoginItem::isOn());
    login->setEnabled(available);
    QPointer<SettingsPage> self(this);
    connect(login, &QCheckBox::toggled, login, [self](bool on) {
        if (!self)
            return;
        self->m_problem = LoginItem::set(on);
        // The tick shows what the autostart entry now holds, not what was asked for.
        later(self, [self] {
            if (self)
                self->reload();
        });
    });
    column->addWidget(login);
    if (available || core::DemoIdentity::isDemo(app.arguments()))
        column->addWidget(muted(QStringLiteral(
            "It starts in the tray with the vault locked; click the icon and choose Open Ostrel to sign in.")));
    else
        column->addWidget(muted(QStringLiteral("This copy runs from a build folder: start at login %1.")
                                    .arg(QStringLiteral("needs the installed app"))));
    if (m_problem && !m_problem->empty())
        column->addWidget(muted(q(*m_problem)));
    outer->addWidget(card(content));
    return holder;
}

QWidget* SettingsPage::accountCard(AppState& app)
{
    const auto session = app.session;
    auto* content = new QWidget;
    auto* column = stack(content, 10);
    auto* email = new ThemedLabel(q(session ? session->email() : std::string()), 13, Weight::Semibold, ThemeRole::Text);
    email->setObjectName(QStringLiteral("email"));
    column->addWidget(email);
    if (session && session->offline())
        column->addWidget(muted(QStringLiteral("Working without a connection: changing the account password waits "
                                               "until you are online. The vault password can be changed now.")));
    const bool open = vaultOpen(app);
    auto* buttons = row(8);
    auto& host = m_host;
    auto* vaultPassword = quiet(QStringLiteral("Change vault password…"), [&host] {
        host.changePassword(PasswordChange::Vault);
    });
    vaultPassword->setEnabled(open);
    buttons->addWidget(vaultPassword);
    if (session && session->signInMethod() == "password") {
        auto* accountPassword = quiet(QStringLiteral("Change account password…"), [&host] {
            host.changePassword(PasswordChange::Account);
        });
        accountPassword->setEnabled(!session->offline());
        buttons->addWidget(accountPassword);
    }
    std::weak_ptr<AppState> weak = app.weak_from_this();
    auto* recovery = quiet(QStringLiteral("New recovery key…"), [weak] {
        const auto held = weak.lock();
        if (!held)
            return;
        auto model = std::make_shared<NewRecoveryKeyModel>(weak);
        publish(*held, [model] { return new NewRecoveryKeyDialog(model); });
    });
    recovery->setObjectName(QStringLiteral("newRecoveryKey"));
    recovery->setEnabled(open);
    buttons->addWidget(recovery);
    auto* signOut = quiet(QStringLiteral("Sign out"), [&host, this] {
        later(this, [&host] {
            // Tabs first, then no page, then the root state's sign-out.
            host.setPage(std::nullopt);
            host.signOut();
        });
    });
    signOut->setObjectName(QStringLiteral("signOut"));
    buttons->addWidget(signOut);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return card(content);
}

QWidget* SettingsPage::backupCard(AppState& app)
{
    const auto center = app.settingsCenter();
    auto manager = std::make_shared<vault::BackupManager>(app.session->vault());
    std::weak_ptr<AppState> weak = app.weak_from_this();
    auto* content = new QWidget;
    auto* column = stack(content, 12);
    column->addWidget(muted(QStringLiteral(
        "Your hosts, passwords and keys live only on this computer. A backup is one encrypted file of the whole "
        "vault, protected by a backup password you choose. It is the way back from a lost or dead computer. Backups "
        "and the password never go to Ostrel's server.")));
    auto* last = muted(q(core::Backups::lastText(manager->last(), manager->lastPath())));
    last->setObjectName(QStringLiteral("lastBackup"));
    last->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(last);
    if (center && center->backupError.get()) {
        auto* error = new ThemedLabel(q(*center->backupError.get()), 12, Weight::Regular, ThemeRole::Danger);
        error->setWordWrap(true);
        column->addWidget(error);
    }
    auto* buttons = row(8);
    auto* now = primary(QStringLiteral("Back up now"), {});
    now->setObjectName(QStringLiteral("backUpNow"));
    auto* restore = quiet(QStringLiteral("Restore from a backup…"), {});
    restore->setObjectName(QStringLiteral("restore"));
    // One flow at a time: both buttons wait while either runs.
    auto running = [now, restore](bool on) {
        now->setEnabled(!on);
        restore->setEnabled(!on);
    };
    connect(now, &QPushButton::clicked, now, [weak, running] {
        const auto held = weak.lock();
        if (!held)
            return;
        running(true);
        const auto path = BackupFlows::backUpNow(*held, false);
        if (path) {
            if (const auto settings = held->settingsCenter())
                settings->backupError.set(std::nullopt);
            Prompts::inform("Backed up to:\n\n" + path->string());
        }
        running(false);
    });
    connect(restore, &QPushButton::clicked, restore, [weak, running] {
        const auto held = weak.lock();
        if (!held)
            return;
        running(true);
        BackupFlows::restore(*held);
        running(false);
    });
    buttons->addWidget(now);
    buttons->addWidget(restore);
    buttons->addStretch(1);
    column->addLayout(buttons);

    auto afterChange = [weak] {
        const auto held = weak.lock();
        if (!held)
            return;
        if (const auto workspace = held->workspace.get())
            workspace->notifyChanged();
        if (const auto settings = held->settingsCenter())
            settings->runBackupIfDue();
    };
    auto* schedule = choice({{QStringLiteral("Off"), "off"}, {QStringLiteral("Daily"), "daily"},
                             {QStringLiteral("Weekly"), "weekly"}},
                            manager->schedule(), [manager, afterChange](const std::string& value) {
                                manager->setSchedule(value);
                                afterChange();
                            });
    schedule->setObjectName(QStringLiteral("schedule"));
    column->addWidget(labeled(QStringLiteral("Automatic backups"), schedule));

    auto* folderRow = new QWidget;
    auto* folderLine = new QHBoxLayout(folderRow);
    folderLine->setContentsMargins(0, 0, 0, 0);
    folderLine->setSpacing(8);
    const auto folder = manager->folder();
    auto* path = new ThemedLabel(folder ? q(*folder) : QStringLiteral("No folder chosen"), 12, Weight::Regular,
                                 folder ? ThemeRole::Text : ThemeRole::Muted);
    path->setObjectName(QStringLiteral("backupFolder"));
    path->setMinimumWidth(40);
    path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    path->setText(path->fontMetrics().elidedText(path->text(), Qt::ElideMiddle, 360));
    folderLine->addWidget(fieldChrome(path), 1);
    folderLine->addWidget(quiet(QStringLiteral("Choose folder…"), [manager, afterChange] {
        const auto chosen = BackupFlows::chooseFolder(manager->folder());
        if (!chosen)
            return;
        manager->setFolder(chosen->string());
        afterChange();
    }));
    column->addWidget(labeled(QStringLiteral("Backup folder"), folderRow));

    auto* keep = new PlainField(QStringLiteral("10"));
    keep->setObjectName(QStringLiteral("keep"));
    keep->setFixedWidth(90);
    keep->setText(m_keepText.empty() ? QString::number(manager->keep()) : q(m_keepText));
    QPointer<SettingsPage> self(this);
    keep->onTextChanged([self, manager](const QString& text) {
        if (!self)
            return;
        self->m_keepText = text.toStdString();
        if (const auto number = keepNumber(self->m_keepText))
            manager->setKeep(*number);
    });
    auto* keepRow = new QWidget;
    auto* keepLine = new QHBoxLayout(keepRow);
    keepLine->setContentsMargins(0, 0, 0, 0);
    keepLine->addWidget(keep);
    keepLine->addStretch(1);
    column->addWidget(labeled(QStringLiteral("Number of backups to keep (older ones are deleted)"), keepRow));
    auto* note = muted(q(core::Backups::scheduleNote(manager->schedule(), manager->folder(),
                                                     manager->password().has_value())));
    note->setObjectName(QStringLiteral("scheduleNote"));
    column->addWidget(note);
    return card(content);
}

QWidget* SettingsPage::terminalCard(AppState& app)
{
    auto& settings = SettingsFeature::settings(app.arguments());
    std::weak_ptr<AppState> weak = app.weak_from_this();
    if (!m_editor) {
        m_editor = std::make_shared<AppearanceEditorModel>(settings.terminalDefaults());
        // Every edit is stored and applied to the open tabs while the person edits.
        m_editor->onChange = [&settings, weak](const core::TerminalLook& look) {
            settings.setTerminalDefaults(look);
            if (const auto held = weak.lock())
                if (const auto center = held->settingsCenter())
                    center->reapplyLooks();
        };
    }
    auto* content = new QWidget;
    auto* column = stack(content, 12);
    column->addWidget(muted(QStringLiteral(
        "How every terminal starts out. Anything you leave at Default follows the app. To give one client its own "
        "look, right-click it and choose Appearance.")));
    column->addWidget(new AppearanceEditor(m_editor, std::nullopt, true));
    auto* buttons = row(8);
    auto* reset = quiet(QStringLiteral("Reset to defaults"), [editor = m_editor] { editor->setLook(core::TerminalLook()); });
    reset->setObjectName(QStringLiteral("resetLook"));
    buttons->addWidget(reset);
    const auto tabs = app.tabs.lock();
    const auto current = tabs ? tabs->current() : nullptr;
    if (current && app.parts().tabAppearanceSheet) {
        std::weak_ptr<TabItem> weakTab = current;
        buttons->addWidget(quiet(QStringLiteral("The look of the open tab (%1)…").arg(q(current->title())),
                                 [weak, weakTab] {
                                     const auto held = weak.lock();
                                     const auto tab = weakTab.lock();
                                     if (held && tab)
                                         if (auto sheet = held->parts().tabAppearanceSheet(*held, *tab))
                                             held->sheet.set(AppSheet(std::move(sheet)));
                                 }));
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
    return card(content);
}

QWidget* SettingsPage::aboutCard(AppState& app)
{
    const auto center = app.settingsCenter();
    const auto update = center ? center->update.get() : std::nullopt;
    auto* content = new QWidget;
    auto* column = stack(content, 12);
    auto* top = row(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    QString version = QStringLiteral("Ostrel %1 for Linux").arg(q(AppState::version()));
    if (const auto build = AppState::build())
        version += QStringLiteral(" (build %1)").arg(q(*build));
    auto* versionLine = new ThemedLabel(version, 13, Weight::Semibold, ThemeRole::Text);
    versionLine->setObjectName(QStringLiteral("version"));
    texts->addWidget(versionLine);
    auto* updateLine = muted(update ? QStringLiteral("Version %1 is available.").arg(q(update->version.shortText()))
                                    : QStringLiteral("Ostrel checks %1 for a newer version when it starts. It never "
                                                     "installs anything by itself.")
                                          .arg(q(app.site())));
    updateLine->setObjectName(QStringLiteral("updateLine"));
    texts->addWidget(updateLine);
    top->addLayout(texts, 1);
    if (update) {
        std::weak_ptr<SettingsCenter> weakCenter = center;
        top->addWidget(primary(QStringLiteral("Update…"), [weakCenter] {
            if (const auto held = weakCenter.lock())
                held->openUpdate();
        }));
    }
    column->addLayout(top);
    auto* links = row(14);
    const std::string site = app.site();
    for (const auto& [title, page] : {std::pair{QStringLiteral("Terms of Use"), std::string("terms")},
                                      std::pair{QStringLiteral("Privacy Policy"), std::string("privacy")}}) {
        auto* link = new QPushButton(title);
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setStyleSheet(QStringLiteral("QPushButton{border:none;background:transparent;color:%1;padding:0;"
                                           "font-size:12px;}")
                                .arg(Theme::color(ThemeRole::Accent).name()));
        connect(link, &QPushButton::clicked, link, [site, page] {
            if (const auto address = productPage(site, page))
                SettingsCenter::openUrl(*address);
        });
        links->addWidget(link);
    }
    links->addStretch(1);
    column->addLayout(links);
    return card(content);
}

QWidget* SettingsPage::crashCard(AppState& app)
{
    auto& settings = SettingsFeature::settings(app.arguments());
    auto* content = new QWidget;
    auto* column = stack(content, 6);
    auto* reports = check(QStringLiteral("Send crash reports to help fix Ostrel"), settings.crashReports(), 13,
                          [&settings](bool on) { settings.setCrashReports(on); });
    reports->setObjectName(QStringLiteral("crashReports"));
    column->addWidget(reports);
    const auto address = productPage(app.site(), "crash-reports").value_or(std::string());
    auto* privacy = muted(QStringLiteral("Reports leave out your hosts, commands, files and anything secret. See the "
                                         "<a href=\"%1\" style=\"color:%2\">Privacy Policy</a>.")
                              .arg(q(address).toHtmlEscaped(), Theme::color(ThemeRole::Accent).name()));
    privacy->setTextFormat(Qt::RichText);
    privacy->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    connect(privacy, &QLabel::linkActivated, privacy, [address](const QString&) {
        if (!address.empty())
            SettingsCenter::openUrl(address);
    });
    column->addWidget(privacy);
    column->addWidget(muted(QStringLiteral("Errors are also written to %1 on this computer, whatever this box says.")
                                .arg(q((platform::Paths::logsFolder() / "errors.log").string()))));
    return card(content);
}

} // namespace ostrel::app
