#include "Ostrel/People/PeopleSheets.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/App/AppState.h"
#include "Ostrel/People/InvitationsModel.h"
#include "Ostrel/People/PeopleModel.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Desktop.h"
#include "Ostrel/UI/DialogKeys.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/UI/WidgetSheet.h"
#include "OstrelAppCore/People/PeopleService.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelSecurity/Wipe.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

QString q(const std::string& text)
{
    return views::q(text);
}

StyledButton* button(const QString& title, ButtonStyle style, int width, std::function<void()> run)
{
    auto* made = new StyledButton(title, std::move(style));
    made->setFixedWidth(width);
    made->setAccessibleName(title);
    QObject::connect(made, &QPushButton::clicked, made, std::move(run));
    return made;
}

// Return presses the sheet's confirming button once the focused control left it; Escape asks
// first when the sheet holds edits.
void onReturn(QWidget* sheet, QPushButton* confirm, std::function<bool()> hasEdits = {})
{
    DialogKeys::install(*sheet, {[confirm] { confirm->click(); }, {}, std::move(hasEdits)});
}

QVBoxLayout* column(QWidget* owner, int spacing)
{
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}


class ConfirmPasswordSheet : public QWidget {
public:
    ConfirmPasswordSheet(std::weak_ptr<core::AppSession> session, ConfirmForm form)
        : m_session(std::move(session)), m_form(std::move(form))
    {
        auto* body = new QWidget;
        auto* rows = column(body, 10);
        rows->addWidget(new Note(q(m_form.message)));
        m_field = new SecretField(QStringLiteral("Vault password"), [this] { check(); });
        m_field->editor()->setAccessibleName(QStringLiteral("Vault password"));
        rows->addWidget(new Labeled(QStringLiteral("Your vault password"), m_field));
        m_note = new Note(QString());
        m_note->setObjectName(QStringLiteral("confirmNote"));
        m_note->hide();
        rows->addWidget(m_note);
        auto* cancel = button(QStringLiteral("Cancel"), QuietButtonStyle(), 110, [this] { m_form.cancel(); });
        cancel->setObjectName(QStringLiteral("cancel"));
        m_confirm = button(QStringLiteral("Confirm and save"), PrimaryButtonStyle(), 170, [this] { check(); });
        column(this, 0)->addWidget(PeopleSheets::frame(q(m_form.title), 460, body, {cancel, m_confirm}));
    }

private:
    void show(const QString& text, bool danger)
    {
        m_note->setNote(text, danger);
        m_note->setVisible(!text.isEmpty());
    }
    void check()
    {
        if (m_checking)
            return;
        std::string typed = m_field->text().toStdString();
        if (typed.empty()) {
            show(QStringLiteral("Enter your vault password."), true);
            return;
        }
        m_checking = true;
        m_confirm->setEnabled(false);
        show(QString::fromUtf8("Checking\u2026"), false);
        // The field is empty from now on, whatever the outcome.
        m_field->setText(QString());
        const auto session = m_session.lock();
        QPointer<ConfirmPasswordSheet> self(this);
        // The key derivation takes a moment: off the main thread.
        platform::TaskPool::shared().post([session, typed = std::move(typed), self]() mutable {
            const bool right = session && session->verifyVaultPassword(typed);
            security::wipe(typed);
            platform::MainQueue::post([self, right] {
                if (!self)
                    return;
                self->m_checking = false;
                self->m_confirm->setEnabled(true);
                if (right)
                    self->m_form.confirmed();
                else
                    self->show(QStringLiteral("That isn't your vault password."), true);
            });
        });
    }

    std::weak_ptr<core::AppSession> m_session;
    ConfirmForm m_form;
    SecretField* m_field = nullptr;
    Note* m_note = nullptr;
    StyledButton* m_confirm = nullptr;
    bool m_checking = false;
};

class CreateUserSheet : public QWidget {
public:
    explicit CreateUserSheet(CreateUserForm form) : m_form(std::move(form))
    {
        auto* body = new QWidget;
        auto* rows = column(body, 10);
        rows->addWidget(new Note(QStringLiteral(
            "Makes their Ostrel account for them, with role and groups already set. They sign in with the temporary "
            "password and choose their own straight away. Until then you know it, so give it to them privately (not by "
            "email).")));
        auto* names = new QWidget;
        auto* line = new QHBoxLayout(names);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        m_name = new PlainField(QStringLiteral("Full name"));
        m_name->editor()->setAccessibleName(QStringLiteral("Full name"));
        m_email = new PlainField(QStringLiteral("Email"));
        m_email->editor()->setAccessibleName(QStringLiteral("Email"));
        line->addWidget(new Labeled(QStringLiteral("Full name"), m_name), 1, Qt::AlignTop);
        line->addWidget(new Labeled(QStringLiteral("Email"), m_email), 1, Qt::AlignTop);
        rows->addWidget(names);
        // Masked, with its show button: the password is someone else's secret.
        m_password = new SecretField(QStringLiteral("Temporary account password"));
        m_password->editor()->setAccessibleName(QStringLiteral("Temporary account password"));
        auto* passwordRow = new QWidget;
        auto* passwordLine = new QHBoxLayout(passwordRow);
        passwordLine->setContentsMargins(0, 0, 0, 0);
        passwordLine->setSpacing(8);
        passwordLine->addWidget(m_password, 1);
        passwordLine->addWidget(button(QStringLiteral("Generate"), QuietButtonStyle(), 100, [this] {
            std::string made = core::TemporaryPassword::generate(20);
            m_password->setText(q(made));
            security::wipe(made);
        }));
        rows->addWidget(new Labeled(QStringLiteral("Temporary account password"), passwordRow));
        ChoiceItems<std::string> roles;
        for (const auto& [label, value] : m_form.roles())
            roles.emplace_back(label, value);
        auto* role = new Choice(Binding<std::string>{[this] { return m_role; }, [this](std::string v) { m_role = std::move(v); }},
                                roles);
        role->setAccessibleName(QStringLiteral("Role"));
        rows->addWidget(new Labeled(QStringLiteral("Role"), role));
        if (!m_form.groups.empty()) {
            rows->addWidget(new ThemedLabel(QStringLiteral("GROUPS"), 11, Weight::Semibold, ThemeRole::Faint));
            FlowTicks::Items items;
            for (const auto& group : m_form.groups)
                items.emplace_back(group.id.description(), group.name);
            rows->addWidget(new FlowTicks(
                items, [this](const std::string& id) { return m_groups.count(*data::Guid::parse(id)) > 0; },
                [this](const std::string& id, bool on) {
                    if (on)
                        m_groups.insert(*data::Guid::parse(id));
                    else
                        m_groups.erase(*data::Guid::parse(id));
                }));
        }
        m_error = new Note(QString(), true);
        m_error->setObjectName(QStringLiteral("createUserError"));
        m_error->hide();
        rows->addWidget(m_error);
        auto* cancel = button(QStringLiteral("Cancel"), QuietButtonStyle(), 110, [this] { m_form.cancel(); });
        cancel->setObjectName(QStringLiteral("cancel"));
        auto* add = button(QStringLiteral("Add to the changes"), PrimaryButtonStyle(), 180, [this] { submit(); });
        onReturn(this, add, [this] { return !m_name->text().isEmpty() || !m_email->text().isEmpty(); });
        column(this, 0)->addWidget(PeopleSheets::frame(QStringLiteral("Create a user"), 560, body, {cancel, add}));
    }
    ~CreateUserSheet() override
    {
        m_password->setText(QString());
    }

private:
    void submit()
    {
        std::string password = m_password->text().toStdString();
        auto outcome = m_form.check(m_name->text().toStdString(), m_email->text().toStdString(), password, m_role, m_groups);
        security::wipe(password);
        if (auto* error = std::get_if<std::string>(&outcome)) {
            m_error->setNote(q(*error), true);
            m_error->show();
            return;
        }
        auto& accepted = std::get<CreateUserForm::Accepted>(outcome);
        m_form.add(std::move(accepted.user), accepted.roleLabel);
    }

    CreateUserForm m_form;
    PlainField* m_name = nullptr;
    PlainField* m_email = nullptr;
    SecretField* m_password = nullptr;
    std::string m_role = "role:operator";
    std::set<data::Guid> m_groups;
    Note* m_error = nullptr;
};

class TemporaryPasswordsSheet : public QWidget {
public:
    TemporaryPasswordsSheet(std::vector<CreatedAccount> list, std::function<void()> done)
        : m_list(std::move(list)), m_done(std::move(done))
    {
        auto* body = new QWidget;
        auto* rows = column(body, 4);
        rows->addWidget(new Note(QStringLiteral(
            "Each person signs in with their email and this temporary password, then chooses their own. Give it to them "
            "privately, not by email. Ostrel doesn't keep it, so copy it now.")));
        for (size_t i = 0; i < m_list.size(); ++i) {
            auto* row = new QWidget;
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(0, 4, 0, 0);
            auto* texts = new QWidget;
            auto* lines = column(texts, 2);
            lines->addWidget(new ThemedLabel(q(m_list[i].email), 13, Weight::Semibold, ThemeRole::Text));
            auto* password = new ThemedLabel(q(m_list[i].password), 13, Weight::Regular, ThemeRole::Accent);
            password->setFont(QFont(QStringLiteral("monospace"), -1));
            password->setTextInteractionFlags(Qt::TextSelectableByMouse);
            lines->addWidget(password);
            line->addWidget(texts);
            line->addStretch(1);
            auto* copy = button(QStringLiteral("Copy"), QuietButtonStyle(), 80, [this, i] {
                // Marked as a secret for clipboard managers and cleared again after a minute.
                Desktop::copySecret(m_list[i].password);
            });
            copy->setAccessibleName(q("Copy the temporary password for " + m_list[i].email));
            line->addWidget(copy);
            rows->addWidget(row);
        }
        auto* finish = button(QStringLiteral("Done"), PrimaryButtonStyle(), 110, [this] {
            wipeAccounts(m_list);
            if (m_done)
                m_done();
        });
        onReturn(this, finish);
        column(this, 0)->addWidget(PeopleSheets::frame(QStringLiteral("Give these to the new people"), 560, body, {finish}));
    }
    ~TemporaryPasswordsSheet() override { wipeAccounts(m_list); }

private:
    std::vector<CreatedAccount> m_list;
    std::function<void()> m_done;
};

// The invitations waiting once the person's own organisation has opened. Later is the default:
// Return or Escape leaves every invitation as it is.
class InvitationsSheet : public QWidget {
public:
    explicit InvitationsSheet(std::shared_ptr<InvitationsModel> model) : m_model(std::move(model))
    {
        auto* body = new QWidget;
        auto* rows = column(body, 8);
        rows->addWidget(new Note(QStringLiteral(
            "Joining an organisation puts its policy, session recording and remote wipe in force on this computer. "
            "Invitations wait until you answer them.")));
        m_list = new QListWidget;
        m_list->setObjectName(QStringLiteral("invitations"));
        m_list->setAccessibleName(QStringLiteral("Invitations"));
        m_list->setSelectionMode(QAbstractItemView::SingleSelection);
        m_list->setMinimumHeight(160);
        rows->addWidget(m_list);
        m_status = new Note(QString());
        m_status->setObjectName(QStringLiteral("invitationStatus"));
        m_status->hide();
        rows->addWidget(m_status);
        m_decline = button(QStringLiteral("Decline"), QuietButtonStyle(), 110, [this] { m_model->decline(chosen()); });
        m_decline->setObjectName(QStringLiteral("decline"));
        m_join = button(QStringLiteral("Join"), QuietButtonStyle(), 110, [this] { m_model->join(chosen()); });
        m_join->setObjectName(QStringLiteral("join"));
        m_later = button(QStringLiteral("Later"), PrimaryButtonStyle(), 110, [this] { m_model->later(); });
        m_later->setObjectName(QStringLiteral("later"));
        // Only Later answers Return, wherever the focus is.
        m_join->setAutoDefault(false);
        m_decline->setAutoDefault(false);
        m_later->setDefault(true);
        DialogKeys::install(*this, {[this] { m_later->click(); }, [this] { m_later->click(); }, {}});
        m_frame = PeopleSheets::frame(q(m_model->heading()), 560, body, {m_decline, m_join, m_later});
        column(this, 0)->addWidget(m_frame);
        const auto refresh = [self = QPointer<InvitationsSheet>(this)] {
            if (self)
                self->refresh();
        };
        m_model->invites.observe(refresh);
        m_model->status.observe(refresh);
        m_model->busy.observe(refresh);
        refresh();
        m_list->setCurrentRow(0);
        m_later->setFocus();
    }

private:
    size_t chosen() const { return m_list->currentRow() < 0 ? 0 : static_cast<size_t>(m_list->currentRow()); }

    void refresh()
    {
        const int keep = m_list->currentRow();
        const auto now = data::Timestamp::now();
        m_list->clear();
        for (const auto& invite : m_model->invites.get()) {
            // Plain text: the names in it are others' choice.
            auto* item = new QListWidgetItem(q(InvitationsModel::rowText(invite, now)));
            item->setToolTip(views::outsideText(core::PeopleService::invitationText(invite, now)));
            m_list->addItem(item);
        }
        if (m_list->count() > 0)
            m_list->setCurrentRow(std::clamp(keep, 0, m_list->count() - 1));
        const bool any = !m_model->invites->empty();
        m_list->setVisible(any);
        m_join->setVisible(any);
        m_decline->setVisible(any);
        m_join->setEnabled(!m_model->busy.get());
        m_decline->setEnabled(!m_model->busy.get());
        m_later->setText(any ? QStringLiteral("Later") : QStringLiteral("Done"));
        m_status->setNote(q(m_model->status.get()), m_model->failed.get());
        m_status->setVisible(!m_model->status->empty());
    }

    std::shared_ptr<InvitationsModel> m_model;
    QListWidget* m_list = nullptr;
    Note* m_status = nullptr;
    QPushButton* m_join = nullptr;
    QPushButton* m_decline = nullptr;
    QPushButton* m_later = nullptr;
    QWidget* m_frame = nullptr;
};

class RoleSheet : public QWidget {
public:
    explicit RoleSheet(RoleForm form) : m_form(std::move(form))
    {
        if (m_form.role) {
            m_base = m_form.role->base;
            m_chosen.insert(m_form.role->defaultRights.begin(), m_form.role->defaultRights.end());
        }
        auto* body = new QWidget;
        auto* rows = column(body, 10);
        rows->addWidget(new Note(QStringLiteral(
            "A role is a preset. The rights below apply to every client and folder in the organisation; sharing a folder "
            "or client adds more for one person, and a deny always wins. Owners and admins keep their own built-in "
            "roles.")));
        m_name = new PlainField(QStringLiteral("Role name"));
        m_name->editor()->setAccessibleName(QStringLiteral("Role name"));
        if (m_form.role)
            m_name->setText(q(m_form.role->name));
        rows->addWidget(new Labeled(QStringLiteral("Name"), m_name));
        ChoiceItems<std::string> bases;
        for (const auto& [label, key] : RoleForm::bases())
            bases.emplace_back(label, key);
        // A stored base that is none of the three is kept as it is unless another is picked.
        if (std::none_of(bases.begin(), bases.end(), [&](const auto& entry) { return entry.second == m_base; }))
            bases.emplace_back(m_base, m_base);
        auto* base = new Choice(Binding<std::string>{[this] { return m_base; }, [this](std::string v) { m_base = std::move(v); }},
                                bases);
        base->setAccessibleName(QStringLiteral("Base"));
        rows->addWidget(new Labeled(QStringLiteral("Base"), base));
        rows->addWidget(new ThemedLabel(QStringLiteral("Rights on every client and folder"), 11, Weight::Medium, ThemeRole::Muted));
        FlowTicks::Items items(RoleForm::rights().begin(), RoleForm::rights().end());
        rows->addWidget(new FlowTicks(
            items, [this](const std::string& key) { return m_chosen.count(key) > 0; },
            [this](const std::string& key, bool on) {
                if (on)
                    m_chosen.insert(key);
                else
                    m_chosen.erase(key);
            }));
        rows->addWidget(new Note(QStringLiteral(
            "Saved passwords and keys live in each person's own vault on their own machine. A role that can connect "
            "everywhere doesn't hand anyone a saved password or key.")));
        if (const std::string line = m_form.memberLine(); !line.empty())
            rows->addWidget(new Note(q(line)));
        m_error = new Note(QString(), true);
        m_error->setObjectName(QStringLiteral("roleError"));
        m_error->hide();
        rows->addWidget(m_error);
        QList<QWidget*> buttons;
        if (m_form.role)
            buttons << button(QStringLiteral("Delete role"), QuietButtonStyle(), 120, [this] {
                if (Prompts::confirm("Delete role", m_form.deleteQuestion(), "Delete", Destructive::Yes))
                    m_form.done(RoleResult{true, {}, {}, {}});
            });
        auto* cancel = button(QStringLiteral("Cancel"), QuietButtonStyle(), 110, [this] { m_form.cancel(); });
        cancel->setObjectName(QStringLiteral("cancel"));
        auto* save = button(QStringLiteral("Save role"), PrimaryButtonStyle(), 130, [this] {
            auto outcome = m_form.save(m_name->text().toStdString(), m_base, m_chosen);
            if (auto* error = std::get_if<std::string>(&outcome)) {
                m_error->setNote(q(*error), true);
                m_error->show();
                return;
            }
            m_form.done(std::get<RoleResult>(std::move(outcome)));
        });
        onReturn(this, save, [this, name = m_name->text(), base = m_base, chosen = m_chosen] {
            return m_name->text() != name || m_base != base || m_chosen != chosen;
        });
        buttons << cancel << save;
        column(this, 0)->addWidget(PeopleSheets::frame(q(m_form.title()), 560, body, buttons));
    }

private:
    RoleForm m_form;
    PlainField* m_name = nullptr;
    std::string m_base = "readonly";
    std::set<std::string> m_chosen;
    Note* m_error = nullptr;
};

} // namespace

Note::Note(const QString& text, bool danger, QWidget* parent)
    : ThemedLabel(text, 12, Weight::Regular, danger ? ThemeRole::Danger : ThemeRole::Muted, parent)
{
    setWordWrap(true);
}

void Note::setNote(const QString& text, bool danger)
{
    setText(text);
    setColor(danger ? ThemeRole::Danger : ThemeRole::Muted);
}

FlowTicks::FlowTicks(Items items, std::function<bool(const std::string&)> isOn,
                     std::function<void(const std::string&, bool)> set, QWidget* parent)
    : QWidget(parent), m_items(std::move(items)), m_isOn(std::move(isOn)), m_set(std::move(set))
{
    m_grid = new QGridLayout(this);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setVerticalSpacing(6);
    for (const auto& [id, label] : m_items) {
        auto* box = new QCheckBox(q(label));
        QFont font = box->font();
        font.setPixelSize(12);
        box->setFont(font);
        box->setChecked(m_isOn(id));
        QObject::connect(box, &QCheckBox::clicked, this, [this, id = id](bool on) {
            m_set(id, on);
            refresh();
        });
        m_boxes.push_back(box);
    }
    place(3);
}

void FlowTicks::refresh()
{
    for (size_t i = 0; i < m_items.size(); ++i)
        m_boxes[i]->setChecked(m_isOn(m_items[i].first));
}

QCheckBox* FlowTicks::box(const std::string& id) const
{
    for (size_t i = 0; i < m_items.size(); ++i)
        if (m_items[i].first == id)
            return m_boxes[i];
    return nullptr;
}

void FlowTicks::place(int columns)
{
    columns = std::max(1, columns);
    if (columns == m_columns)
        return;
    m_columns = columns;
    for (auto* box : m_boxes)
        m_grid->removeWidget(box);
    for (size_t i = 0; i < m_boxes.size(); ++i)
        m_grid->addWidget(m_boxes[i], static_cast<int>(i) / columns, static_cast<int>(i) % columns, Qt::AlignLeft);
}

void FlowTicks::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place(event->size().width() / 150);
}

QWidget* PeopleSheets::frame(const QString& title, int width, QWidget* content, const QList<QWidget*>& buttons)
{
    return new DialogFrame(title, width, QString(), false, content, buttons);
}

QWidget* PeopleSheets::confirmPassword(std::weak_ptr<core::AppSession> session, ConfirmForm form)
{
    return new ConfirmPasswordSheet(std::move(session), std::move(form));
}

QWidget* PeopleSheets::createUser(CreateUserForm form)
{
    return new CreateUserSheet(std::move(form));
}

QWidget* PeopleSheets::temporaryPasswords(std::vector<CreatedAccount> list, std::function<void()> done)
{
    return new TemporaryPasswordsSheet(std::move(list), std::move(done));
}

QWidget* PeopleSheets::invitations(std::shared_ptr<InvitationsModel> model)
{
    return new InvitationsSheet(std::move(model));
}

QWidget* PeopleSheets::role(RoleForm form)
{
    return new RoleSheet(std::move(form));
}

void PeopleSheets::install(PeopleModel& model, AppState& app)
{
    const std::weak_ptr<AppState> weak = app.weak_from_this();
    const auto show = [weak](std::function<QWidget*()> make) {
        if (const auto root = weak.lock())
            root->sheet.set(AppSheet(std::make_shared<WidgetSheet>(std::move(make))));
    };
    model.sheets.close = [weak] {
        if (const auto root = weak.lock())
            root->sheet.set(std::nullopt);
    };
    model.sheets.confirm = [weak, show](ConfirmForm form) {
        const auto root = weak.lock();
        std::weak_ptr<core::AppSession> session = root ? root->session : nullptr;
        show([session, form = std::move(form)] { return confirmPassword(session, form); });
    };
    model.sheets.createUser = [show](CreateUserForm form) { show([form = std::move(form)] { return createUser(form); }); };
    model.sheets.role = [show](RoleForm form) { show([form = std::move(form)] { return role(form); }); };
    model.sheets.created = [show](std::vector<CreatedAccount> list, std::function<void()> done) {
        // Made once: the sheet owns the passwords from then on and wipes them when it goes.
        auto held = std::make_shared<std::vector<CreatedAccount>>(std::move(list));
        show([held, done = std::move(done)] {
            auto* sheet = temporaryPasswords(std::move(*held), done);
            wipeAccounts(*held);
            return sheet;
        });
    };
}

} // namespace ostrel::app
