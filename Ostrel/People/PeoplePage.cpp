#include "Ostrel/People/PeoplePage.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"
#include "Ostrel/Home/PageFrame.h"
#include "Ostrel/People/PeopleSheets.h"
#include "Ostrel/UI/Buttons.h"
#include "Ostrel/UI/Controls.h"
#include "Ostrel/UI/Fields.h"
#include "Ostrel/UI/FormRows.h"
#include "OstrelAppCore/Workspace/Workspace.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <algorithm>
#include <QMetaObject>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ostrel::app {

namespace {

QString q(const std::string& text)
{
    return views::q(text);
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

// A name from the organisation on a row's first line, as views::showName() shows it (the whole
// text in the tool tip when cut), with the page's own words after it.
ThemedLabel* nameLabel(const std::string& text, const QString& after = QString())
{
    auto* label = new ThemedLabel(QString(), 13, Weight::Semibold, ThemeRole::Text);
    views::showName(label, text);
    label->setText(label->text() + after);
    return label;
}

// A row whose change is to take it away is drawn faded.
QWidget* dimmed(QWidget* widget, bool faded)
{
    if (faded) {
        auto* effect = new QGraphicsOpacityEffect(widget);
        effect->setOpacity(0.55);
        widget->setGraphicsEffect(effect);
    }
    return widget;
}

// A section's head, with a small button at its end for administrators.
QWidget* head(const QString& title, StyledButton* trailing)
{
    auto* header = new SectionHeader(title);
    if (!trailing)
        return header;
    return row({header, trailing}, true);
}

} // namespace

PeoplePage::PeoplePage(std::shared_ptr<PeopleModel> model, QWidget* parent)
    : QWidget(parent), m_model(std::move(model))
{
    auto* content = new QWidget;
    m_body = new QVBoxLayout(content);
    // The same inset as the page's header and the other pages' bodies.
    m_body->setContentsMargins(24, 24, 24, 24);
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
    watch(m_model->openGroups);
    rebuild();
    if (!m_model->loaded.get())
        m_model->reload();
}

QWidget* PeoplePage::notice(const QString& sentence)
{
    auto* text = new ThemedLabel(sentence, 13, Weight::Regular, ThemeRole::Muted);
    text->setWordWrap(true);
    text->setContentsMargins(24, 24, 24, 24);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return new PageFrame(QStringLiteral("People"), QString(), nullptr, text);
}

QWidget* PeoplePage::signedOut()
{
    return notice(QStringLiteral("People are available once you are signed in to an organisation."));
}

QWidget* PeoplePage::demo()
{
    return notice(QStringLiteral("The demo has no account server, so there is nobody to list here. Sign in to your "
                                 "organisation to manage its people."));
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
        column->setSpacing(6);
        auto* discard = quiet(QStringLiteral("Discard"), [this] { m_model->discard(); });
        auto* save = new StyledButton(QString::fromUtf8("Save changes\u2026"), CompactPrimaryStyle());
        save->setObjectName(QStringLiteral("saveChanges"));
        QObject::connect(save, &QPushButton::clicked, save, [this] { m_model->save(); });
        discard->setEnabled(!saving);
        save->setEnabled(!saving);
        column->addWidget(row({new ThemedLabel(q(model.pendingTitle()), 13, Weight::Semibold, ThemeRole::Text), discard, save},
                              true));
        // Undo stays available while a save runs: it only takes the change off the list.
        for (const auto& change : model.pending().all()) {
            auto* undo = quiet(QStringLiteral("Undo"), [this, key = change.key] { m_model->pending().undo(key); });
            undo->setAccessibleName(q("Undo: " + change.description));
            column->addWidget(row({note(q("\u2022  " + change.description), ThemeRole::Text), undo}, true));
        }
        m_body->addWidget(bar);
    }

    const auto undoRow = [&](const QString& title, const QString& detail, const std::string& key) {
        auto* lines = new QWidget;
        auto* column = new QVBoxLayout(lines);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addWidget(new ThemedLabel(title, 13, Weight::Semibold, ThemeRole::Text));
        column->addWidget(note(detail));
        auto* undo = quiet(QStringLiteral("Undo"), [this, key] { m_model->pending().undo(key); });
        undo->setAccessibleName(QStringLiteral("Undo ") + title);
        m_body->addWidget(row({lines, undo}, true));
    };

    // Members.
    m_body->addWidget(head(QStringLiteral("MEMBERS"),
                           admin ? quiet(QStringLiteral("Create user"), [this] { m_model->createUser(); }) : nullptr));
    const data::Guid me = model.me();
    for (const auto& member : model.members()) {
        const bool removing = model.pending().has("remove:" + member.userId.description());
        const QString who = q(model.name(member.userId));
        auto* name = nameLabel(model.snapshot->name(member.userId),
                               member.userId == me ? QStringLiteral("  (you)") : QString());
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
            const std::string label = model.roleLabel(member) + (member.suspended ? "  \u00B7  suspended" : "");
            auto* pill = new Pill(q(label), member.role == "owner" ? PillAccent::Yes : PillAccent::No);
            pill->setObjectName(QStringLiteral("rolePill"));
            pill->setAccessibleName(q(label));
            m_body->addWidget(dimmed(row({text, pill}, true), removing));
            continue;
        }
        ChoiceItems<std::string> items;
        for (const auto& [label, value] : model.roleChoices())
            items.emplace_back(label, value);
        auto* role = new Choice(Binding<std::string>{[this, member] { return m_model->shownRole(member); },
                                                      [this, member](std::string choice) { m_model->setRole(member, choice); }},
                                items);
        role->setAccessibleName(QStringLiteral("Role of ") + who);
        role->setFixedWidth(180);
        const bool suspended = model.suspendedNow(member);
        auto* suspend = quiet(suspended ? QStringLiteral("Reactivate") : QStringLiteral("Suspend"),
                              [this, member] { m_model->toggleSuspend(member); });
        suspend->setToolTip(suspended ? QStringLiteral("Lets them see the organisation again.")
                                      : QStringLiteral("Locks them out of the organisation without deleting anything. Reversible."));
        suspend->setAccessibleName(suspend->text() + QStringLiteral(" ") + who);
        auto* remove = quiet(removing ? QStringLiteral("Keep") : QStringLiteral("Remove"),
                             [this, member] { m_model->toggleRemove(member); }, !removing);
        remove->setAccessibleName(remove->text() + QStringLiteral(" ") + who);
        m_body->addWidget(dimmed(row({text, role, suspend, remove}, true), removing));
    }

    for (const auto& change : model.newUsers()) {
        const auto* user = PeopleModel::newUserOf(change);
        undoRow(views::shownName(user->displayName) + QStringLiteral("  (new)"),
                views::shownName(user->email) + QString::fromUtf8("  \u00B7  created when you save"), change.key);
    }
    if (!model.loaded.get())
        m_body->addWidget(note(QString::fromUtf8("Loading\u2026")));

    // Custom roles.
    m_body->addWidget(head(QStringLiteral("ROLES"),
                           admin ? quiet(QStringLiteral("New role"), [this] { m_model->editRole(std::nullopt); }) : nullptr));
    const auto newRoles = model.waiting("roledef:new:");
    if (model.snapshot->customRoles.empty() && newRoles.empty())
        m_body->addWidget(note(admin ? QStringLiteral("No custom roles. Make one for, say, support staff who may connect to "
                                                      "everything but change nothing.")
                                     : QStringLiteral("No custom roles.")));
    for (const auto& change : newRoles) {
        std::string title = change.description;
        for (size_t at = title.find("Create the role "); at != std::string::npos; at = title.find("Create the role "))
            title.erase(at, 16);
        undoRow(q(title), QStringLiteral("Will be created when you save"), change.key);
    }
    for (const auto& role : model.snapshot->customRoles) {
        auto* lines = new QWidget;
        auto* column = new QVBoxLayout(lines);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addWidget(nameLabel(role.name));
        column->addWidget(note(q(model.roleDetail(role))));
        if (admin) {
            auto* edit = quiet(QStringLiteral("Edit"), [this, role] { m_model->editRole(role); });
            edit->setAccessibleName(QStringLiteral("Edit ") + views::shownName(role.name));
            m_body->addWidget(row({lines, edit}, true));
        } else {
            m_body->addWidget(lines);
        }
    }

    // Invites, for administrators.
    if (admin) {
        m_body->addWidget(new SectionHeader(QStringLiteral("INVITES")));
        auto* email = new PlainField(QStringLiteral("Email to invite"), [this] { m_model->stageInvite(); });
        email->setText(q(model.inviteEmail.get()));
        email->onTextChanged([this](const QString& text) {
            if (m_model->inviteEmail.get() != text.toStdString())
                m_model->inviteEmail.set(text.toStdString());
        });
        email->editor()->setAccessibleName(QStringLiteral("Email to invite"));
        ChoiceItems<std::string> roles;
        for (const auto& entry : core::PeopleService::roles())
            if (entry.value != "owner")
                roles.emplace_back(entry.label, entry.value);
        auto* inviteRole = new Choice(bind(m_model->inviteRole), roles);
        inviteRole->setFixedWidth(150);
        ChoiceItems<int> lengths;
        for (const int days : {1, 3, 7, 14, core::PeopleService::maxInviteDays})
            lengths.emplace_back(days == 1 ? "Open 1 day" : "Open " + std::to_string(days) + " days", days);
        auto* inviteDays = new Choice(bind(m_model->inviteDays), lengths);
        inviteDays->setFixedWidth(130);
        inviteDays->setAccessibleName(QStringLiteral("How long the invite stays open"));
        auto* inviteButton = new StyledButton(QStringLiteral("Invite"), CompactPrimaryStyle());
        inviteButton->setFixedWidth(100);
        QObject::connect(inviteButton, &QPushButton::clicked, inviteButton, [this] { m_model->stageInvite(); });
        m_body->addWidget(row({email, inviteRole, inviteDays, inviteButton}, true));
        m_body->addWidget(note(QStringLiteral("An invite is for someone who makes their own Ostrel account (and keeps their "
                                              "own password), or already has one; they join when they accept it at their "
                                              "next sign-in. To make the account for them, use Create user.")));
        const auto staged = model.waiting("invite:");
        for (const auto& change : staged)
            undoRow(views::shownName(change.key.substr(7)), QStringLiteral("Will be invited when you save"), change.key);
        if (model.snapshot->invites.empty() && staged.empty())
            m_body->addWidget(note(QStringLiteral("No pending invites.")));
        for (const auto& invite : model.snapshot->invites) {
            const bool cancelled = model.pending().has("uninvite:" + invite.id.description());
            auto* lines = new QWidget;
            auto* column = new QVBoxLayout(lines);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(2);
            column->addWidget(nameLabel(invite.email));
            column->addWidget(note(cancelled ? QStringLiteral("Invite will be cancelled when you save")
                                             : q(core::PeopleService::roleLabel(invite.role) + " when they join. "
                                                 + core::PeopleService::inviteStateText(invite, data::Timestamp::now())
                                                 + ".")));
            m_body->addWidget(row({lines, quiet(cancelled ? QStringLiteral("Keep invite") : QStringLiteral("Cancel invite"),
                                                [this, invite] { m_model->toggleCancelInvite(invite); })},
                                  true));
        }
    }

    // Groups.
    m_body->addWidget(head(QStringLiteral("GROUPS"),
                           admin ? quiet(QString::fromUtf8("New group"), [this] { m_model->newGroup(); }) : nullptr));
    const auto newGroups = model.waiting("group-new:");
    for (const auto& change : newGroups) {
        std::string title = change.description;
        for (size_t at = title.find("Create the group "); at != std::string::npos; at = title.find("Create the group "))
            title.erase(at, 17);
        undoRow(q(title), QStringLiteral("Will be created when you save"), change.key);
    }
    if (model.snapshot->groups.empty() && newGroups.empty())
        m_body->addWidget(note(QStringLiteral("No groups yet. Groups gather several people under one name.")));
    for (const auto& group : model.snapshot->groups) {
        const bool deleting = model.pending().has("group-del:" + group.id.description());
        auto* lines = new QWidget;
        auto* column = new QVBoxLayout(lines);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        column->addWidget(nameLabel(group.name, deleting ? QStringLiteral("  (will be deleted when you save)") : QString()));
        column->addWidget(note(q(model.groupDetail(group))));
        if (!admin) {
            m_body->addWidget(dimmed(lines, deleting));
            continue;
        }
        auto* members = quiet(QStringLiteral("Members"), [this, id = group.id] {
            auto open = m_model->openGroups.get();
            if (!open.erase(id))
                open.insert(id);
            m_model->openGroups.set(std::move(open));
        });
        members->setAccessibleName(QStringLiteral("Members of ") + views::shownName(group.name));
        auto* remove = quiet(deleting ? QStringLiteral("Keep") : QStringLiteral("Delete"),
                             [this, group] { m_model->toggleDeleteGroup(group); }, !deleting);
        remove->setAccessibleName(remove->text() + QStringLiteral(" ") + views::shownName(group.name));
        m_body->addWidget(dimmed(row({lines, members, remove}, true), deleting));
        if (!model.groupShowsMembers(group))
            continue;
        // Plain comparison, as the group's line sorts its names.
        std::vector<std::pair<std::string, std::string>> people;
        for (const auto& member : model.snapshot->members)
            people.emplace_back(model.name(member.userId), member.userId.description());
        std::stable_sort(people.begin(), people.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        FlowTicks::Items items;
        for (const auto& [name, id] : people)
            items.emplace_back(id, name);
        auto* ticks = new FlowTicks(
            items, [this, group](const std::string& id) { return m_model->willBeInGroup(group, *data::Guid::parse(id)); },
            [this, group](const std::string& id, bool on) { m_model->setGroupMember(group, *data::Guid::parse(id), on); });
        ticks->setObjectName(QStringLiteral("ticks ") + views::shownName(group.name));
        ticks->setContentsMargins(12, 0, 12, 8);
        m_body->addWidget(ticks);
    }
    m_body->addStretch(1);
}

} // namespace ostrel::app
