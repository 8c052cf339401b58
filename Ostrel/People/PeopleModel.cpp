#include "Ostrel/People/PeopleModel.h"

#include "Ostrel/UI/OutsideText.h"
#include "Ostrel/UI/ViewText.h"

#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/TaskPool.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>

namespace ostrel::app {

namespace {

const std::string separator = "  \u00B7  ";

// A name from the organisation as the page and its sentences show it: one line, no
// misleading characters, short.
std::string shown(const std::string& text)
{
    return views::shownName(text).toStdString();
}

std::string inQuotes(const std::string& text)
{
    return "\"" + shown(text) + "\"";
}

std::string plural(size_t count, const std::string& word)
{
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
}

std::string trimmedLower(const std::string& text)
{
    std::string_view view(text);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t'))
        view.remove_prefix(1);
    while (!view.empty() && (view.back() == ' ' || view.back() == '\t'))
        view.remove_suffix(1);
    return platform::Text::lowercased(view);
}

size_t rolePosition(const std::string& key)
{
    const auto& roles = core::PeopleService::roles();
    for (size_t i = 0; i < roles.size(); ++i)
        if (roles[i].value == key)
            return i;
    return roles.size();
}

} // namespace

std::shared_ptr<PeopleModel> PeopleModel::make(std::shared_ptr<core::PeopleService> service,
                                               std::shared_ptr<core::Workspace> workspace, std::weak_ptr<AppState> app)
{
    auto model = std::make_shared<PeopleModel>(Token{}, std::move(service), std::move(workspace), std::move(app));
    model->m_pending.changed = [weak = std::weak_ptr<PeopleModel>(model)] {
        if (const auto self = weak.lock())
            self->pendingVersion.set(self->pendingVersion.get() + 1);
    };
    return model;
}

PeopleModel::PeopleModel(Token, std::shared_ptr<core::PeopleService> service, std::shared_ptr<core::Workspace> workspace,
                         std::weak_ptr<AppState> app)
    : m_service(std::move(service)), m_workspace(std::move(workspace)), m_app(std::move(app))
{
}

// --- loading -----------------------------------------------------------------------------------

void PeopleModel::reload(std::function<void()> done)
{
    if (!m_workspace->session().org()) {
        if (done)
            done();
        return;
    }
    const uint64_t number = ++m_reloads;
    platform::TaskPool::shared().post([weak = weak_from_this(), service = m_service, number, done = std::move(done)] {
        std::optional<core::PeopleSnapshot> result;
        std::exception_ptr failure;
        try {
            result = service->load();
        } catch (...) {
            failure = std::current_exception();
        }
        platform::MainQueue::post([weak, number, result = std::move(result), failure, done] {
            const auto self = weak.lock();
            if (self && number > self->m_shownReload) {
                // A reload started before one already shown would put back an older state.
                if (result) {
                    self->m_shownReload = number;
                    self->snapshot.set(*result);
                    self->loaded.set(true);
                } else {
                    self->status.set(core::PeopleService::explain(failure));
                    self->statusIsError.set(true);
                }
            }
            if (done)
                done();
        });
    });
}

// --- read side ---------------------------------------------------------------------------------

data::Guid PeopleModel::me() const
{
    try {
        return m_workspace->session().userId();
    } catch (const std::exception&) {
        return data::Guid();
    }
}

std::string PeopleModel::name(const data::Guid& user) const
{
    return shown(snapshot->name(user));
}

std::optional<std::string> PeopleModel::profileEmail(const data::Guid& user) const
{
    const auto found = snapshot->profiles.find(user);
    if (found == snapshot->profiles.end())
        return std::nullopt;
    return found->second.email;
}

std::vector<data::OrgMember> PeopleModel::members() const
{
    std::vector<data::OrgMember> out = snapshot->members;
    std::stable_sort(out.begin(), out.end(), [this](const data::OrgMember& a, const data::OrgMember& b) {
        const size_t pa = rolePosition(a.role), pb = rolePosition(b.role);
        if (pa != pb)
            return pa < pb;
        return platform::Text::compareCaseInsensitive(name(a.userId), name(b.userId)) < 0;
    });
    return out;
}

std::vector<core::PendingChanges::Change> PeopleModel::waiting(const std::string& prefix) const
{
    std::vector<core::PendingChanges::Change> out;
    for (const auto& change : m_pending.all())
        if (change.key.rfind(prefix, 0) == 0)
            out.push_back(change);
    return out;
}

std::vector<core::PendingChanges::Change> PeopleModel::newUsers() const
{
    std::vector<core::PendingChanges::Change> out;
    for (const auto& change : m_pending.all())
        if (newUserOf(change))
            out.push_back(change);
    return out;
}

const core::NewUser* PeopleModel::newUserOf(const core::PendingChanges::Change& change)
{
    const auto* staged = std::any_cast<std::shared_ptr<StagedUser>>(&change.state);
    return staged && *staged ? &(*staged)->user : nullptr;
}

std::string PeopleModel::pendingTitle() const
{
    const size_t count = m_pending.count();
    return count == 1 ? "1 change waiting to be saved" : std::to_string(count) + " changes waiting to be saved";
}

bool PeopleModel::isAdmin() const
{
    return m_workspace->isAdmin();
}

bool PeopleModel::offline() const
{
    return m_workspace->session().offline();
}

bool PeopleModel::canEdit(const data::OrgMember& member) const
{
    if (!isAdmin())
        return false;
    if (member.userId == me())
        return false;
    if (member.role != "owner")
        return true;
    return m_workspace->session().role() == "owner";
}

std::string PeopleModel::currentRole(const data::OrgMember& member) const
{
    return member.customRoleId ? "custom:" + member.customRoleId->description() : "role:" + member.role;
}

std::string PeopleModel::shownRole(const data::OrgMember& member) const
{
    return m_pending.state<std::string>("role:" + member.userId.description()).value_or(currentRole(member));
}

std::vector<std::pair<std::string, std::string>> PeopleModel::roleChoices() const
{
    std::vector<std::pair<std::string, std::string>> out;
    const bool owner = m_workspace->session().role() == "owner";
    for (const auto& role : core::PeopleService::roles())
        if (owner || role.value != "owner")
            out.emplace_back(role.label, "role:" + role.value);
    for (const auto& role : snapshot->customRoles)
        out.emplace_back(shown(role.name) + "  (custom)", "custom:" + role.id.description());
    return out;
}

std::string PeopleModel::roleLabel(const data::OrgMember& member) const
{
    if (member.customRoleId)
        for (const auto& role : snapshot->customRoles)
            if (role.id == *member.customRoleId)
                return shown(role.name);
    return core::PeopleService::roleLabel(member.role);
}

bool PeopleModel::suspendedNow(const data::OrgMember& member) const
{
    return m_pending.state<bool>("suspend:" + member.userId.description()).value_or(member.suspended);
}

std::string PeopleModel::notes(const data::OrgMember& member) const
{
    std::vector<std::string> parts;
    const std::string id = member.userId.description();
    if (const auto email = profileEmail(member.userId); email && !email->empty())
        parts.push_back(*email);
    if (member.suspended)
        parts.push_back("suspended");
    if (m_pending.has("remove:" + id))
        parts.push_back("will be removed when you save");
    else if (m_pending.has("suspend:" + id))
        parts.push_back(suspendedNow(member) ? "will be suspended when you save" : "will be reactivated when you save");
    if (m_pending.has("role:" + id))
        parts.push_back("role changes when you save");
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : separator) + part;
    return out;
}

std::string PeopleModel::roleDetail(const data::RoleRow& role) const
{
    std::string rights;
    for (const auto& right : role.defaultRights)
        rights += (rights.empty() ? "" : ", ") + right;
    if (rights.empty())
        rights = "no rights on everything by default";
    const auto count = static_cast<size_t>(std::count_if(snapshot->members.begin(), snapshot->members.end(),
                                                         [&](const data::OrgMember& m) { return m.customRoleId == role.id; }));
    std::string out = core::PeopleService::roleLabel(role.base) + " base" + separator + rights + separator
        + plural(count, "member");
    if (m_pending.has("roledef:" + role.id.description()))
        out += separator + "edited when you save";
    return out;
}

bool PeopleModel::inGroup(const data::GroupRow& group, const data::Guid& user) const
{
    return std::any_of(snapshot->groupLinks.begin(), snapshot->groupLinks.end(),
                       [&](const data::GroupMember& link) { return link.groupId == group.id && link.userId == user; });
}

bool PeopleModel::willBeInGroup(const data::GroupRow& group, const data::Guid& user) const
{
    return m_pending.state<bool>("grp:" + group.id.description() + ":" + user.description())
        .value_or(inGroup(group, user));
}

bool PeopleModel::groupShowsMembers(const data::GroupRow& group) const
{
    if (openGroups->count(group.id))
        return true;
    return !waiting("grp:" + group.id.description() + ":").empty();
}

std::string PeopleModel::groupDetail(const data::GroupRow& group) const
{
    std::vector<std::string> names;
    for (const auto& member : snapshot->members)
        if (willBeInGroup(group, member.userId))
            names.push_back(name(member.userId));
    std::sort(names.begin(), names.end());
    if (names.empty())
        return "No members";
    std::string out;
    for (const auto& each : names)
        out += (out.empty() ? "" : ", ") + each;
    return out;
}

// --- staging -----------------------------------------------------------------------------------

void PeopleModel::stage(const std::string& key, std::string description, std::any state, std::function<void()> apply)
{
    m_pending.set(key, std::move(description), std::move(state), std::move(apply));
}

void PeopleModel::stageInvite()
{
    const std::string address = trimmedLower(inviteEmail.get());
    if (address.size() < 5 || address.find('@') == std::string::npos) {
        status.set("Enter the person's email address.");
        statusIsError.set(true);
        return;
    }
    const std::string role = inviteRole.get();
    const int days = inviteDays.get();
    std::string description = "Invite " + address + " as " + core::PeopleService::roleLabel(role);
    if (days != core::PeopleService::defaultInviteDays)
        description += ", open for " + std::to_string(days) + (days == 1 ? " day" : " days");
    stage("invite:" + address, std::move(description), {},
          [service = m_service, address, role, days] { service->invite(address, role, days); });
    inviteEmail.set("");
}

void PeopleModel::toggleCancelInvite(const data::OrgInvite& invite)
{
    const std::string key = "uninvite:" + invite.id.description();
    if (m_pending.undo(key))
        return;
    stage(key, "Cancel the invite to " + shown(invite.email), {}, [service = m_service, invite] { service->cancelInvite(invite); });
}

void PeopleModel::newGroup()
{
    if (!askText)
        return;
    const auto name = askText("New group", "Group name", "Add to the changes", "");
    if (!name)
        return;
    stage("group-new:" + platform::Text::lowercased(*name), "Create the group " + inQuotes(*name), {},
          [service = m_service, name = *name] { service->createGroup(name); });
}

void PeopleModel::toggleDeleteGroup(const data::GroupRow& group)
{
    const std::string key = "group-del:" + group.id.description();
    if (m_pending.undo(key))
        return;
    stage(key,
          "Delete the group " + inQuotes(group.name)
              + " (anything shared with the group stops being shared with its members)",
          {}, [service = m_service, group] { service->deleteGroup(group); });
}

void PeopleModel::setGroupMember(const data::GroupRow& group, const data::Guid& user, bool member)
{
    const std::string key = "grp:" + group.id.description() + ":" + user.description();
    if (member == inGroup(group, user)) {
        m_pending.undo(key);
        return;
    }
    const std::string description = member ? "Add " + name(user) + " to the group " + inQuotes(group.name)
                                           : "Remove " + name(user) + " from the group " + inQuotes(group.name);
    stage(key, description, member, [service = m_service, group, user, member] { service->setGroupMember(group, user, member); });
}

void PeopleModel::setRole(const data::OrgMember& member, const std::string& choice)
{
    const std::string key = "role:" + member.userId.description();
    if (choice == currentRole(member)) {
        m_pending.undo(key);
        return;
    }
    std::string label = choice;
    for (const auto& [text, value] : roleChoices()) {
        if (value != choice)
            continue;
        label = text;
        for (size_t at = label.find("  (custom)"); at != std::string::npos; at = label.find("  (custom)"))
            label.erase(at, 10);
        break;
    }
    stage(key, "Change " + name(member.userId) + "'s role to " + label, choice,
          [service = m_service, member, choice, roles = snapshot->customRoles, email = profileEmail(member.userId)] {
              service->changeRole(member, choice, roles, email);
          });
}

void PeopleModel::toggleSuspend(const data::OrgMember& member)
{
    const std::string key = "suspend:" + member.userId.description();
    if (suspendedNow(member) != member.suspended) {
        m_pending.undo(key);
        return;
    }
    const bool value = !member.suspended;
    const std::string who = profileEmail(member.userId).value_or(name(member.userId));
    stage(key,
          member.suspended ? "Reactivate " + name(member.userId)
                           : "Suspend " + name(member.userId) + " (keeps their account, hides everything from them)",
          value, [service = m_service, user = member.userId, value, who] { service->setSuspended(user, value, who); });
}

void PeopleModel::toggleRemove(const data::OrgMember& member)
{
    const std::string key = "remove:" + member.userId.description();
    if (m_pending.undo(key))
        return;
    stage(key,
          "Remove " + name(member.userId)
              + " from the organisation (they lose everything shared with them; rotate credentials they could use)",
          {}, [service = m_service, member, email = profileEmail(member.userId)] { service->remove(member, email); });
}

void PeopleModel::createUser()
{
    if (m_app.expired() || !sheets.createUser)
        return;
    CreateUserForm form;
    form.canMakeOwner = m_workspace->session().role() == "owner";
    form.customRoles = snapshot->customRoles;
    form.groups = snapshot->groups;
    for (const auto& [id, profile] : snapshot->profiles)
        form.takenEmails.push_back(profile.email);
    for (const auto& change : newUsers())
        form.takenEmails.push_back(newUserOf(change)->email);
    const std::weak_ptr<PeopleModel> weak = weak_from_this();
    form.cancel = [weak] {
        if (const auto self = weak.lock(); self && self->sheets.close)
            self->sheets.close();
    };
    form.add = [weak](core::NewUser user, std::string label) {
        const auto self = weak.lock();
        if (!self)
            return;
        if (self->sheets.close)
            self->sheets.close();
        const size_t groups = user.groups.size();
        std::string description = "Create " + shown(user.displayName) + " (" + shown(user.email) + ") as " + label;
        if (groups >= 1)
            description += ", in " + plural(groups, "group");
        const std::string key = "newuser:" + user.email;
        const auto staged = std::make_shared<StagedUser>(std::move(user));
        self->stage(key, description, staged, [weak, staged, roles = self->snapshot->customRoles] {
            const auto model = weak.lock();
            if (!model)
                return;
            model->m_service->createUser(staged->user, roles);
            // Back on the main thread, where the list lives; the apply waits for this step.
            platform::MainQueue::call([&] {
                if (const auto held = weak.lock())
                    held->m_created.push_back({staged->user.email, staged->user.temporaryPassword});
            });
        });
    };
    sheets.createUser(std::move(form));
}

void PeopleModel::editRole(const std::optional<data::RoleRow>& role)
{
    if (m_app.expired() || !sheets.role)
        return;
    RoleForm form;
    form.role = role;
    if (role)
        form.members = std::count_if(snapshot->members.begin(), snapshot->members.end(),
                                     [&](const data::OrgMember& m) { return m.customRoleId == role->id; });
    const std::weak_ptr<PeopleModel> weak = weak_from_this();
    form.cancel = [weak] {
        if (const auto self = weak.lock(); self && self->sheets.close)
            self->sheets.close();
    };
    form.done = [weak, role](RoleResult result) {
        const auto self = weak.lock();
        if (!self)
            return;
        if (self->sheets.close)
            self->sheets.close();
        const auto service = self->m_service;
        if (!role) {
            if (result.remove)
                return;
            self->stage("roledef:new:" + platform::Text::lowercased(result.name), "Create the role " + inQuotes(result.name), {},
                        [service, result] { service->createRole(result.name, result.base, result.rights); });
        } else if (result.remove) {
            self->stage("roledef:" + role->id.description(), "Delete the role " + inQuotes(role->name), {},
                        [service, role = *role] { service->deleteRole(role); });
        } else {
            self->stage("roledef:" + role->id.description(), "Change the role " + inQuotes(role->name), {},
                        [service, role = *role, result] { service->updateRole(role, result.name, result.base, result.rights); });
        }
    };
    sheets.role(std::move(form));
}

void PeopleModel::save()
{
    const size_t n = m_pending.count();
    if (n < 1 || m_app.expired() || !sheets.confirm)
        return;
    ConfirmForm form;
    form.title = "Save changes";
    form.message = "You are about to apply " + plural(n, "change") + " to who has access. Enter your vault password to confirm.";
    const std::weak_ptr<PeopleModel> weak = weak_from_this();
    form.confirmed = [weak] {
        const auto self = weak.lock();
        if (!self)
            return;
        if (self->sheets.close)
            self->sheets.close();
        platform::MainQueue::post([weak] {
            if (const auto model = weak.lock())
                model->apply();
        });
    };
    form.cancel = [weak] {
        if (const auto self = weak.lock(); self && self->sheets.close)
            self->sheets.close();
    };
    sheets.confirm(std::move(form));
}

void PeopleModel::discard()
{
    m_pending.clear();
    wipeAccounts(m_created);
    status.set("");
    statusIsError.set(false);
    reload();
}

void PeopleModel::apply(std::function<void()> done)
{
    const auto batch = m_pending.all();
    const size_t n = batch.size();
    saving.set(true);
    status.set("Saving…");
    statusIsError.set(false);
    m_pending.applyAll(core::PeopleService::explain, [weak = weak_from_this(), batch, n, done = std::move(done)](
                                                         std::vector<core::PendingChanges::Failure> failures) {
        const auto self = weak.lock();
        if (!self)
            return;
        self->saving.set(false);
        // A change whose step was cancelled is still staged: it was not saved, and the line
        // says so beside the failures.
        std::vector<std::string> notSaved;
        size_t left = 0;
        for (const auto& change : batch) {
            const bool stillStaged = std::any_of(self->m_pending.all().begin(), self->m_pending.all().end(),
                                                 [&](const core::PendingChanges::Change& c) { return c.serial == change.serial; });
            if (!stillStaged)
                continue;
            ++left;
            const auto failed = std::find_if(failures.begin(), failures.end(),
                                             [&](const auto& f) { return f.change.serial == change.serial; });
            std::string text = failed != failures.end() ? failed->text : "cancelled";
            // A temporary password never reaches the status line, whatever the error said.
            if (const auto* user = newUserOf(change); user && !user->temporaryPassword.empty())
                for (size_t at = text.find(user->temporaryPassword); at != std::string::npos;
                     at = text.find(user->temporaryPassword))
                    text.replace(at, user->temporaryPassword.size(), "•••");
            notSaved.push_back(change.description + " (" + text + ")");
        }
        self->reload([weak, n, left, notSaved, done] {
            const auto model = weak.lock();
            if (!model)
                return;
            if (left == 0) {
                model->status.set("Saved " + plural(n, "change") + ".");
                model->statusIsError.set(false);
            } else {
                std::string line = std::to_string(n - left) + " saved, " + std::to_string(left) + " not: ";
                for (size_t i = 0; i < notSaved.size(); ++i)
                    line += (i ? separator : "") + notSaved[i];
                model->status.set(line);
                model->statusIsError.set(true);
            }
            if (!model->m_created.empty() && !model->m_app.expired() && model->sheets.created) {
                auto list = std::move(model->m_created);
                model->m_created.clear();
                model->sheets.created(std::move(list), [weak] {
                    if (const auto held = weak.lock(); held && held->sheets.close)
                        held->sheets.close();
                });
            }
            if (done)
                done();
        });
    });
}

} // namespace ostrel::app
