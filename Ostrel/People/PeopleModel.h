#pragma once
// The state behind the organisation's People page: one loaded picture of the organisation's
// people, the changes an administrator has staged and not yet saved, the page's status line
// and the invite form; the read-side rules the page asks (who may be edited, member order,
// roles and notes, group lines) and the staging operations. Nothing reaches the backend until
// the staged changes are applied. Plain C++: no Qt.
//
// Main thread. A reload runs the service's load on a worker and comes back on the main queue;
// reloads are numbered, and a result older than one already shown is dropped.

#include "Ostrel/People/PeopleForms.h"
#include "Ostrel/UI/Published.h"
#include "OstrelAppCore/People/PeopleService.h"
#include "OstrelAppCore/People/PendingChanges.h"
#include "OstrelData/Guid.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::app {

class AppState;

class PeopleModel : public std::enable_shared_from_this<PeopleModel> {
public:
    static std::shared_ptr<PeopleModel> make(std::shared_ptr<core::PeopleService> service,
                                             std::shared_ptr<core::Workspace> workspace, std::weak_ptr<AppState> app);
    PeopleModel(const PeopleModel&) = delete;
    PeopleModel& operator=(const PeopleModel&) = delete;

    const std::shared_ptr<core::PeopleService>& service() const { return m_service; }
    core::PendingChanges& pending() { return m_pending; }
    const core::PendingChanges& pending() const { return m_pending; }

    Published<core::PeopleSnapshot> snapshot;
    Published<bool> loaded{false};
    Published<std::string> status;
    Published<bool> statusIsError{false};
    Published<bool> saving{false};
    Published<int64_t> pendingVersion{0};
    Published<std::string> inviteEmail;
    Published<std::string> inviteRole{std::string("operator")};
    // How many days the invitation stays open.
    Published<int> inviteDays{core::PeopleService::defaultInviteDays};
    Published<std::set<data::Guid>> openGroups;

    // Asks for a new group's name (trimmed; nothing for cancel or empty): Prompts::text in the
    // application.
    std::function<std::optional<std::string>(const std::string& title, const std::string& message,
                                             const std::string& confirm, const std::string& initial)>
        askText;

    // How the sheets are shown and closed: set by the sheets' side (the main window's one sheet).
    struct Sheets {
        std::function<void(CreateUserForm)> createUser;
        std::function<void(RoleForm)> role;
        std::function<void(ConfirmForm)> confirm;
        // The list is the sheet's to wipe; `done` closes it.
        std::function<void(std::vector<CreatedAccount>, std::function<void()> done)> created;
        std::function<void()> close;
    };
    Sheets sheets;

    // Loads a new snapshot; `done` (optional) runs on the main thread once this reload ended.
    void reload(std::function<void()> done = {});

    // Read side.
    data::Guid me() const;
    std::vector<data::OrgMember> members() const;
    std::vector<core::PendingChanges::Change> waiting(const std::string& prefix) const;
    // The staged new accounts, in pending order.
    std::vector<core::PendingChanges::Change> newUsers() const;
    static const core::NewUser* newUserOf(const core::PendingChanges::Change& change);
    std::string pendingTitle() const;
    bool isAdmin() const;
    // The session was opened without a connection.
    bool offline() const;
    bool canEdit(const data::OrgMember& member) const;
    std::string currentRole(const data::OrgMember& member) const;
    std::string shownRole(const data::OrgMember& member) const;
    std::vector<std::pair<std::string, std::string>> roleChoices() const;
    std::string roleLabel(const data::OrgMember& member) const;
    bool suspendedNow(const data::OrgMember& member) const;
    std::string notes(const data::OrgMember& member) const;
    std::string roleDetail(const data::RoleRow& role) const;
    bool willBeInGroup(const data::GroupRow& group, const data::Guid& user) const;
    bool groupShowsMembers(const data::GroupRow& group) const;
    std::string groupDetail(const data::GroupRow& group) const;

    // Staging.
    void stageInvite();
    void toggleCancelInvite(const data::OrgInvite& invite);
    void newGroup();
    void toggleDeleteGroup(const data::GroupRow& group);
    void setGroupMember(const data::GroupRow& group, const data::Guid& user, bool member);
    void setRole(const data::OrgMember& member, const std::string& choice);
    void toggleSuspend(const data::OrgMember& member);
    void toggleRemove(const data::OrgMember& member);
    void createUser();
    void editRole(const std::optional<data::RoleRow>& role);
    void discard();
    // Asks for the vault password, then applies everything staged.
    void save();
    // The accounts the current apply has created so far.
    const std::vector<CreatedAccount>& created() const { return m_created; }
    // Applies every staged change in list order (the caller has confirmed it); `done` runs on
    // the main thread after the reload that follows and the status line.
    void apply(std::function<void()> done = {});
    // A member's name as the page and its sentences show it: one line, nothing misleading, short.
    std::string name(const data::Guid& user) const;

private:
    struct Token {};

public:
    PeopleModel(Token, std::shared_ptr<core::PeopleService> service, std::shared_ptr<core::Workspace> workspace,
                std::weak_ptr<AppState> app);

private:
    bool inGroup(const data::GroupRow& group, const data::Guid& user) const;
    std::optional<std::string> profileEmail(const data::Guid& user) const;
    void stage(const std::string& key, std::string description, std::any state, std::function<void()> apply);

    const std::shared_ptr<core::PeopleService> m_service;
    const std::shared_ptr<core::Workspace> m_workspace;
    const std::weak_ptr<AppState> m_app;
    core::PendingChanges m_pending;
    std::vector<CreatedAccount> m_created;
    uint64_t m_reloads = 0;      // reloads started
    uint64_t m_shownReload = 0;  // the newest reload whose result is shown
};

} // namespace ostrel::app
