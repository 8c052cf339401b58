// Merging a backup's vault into the open one without removing anything from it. Items with an
// id and a change stamp are matched by id and the strictly newer stamp wins; lists without
// stamps are merged as sets under a content key; settings gain only the keys they lack (never
// "backup." ones); the audit log is re-chained in time order when it gains entries.

#include "OstrelVault/AuditLog.h"
#include "OstrelPlatform/Text.h"
#include "OstrelVault/VaultBackup.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace ostrel::vault {

using data::AccountRow;
using data::ClientRow;

namespace {

bool equivalent(const ClientRow& a, const ClientRow& b)
{
    const bool hosts = a.host.has_value() == b.host.has_value() && (!a.host || platform::Text::equalsAsciiCaseInsensitive(*a.host, *b.host));
    return platform::Text::equalsAsciiCaseInsensitive(a.name, b.name) && a.protocol == b.protocol && hosts && a.port == b.port
           && a.username == b.username;
}

Timestamp stampOf(const VaultData& vault, const std::string& key)
{
    const auto it = vault.stamps.find(key);
    return it == vault.stamps.end() ? Timestamp::minValue : it->second;
}

template <class Row> std::optional<Guid> credentialOf(const Row&)
{
    return std::nullopt;
}
template <> std::optional<Guid> credentialOf(const ClientRow& row)
{
    return row.credentialId;
}
template <> std::optional<Guid> credentialOf(const AccountRow& row)
{
    return row.credentialId;
}

template <class Row>
void mergeStamped(VaultData& into, const VaultData& from, std::vector<Row>& mine, const std::vector<Row>& theirs,
                  const char* kind, MergeResult& result)
{
    for (const Row& row : theirs) {
        const std::string key = std::string(kind) + ":" + row.id.description();
        const Timestamp backupStamp = stampOf(from, key);
        auto same = std::find_if(mine.begin(), mine.end(), [&](const Row& r) { return r.id == row.id; });
        if (same != mine.end()) {
            if (!(stampOf(into, key) < backupStamp)) {
                ++result.keptNewer;
                continue;
            }
            *same = row;
            ++result.updated;
        } else {
            if constexpr (std::is_same_v<Row, ClientRow>) {
                if (std::any_of(mine.begin(), mine.end(), [&](const Row& r) { return equivalent(r, row); })) {
                    ++result.keptNewer;
                    continue;
                }
            }
            mine.push_back(row);
            ++result.added;
        }
        into.stamps[key] = backupStamp;
        if (auto credential = credentialOf(row)) {
            if (auto secret = from.secrets.find(*credential); secret != from.secrets.end())
                into.secrets[*credential] = secret->second;
        }
    }
}

void mergeHistory(VaultData& into, const VaultData& from)
{
    using Key = std::tuple<int64_t, std::string, std::optional<Guid>>;
    std::set<Key> seen;
    int64_t nextId = 1;
    for (const auto& row : into.history) {
        seen.emplace(row.at.utcTicks(), row.command, row.clientId);
        nextId = std::max(nextId, row.id + 1);
    }
    std::vector<const data::HistoryRow*> theirs;
    for (const auto& row : from.history)
        theirs.push_back(&row);
    std::stable_sort(theirs.begin(), theirs.end(), [](auto* a, auto* b) { return a->at < b->at; });
    for (const auto* row : theirs) {
        if (!seen.emplace(row->at.utcTicks(), row->command, row->clientId).second)
            continue;
        into.history.push_back(*row);
        into.history.back().id = nextId++;
    }
}

template <class Row, class KeyOf> void mergeAsSet(std::vector<Row>& mine, const std::vector<Row>& theirs, KeyOf keyOf)
{
    std::set<decltype(keyOf(mine.front()))> seen;
    for (const auto& row : mine)
        seen.insert(keyOf(row));
    for (const auto& row : theirs)
        if (seen.insert(keyOf(row)).second)
            mine.push_back(row);
}

// Only entries whose chain verifies are ever chained again: re-hashing one that does not would
// make an altered log read as intact. The backup's entries past its first break are not taken;
// an open log that is broken (or cut) keeps every entry as it is, and the new ones follow it.
void mergeAudit(VaultData& into, const VaultData& from)
{
    using Key = std::tuple<int64_t, std::string, std::optional<std::string>>;
    auto keyOf = [](const data::AuditEntry& e) { return Key{e.at.utcTicks(), e.event, e.target}; };
    std::set<Key> seen;
    for (const auto& entry : into.audit)
        seen.insert(keyOf(entry));
    std::vector<data::AuditEntry> added;
    const size_t usable = AuditLog::intactLength(from.audit);
    for (size_t i = 0; i < usable; ++i)
        if (seen.insert(keyOf(from.audit[i])).second)
            added.push_back(from.audit[i]);
    if (added.empty())
        return;
    const auto byTime = [](const auto& a, const auto& b) { return a.at < b.at; };
    const AuditVerification ours = AuditLog::verify(into.audit, into.auditHead);
    if (ours.brokenSeq || ours.cutAfter) {
        std::stable_sort(added.begin(), added.end(), byTime);
        for (const auto& entry : added) {
            into.audit.push_back(AuditLog::next(into.audit, entry.orgId, entry.actor, entry.kind, entry.event,
                                                entry.target, entry.detail, entry.device, entry.at));
            into.auditHead = AuditLog::headAfterAppend(into.audit, into.auditHead);
        }
        return;
    }
    std::vector<data::AuditEntry> combined = into.audit;
    combined.insert(combined.end(), added.begin(), added.end());
    std::stable_sort(combined.begin(), combined.end(), byTime);
    into.audit = AuditLog::rebuild(std::move(combined));
    into.auditHead = AuditHead{into.audit.back().seq, into.audit.back().hash};
}

bool isBackupSetting(const std::string& key)
{
    return key.rfind("backup.", 0) == 0;
}

} // namespace

MergeResult VaultBackup::merge(VaultData& into, const VaultData& from)
{
    MergeResult result;
    mergeStamped(into, from, into.folders, from.folders, "folder", result);
    mergeStamped(into, from, into.clients, from.clients, "client", result);
    mergeStamped(into, from, into.favorites, from.favorites, "favorite", result);
    mergeStamped(into, from, into.snippets, from.snippets, "snippet", result);
    mergeStamped(into, from, into.accounts, from.accounts, "account", result);
    mergeHistory(into, from);
    mergeAsSet(into.knownHosts, from.knownHosts, [](const data::KnownHostRow& r) {
        return std::tuple<std::string, int64_t, std::string>{r.host, r.port, r.keyType};
    });
    mergeAsSet(into.aiUsage, from.aiUsage, [](const UsageEntry& u) {
        return std::tuple<int64_t, std::string, int64_t, int64_t>{u.at.utcTicks(), u.model, u.tokensIn, u.tokensOut};
    });
    for (const auto& [key, value] : from.settings)
        if (!isBackupSetting(key))
            into.settings.emplace(key, value);   // the open vault's value stays
    mergeAudit(into, from);
    return result;
}

} // namespace ostrel::vault
