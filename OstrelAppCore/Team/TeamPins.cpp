#include "OstrelAppCore/Team/TeamPins.h"

#include "OstrelData/JSONValue.h"
#include "OstrelSecurity/LocalStore.h"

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

} // namespace

std::string PinRecord::name(const Guid& orgId)
{
    return "team-pins-" + orgId.compact();
}

std::optional<PinRecord> PinRecord::load(security::LocalStore& store, const Guid& orgId)
{
    const auto text = store.loadBlob(name(orgId));
    if (!text)
        return std::nullopt;
    JSONValue json;
    try {
        json = JSONValue::parse(*text);
    } catch (const JSONValue::ParseError&) {
        return std::nullopt;
    }
    const JSONObject* object = json.objectValue();
    const auto userId = object ? object->optGuid("userId") : std::nullopt;
    if (!userId)
        return std::nullopt;
    PinRecord record{orgId, *userId, dateMember(*object, "joinedAt").value_or(teamNow()), {}};
    const JSONValue* keys = object->find("keys");
    if (const JSONValue::Array* array = keys ? keys->arrayValue() : nullptr)
        for (const JSONValue& element : *array) {
            const JSONObject* key = element.objectValue();
            const auto fingerprint = key ? key->optStr("fingerprint") : std::nullopt;
            const auto publicKey = key ? key->optStr("publicKey") : std::nullopt;
            const auto firstSeen = key ? dateMember(*key, "firstSeen") : std::nullopt;
            if (fingerprint && publicKey && firstSeen)
                record.keys.push_back({*fingerprint, *publicKey, *firstSeen});
        }
    return record;
}

void PinRecord::save(security::LocalStore& store) const
{
    JSONValue::Array array;
    for (const PinnedKey& key : keys)
        array.push_back(JSONValue::obj({{"fingerprint", JSONValue(key.fingerprint)},
                                        {"publicKey", JSONValue(key.publicKey)},
                                        {"firstSeen", JSONValue(stampText(key.firstSeen))}}));
    const std::string text = JSONValue::obj({{"orgId", JSONValue(orgId.description())},
                                             {"userId", JSONValue(userId.description())},
                                             {"joinedAt", JSONValue(stampText(joinedAt))},
                                             {"keys", JSONValue(std::move(array))}})
                                 .text();
    try {
        store.saveBlob(name(orgId), text);
    } catch (const std::exception&) {
        // The next update tries again.
    }
}

void PinRecord::update(security::LocalStore& store, const Guid& orgId, const Guid& userId,
                       const std::vector<AdminSignKey>& policyKeys, TeamDate serverTime)
{
    const auto existing = load(store, orgId);
    const bool fresh = !existing || existing->userId != userId;
    PinRecord record{orgId, userId, existing && !fresh ? existing->joinedAt : serverTime, {}};
    for (const AdminSignKey& key : policyKeys) {
        std::optional<TeamDate> seen;
        if (existing)
            for (const PinnedKey& pinned : existing->keys)
                if (pinned.fingerprint == key.fingerprint) {
                    seen = pinned.firstSeen;
                    break;
                }
        if (!seen && fresh && key.createdAt && *key.createdAt < serverTime)
            seen = key.createdAt;
        record.keys.push_back({key.fingerprint, key.publicKey, seen.value_or(serverTime)});
    }
    record.save(store);
}

} // namespace ostrel::core
