#include "Ostrel/People/PeoplePage.h"

#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include <QHBoxLayout>
#include <QMetaObject>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

QString q(const std::string& text)
{
    return QString::fromStdString(text);
}

StyledButton* quiet(const QString& title, std::function<void()> action, bool danger = false)
{
    auto* button = new StyledButton(title, CompactQuietStyle(danger ? Danger::Yes : Danger::No));
    button->setAccessibleName(title);
    QObject::connect(button, &QPushButton::clicked, button, std::move(action));
    return button;
}

QWidget* row(std::initializer_list<QWidget*> items, bool stretchFirst = false)
{
    auto* widget = new QWidget;
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    bool first = true;
    for (QWidget* item : items) {
        layout->addWidget(item, first && stretchFirst ? 1 : 0);
        first = false;
    }
    if (!stretchFirst)
        layout->addStretch(1);
    return widget;
}

} // namespace

PeoplePage::PeoplePage(std::shared_ptr<PeopleModel> model, std::function<bool()> confirmSave, QWidget* parent)
    : QWidget(parent), m_model(std::move(model)), m_confirmSave(std::move(confirmSave))
{
    auto* content = new QWidget;
    m_body = new QVBoxLayout(content);
    m_body->setContentsMargins(0, 0, 0, 0);
    m_body->setSpacing(10);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    auto* refresh = quiet(QStringLiteral("Refresh"), [this] { m_model->reload(); });
    refresh->setToolTip(QStringLiteral("Read the people again from the account server"));
    QString subtitle = QStringLiteral("Roles decide what someone may do in general. Owners and admins manage the organisation.");
    if (m_model->isAdmin())
        subtitle += QStringLiteral(" Changes here are held until you press Save, which asks for your vault password.");
    auto* frame = new PageFrame(QStringLiteral("People"), subtitle, refresh, scroll, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(frame);

    const auto watch = [this](auto& value) {
        const auto id = value.observe([this] { schedule(); });
        m_unobserve.push_back([&value, id] { value.removeObserver(id); });
    };
    watch(m_model->snapshot);
    watch(m_model->status);
    watch(m_model->saving);
    watch(m_model->pendingVersion);
    watch(m_model->loaded);
    rebuild();
    if (!m_model->loaded.get())
        m_model->reload();
}

QWidget* PeoplePage::signedOut()
{
    auto* text = new ThemedLabel(QStringLiteral("People are available once you are signed in to an organisation."), 13,
                                 Weight::Regular, ThemeRole::Muted);
    text->setWordWrap(true);
    text->setContentsMargins(24, 24, 24, 24);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return new PageFrame(QStringLiteral("People"), QString(), nullptr, text);
}

PeoplePage::~PeoplePage()
{
    *m_alive = false;
    for (const auto& remove : m_unobserve)
        remove();
}

void PeoplePage::schedule()
{
    if (m_queued)
        return;
    m_queued = true;
    QMetaObject::invokeMethod(this, [this, alive = std::weak_ptr<bool>(m_alive)] {
        if (alive.expired())
            return;
        m_queued = false;
        rebuild();
    }, Qt::QueuedConnection);
}

void PeoplePage::rebuild()
{
    while (QLayoutItem* item = m_body->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    auto& model = *m_model;
    const bool admin = model.isAdmin();
    const bool saving = model.saving.get();
    const auto note = [](const QString& text, ThemeRole color = ThemeRole::Muted) {
        auto* label = new ThemedLabel(text, 12, Weight::Regular, color);
        label->setWordWrap(true);
        return label;
    };
    if (model.offline()) {
        auto* offline = note(QStringLiteral("Ostrel started without a connection, so people can't be read or changed right now."));
        offline->setObjectName(QStringLiteral("offlineNote"));
        m_body->addWidget(offline);
    }
    if (!model.status.get().empty()) {
        auto* status = note(q(model.status.get()), model.statusIsError.get() ? ThemeRole::Danger : ThemeRole::Muted);
        status->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_body->addWidget(status);
    }

    // The pending-changes bar.
    if (model.pending().count() > 0) {
        auto* bar = new QWidget;
        bar->setObjectName(QStringLiteral("pendingBar"));
        auto* column = new QVBoxLayout(bar);
        column->setContentsMargins(0, 0, 0, 0);
        column->addWidget(new ThemedLabel(q(model.pendingTitle()), 13, Weight::Semibold, ThemeRole::Text));
        for (const auto& change : model.pending().all()) {
            auto* undo = quiet(QStringLiteral("Undo"), [this, key = change.key] { m_model->pending().undo(key); });
            undo->setEnabled(!saving);
            column->addWidget(row({note(q(change.description), ThemeRole::Text), undo}, true));
        }
        auto* discard = quiet(QStringLiteral("Discard"), [this] { m_model->discard(); });
        auto* save = new StyledButton(QString::fromUtf8("Save changes\u2026"), CompactPrimaryStyle());
        save->setObjectName(QStringLiteral("saveChanges"));
        QObject::connect(save, &QPushButton::clicked, save, [this] {
            if (m_model->pending().count() > 0 && (!m_confirmSave || m_confirmSave()))
                m_model->apply();
        });
        discard->setEnabled(!saving);
        save->setEnabled(!saving);
        column->addWidget(row({discard, save}));
        m_body->addWidget(bar);
    }

    // Members.
    m_body->addWidget(new SectionHeader(QStringLiteral("Members")));
    for (const auto& member : model.members()) {
        auto* name = new ThemedLabel(q(model.snapshot->name(member.userId)), 13, Weight::Semibold, ThemeRole::Text);
        auto* details = note(q(model.notes(member)));
        auto* text = new QWidget;
        auto* lines = new QVBoxLayout(text);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(2);
        lines->addWidget(name);
        if (!details->text().isEmpty())
            lines->addWidget(details);
        else
            details->deleteLater();
        if (!model.canEdit(member)) {
            m_body->addWidget(row({text, note(q(model.roleLabel(member)))}, true));
            continue;
        }
        ChoiceItems<std::string> items;
        for (const auto& [label, value] : model.roleChoices())
            items.emplace_back(label, value);
        auto* role = new Choice(Binding<std::string>{[this, member] { return m_model->shownRole(member); },
                                                      [this, member](std::string choice) { m_model->setRole(member, choice); }},
                                items);
        role->setAccessibleName(QStringLiteral("Role of ") + name->text());
        auto* suspend = quiet(model.suspendedNow(member) ? QStringLiteral("Reactivate") : QStringLiteral("Suspend"),
                              [this, member] { m_model->toggleSuspend(member); });
        suspend->setAccessibleName(suspend->text() + QStringLiteral(" ") + name->text());
        auto* remove = quiet(QStringLiteral("Remove"), [this, member] { m_model->toggleRemove(member); }, true);
        remove->setAccessibleName(QStringLiteral("Remove ") + name->text());
        m_body->addWidget(row({text, role, suspend, remove}, true));
    }

    // Invites, for administrators.
    if (admin) {
        m_body->addWidget(new SectionHeader(QStringLiteral("Invites")));
        auto* email = new PlainField(QStringLiteral("Email address"), [this] { m_model->stageInvite(); });
        email->setText(q(model.inviteEmail.get()));
        email->onTextChanged([this](const QString& text) {
            if (m_model->inviteEmail.get() != text.toStdString())
                m_model->inviteEmail.set(text.toStdString());
        });
        email->editor()->setAccessibleName(QStringLiteral("Email address"));
        ChoiceItems<std::string> roles;
        for (const auto& entry : core::PeopleService::roles())
            if (entry.value != "owner")
                roles.emplace_back(entry.label, entry.value);
        auto* inviteRole = new Choice(bind(m_model->inviteRole), roles);
        m_body->addWidget(row({email, inviteRole, quiet(QStringLiteral("Add to the changes"), [this] { m_model->stageInvite(); })},
                              true));
        for (const auto& invite : model.snapshot->invites) {
            const bool cancelled = model.pending().has("uninvite:" + invite.id.description());
            m_body->addWidget(row({note(q(invite.email + "  ·  " + core::PeopleService::roleLabel(invite.role)), ThemeRole::Text),
                                   quiet(cancelled ? QStringLiteral("Keep") : QStringLiteral("Cancel invite"),
                                         [this, invite] { m_model->toggleCancelInvite(invite); })},
                                  true));
        }
    }

    // Groups.
    m_body->addWidget(new SectionHeader(QStringLiteral("Groups")));
    for (const auto& group : model.snapshot->groups) {
        auto* lines = new QWidget;
        auto* column = new QVBoxLayout(lines);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addWidget(new ThemedLabel(q(group.name), 13, Weight::Semibold, ThemeRole::Text));
        column->addWidget(note(q(model.groupDetail(group))));
        if (admin)
            m_body->addWidget(row({lines, quiet(model.pending().has("group-del:" + group.id.description())
                                                    ? QStringLiteral("Keep")
                                                    : QStringLiteral("Delete"),
                                                [this, group] { m_model->toggleDeleteGroup(group); }, true)},
                                  true));
        else
            m_body->addWidget(lines);
    }
    if (admin)
        m_body->addWidget(row({quiet(QString::fromUtf8("New group\u2026"), [this] { m_model->newGroup(); })}));
    m_body->addStretch(1);
}

} // namespace ostrel::app
