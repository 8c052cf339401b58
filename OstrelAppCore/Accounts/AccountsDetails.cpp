// An account's detail rows, its actions and its one-line summaries on the accounts page.

#include "OstrelAppCore/Accounts/AccountChecks.h"
#include "OstrelAppCore/Accounts/AccountForms.h"
#include "OstrelAppCore/Accounts/AccountsLayout.h"
#include "OstrelAppCore/Accounts/CliTools.h"
#include "OstrelData/ServiceCatalog.h"
#include "OstrelGit/SshAliases.h"

#include <algorithm>

namespace ostrel::core {

using data::ServiceCatalog::isGit;

namespace {

std::string joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? separator : "") + parts[i];
    return out;
}

std::optional<std::string> savedValues(const data::AccountRow& account, const std::optional<AccountSecret>& secret)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : AccountChecks::variables(account, secret))
        names.push_back(name);
    if (names.empty())
        return std::nullopt;
    std::sort(names.begin(), names.end());
    return joined(names, ", ");
}

Clock::time_point dateOf(const data::Timestamp& stamp)
{
    const double seconds = double(stamp.utcTicks() - data::Timestamp::unixEpochTicks) / 10'000'000.0;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

std::string aiUse(const std::optional<data::AuditEntry>& lastAi, Clock::time_point now)
{
    if (!lastAi)
        return "Not used by an AI tool yet";
    return "Last used " + AccountsLayout::when(dateOf(lastAi->at), now) + " by an AI tool";
}

std::string aliasFor(const data::AccountRow& account, const AccountsLayout::AliasOf& aliasOf)
{
    return aliasOf ? aliasOf(account) : git::SshAliases::alias({account.label, account.host, account.publicKey.value_or("")});
}

bool hasToken(const std::optional<AccountSecret>& secret)
{
    return secret && secret->token;
}

} // namespace

std::vector<AccountDetailRow> AccountsLayout::rows(const data::AccountRow& account, const std::optional<AccountSecret>& secret,
                                                   std::optional<bool> cliInstalled, const std::optional<std::string>& usage,
                                                   const std::optional<data::AuditEntry>& lastAi, Clock::time_point now,
                                                   const AliasOf& aliasOf)
{
    std::vector<AccountDetailRow> rows;
    const auto saved = savedValues(account, secret);
    if (isGit(account.service)) {
        rows.push_back({"Host", account.host.empty() ? "\u2014" : account.host});
        if (!account.username.empty())
            rows.push_back({"Signed in as", account.username});
        if (!account.gitName.empty() || !account.email.empty())
            rows.push_back({"Commits as", (account.gitName.empty() ? "" : account.gitName + " ")
                                              + (account.email.empty() ? "" : "<" + account.email + ">")});
        if (account.publicKey) {
            const std::string fingerprint = GitAccountForm::fingerprint(*account.publicKey);
            rows.push_back({"SSH key", fingerprint.empty() ? "Saved" : fingerprint, true});
            rows.push_back({"SSH alias", aliasFor(account, aliasOf), true});
        }
        rows.push_back({"Access token", hasToken(secret) ? "Saved" : "None"});
        if (!account.rules.empty())
            rows.push_back({"Used for", joined(account.rules, ", ")});
        if (saved)
            rows.push_back({"Saved values", *saved, true});
        rows.push_back({"Used by AI tools", aiUse(lastAi, now)});
        return rows;
    }
    if (account.service == data::ServiceCatalog::mcp) {
        rows.push_back({"Server", account.host.empty() ? "\u2014" : account.host, true});
        rows.push_back({"Saved values", saved.value_or("None"), saved.has_value()});
        rows.push_back({"Used by AI tools", aiUse(lastAi, now)});
        return rows;
    }
    const auto* tool = CliTools::toolFor(account.service);
    const auto* kind = data::ServiceCatalog::find(account.service);
    if (tool || kind) {
        std::string value = tool ? tool->cli : kind->cli;
        if (cliInstalled)
            value += *cliInstalled ? " \u00b7 installed \u2713" : " \u00b7 not installed";
        rows.push_back({"Command-line tool", value, false, cliInstalled == false});
    }
    rows.push_back({"Saved values", saved.value_or("None"), saved.has_value()});
    rows.push_back({"Used by AI tools", aiUse(lastAi, now)});
    if (kind && kind->usage)
        rows.push_back({"Usage", usage.value_or("\u2014")});
    return rows;
}

std::optional<data::AuditEntry> AccountsLayout::lastAiUse(const std::vector<data::AuditEntry>& entries, const std::string& label)
{
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        if (entry->event != "credential.use" || entry->target != label || !entry->detail)
            continue;
        const auto* object = entry->detail->objectValue();
        const auto* via = object ? object->find("via") : nullptr;
        if (!via || via->isNull())
            continue;
        if ((via->stringValue() ? *via->stringValue() : via->text()) == "ai tool")
            return *entry;
    }
    return std::nullopt;
}

std::vector<AccountAction> AccountsLayout::actions(const data::AccountRow& account, const std::optional<AccountSecret>& secret,
                                                   bool canUse, bool canEdit)
{
    std::vector<AccountAction> actions;
    const bool git = isGit(account.service);
    const bool gitWithoutToken = git && !hasToken(secret);
    // "other" is a git host: its token has no standard check (as the check itself says).
    if (canUse && account.service != "other" && AccountChecks::hasCheck(account) && !gitWithoutToken)
        actions.push_back(AccountAction::TestLogin);
    if (canUse && account.service != data::ServiceCatalog::mcp && !gitWithoutToken)
        actions.push_back(AccountAction::OpenShell);
    if (git)
        actions.push_back(AccountAction::UseInRepository);
    if (account.publicKey)
        actions.push_back(AccountAction::CopyPublicKey);
    if (canEdit) {
        actions.push_back(AccountAction::Edit);
        actions.push_back(AccountAction::Remove);
    }
    return actions;
}

bool AccountsLayout::canEdit(const data::AccountRow& account, const data::Guid& me, bool isAdmin)
{
    return account.shared ? isAdmin : account.createdBy == me;
}

bool AccountsLayout::isLive(const data::AccountRow& account)
{
    return account.mode && *account.mode == data::ServiceCatalog::liveMode && data::ServiceCatalog::modeLabel(*account.mode);
}

std::string AccountSummary::subtitle(const data::AccountRow& account)
{
    if (isGit(account.service)) {
        std::string text = (account.username.empty() ? "" : account.username + " on ") + account.host;
        if (!account.email.empty())
            text += "   \u00b7   " + (account.gitName.empty() ? "" : account.gitName + " ") + "<" + account.email + ">";
        return text;
    }
    if (account.service == data::ServiceCatalog::mcp)
        return account.host;
    if (const auto* kind = data::ServiceCatalog::find(account.service))
        return "Used through " + kind->cli;
    return account.host;
}

std::optional<std::string> AccountSummary::alias(const data::AccountRow& account, const AccountsLayout::AliasOf& aliasOf)
{
    if (!account.publicKey)
        return std::nullopt;
    return aliasFor(account, aliasOf);
}

std::vector<std::string> AccountSummary::facts(const data::AccountRow& account, const std::optional<AccountSecret>& secret,
                                               const AccountsLayout::AliasOf& aliasOf)
{
    std::vector<std::string> facts;
    if (secret && secret->env && !secret->env->empty()) {
        std::vector<std::string> keys;
        for (const auto& pair : *secret->env)
            keys.push_back(pair.key);
        std::sort(keys.begin(), keys.end());
        facts.push_back("Saved: " + joined(keys, ", "));
    }
    if (account.publicKey) {
        const std::string fingerprint = GitAccountForm::fingerprint(*account.publicKey);
        facts.push_back(fingerprint.empty() ? "SSH key" : "SSH key " + fingerprint);
    }
    if (hasToken(secret))
        facts.push_back("Token saved");
    if (!account.rules.empty())
        facts.push_back("For: " + joined(account.rules, ", "));
    if (account.publicKey)
        facts.push_back("Alias " + aliasFor(account, aliasOf));
    return facts;
}

std::string AccountSummary::agentText(bool running, int64_t keyCount, const std::optional<std::string>& error,
                                      const std::vector<std::string>& unsupported)
{
    std::string text = running ? "Ostrel's SSH agent is running with " + std::to_string(keyCount) + " key"
                                     + (keyCount == 1 ? "" : "s") + "."
                               : "Ostrel's SSH agent isn't running: " + error.value_or("it hasn't started yet.");
    if (!unsupported.empty())
        text += " Not usable by the agent (only unencrypted Ed25519): " + joined(unsupported, ", ") + ".";
    return text;
}

} // namespace ostrel::core
