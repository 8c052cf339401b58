#include "OstrelAppCore/Accounts/AccountsLayout.h"

#include "OstrelData/ServiceCatalog.h"
#include "OstrelGit/SshAliases.h"
#include "OstrelPlatform/Collator.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <ctime>
#include <unicode/locid.h>
#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/usearch.h>

namespace ostrel::core {

using data::ServiceCatalog::isGit;
using data::ServiceCatalog::nameOf;

namespace {

// Case- and diacritic-insensitive containment: primary-strength collation search.
bool containsFolded(const std::string& haystack, const std::string& needle)
{
    const std::u16string text = platform::Text::toUtf16(haystack);
    const std::u16string pattern = platform::Text::toUtf16(needle);
    UErrorCode status = U_ZERO_ERROR;
    UStringSearch* search = usearch_open(pattern.data(), int32_t(pattern.size()), text.data(), int32_t(text.size()), "", nullptr, &status);
    if (U_FAILURE(status))
        return platform::Text::containsCaseInsensitive(haystack, needle);
    ucol_setStrength(usearch_getCollator(search), UCOL_PRIMARY);
    usearch_reset(search);
    const int32_t found = usearch_first(search, &status);
    usearch_close(search);
    return U_SUCCESS(status) && found != USEARCH_DONE;
}

// The person's locale's case-insensitive order.
int compareLocalized(const std::string& a, const std::string& b)
{
    static const platform::Collator collator = platform::Collator::caseInsensitive();
    return collator.compare(a, b);
}

std::string formatDate(Clock::time_point date, const std::u16string& skeleton, UDateFormatStyle timeStyle)
{
    UErrorCode status = U_ZERO_ERROR;
    const char* locale = uloc_getDefault();
    std::u16string pattern;
    if (!skeleton.empty()) {
        UDateTimePatternGenerator* generator = udatpg_open(locale, &status);
        UChar buffer[64];
        const int32_t length = udatpg_getBestPattern(generator, skeleton.data(), int32_t(skeleton.size()), buffer, 64, &status);
        udatpg_close(generator);
        if (U_FAILURE(status))
            return {};
        pattern.assign(buffer, size_t(length));
    }
    UDateFormat* format = skeleton.empty()
        ? udat_open(timeStyle, UDAT_NONE, locale, nullptr, -1, nullptr, -1, &status)
        : udat_open(UDAT_PATTERN, UDAT_PATTERN, locale, nullptr, -1, pattern.data(), int32_t(pattern.size()), &status);
    if (U_FAILURE(status))
        return {};
    UChar out[128];
    const double millis = double(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
    const int32_t length = udat_format(format, millis, out, 128, nullptr, &status);
    udat_close(format);
    return U_SUCCESS(status) ? platform::Text::toUtf8(std::u16string_view(out, size_t(length))) : std::string();
}

bool sameLocalDay(Clock::time_point a, Clock::time_point b)
{
    const std::time_t ta = Clock::to_time_t(a), tb = Clock::to_time_t(b);
    std::tm da{}, db{};
    localtime_r(&ta, &da);
    localtime_r(&tb, &db);
    return da.tm_year == db.tm_year && da.tm_yday == db.tm_yday;
}

std::string joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i)
        out += (i ? separator : "") + parts[i];
    return out;
}

std::vector<AccountListItem> flat(const std::vector<AccountListGroup>& groups)
{
    std::vector<AccountListItem> items;
    for (const auto& group : groups)
        items.insert(items.end(), group.items.begin(), group.items.end());
    return items;
}

} // namespace

bool ThisMacState::gitOn() const
{
    return !gitHosts.empty()
        && std::all_of(gitHosts.begin(), gitHosts.end(), [&](const std::string& host) { return gitInstalled.count(host) > 0; });
}

std::string AccountsLayout::keyOf(const data::AccountRow& account)
{
    return account.id.description();
}

AccountItemKind AccountsLayout::kindOf(const data::AccountRow& account)
{
    if (isGit(account.service))
        return AccountItemKind::GitHost;
    if (account.service == data::ServiceCatalog::mcp)
        return AccountItemKind::Mcp;
    return AccountItemKind::Service;
}

std::string AccountsLayout::groupOf(const std::string& service)
{
    if (isGit(service))
        return gitHostsGroup;
    if (service == data::ServiceCatalog::mcp)
        return connectorsGroup;
    for (const auto& [name, kinds] : data::ServiceCatalog::categories())
        for (const auto& kind : kinds)
            if (kind.id == service)
                return name;
    return otherGroup;
}

std::string AccountsLayout::logoId(const std::string& service, const HasLogo& hasLogo)
{
    if (isGit(service) && !(hasLogo && hasLogo(service)))
        return "git";
    return service;
}

AccountStatus AccountsLayout::status(const std::optional<AccountCheckInfo>& info)
{
    if (!info)
        return AccountStatus::NotTested;
    if (!info->ok)
        return AccountStatus::Checking;
    return *info->ok ? AccountStatus::Works : AccountStatus::Failed;
}

bool AccountsLayout::matches(const std::optional<std::string>& query, const std::vector<std::optional<std::string>>& fields)
{
    std::vector<std::string> pieces;
    if (query) {
        size_t start = 0;
        while (start <= query->size()) {
            size_t end = query->find(' ', start);
            if (end == std::string::npos)
                end = query->size();
            if (end > start)
                pieces.push_back(query->substr(start, end - start));
            start = end + 1;
        }
    }
    for (const auto& piece : pieces) {
        const bool found = std::any_of(fields.begin(), fields.end(), [&](const std::optional<std::string>& field) {
            return field && containsFolded(*field, piece);
        });
        if (!found)
            return false;
    }
    return true;
}

std::vector<AccountListGroup> AccountsLayout::build(const std::vector<data::AccountRow>& accounts, const ThisMacState& mac,
                                                    const std::map<data::Guid, AccountCheckInfo>& results,
                                                    const std::optional<std::string>& query, const HasLogo& hasLogo)
{
    std::vector<AccountListGroup> groups;
    AccountListGroup mine{thisMac, {}};
    const AccountItemKind kinds[] = {AccountItemKind::Agent, AccountItemKind::SshSetup, AccountItemKind::GitHttps};
    for (size_t i = 0; i < thisMacKeys.size(); ++i) {
        const auto& key = thisMacKeys[i];
        AccountListItem item{key, kinds[i], macDetail(key, mac).title, thisMac, key, macStatusKind(key, mac), std::nullopt};
        if (matches(query, {item.label, std::string(thisMac)}))
            mine.items.push_back(std::move(item));
    }
    if (!mine.items.empty())
        groups.push_back(std::move(mine));

    std::map<std::string, std::vector<AccountListItem>> byGroup;
    for (const auto& account : accounts) {
        const std::string serviceName = nameOf(account.service);
        if (!matches(query, {account.label, serviceName, account.service}))
            continue;
        const auto result = results.find(account.id);
        byGroup[groupOf(account.service)].push_back(AccountListItem{
            keyOf(account), kindOf(account), account.label, serviceName, logoId(account.service, hasLogo),
            status(result == results.end() ? std::nullopt : std::optional(result->second)), account});
    }
    for (auto& [name, items] : byGroup)
        std::stable_sort(items.begin(), items.end(), [](const AccountListItem& a, const AccountListItem& b) {
            if (const int byLabel = compareLocalized(a.label, b.label))
                return byLabel < 0;
            if (const int byService = platform::Text::compareCaseInsensitive(a.serviceName, b.serviceName))
                return byService < 0;
            return a.key < b.key;
        });

    std::vector<std::string> order{gitHostsGroup};
    std::vector<std::string> categories;
    for (const auto& [name, members] : data::ServiceCatalog::categories())
        if (name != otherGroup)
            categories.push_back(name);
    std::stable_sort(categories.begin(), categories.end(),
                     [](const std::string& a, const std::string& b) { return compareLocalized(a, b) < 0; });
    order.insert(order.end(), categories.begin(), categories.end());
    order.push_back(otherGroup);
    order.push_back(connectorsGroup);
    for (const auto& name : order)
        if (auto found = byGroup.find(name); found != byGroup.end() && !found->second.empty()) {
            groups.push_back({name, std::move(found->second)});
            byGroup.erase(found);
        }
    return groups;
}

std::optional<std::string> AccountsLayout::keepSelection(const std::optional<std::string>& selected,
                                                         const std::vector<AccountListGroup>& groups)
{
    const auto items = flat(groups);
    if (selected && std::any_of(items.begin(), items.end(), [&](const AccountListItem& i) { return i.key == *selected; }))
        return selected;
    if (items.empty())
        return std::nullopt;
    for (const auto& item : items)
        if (item.account)
            return item.key;
    return selected ? std::optional(items.front().key) : std::nullopt;
}

std::optional<std::string> AccountsLayout::move(const std::optional<std::string>& selected,
                                                const std::vector<AccountListGroup>& groups, int step)
{
    const auto items = flat(groups);
    if (items.empty())
        return std::nullopt;
    for (size_t i = 0; selected && i < items.size(); ++i)
        if (items[i].key == *selected) {
            const long j = std::clamp<long>(long(i) + step, 0, long(items.size()) - 1);
            return items[size_t(j)].key;
        }
    return step < 0 ? items.back().key : items.front().key;
}

std::string AccountsLayout::when(Clock::time_point date, Clock::time_point now)
{
    const std::string time = formatDate(date, u"", UDAT_SHORT);
    if (sameLocalDay(date, now))
        return time;
    return formatDate(date, u"MMMd", UDAT_NONE) + ", " + time;
}

std::string AccountsLayout::statusLine(const std::optional<AccountCheckInfo>& info, Clock::time_point now)
{
    if (!info)
        return "Not tested yet";
    if (!info->ok)
        return "Checking\u2026";
    return (*info->ok ? "\u2713 Works \u00b7 " : "\u2715 Failed \u00b7 ") + when(info->at, now);
}

AccountStatus AccountsLayout::macStatusKind(const std::string& key, const ThisMacState& mac)
{
    if (key == agentKey)
        return mac.agentRunning ? AccountStatus::Works : AccountStatus::Failed;
    if (key == sshKey)
        return mac.sshOn ? AccountStatus::Works : AccountStatus::NotTested;
    return mac.gitOn() ? AccountStatus::Works : AccountStatus::NotTested;
}

std::string AccountsLayout::macStatusText(const std::string& key, const ThisMacState& mac)
{
    if (key == agentKey)
        return mac.agentRunning ? "\u2713 Running" : "\u2715 Not running";
    const bool on = key == sshKey ? mac.sshOn : mac.gitOn();
    return on ? "\u2713 Set up" : "Not set up";
}

ThisMacDetail AccountsLayout::macDetail(const std::string& key, const ThisMacState& mac)
{
    if (key == agentKey)
        return {"SSH agent", AccountSummary::agentText(mac.agentRunning, mac.keyCount, mac.agentError, mac.unsupportedKeys),
                !mac.agentRunning, std::nullopt, false};
    if (key == sshKey) {
        const std::string title = "SSH on this computer";
        if (mac.sshOn)
            return {title,
                    "Set up. Use a remote like git@" + (mac.aliases.empty() ? std::string("github.com-work") : mac.aliases.front())
                        + ":owner/repo.git for each account's alias.",
                    false, "Remove", true};
        if (mac.aliases.empty())
            return {title, "Add an account with an SSH key first.", false, "Set up\u2026", false};
        return {title, "Not set up. Ostrel adds one alias per account to your ssh config, so ssh picks the right key.", false,
                "Set up\u2026", true};
    }
    const std::string title = "Git over HTTPS";
    if (mac.gitHosts.empty())
        return {title, "Add an account with an access token first.", false, "Set up\u2026", false};
    if (mac.gitOn())
        return {title, "Set up for " + joined(mac.gitHosts, ", ") + ". Git asks Ostrel for the token while Ostrel is running.",
                false, "Remove", true};
    std::vector<std::string> missing;
    for (const auto& host : mac.gitHosts)
        if (!mac.gitInstalled.count(host))
            missing.push_back(host);
    return {title, "Not set up for " + joined(missing, ", ") + ". Ostrel becomes git's credential helper for these hosts.",
            false, "Set up\u2026", true};
}

} // namespace ostrel::core
