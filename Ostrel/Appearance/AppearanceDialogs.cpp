#include "Ostrel/Appearance/AppearanceDialogs.h"

#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/Appearance/AppearanceEditor.h"
#include "Ostrel/Appearance/AppearanceEditorModel.h"
#include "Ostrel/Settings/SettingsCenter.h"
#include "Ostrel/Tabs/TabSeams.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/DialogKeys.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/WidgetSheet.h"

#include <QCheckBox>
#include <QHideEvent>
#include <QVBoxLayout>

namespace ostrel::app {

using core::TerminalLook;

namespace {

constexpr int Width = 640;

QString q(const std::string& text)
{
    return views::q(text);
}

QCheckBox* box(const QString& text)
{
    auto* out = new QCheckBox(text);
    QFont font = out->font();
    font.setPixelSize(12);
    out->setFont(font);
    return out;
}

// The app-wide default look, or the empty look without a settings service.
TerminalLook defaults(const std::shared_ptr<SettingsCenter>& center)
{
    return center ? center->settings.terminalDefaults() : TerminalLook();
}

// Escape presses Cancel (asking first over edits) and Return the confirming button, once the
// focused control left the key.
void keys(QWidget* sheet, QPushButton* cancel, QPushButton* confirm, const std::shared_ptr<AppearanceEditorModel>& model)
{
    DialogKeys::install(*sheet, {[confirm] { confirm->click(); }, [cancel] { cancel->click(); },
                                 [model, opened = model->look()] { return model->look() != opened; }});
}

QWidget* frame(QWidget* owner, const QString& title, QWidget* content, const QList<QWidget*>& buttons)
{
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* dialog = new DialogFrame(title, Width, QString(), false, content, buttons, owner);
    layout->addWidget(dialog);
    return dialog;
}

std::shared_ptr<TabItem> openTab(AppState& app, const data::Guid& id)
{
    const auto list = app.tabs.lock();
    if (!list)
        return nullptr;
    for (const auto& tab : list->tabs()) {
        if (tab->id() == id)
            return tab;
        for (const auto& pane : tab->splits())
            if (pane->id() == id)
                return pane;
    }
    return nullptr;
}

} // namespace

TabAppearanceDialog::TabAppearanceDialog(const std::shared_ptr<AppState>& app, std::shared_ptr<TabItem> tab,
                                         QWidget* parent)
    : QWidget(parent), m_app(app), m_tab(std::move(tab))
{
    m_before = m_tab->appearance();
    const auto client = m_tab->client();
    m_saved = client.has_value();
    const auto center = app->settingsCenter();
    // A look this tab already keeps for itself is where editing starts; without one, the
    // client's. Starting elsewhere would drop the tab's own look on an unchanged Done.
    std::optional<TerminalLook> start;
    if (center) {
        if (const auto own = center->tabLooks.find(m_tab->id()); own != center->tabLooks.end())
            start = own->second;
        else if (client)
            start = center->settings.clientLook(client->id);
    }
    m_model = std::make_shared<AppearanceEditorModel>(start);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(noteLabel(QStringLiteral("Anything at Default follows your app settings."), 12, ThemeRole::Muted));
    m_editor = new AppearanceEditor(m_model, defaults(center), true);
    column->addWidget(m_editor);
    m_remember = box(QStringLiteral("Remember for this client (every tab I open for it)"));
    m_remember->setChecked(m_saved);
    m_remember->setEnabled(m_saved);
    if (!m_saved)
        m_remember->setToolTip(QStringLiteral("This tab isn't a saved client, so its look lasts only while it is open."));
    column->addWidget(m_remember);
    m_everywhere = box(QStringLiteral("Use for every tab (make this the default)"));
    column->addWidget(m_everywhere);

    m_reset = new StyledButton(QStringLiteral("Reset"), CompactQuietStyle(Danger::No));
    m_cancel = new StyledButton(QStringLiteral("Cancel"), CompactQuietStyle(Danger::No));
    m_done = new StyledButton(QStringLiteral("Done"), CompactPrimaryStyle());
    for (auto* each : {m_reset, m_cancel, m_done})
        each->setAutoDefault(false);
    QObject::connect(m_reset, &QPushButton::clicked, this, [this] { reset(); });
    QObject::connect(m_cancel, &QPushButton::clicked, this, [this] { cancel(); });
    QObject::connect(m_done, &QPushButton::clicked, this, [this] { done(); });
    frame(this, QStringLiteral("Appearance: ") + q(m_tab->title()), content, {m_reset, m_cancel, m_done});
    keys(this, m_cancel, m_done, m_model);

    // Each edit shows at once, over the default look only; nothing is stored until Done.
    m_model->onChange = [weak = m_app, tab = m_tab](const TerminalLook& look) {
        const auto self = weak.lock();
        const auto settings = self ? self->settingsCenter() : nullptr;
        const std::optional<TerminalLook> under =
            settings ? std::optional(settings->settings.terminalDefaults()) : std::nullopt;
        tab->applyAppearance(core::LookResolver::resolve(under, look, ThemeController::effective()));
    };
}

TabAppearanceDialog::~TabAppearanceDialog()
{
    restore();
}

// Closed by the window's own means: as Cancel, so no live edit outlasts the sheet. A window
// being minimised hides it too, but not on its own accord.
void TabAppearanceDialog::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous())
        restore();
}

void TabAppearanceDialog::restore()
{
    if (m_finished)
        return;
    m_finished = true;
    m_tab->applyAppearance(m_before);
}

std::shared_ptr<SheetContent> TabAppearanceDialog::sheet(AppState& app, TabItem& tab)
{
    // The action's item may be a passing wrapper; the sheet keeps the open tab itself.
    auto open = openTab(app, tab.id());
    if (!open)
        return nullptr;
    return std::make_shared<WidgetSheet>([weak = app.weak_from_this(), open]() -> QWidget* {
        const auto self = weak.lock();
        return self ? new TabAppearanceDialog(self, open) : nullptr;
    });
}

void TabAppearanceDialog::reset()
{
    m_model->setLook(TerminalLook());
}

void TabAppearanceDialog::cancel()
{
    restore();
    close();
}

void TabAppearanceDialog::done()
{
    m_finished = true;
    const auto app = m_app.lock();
    const auto center = app ? app->settingsCenter() : nullptr;
    if (center) {
        const TerminalLook look = m_model->look();
        const auto client = m_tab->client();
        const data::Guid id = m_tab->id();
        if (m_everywhere->isChecked()) {
            center->tabLooks.erase(id);
            if (client)
                center->settings.setClientLook(client->id, std::nullopt);
            center->settings.setTerminalDefaults(look);
        } else if (m_remember->isChecked() && client) {
            center->tabLooks.erase(id);
            center->settings.setClientLook(client->id, look.isEmpty() ? std::nullopt : std::optional(look));
        } else if (look.isEmpty()) {
            center->tabLooks.erase(id);
        } else {
            center->tabLooks[id] = look;
        }
        center->reapplyLooks();
    }
    close();
}

void TabAppearanceDialog::close()
{
    if (const auto app = m_app.lock())
        app->sheet.set(std::nullopt);
}

ClientAppearanceDialog::ClientAppearanceDialog(const std::shared_ptr<AppState>& app, data::ClientRow client,
                                               QWidget* parent)
    : QWidget(parent), m_app(app), m_client(std::move(client))
{
    const auto center = app->settingsCenter();
    m_model = std::make_shared<AppearanceEditorModel>(center ? center->settings.clientLook(m_client.id) : std::nullopt);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    column->addWidget(noteLabel(QStringLiteral("How terminals for this client look. Anything at Default follows "
                                               "Settings > Terminals. Open tabs for it change as soon as you save."),
                                12, ThemeRole::Muted));
    m_editor = new AppearanceEditor(m_model, defaults(center), true);
    column->addWidget(m_editor);

    m_reset = new StyledButton(QStringLiteral("Reset"), CompactQuietStyle(Danger::No));
    m_cancel = new StyledButton(QStringLiteral("Cancel"), CompactQuietStyle(Danger::No));
    m_save = new StyledButton(QStringLiteral("Save"), CompactPrimaryStyle());
    for (auto* each : {m_reset, m_cancel, m_save})
        each->setAutoDefault(false);
    QObject::connect(m_reset, &QPushButton::clicked, this, [this] { reset(); });
    QObject::connect(m_cancel, &QPushButton::clicked, this, [this] { cancel(); });
    QObject::connect(m_save, &QPushButton::clicked, this, [this] { save(); });
    frame(this, QStringLiteral("Appearance: ") + q(m_client.name), content, {m_reset, m_cancel, m_save});
    keys(this, m_cancel, m_save, m_model);
}

std::shared_ptr<SheetContent> ClientAppearanceDialog::sheet(AppState& app, const data::ClientRow& client)
{
    return std::make_shared<WidgetSheet>([weak = app.weak_from_this(), client]() -> QWidget* {
        const auto self = weak.lock();
        return self ? new ClientAppearanceDialog(self, client) : nullptr;
    });
}

void ClientAppearanceDialog::reset()
{
    m_model->setLook(TerminalLook());
}

void ClientAppearanceDialog::cancel()
{
    if (const auto app = m_app.lock())
        app->sheet.set(std::nullopt);
}

void ClientAppearanceDialog::save()
{
    const auto app = m_app.lock();
    if (!app)
        return;
    if (const auto center = app->settingsCenter()) {
        const TerminalLook look = m_model->look();
        center->settings.setClientLook(m_client.id, look.isEmpty() ? std::nullopt : std::optional(look));
        center->reapplyLooks();
    }
    app->sheet.set(std::nullopt);
}

} // namespace ostrel::app
