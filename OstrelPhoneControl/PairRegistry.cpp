#include "OstrelPhoneControl/PairRegistry.h"

#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPlatform/Crypto.h"

#include <algorithm>
#include <limits>

namespace ostrel::phonecontrol {

using data::JSONObject;
using data::JSONValue;

namespace {

const JSONValue* exact(const JSONObject& object, std::string_view key)
{
    for (auto it = object.members.rbegin(); it != object.members.rend(); ++it)
        if (it->key == key)
            return &it->value;
    return nullptr;
}

std::optional<std::string> text(const JSONObject& object, std::string_view key)
{
    const JSONValue* value = exact(object, key);
    if (!value || value->kind() != JSONValue::Kind::String)
        return std::nullopt;
    return value->stringValue();
}

std::optional<bool> flag(const JSONObject& object, std::string_view key)
{
    const JSONValue* value = exact(object, key);
    return value && value->kind() == JSONValue::Kind::Bool ? value->boolValue() : std::nullopt;
}

std::optional<int64_t> integer(const JSONObject& object, std::string_view key)
{
    const JSONValue* value = exact(object, key);
    return value && value->kind() == JSONValue::Kind::Number ? value->intValue() : std::nullopt;
}

Bytes decodeKey(const std::string& base64)
{
    auto bytes = platform::Crypto::fromBase64(base64);
    if (!bytes)
        throw PhoneCryptoError(PhoneCryptoError::badKey);
    return std::move(*bytes);
}

} // namespace

const std::vector<std::string>& PhonePair::known()
{
    static const std::vector<std::string> names = {
        "pairId", "peerDeviceId", "peerName", "peerInfo", "peerPublic", "myPrivate", "myPublic", "created",
        "enabled", "lastIn", "nextOut", "lastSeen", "askAllowed", "askConfirmed", "pcDeviceId"};
    return names;
}

JSONObject PhonePair::json() const
{
    JSONObject object = extra;
    object.set("pairId", JSONValue(PhoneIds::text(pairId)));
    object.set("peerDeviceId", JSONValue(PhoneIds::text(peerDeviceId)));
    object.set("peerName", JSONValue(peerName));
    object.set("peerInfo", JSONValue(peerInfo));
    object.set("peerPublic", JSONValue(peerPublic));
    object.set("myPrivate", JSONValue(myPrivate));
    object.set("myPublic", JSONValue(myPublic));
    object.set("created", JSONValue(created));
    object.set("enabled", JSONValue(enabled));
    object.set("lastIn", JSONValue(lastIn));
    object.set("nextOut", JSONValue(nextOut));
    if (lastSeen)
        object.set("lastSeen", JSONValue(*lastSeen));
    object.set("askAllowed", JSONValue(askAllowed));
    object.set("askConfirmed", JSONValue(askConfirmed));
    if (pcDeviceId)
        object.set("pcDeviceId", JSONValue(PhoneIds::text(*pcDeviceId)));
    return object;
}

std::optional<PhonePair> PhonePair::fromJson(const JSONObject& object)
{
    const auto id = text(object, "pairId");
    const auto pairId = id ? PhoneIds::parse(*id) : std::nullopt;
    if (!pairId)
        return std::nullopt;
    PhonePair pair;
    pair.pairId = *pairId;
    const auto peer = text(object, "peerDeviceId");
    pair.peerDeviceId = (peer ? PhoneIds::parse(*peer) : std::nullopt).value_or(Uuid{});
    pair.peerName = text(object, "peerName").value_or("");
    pair.peerInfo = text(object, "peerInfo").value_or("");
    pair.peerPublic = text(object, "peerPublic").value_or("");
    pair.myPrivate = text(object, "myPrivate").value_or("");
    pair.myPublic = text(object, "myPublic").value_or("");
    pair.created = text(object, "created").value_or("");
    pair.enabled = flag(object, "enabled").value_or(true);
    pair.lastIn = integer(object, "lastIn").value_or(-1);
    pair.nextOut = integer(object, "nextOut").value_or(0);
    pair.lastSeen = text(object, "lastSeen");
    pair.askAllowed = flag(object, "askAllowed").value_or(false);
    pair.askConfirmed = flag(object, "askConfirmed").value_or(false);
    const auto computer = text(object, "pcDeviceId");
    pair.pcDeviceId = computer ? PhoneIds::parse(*computer) : std::nullopt;
    const auto& names = known();
    for (const auto& member : object.members)
        if (std::find(names.begin(), names.end(), member.key) == names.end())
            pair.extra.set(member.key, member.value);
    return pair;
}

PairKeys PhonePair::keys() const
{
    const Bytes mine = decodeKey(myPrivate);
    const Bytes peer = decodeKey(peerPublic);
    const Bytes myKey = decodeKey(myPublic);
    return PhoneCrypto::derive(pairId, mine, peer, peer, myKey);
}

PairRegistry::PairRegistry(std::shared_ptr<PhoneSettingsStore> settings, Uuid deviceId)
    : m_settings(std::move(settings)), m_deviceId(deviceId)
{
}

std::vector<PhonePair>& PairRegistry::load()
{
    if (m_cache)
        return *m_cache;
    m_kept.clear();
    std::vector<PhonePair> pairs;
    const auto stored = m_settings->get(std::string(key));
    const JSONValue::Array* entries = nullptr;
    JSONValue value;
    if (stored && !stored->empty()) {
        try {
            value = JSONValue::parse(*stored);
            entries = value.arrayValue();
        } catch (const JSONValue::ParseError&) {
        }
    }
    for (const JSONValue& entry : entries ? *entries : JSONValue::Array{}) {
        // An element that is no pair, or another computer's pair, is kept as it was read, so
        // saving never loses it.
        const JSONObject* object = entry.objectValue();
        auto pair = object ? PhonePair::fromJson(*object) : std::nullopt;
        const bool foreign = pair && exact(*object, "pcDeviceId") && pair->pcDeviceId != m_deviceId;
        if (pair && !foreign)
            pairs.push_back(std::move(*pair));
        else
            m_kept.push_back(entry);
    }
    m_cache = std::move(pairs);
    return *m_cache;
}

void PairRegistry::save()
{
    JSONValue::Array array;
    for (const auto& pair : *m_cache)
        array.emplace_back(pair.json());
    array.insert(array.end(), m_kept.begin(), m_kept.end());
    if (array.empty())
        m_settings->set(std::string(key), std::nullopt);
    else
        m_settings->set(std::string(key), JSONValue(std::move(array)).sortedText());
}

PhonePair* PairRegistry::first(const Uuid& pairId)
{
    for (auto& pair : load())
        if (pair.pairId == pairId)
            return &pair;
    return nullptr;
}

std::vector<PhonePair> PairRegistry::all()
{
    std::lock_guard lock(m_lock);
    return load();
}

std::vector<PhonePair> PairRegistry::enabled()
{
    auto pairs = all();
    std::erase_if(pairs, [](const PhonePair& pair) { return !pair.enabled; });
    return pairs;
}

std::optional<PhonePair> PairRegistry::find(const Uuid& pairId)
{
    for (auto& pair : all())
        if (pair.pairId == pairId)
            return pair;
    return std::nullopt;
}

void PairRegistry::add(PhonePair pair)
{
    std::lock_guard lock(m_lock);
    if (!pair.pcDeviceId)
        pair.pcDeviceId = m_deviceId;
    auto& pairs = load();
    std::erase_if(pairs, [&](const PhonePair& p) { return p.pairId == pair.pairId; });
    pairs.push_back(std::move(pair));
    save();
}

bool PairRegistry::remove(const Uuid& pairId)
{
    std::lock_guard lock(m_lock);
    if (std::erase_if(load(), [&](const PhonePair& p) { return p.pairId == pairId; }) == 0)
        return false;
    save();
    return true;
}

void PairRegistry::setEnabled(const Uuid& pairId, bool enabled)
{
    std::lock_guard lock(m_lock);
    if (PhonePair* pair = first(pairId))
        pair->enabled = enabled;
    save();
}

void PairRegistry::setAsk(const Uuid& pairId, std::optional<bool> allowed, std::optional<bool> confirmed)
{
    std::lock_guard lock(m_lock);
    if (PhonePair* pair = first(pairId)) {
        if (allowed)
            pair->askAllowed = *allowed;
        if (confirmed)
            pair->askConfirmed = *confirmed;
    }
    save();
}

void PairRegistry::reload()
{
    std::lock_guard lock(m_lock);
    m_cache.reset();
}

uint64_t PairRegistry::takeOut(const Uuid& pairId, PhoneTime now)
{
    std::lock_guard lock(m_lock);
    PhonePair* pair = first(pairId);
    if (!pair)
        throw PhoneLinkError(PhoneLinkError::notPaired);
    const int64_t counter = std::max({PhoneTimes::ms(now), pair->nextOut, int64_t(0)});
    if (counter == std::numeric_limits<int64_t>::max())
        throw PhoneLinkError(PhoneLinkError::countersUsedUp);
    pair->nextOut = counter + 1;
    save();
    return static_cast<uint64_t>(counter);
}

bool PairRegistry::accept(const Uuid& pairId, uint64_t counter, PhoneTime now)
{
    std::lock_guard lock(m_lock);
    PhonePair* pair = first(pairId);
    if (!pair || counter > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
        || static_cast<int64_t>(counter) <= pair->lastIn)
        return false;
    pair->lastIn = static_cast<int64_t>(counter);
    pair->lastSeen = iso(now);
    save();
    return true;
}

} // namespace ostrel::phonecontrol
