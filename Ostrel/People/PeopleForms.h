#pragma once
// What the people sheets are given and the rules they apply: the create-user form with its
// checks in order, the role form with its rights table, member line, delete question and save
// check, the save confirmation, and the accounts made by a save with their temporary
// passwords. The sheets only draw these and call them. Plain C++: no Qt.

#include "OstrelAppCore/People/PeopleService.h"
#include "OstrelData/OrgRows.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::app {

using LabelledValues = std::vector<std::pair<std::string, std::string>>;

// An account a save created, with the temporary password shown once.
struct CreatedAccount {
    std::string email;
    std::string password;
};
// Overwrites every password, then empties the list.
void wipeAccounts(std::vector<CreatedAccount>& accounts);

// A staged new account; its temporary password is overwritten when the last holder lets go
// (the change undone, discarded or applied).
struct StagedUser {
    core::NewUser user;
    explicit StagedUser(core::NewUser value) : user(std::move(value)) {}
    ~StagedUser();
    StagedUser(const StagedUser&) = delete;
    StagedUser& operator=(const StagedUser&) = delete;
};

struct CreateUserForm {
    bool canMakeOwner = false;
    std::vector<data::RoleRow> customRoles;
    std::vector<data::GroupRow> groups;
    std::vector<std::string> takenEmails;
    std::function<void(core::NewUser user, std::string roleLabel)> add;
    std::function<void()> cancel;

    // (label, role choice): the built-in roles (Owner only when allowed), then the custom ones.
    LabelledValues roles() const;
    struct Accepted {
        core::NewUser user;
        std::string roleLabel;
    };
    // The first failing check's sentence, else the account as it is handed on.
    std::variant<std::string, Accepted> check(const std::string& name, const std::string& email,
                                              const std::string& password, const std::string& role,
                                              const std::set<data::Guid>& inGroups) const;
};

struct RoleResult {
    bool remove = false;   // the role is to be deleted; the other fields are then empty
    std::string name;
    std::string base;
    std::vector<std::string> rights;
};

struct RoleForm {
    std::optional<data::RoleRow> role;   // none for a new role
    int64_t members = 0;
    std::function<void(RoleResult)> done;
    std::function<void()> cancel;

    // (key, label), in the order rights are handed on.
    static const LabelledValues& rights();
    // (label, key) of the bases a custom role may have.
    static const LabelledValues& bases();
    std::string title() const { return role ? "Edit role" : "New role"; }
    // "" when the line is not shown.
    std::string memberLine() const;
    // Built from the stored role, whatever was edited in the sheet.
    std::string deleteQuestion() const;
    // "Give the role a name." or the result to hand on.
    std::variant<std::string, RoleResult> save(const std::string& name, const std::string& base,
                                               const std::set<std::string>& chosen) const;
};

struct ConfirmForm {
    std::string title;
    std::string message;
    std::function<void()> confirmed;
    std::function<void()> cancel;
};

} // namespace ostrel::app
