#include "OstrelAppCore/Team/TeamPins.h"

#include "OstrelData/JSONValue.h"
#include "OstrelSecurity/LocalStore.h"

#include <unordered_map>
#include <unordered_set>

namespace ostrel::core {

using data::Guid;
using data::JSONObject;
using data::JSONValue;

namespace {

std::string stampText(TeamDate date)
{
    return stampOf(date).roundTripText();
}

std::optional<TeamDate> dateMember(const JSONObject& object, std::string_view key)
{
    const auto stamp = object.optTime(key);
    return stamp ? std::optional(dateOf(*stamp)) : std::nullopt;
}

std::optional<TeamDate> later(std::optional<TeamDate> a, std::optional<TeamDate> b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return std::max(*a, *b);
}

std::vector<PinnedKey> readKeys(const JSONObject& object, std::string_view member)
{
    std::vector<PinnedKey> keys;
    const JSONValue* list = object.find(member);
    if (const JSONValue::Array* array = list ? list->arrayValue() : nullptr)
        for (const JSONValue& element : *array) {
            const JSONObject* key = element.objectValue();
            const auto fingerprint = key ? key->optStr("fingerprint") : std::nullopt;
            const auto publicKey = key ? key->optStr("publicKey") : std::nullopt;
            const auto firstSeen = key ? dateMember(*key, "firstSeen") : std::nullopt;
            if (fingerprint && publicKey && firstSeen)
                keys.push_back({*fingerprint, *publicKey, *firstSeen, dateMember(*key, "droppedAt")});
        }
    return keys;
}

JSONValue keysJson(const std::vector<PinnedKey>& keys)
{
    JSONValue::Array array;
    array.reserve(keys.size());
    for (const PinnedKey& key : keys)
        array.push_back(JSONValue::obj(
            {{"fingerprint", JSONValue(key.fingerprint)},
             {"publicKey", JSONValue(key.publicKey)},
             {"firstSeen", JSONValue(stampText(key.firstSeen))},
             {"droppedAt", key.droppedAt ? std::optional(JSONValue(stampText(*key.droppedAt))) : std::nullopt}}));
    return JSONValue(std::move(array));
}

std::optional<PinnedAuditKey> readAudit(const JSONObject& object, std::string_view member)
{
    const JSONValue* value = object.find(member);
    const JSONObject* audit = value ? value->objectValue() : nullptr;
    if (!audit)
        return std::nullopt;
    const auto publicKey = audit->optStr("publicKey");
    const auto fingerprint = audit->optStr("fingerprint");
    if (!publicKey || !fingerprint)
        return std::nullopt;
    return PinnedAuditKey{audit->integer("epoch", 0), audit->str("keyId"), *publicKey, *fingerprint};
}

JSONValue auditJson(const std::optional<PinnedAuditKey>& audit)
{
    if (!audit)
        return JSONValue();
    return JSONValue::obj({{"epoch", JSONValue(audit->epoch)},
                           {"keyId", JSONValue(audit->keyId)},
                           {"publicKey", JSONValue(audit->publicKey)},
                           {"fingerprint", JSONValue(audit->fingerprint)}});
}

// The audit key a policy names, identified by the fingerprint computed here; none when it
// names no key that decodes.
std::optional<PinnedAuditKey> servedAudit(const TeamAudit& audit)
{
    if (!audit.publicKey)
        return std::nullopt;
    std::string fingerprint = adminKeyFingerprint(*audit.publicKey);
    if (fingerprint.empty())
        return std::nullopt;
    return PinnedAuditKey{audit.epoch, audit.keyId.value_or(""), *audit.publicKey, std::move(fingerprint)};
}

// The policy's administrator keys, one entry per key, each with the time a fresh record
// gives it.
std::vector<PinnedKey> listedKeys(const TeamPolicy& policy)
{
    std::vector<PinnedKey> listed;
    std::unordered_set<std::string> seen;
    for (const AdminSignKey& key : policy.adminSignKeys) {
        if (listed.size() == PinRecord::maxKeys)
            break;
        std::string fingerprint = adminKeyFingerprint(key.publicKey);
        if (fingerprint.empty() || !seen.insert(fingerprint).second)
            continue;
        const bool older = key.createdAt && *key.createdAt < policy.serverTime;
        listed.push_back({std::move(fingerprint), key.publicKey, older ? *key.createdAt : policy.serverTime, {}});
    }
    return listed;
}

std::optional<JSONValue> parsedBlob(security::LocalStore& store, const Guid& orgId)
{
    const auto text = store.loadBlob(PinRecord::name(orgId));
    if (!text)
        return std::nullopt;
    try {
        JSONValue json = JSONValue::parse(*text);
        if (json.objectValue())
            return json;
    } catch (const JSONValue::ParseError&) {
    }
    return std::nullopt;
}

void saveMark(security::LocalStore& store, const Guid& orgId, TeamDate mark)
{
    try {
        store.saveBlob(PinRecord::name(orgId), JSONValue::obj({{"orgId", JSONValue(orgId.description())},
                                                               {"newestCommand", JSONValue(stampText(mark))}})
                                                   .text());
    } catch (const std::exception&) {
        // The age bound on commands still holds without the mark.
    }
}

} // namespace

std::string PinRecord::name(const Guid& orgId)
{
    return "team-pins-" + orgId.compact();
}

std::optional<PinRecord> PinRecord::load(security::LocalStore& store, const Guid& orgId)
{
    const auto json = parsedBlob(store, orgId);
    if (!json)
        return std::nullopt;
    const JSONObject& object = *json->objectValue();
    const auto userId = object.optGuid("userId");
    if (!userId)
        return std::nullopt;
    PinRecord record{orgId, *userId, dateMember(object, "joinedAt").value_or(teamNow()), readKeys(object, "keys")};
    record.auditPinned = object.find("audit") != nullptr;
    record.audit = readAudit(object, "audit");
    record.offeredKeys = readKeys(object, "offeredKeys");
    record.offeredAudit = readAudit(object, "offeredAudit");
    record.droppedUnshown = object.strings("droppedUnshown");
    record.newestCommand = dateMember(object, "newestCommand");
    return record;
}

std::optional<TeamDate> PinRecord::commandMark(security::LocalStore& store, const Guid& orgId)
{
    const auto json = parsedBlob(store, orgId);
    return json ? dateMember(*json->objectValue(), "newestCommand") : std::nullopt;
}

void PinRecord::markCommand(security::LocalStore& store, const Guid& orgId, TeamDate issuedAt)
{
    if (auto record = load(store, orgId)) {
        record->newestCommand = later(record->newestCommand, issuedAt);
        record->save(store);
        return;
    }
    saveMark(store, orgId, *later(commandMark(store, orgId), issuedAt));
}

bool PinRecord::clear(security::LocalStore& store, const Guid& orgId)
{
    const bool found = load(store, orgId).has_value();
    const auto mark = commandMark(store, orgId);
    store.deleteBlob(name(orgId));
    if (mark)
        saveMark(store, orgId, *mark);
    return found;
}

void PinRecord::save(security::LocalStore& store) const
{
    JSONValue::Array dropped;
    for (const std::string& fingerprint : droppedUnshown)
        dropped.emplace_back(fingerprint);
    const std::string text = JSONValue::obj(
        {{"orgId", JSONValue(orgId.description())},
         {"userId", JSONValue(userId.description())},
         {"joinedAt", JSONValue(stampText(joinedAt))},
         {"keys", keysJson(keys)},
         {"audit", auditPinned ? std::optional(auditJson(audit)) : std::nullopt},
         {"offeredKeys", keysJson(offeredKeys)},
         {"offeredAudit", offeredAudit ? std::optional(auditJson(offeredAudit)) : std::nullopt},
         {"droppedUnshown", JSONValue(std::move(dropped))},
         {"newestCommand", newestCommand ? std::optional(JSONValue(stampText(*newestCommand))) : std::nullopt}})
                                 .text();
    try {
        store.saveBlob(name(orgId), text);
    } catch (const std::exception&) {
        // The next answer merges and saves again.
    }
}

PinRecord PinRecord::merge(const std::optional<PinRecord>& existing, std::optional<TeamDate> mark, const Guid& orgId,
                           const Guid& userId, const TeamPolicy& policy, TeamDate now)
{
    std::vector<PinnedKey> listed = listedKeys(policy);
    const std::optional<PinnedAuditKey> served = servedAudit(policy.audit);
    if (!existing || existing->userId != userId) {
        // First sight for this person: what the policy lists is pinned. Keys another person
        // pinned here, and still listed, keep their time.
        std::unordered_map<std::string, TeamDate> earlier;
        if (existing)
            for (const PinnedKey& key : existing->keys)
                if (!key.droppedAt)
                    earlier.emplace(key.fingerprint, key.firstSeen);
        for (PinnedKey& key : listed)
            if (const auto found = earlier.find(key.fingerprint); found != earlier.end())
                key.firstSeen = found->second;
        PinRecord record{orgId, userId, policy.serverTime, std::move(listed)};
        record.auditPinned = true;
        record.audit = served;
        record.newestCommand = later(existing ? existing->newestCommand : std::nullopt, mark);
        return record;
    }

    PinRecord record = *existing;
    record.orgId = orgId;
    record.newestCommand = later(record.newestCommand, mark);
    std::unordered_map<std::string, size_t> pinned;
    for (size_t i = 0; i < record.keys.size(); ++i)
        pinned.emplace(record.keys[i].fingerprint, i);
    std::unordered_map<std::string, const PinnedKey*> wasOffered;
    for (const PinnedKey& key : existing->offeredKeys)
        wasOffered.emplace(key.fingerprint, &key);

    // Listed and not pinned (or pinned but dropped before): offered, first seen now unless it
    // was offered already. An offer the policy no longer lists goes without a word.
    std::unordered_set<std::string> listedNow;
    record.offeredKeys.clear();
    for (PinnedKey& key : listed) {
        listedNow.insert(key.fingerprint);
        const auto at = pinned.find(key.fingerprint);
        if (at != pinned.end() && !record.keys[at->second].droppedAt)
            continue;
        const auto offered = wasOffered.find(key.fingerprint);
        key.firstSeen = offered != wasOffered.end() ? offered->second->firstSeen : now;
        record.offeredKeys.push_back(std::move(key));
    }
    // Pinned and no longer listed: dropped now, and still pinned for what came before.
    std::unordered_set<std::string> unshown(record.droppedUnshown.begin(), record.droppedUnshown.end());
    for (PinnedKey& key : record.keys)
        if (!key.droppedAt && !listedNow.count(key.fingerprint)) {
            key.droppedAt = now;
            if (unshown.insert(key.fingerprint).second)
                record.droppedUnshown.push_back(key.fingerprint);
        }

    if (!record.auditPinned) {
        record.auditPinned = true;
        record.audit = served;
        record.offeredAudit.reset();
    } else if (!served) {
        // Nothing new to seal to: the pin stays for when a key is listed again.
        record.offeredAudit.reset();
    } else if (record.audit && record.audit->fingerprint == served->fingerprint) {
        record.audit = served;   // the same key, maybe under another epoch or id
        record.offeredAudit.reset();
    } else {
        record.offeredAudit = served;
    }
    return record;
}

std::vector<KeyChange> PinRecord::unshown() const
{
    std::vector<KeyChange> changes;
    for (const PinnedKey& key : offeredKeys)
        changes.push_back({KeyChange::Kind::AdminKeyAdded, "", key.fingerprint});
    for (const std::string& fingerprint : droppedUnshown)
        changes.push_back({KeyChange::Kind::AdminKeyDropped, fingerprint, ""});
    if (offeredAudit)
        changes.push_back({KeyChange::Kind::AuditKeyChanged, audit ? audit->fingerprint : "", offeredAudit->fingerprint});
    return changes;
}

void PinRecord::acknowledge(const std::vector<KeyChange>& shown, TeamDate now)
{
    std::unordered_set<std::string> added, dropped;
    for (const KeyChange& change : shown) {
        switch (change.kind) {
        case KeyChange::Kind::AdminKeyAdded:
            added.insert(change.newFingerprint);
            break;
        case KeyChange::Kind::AdminKeyDropped:
            dropped.insert(change.oldFingerprint);
            break;
        case KeyChange::Kind::AuditKeyChanged:
            if (offeredAudit && offeredAudit->fingerprint == change.newFingerprint) {
                audit = offeredAudit;
                offeredAudit.reset();
            }
            break;
        }
    }
    std::unordered_map<std::string, size_t> pinned;
    for (size_t i = 0; i < keys.size(); ++i)
        pinned.emplace(keys[i].fingerprint, i);
    std::vector<PinnedKey> waiting;
    for (PinnedKey& key : offeredKeys) {
        if (!added.count(key.fingerprint)) {
            waiting.push_back(std::move(key));
            continue;
        }
        // From the moment it was shown: only commands issued after that can name it.
        key.firstSeen = now;
        key.droppedAt.reset();
        if (const auto at = pinned.find(key.fingerprint); at != pinned.end())
            keys[at->second] = std::move(key);
        else
            keys.push_back(std::move(key));
    }
    offeredKeys = std::move(waiting);
    std::erase_if(droppedUnshown, [&](const std::string& fingerprint) { return dropped.count(fingerprint) > 0; });
}

TeamAudit PinRecord::sealingAudit(const TeamAudit& served) const
{
    TeamAudit out = served;
    if (!auditPinned)
        return out;
    if (!audit) {
        out.keyId.reset();
        out.publicKey.reset();
        out.fingerprint.reset();
        return out;
    }
    out.epoch = audit->epoch;
    out.keyId = audit->keyId;
    out.publicKey = audit->publicKey;
    out.fingerprint = audit->fingerprint;
    return out;
}

} // namespace ostrel::core
