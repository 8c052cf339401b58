#pragma once
// What the accounts page shows, as pure functions of plain values: the titled groups of the
// account list with their search and order, the selection kept and moved, the three items of
// this computer (SSH agent, ssh set-up, git over https), an account's detail rows, actions
// and summary texts. No state; the page's views call it on every redraw.

#include "OstrelAppCore/Workspace/EditRecords.h"
#include "OstrelData/AccountRow.h"
#include "OstrelData/AuditRows.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::core {

using Clock = std::chrono::system_clock;

struct AccountCheckInfo {
    std::optional<bool> ok;   // none while a check runs
    std::string message;
    Clock::time_point at;
    friend bool operator==(const AccountCheckInfo&, const AccountCheckInfo&) = default;
};

enum class AccountStatus { NotTested, Checking, Works, Failed };
enum class AccountItemKind { Agent, SshSetup, GitHttps, GitHost, Mcp, Service };
enum class AccountAction { TestLogin, OpenShell, UseInRepository, CopyPublicKey, Edit, Remove };

struct ThisMacState {
    bool agentRunning = false;
    int64_t keyCount = 0;
    std::optional<std::string> agentError;
    std::vector<std::string> unsupportedKeys;
    bool sshOn = false;
    std::vector<std::string> aliases;
    std::vector<std::string> gitHosts;
    std::set<std::string> gitInstalled;
    bool gitOn() const;
    friend bool operator==(const ThisMacState&, const ThisMacState&) = default;
};

struct AccountListItem {
    std::string key;
    AccountItemKind kind = AccountItemKind::Service;
    std::string label;
    std::string serviceName;
    std::string logoId;
    AccountStatus status = AccountStatus::NotTested;
    std::optional<data::AccountRow> account;
    friend bool operator==(const AccountListItem&, const AccountListItem&) = default;
};

struct AccountListGroup {
    std::string name;
    std::vector<AccountListItem> items;
    friend bool operator==(const AccountListGroup&, const AccountListGroup&) = default;
};

struct AccountDetailRow {
    std::string label;
    std::string value;
    bool mono = false;
    bool installTool = false;
    friend bool operator==(const AccountDetailRow&, const AccountDetailRow&) = default;
};

struct ThisMacDetail {
    std::string title;
    std::string text;
    bool problem = false;
    std::optional<std::string> button;
    bool buttonEnabled = false;
    friend bool operator==(const ThisMacDetail&, const ThisMacDetail&) = default;
};

namespace AccountsLayout {
    inline constexpr const char* thisMac = "This computer";
    inline constexpr const char* gitHostsGroup = "Git hosts";
    inline constexpr const char* connectorsGroup = "Connectors";
    inline constexpr const char* otherGroup = "Other";
    inline constexpr const char* agentKey = "pc:agent";
    inline constexpr const char* sshKey = "pc:ssh";
    inline constexpr const char* gitKey = "pc:git";
    inline const std::vector<std::string> thisMacKeys{agentKey, sshKey, gitKey};
    inline constexpr const char* liveWarning =
        "LIVE credentials: what this login does is real (charges, emails, deletions). Ostrel tells any AI tool that "
        "asks to use it that it is LIVE.";

    using HasLogo = std::function<bool(const std::string& service)>;
    // The alias the ssh files give an account (the service's unique one); none: the plain rule.
    using AliasOf = std::function<std::string(const data::AccountRow&)>;

    std::string keyOf(const data::AccountRow& account);
    AccountItemKind kindOf(const data::AccountRow& account);
    std::string groupOf(const std::string& service);
    std::string logoId(const std::string& service, const HasLogo& hasLogo);
    AccountStatus status(const std::optional<AccountCheckInfo>& info);
    bool matches(const std::optional<std::string>& query, const std::vector<std::optional<std::string>>& fields);
    std::vector<AccountListGroup> build(const std::vector<data::AccountRow>& accounts, const ThisMacState& mac,
                                        const std::map<data::Guid, AccountCheckInfo>& results,
                                        const std::optional<std::string>& query, const HasLogo& hasLogo);
    std::optional<std::string> keepSelection(const std::optional<std::string>& selected,
                                             const std::vector<AccountListGroup>& groups);
    std::optional<std::string> move(const std::optional<std::string>& selected, const std::vector<AccountListGroup>& groups,
                                    int step);
    // Time alone today; else the month and day in the person's locale and the time.
    std::string when(Clock::time_point date, Clock::time_point now);
    std::string statusLine(const std::optional<AccountCheckInfo>& info, Clock::time_point now);
    AccountStatus macStatusKind(const std::string& key, const ThisMacState& mac);
    std::string macStatusText(const std::string& key, const ThisMacState& mac);
    ThisMacDetail macDetail(const std::string& key, const ThisMacState& mac);

    std::vector<AccountDetailRow> rows(const data::AccountRow& account, const std::optional<AccountSecret>& secret,
                                       std::optional<bool> cliInstalled, const std::optional<std::string>& usage,
                                       const std::optional<data::AuditEntry>& lastAi, Clock::time_point now,
                                       const AliasOf& aliasOf = {});
    std::optional<data::AuditEntry> lastAiUse(const std::vector<data::AuditEntry>& entries, const std::string& label);
    std::vector<AccountAction> actions(const data::AccountRow& account, const std::optional<AccountSecret>& secret,
                                       bool canUse, bool canEdit);
    bool canEdit(const data::AccountRow& account, const data::Guid& me, bool isAdmin);
    bool isLive(const data::AccountRow& account);
} // namespace AccountsLayout

namespace AccountSummary {
    std::string subtitle(const data::AccountRow& account);
    std::optional<std::string> alias(const data::AccountRow& account, const AccountsLayout::AliasOf& aliasOf = {});
    std::vector<std::string> facts(const data::AccountRow& account, const std::optional<AccountSecret>& secret,
                                   const AccountsLayout::AliasOf& aliasOf = {});
    std::string agentText(bool running, int64_t keyCount, const std::optional<std::string>& error,
                          const std::vector<std::string>& unsupported);
} // namespace AccountSummary

} // namespace ostrel::core
