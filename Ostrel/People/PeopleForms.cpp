#include "Ostrel/People/PeopleForms.h"

#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/PasswordRules.h"
#include "OstrelSecurity/Wipe.h"

#include <algorithm>

namespace ostrel::app {

namespace {

std::string withoutCustomMark(std::string label)
{
    for (size_t at = label.find("  (custom)"); at != std::string::npos; at = label.find("  (custom)"))
        label.erase(at, 10);
    return label;
}

} // namespace

void wipeAccounts(std::vector<CreatedAccount>& accounts)
{
    for (auto& account : accounts)
        security::wipe(account.password);
    accounts.clear();
}

StagedUser::~StagedUser()
{
    security::wipe(user.temporaryPassword);
}

LabelledValues CreateUserForm::roles() const
{
    LabelledValues out;
    for (const auto& role : core::PeopleService::roles())
        if (canMakeOwner || role.value != "owner")
            out.emplace_back(role.label, "role:" + role.value);
    for (const auto& role : customRoles)
        out.emplace_back(role.name + "  (custom)", "custom:" + role.id.description());
    return out;
}

std::variant<std::string, CreateUserForm::Accepted> CreateUserForm::check(const std::string& name, const std::string& email,
                                                                          const std::string& password, const std::string& role,
                                                                          const std::set<data::Guid>& inGroups) const
{
    const std::string address = platform::Text::lowercased(platform::Text::trimSpacesAndTabs(email));
    const std::string fullName(platform::Text::trimSpacesAndTabs(name));
    if (fullName.empty())
        return std::string("Enter their full name.");
    if (address.size() < 5 || address.find('@') == std::string::npos || address.find(' ') != std::string::npos)
        return std::string("Enter their email address.");
    for (const auto& taken : takenEmails)
        if (platform::Text::compareCaseInsensitive(taken, address) == 0)
            return std::string("That email is already a member.");
    if (const auto problem = security::PasswordRules::check(password, address))
        return security::message(*problem) + " Use Generate for a strong one.";
    std::string label = role;
    for (const auto& [text, value] : roles())
        if (value == role) {
            label = withoutCustomMark(text);
            break;
        }
    std::vector<data::Guid> groupIds;
    for (const auto& group : groups)
        if (inGroups.count(group.id))
            groupIds.push_back(group.id);
    return Accepted{core::NewUser{address, fullName, password, role, groupIds}, label};
}

const LabelledValues& RoleForm::rights()
{
    static const LabelledValues table = {{"view", "See clients"},       {"connect", "Connect"},
                                         {"files.read", "Browse files"}, {"files.write", "Change files"},
                                         {"tunnel", "Open tunnels"},     {"ai.context", "Use AI on them"},
                                         {"edit", "Edit"},               {"delete", "Delete"},
                                         {"share", "Share"}};
    return table;
}

const LabelledValues& RoleForm::bases()
{
    static const LabelledValues table = {{"Read-only: can't create clients, folders or accounts", "readonly"},
                                         {"Operator: can create their own clients and folders", "operator"},
                                         {"Auditor: can read the audit log", "auditor"}};
    return table;
}

std::string RoleForm::memberLine() const
{
    if (!role || members < 1)
        return {};
    return std::to_string(members) + " member" + (members == 1 ? " has" : "s have")
        + " this role; changes apply to them at once.";
}

std::string RoleForm::deleteQuestion() const
{
    if (!role)
        return {};
    std::string out = "Delete \"" + role->name + "\"?";
    if (members >= 1)
        out += " " + std::to_string(members) + " member(s) keep the base role (" + role->base + ") but lose these rights.";
    return out;
}

std::variant<std::string, RoleResult> RoleForm::save(const std::string& name, const std::string& base,
                                                     const std::set<std::string>& chosen) const
{
    const std::string trimmed(platform::Text::trimSpacesAndTabs(name));
    if (trimmed.empty())
        return std::string("Give the role a name.");
    RoleResult result;
    result.name = trimmed;
    result.base = base;
    for (const auto& [key, label] : rights())
        if (chosen.count(key))
            result.rights.push_back(key);
    return result;
}

} // namespace ostrel::app
