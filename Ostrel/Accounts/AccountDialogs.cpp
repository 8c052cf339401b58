#include "Ostrel/Accounts/AccountDialogs.h"

#include "Ostrel/Guide/GuideStrip.h"

#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Pasteboard.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/Accounts/AccountsLayout.h"
#include "OstrelAppCore/Accounts/ServiceForm.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Paths.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

namespace ostrel::app {

using views::q;

namespace {

std::string s(const QString& text)
{
    return text.toStdString();
}

QPlainTextEdit* linesField(const QString& text, int height)
{
    auto* edit = new QPlainTextEdit(text);
    QFont mono(QStringLiteral("monospace"));
    mono.setPixelSize(12);
    edit->setFont(mono);
    edit->setFixedHeight(height);
    return edit;
}

QLineEdit* lineField(const std::string& text, const QString& placeholder = {})
{
    auto* field = new QLineEdit(q(text));
    field->setPlaceholderText(placeholder);
    return field;
}

// A dialog frame whose Escape cancels and Return confirms.
class AccountDialog : public QWidget {
public:
    AccountDialog(const QString& title, QWidget* content, const QString& confirmTitle, std::function<void()> confirm,
                  std::function<void()> cancel)
        : m_confirm(std::move(confirm)), m_cancel(std::move(cancel))
    {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* scroll = new QScrollArea;
        scroll->setWidget(content);
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setMaximumHeight(560);
        scroll->setMinimumHeight(std::min(560, content->sizeHint().height() + 8));
        auto* cancelButton = new StyledButton(QStringLiteral("Cancel"), QuietButtonStyle());
        auto* confirmButton = new StyledButton(confirmTitle, PrimaryButtonStyle());
        connect(cancelButton, &QPushButton::clicked, this, [this] { m_cancel(); });
        connect(confirmButton, &QPushButton::clicked, this, [this] { m_confirm(); });
        m_frame = new DialogFrame(title, 520, QString(), false, scroll, {cancelButton, confirmButton});
        layout->addWidget(m_frame);
    }
    void setStatus(const std::string& text, bool isError) { m_frame->setStatus(q(text), isError); }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape)
            m_cancel();
        else if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !dynamic_cast<QPlainTextEdit*>(focusWidget()))
            m_confirm();
        else
            QWidget::keyPressEvent(event);
    }

private:
    DialogFrame* m_frame;
    std::function<void()> m_confirm;
    std::function<void()> m_cancel;
};

// Saves a draft through the model; the dialog shows a refusal and stays open.
void saveDraft(const std::shared_ptr<AccountsModel>& model, AccountDialog* dialog, const core::DraftResult& result)
{
    if (const auto* problem = std::get_if<core::FormProblem>(&result)) {
        dialog->setStatus(problem->message, !problem->isWarning);
        return;
    }
    if (const auto failure = model->save(std::get<core::AccountDraft>(result)))
        dialog->setStatus(*failure, true);
}

QWidget* gitDialogWidget(const std::shared_ptr<AccountsModel>& model, core::GitAccountForm initial, bool isAdmin)
{
    auto form = std::make_shared<core::GitAccountForm>(std::move(initial));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(10);
    auto* service = new QComboBox;
    for (const auto& choice : core::GitAccountForm::services())
        service->addItem(QString::fromUtf8(choice.name), QString::fromUtf8(choice.id));
    service->setCurrentIndex(std::max(0, service->findData(q(form->service()))));
    auto* label = lineField(form->label, QStringLiteral("Work"));
    auto* host = lineField(form->host);
    auto* username = lineField(form->username);
    auto* email = lineField(form->email);
    auto* gitName = lineField(form->gitName);
    auto* rules = linesField(q(form->rules), 60);
    auto* token = new SecretField(form->hasSavedToken() ? QStringLiteral("Saved: type a new one to replace it")
                                                        : QStringLiteral("Access token (for HTTPS)"));
    auto* keyInfo = new ThemedLabel(q(form->keyInfo()), 12, Weight::Regular, ThemeRole::Muted);
    keyInfo->setTextFormat(Qt::PlainText);
    keyInfo->setWordWrap(true);
    auto* shared = new QCheckBox(QStringLiteral("Share with my organisation"));
    shared->setChecked(form->shared);
    shared->setVisible(isAdmin);
    column->addWidget(new Labeled(QStringLiteral("Service"), service));
    column->addWidget(new Labeled(QStringLiteral("Name"), label));
    column->addWidget(new Labeled(QStringLiteral("Host"), host));
    column->addWidget(new Labeled(QStringLiteral("Username"), username));
    column->addWidget(new Labeled(QStringLiteral("Commit email"), email));
    column->addWidget(new Labeled(QStringLiteral("Commit name"), gitName));
    column->addWidget(new Labeled(QStringLiteral("Repositories (one per line, such as github.com/acme)"), rules));
    column->addWidget(new Labeled(QStringLiteral("Access token"), token));
    auto* keys = new QWidget;
    auto* keyRow = new QHBoxLayout(keys);
    keyRow->setContentsMargins(0, 0, 0, 0);
    auto* generate = new StyledButton(QStringLiteral("Generate key"), QuietButtonStyle());
    auto* import = new StyledButton(QStringLiteral("Import key\u2026"), QuietButtonStyle());
    auto* copy = new StyledButton(QStringLiteral("Copy public key"), QuietButtonStyle());
    auto* page = new StyledButton(QStringLiteral("Open the host's key page"), QuietButtonStyle());
    auto* drop = new StyledButton(QStringLiteral("Remove key"), QuietButtonStyle());
    for (auto* button : {generate, import, copy, page, drop})
        keyRow->addWidget(button);
    keyRow->addStretch(1);
    column->addWidget(new Labeled(QStringLiteral("SSH key"), keys));
    column->addWidget(keyInfo);
    column->addWidget(shared);

    const bool editing = form->editingId().has_value();
    auto holder = std::make_shared<AccountDialog*>(nullptr);   // the dialog, for its own confirm
    auto collect = [=] {
        form->label = s(label->text());
        form->host = s(host->text());
        form->username = s(username->text());
        form->email = s(email->text());
        form->gitName = s(gitName->text());
        form->rules = s(rules->toPlainText());
        form->token = s(token->text());
        form->shared = shared->isChecked();
    };
    auto showKey = [=] {
        keyInfo->setText(q(form->keyInfo()));
        copy->setEnabled(form->publicKey.has_value());
        drop->setEnabled(form->publicKey.has_value());
        page->setEnabled(form->hostKeyPage().has_value());
    };
    showKey();
    auto* guide = GuideStrip::forDialog(model->sharedVault(), s(service->currentData().toString()));
    column->insertWidget(column->indexOf(shared), guide);
    QObject::connect(service, &QComboBox::currentIndexChanged, content, [=](int) {
        form->host = s(host->text());
        form->setService(s(service->currentData().toString()));
        host->setText(q(form->host));
        showKey();
        guide->setService(s(service->currentData().toString()));
    });
    auto* self = new AccountDialog(
        editing ? QStringLiteral("Edit git account") : QStringLiteral("Add git account"), content,
        editing ? QStringLiteral("Save") : QStringLiteral("Add"),
        [=] {
            collect();
            saveDraft(model, *holder, form->draft());
        },
        [model] { model->closeSheet(); });
    *holder = self;
    QObject::connect(generate, &QPushButton::clicked, self, [=] {
        collect();
        form->generateKey();
        showKey();
        self->setStatus("New key made. Add its public key on the host, then save.", false);
    });
    QObject::connect(import, &QPushButton::clicked, self, [=] {
        std::string error;
        const auto text = AccountSheetsQt::pickKeyFile(self, &error);
        if (!text) {
            if (!error.empty())
                self->setStatus(error, true);
            return;
        }
        if (form->importKey(*text)) {
            showKey();
            self->setStatus("Key imported. It is saved when you save the account.", false);
        } else {
            self->setStatus("That isn't an unencrypted Ed25519 OpenSSH private key.", true);
        }
    });
    QObject::connect(copy, &QPushButton::clicked, self, [=] {
        if (form->publicKey) {
            Pasteboard::copy(*form->publicKey);
            self->setStatus("Public key copied.", false);
        }
    });
    QObject::connect(page, &QPushButton::clicked, self, [=] {
        collect();
        if (const auto url = form->hostKeyPage())
            QDesktopServices::openUrl(QUrl(q(*url)));
    });
    QObject::connect(drop, &QPushButton::clicked, self, [=] {
        form->dropKey();
        showKey();
    });
    return self;
}

QWidget* serviceDialogWidget(const std::shared_ptr<AccountsModel>& model, core::ServiceAccountForm initial, bool isAdmin)
{
    auto form = std::make_shared<core::ServiceAccountForm>(std::move(initial));
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setSpacing(10);
    auto* label = lineField(form->label, QStringLiteral("Work"));
    column->addWidget(new Labeled(QStringLiteral("Name"), label));
    std::vector<std::function<void()>> collectors;
    if (form->isMcp()) {
        auto* kind = new QComboBox;
        kind->addItem(QStringLiteral("Web address (URL)"), true);
        kind->addItem(QStringLiteral("Program (command line)"), false);
        kind->setCurrentIndex(form->isUrl ? 0 : 1);
        auto* address = lineField(form->address, QStringLiteral("https://mcp.example.com/mcp"));
        auto* bearer = new SecretField(form->hasSavedToken() ? QStringLiteral("Saved: type a new one to replace it")
                                                             : QStringLiteral("Bearer token (optional)"));
        auto* env = linesField(q(form->envText), 80);
        column->addWidget(new Labeled(QStringLiteral("Connects to"), kind));
        column->addWidget(new Labeled(QStringLiteral("Address or command"), address));
        column->addWidget(new Labeled(QStringLiteral("Token"), bearer));
        column->addWidget(new Labeled(QStringLiteral("Environment (NAME=value, one per line)"), env));
        collectors.push_back([=] {
            form->isUrl = kind->currentData().toBool();
            form->address = s(address->text());
            form->bearer = s(bearer->text());
            form->envText = s(env->toPlainText());
        });
    } else if (form->kind) {
        for (const auto& field : form->kind->fields) {
            const std::string env = field.env;
            if (field.kind == data::FieldKind::Secret) {
                auto* secret = new SecretField(q(field.label));
                column->addWidget(new Labeled(q(form->caption(field)), secret));
                collectors.push_back([=] { form->values[env] = s(secret->text()); });
            } else if (field.kind == data::FieldKind::Choice) {
                auto* choice = new QComboBox;
                for (const auto& option : field.choices)
                    choice->addItem(q(option.label), q(option.value));
                choice->setCurrentIndex(std::max(0, choice->findData(q(form->values[env]))));
                column->addWidget(new Labeled(q(form->caption(field)), choice));
                collectors.push_back([=] { form->values[env] = s(choice->currentData().toString()); });
            } else {
                auto* text = lineField(form->values[env]);
                column->addWidget(new Labeled(q(form->caption(field)), text));
                collectors.push_back([=] { form->values[env] = s(text->text()); });
            }
        }
        if (form->kind->modes) {
            auto* mode = new QComboBox;
            mode->addItem(QStringLiteral("Test account"), QStringLiteral("test"));
            mode->addItem(QStringLiteral("Live account"), QStringLiteral("live"));
            mode->setCurrentIndex(form->mode == std::optional<std::string>("live") ? 1 : 0);
            column->addWidget(new Labeled(QStringLiteral("Keys"), mode));
            collectors.push_back([=] { form->mode = s(mode->currentData().toString()); });
        }
    }
    column->addWidget(GuideStrip::forDialog(model->sharedVault(), form->service));
    auto* shared = new QCheckBox(QStringLiteral("Share with my organisation"));
    shared->setChecked(form->shared);
    shared->setVisible(isAdmin);
    column->addWidget(shared);
    const bool editing = form->editingId.has_value();
    const std::string name = data::ServiceCatalog::nameOf(form->service);
    auto holder = std::make_shared<AccountDialog*>(nullptr);
    auto* dialog = new AccountDialog(q((editing ? "Edit " : "Add ") + name + (form->isMcp() ? "" : " login")), content,
                                     editing ? QStringLiteral("Save") : QStringLiteral("Add"),
                                     [=] {
                                         form->label = s(label->text());
                                         form->shared = shared->isChecked();
                                         for (const auto& collect : collectors)
                                             collect();
                                         saveDraft(model, *holder, form->evaluate());
                                     },
                                     [model] { model->closeSheet(); });
    *holder = dialog;
    return dialog;
}

QWidget* pickerWidget(const std::shared_ptr<AccountsModel>& model)
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* search = new QLineEdit;
    search->setPlaceholderText(QStringLiteral("Search services"));
    auto* list = new QListWidget;
    list->setMinimumHeight(360);
    auto* empty = new ThemedLabel(QStringLiteral("No service matches. Try another word, or add a generic git host."), 12,
                                  Weight::Regular, ThemeRole::Muted);
    column->addWidget(search);
    column->addWidget(list);
    column->addWidget(empty);
    auto fill = [=] {
        list->clear();
        for (const auto& [id, title] : AccountSheetsQt::types(s(search->text()))) {
            auto* item = new QListWidgetItem(q(title));
            item->setData(Qt::UserRole, q(id));
            list->addItem(item);
        }
        empty->setVisible(list->count() == 0);
    };
    fill();
    QObject::connect(search, &QLineEdit::textChanged, content, [=](const QString&) { fill(); });
    QObject::connect(list, &QListWidget::itemActivated, content, [model](QListWidgetItem* item) {
        model->picked(s(item->data(Qt::UserRole).toString()));
    });
    return new AccountDialog(QStringLiteral("Add account"), content, QStringLiteral("Choose"),
                             [list, model] {
                                 if (auto* item = list->currentItem())
                                     model->picked(s(item->data(Qt::UserRole).toString()));
                             },
                             [model] { model->closeSheet(); });
}

} // namespace

std::vector<std::pair<std::string, std::string>> AccountSheetsQt::types(const std::string& query)
{
    std::vector<std::pair<std::string, std::string>> found;
    auto offer = [&](const std::string& id, const std::string& name, const std::string& cli, const std::string& section) {
        if (core::AccountsLayout::matches(query, {name, id, cli}))
            found.emplace_back(id, name + "  \u00b7  " + section);
    };
    offer("git", "Git host (GitHub, GitLab, Bitbucket, your own)", "git", "General");
    offer(data::ServiceCatalog::mcp, "MCP connector", "", "General");
    auto categories = data::ServiceCatalog::categories();
    std::stable_sort(categories.begin(), categories.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [category, kinds] : categories)
        for (const auto& kind : kinds)
            offer(kind.id, kind.name, kind.cli, category);
    return found;
}

std::optional<std::string> AccountSheetsQt::pickKeyFile(QWidget* parent, std::string* error)
{
    // Not the desktop's own panel: it hides dot files, and keys live in ~/.ssh.
    QFileDialog panel(parent, QStringLiteral("Import an SSH private key"), q((platform::Paths::home() / ".ssh").string()));
    panel.setOption(QFileDialog::DontUseNativeDialog);
    panel.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    panel.setFileMode(QFileDialog::ExistingFile);
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return std::nullopt;
    const auto loaded = core::KeyFile::load(s(panel.selectedFiles().front()), std::nullopt);
    if (!loaded.text && error)
        *error = loaded.error.value_or("That file could not be read.");
    return loaded.text;
}

std::optional<std::string> AccountSheetsQt::pickFolder(const std::string& title, const std::string& prompt)
{
    QFileDialog panel(nullptr, q(title));
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly);
    panel.setLabelText(QFileDialog::Accept, q(prompt));
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return std::nullopt;
    return s(panel.selectedFiles().front());
}

std::shared_ptr<SheetContent> AccountSheetsQt::picker(const std::shared_ptr<AccountsModel>& model)
{
    return std::make_shared<WidgetSheet>([model] { return pickerWidget(model); });
}

std::shared_ptr<SheetContent> AccountSheetsQt::gitDialog(const std::shared_ptr<AccountsModel>& model, core::GitAccountForm form,
                                                         bool isAdmin)
{
    return std::make_shared<WidgetSheet>([model, form, isAdmin] { return gitDialogWidget(model, form, isAdmin); });
}

std::shared_ptr<SheetContent> AccountSheetsQt::serviceDialog(const std::shared_ptr<AccountsModel>& model,
                                                             core::ServiceAccountForm form, bool isAdmin)
{
    return std::make_shared<WidgetSheet>([model, form, isAdmin] { return serviceDialogWidget(model, form, isAdmin); });
}

} // namespace ostrel::app
