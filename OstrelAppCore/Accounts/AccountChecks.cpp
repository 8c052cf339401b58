#include "OstrelAppCore/Accounts/AccountChecks.h"

#include "OstrelAppCore/Accounts/ServiceForm.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::core {

namespace {

bool isWebConnector(const data::AccountRow& account)
{
    return platform::Text::lowercased(account.host).rfind("http", 0) == 0;
}

} // namespace

bool AccountChecks::hasCheck(const data::AccountRow& account)
{
    if (data::ServiceCatalog::isGit(account.service))
        return true;
    if (account.service == data::ServiceCatalog::mcp)
        return isWebConnector(account);
    const auto* kind = data::ServiceCatalog::find(account.service);
    if (!kind)
        return false;
    if (TokenCheck::hasWebCheck(account.service))
        return true;
    return !platform::Text::trimWhitespaceAndNewlines(kind->checkCommand).empty();
}

bool AccountChecks::shouldCheckAfterSave(const data::AccountRow& account, const std::optional<AccountSecret>& saved,
                                         const std::optional<AccountSecret>& before)
{
    if (!saved)
        return false;
    if (data::ServiceCatalog::isGit(account.service)) {
        if (!saved->token || saved->token->empty() || (before && before->token == saved->token))
            return false;
        return TokenCheck::hasWebCheck(account.service);
    }
    if (before && *saved == *before)
        return false;
    if (account.service == data::ServiceCatalog::mcp)
        return isWebConnector(account);
    return hasCheck(account);
}

} // namespace ostrel::core

namespace ostrel::core {

std::map<std::string, std::string> AccountChecks::variables(const data::AccountRow& account,
                                                            const std::optional<AccountSecret>& secret)
{
    std::vector<std::pair<std::string, std::string>> values;
    if (secret && secret->env) {
        std::map<std::string, size_t> at;
        for (const auto& pair : *secret->env) {
            if (auto found = at.find(pair.key); found != at.end())
                values[found->second].second = pair.value;
            else {
                at[pair.key] = values.size();
                values.emplace_back(pair.key, pair.value);
            }
        }
    }
    return data::ServiceCatalog::environment(account.service, secret ? secret->token : std::nullopt, values);
}

std::map<std::string, std::string> AccountChecks::environment(const data::AccountRow& account,
                                                              const std::optional<AccountSecret>& secret)
{
    auto result = variables(account, secret);
    if (result.empty())
        return result;
    if (const auto path = CliTools::pathFor(account.service))
        result["PATH"] = *path;
    return result;
}

std::vector<std::string> AccountChecks::secretValues(const data::AccountRow& account, const std::optional<AccountSecret>& secret)
{
    std::vector<std::string> values;
    if (!secret)
        return values;
    if (secret->token)
        values.push_back(*secret->token);
    const auto* kind = data::ServiceCatalog::find(account.service);
    if (secret->env) {
        for (const auto& pair : *secret->env) {
            const data::ServiceField* field = nullptr;
            if (kind)
                for (const auto& candidate : kind->fields)
                    if (candidate.env == pair.key) {
                        field = &candidate;
                        break;
                    }
            if (!field || field->kind == data::FieldKind::Secret)
                values.push_back(pair.value);
        }
    }
    return values;
}

std::optional<CliTools::Tool> AccountChecks::installableTool(const data::AccountRow& account)
{
    if (data::ServiceCatalog::isGit(account.service) || account.service == data::ServiceCatalog::mcp)
        return std::nullopt;
    const auto* tool = CliTools::toolFor(account.service);
    if (!tool || CliTools::findDir(*tool))
        return std::nullopt;
    return *tool;
}

bool AccountChecks::needsTool(const data::AccountRow& account)
{
    return installableTool(account).has_value();
}

} // namespace ostrel::core
