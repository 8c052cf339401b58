#include "Ostrel/App/SheetPresenter.h"

#include "Ostrel/App/AppState.h"
#include "Ostrel/Clients/ClientDialog.h"
#include "Ostrel/Clients/ClientDialogModel.h"
#include "Ostrel/UI/DialogKeys.h"
#include "Ostrel/UI/Theme.h"
#include "Ostrel/UI/WidgetSheet.h"

#include <QDialog>
#include <QAbstractButton>
#include <QAction>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

// A dialog that says when the window's own close or Escape ended it, and nothing when the
// presenter takes it away.
class SheetDialog : public QDialog {
public:
    SheetDialog(QWidget* parent, std::function<void()> dismissed) : QDialog(parent), m_dismissed(std::move(dismissed))
    {
        setWindowModality(Qt::WindowModal);
        setAttribute(Qt::WA_DeleteOnClose, false);
    }
    void reject() override
    {
        // A sheet whose own Cancel (a button named "cancel") is disabled, while its work runs,
        // stays open.
        if (const auto* cancel = findChild<QAbstractButton*>(QStringLiteral("cancel")); cancel && !cancel->isEnabled())
            return;
        if (!DialogKeys::mayDiscard(*this))
            return;
        auto dismissed = std::move(m_dismissed);
        QDialog::reject();
        if (dismissed)
            dismissed();
    }
    void forget() { m_dismissed = nullptr; }

private:
    std::function<void()> m_dismissed;
};

} // namespace

SheetPresenter::SheetPresenter(std::shared_ptr<AppState> app, QWidget* window) : m_app(app), m_window(window)
{
    const auto guarded = [alive = std::weak_ptr<bool>(m_alive), this](void (SheetPresenter::*changed)()) {
        return [alive, this, changed] {
            if (auto living = alive.lock(); living && *living)
                (this->*changed)();
        };
    };
    app->clientDialog.observe(guarded(&SheetPresenter::clientDialogChanged));
    app->sheet.observe(guarded(&SheetPresenter::sheetChanged));
    clientDialogChanged();
    sheetChanged();
}

SheetPresenter::~SheetPresenter()
{
    *m_alive = false;
    dismiss(m_client);
    dismiss(m_sheet);
}

ClientDialog* SheetPresenter::clientDialog() const
{
    return dynamic_cast<ClientDialog*>(m_clientContent.data());
}

void SheetPresenter::dismiss(QPointer<QDialog>& dialog)
{
    if (!dialog)
        return;
    static_cast<SheetDialog*>(dialog.data())->forget();
    dialog->hide();
    // Later: the dialog may be ending inside one of its own buttons' handlers.
    dialog->deleteLater();
    dialog = nullptr;
}

QDialog* SheetPresenter::present(QWidget* content, std::function<void()> dismissed)
{
    auto* dialog = new SheetDialog(m_window, std::move(dismissed));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    Theme::fill(dialog, ThemeRole::Panel);
    dialog->setWindowTitle(m_window ? m_window->windowTitle() : QStringLiteral("Ostrel"));
    // The window's menu shortcuts wait while a sheet is up; quitting still asks from here.
    auto* quit = new QAction(dialog);
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q"), QKeySequence::PortableText));
    quit->setShortcutContext(Qt::WindowShortcut);
    QObject::connect(quit, &QAction::triggered, dialog, [weak = m_app] {
        if (const auto self = weak.lock(); self && self->requestQuit)
            self->requestQuit();
    });
    dialog->addAction(quit);
    dialog->open();
    content->setFocus();
    return dialog;
}

void SheetPresenter::clientDialogChanged()
{
    const auto app = m_app.lock();
    const auto model = app ? app->clientDialog.get() : nullptr;
    if (model == m_shownModel)
        return;
    dismiss(m_client);
    m_shownModel = model;
    if (!model)
        return;
    const std::weak_ptr<AppState> weak = app;
    ClientDialog::Actions actions;
    actions.save = [weak](const core::ClientDraft& draft) {
        if (auto self = weak.lock())
            self->save(draft);
    };
    actions.cancel = [weak] {
        if (auto self = weak.lock())
            self->clientDialog.set(nullptr);
    };
    actions.appearance = [weak](const data::ClientRow& client) {
        auto self = weak.lock();
        if (!self)
            return;
        // What was typed and not saved goes with the dialog; the client's look opens instead.
        self->clientDialog.set(nullptr);
        if (self->parts().clientAppearanceSheet)
            if (auto content = self->parts().clientAppearanceSheet(*self, client))
                self->sheet.set(AppSheet(std::move(content)));
    };
    auto* content = new ClientDialog(model, std::move(actions));
    m_clientContent = content;
    m_client = present(content, [weak, model] {
        if (auto self = weak.lock(); self && self->clientDialog.get() == model)
            self->clientDialog.set(nullptr);
    });
}

void SheetPresenter::sheetChanged()
{
    const auto app = m_app.lock();
    const auto& sheet = app ? app->sheet.get() : std::optional<AppSheet>();
    const std::optional<std::string> id = sheet ? std::optional(sheet->id.description()) : std::nullopt;
    if (id == m_shownSheet)
        return;
    dismiss(m_sheet);
    m_sheetContent = nullptr;
    m_shownSheet = id;
    const auto* widgetSheet = sheet ? dynamic_cast<const WidgetSheet*>(sheet->view.get()) : nullptr;
    QWidget* content = widgetSheet ? widgetSheet->make() : nullptr;
    if (!content)
        return;
    m_sheetContent = content;
    m_sheet = present(content, [weak = std::weak_ptr<AppState>(app), id] {
        auto self = weak.lock();
        if (self && self->sheet.get() && self->sheet.get()->id.description() == id)
            self->sheet.set(std::nullopt);
    });
}

} // namespace ostrel::app
