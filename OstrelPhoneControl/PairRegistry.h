#pragma once
// The phones paired with this computer. PhonePair is one paired phone: its identity, both
// ends' keys for the pair, the channel's two counters and its permissions. PairRegistry keeps
// the list as one JSON text under the vault setting "phone.pairs", so the records (private keys
// included) live inside the encrypted vault; it is the only place where the counters advance.
//
// Pairs travel with the vault, so a vault opened on a second computer carries the first
// computer's pairs too. Each pair records the device id of the computer that made it
// ("pcDeviceId"); the registry lists, finds and advances only this computer's pairs and
// writes the others back untouched, as it does entries that do not read. A pair without the
// member counts as this computer's.

#include "OstrelPhoneControl/PhoneCrypto.h"
#include "OstrelPhoneControl/PhoneTime.h"

#include "OstrelData/JSONValue.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::phonecontrol {

// Where the registry keeps its text: the vault's settings map in the application. Called with
// the registry's lock held, so a store must never wait for a thread that may wait for it.
class PhoneSettingsStore {
public:
    virtual ~PhoneSettingsStore() = default;
    virtual std::optional<std::string> get(const std::string& key) = 0;
    // Nothing removes the key.
    virtual void set(const std::string& key, const std::optional<std::string>& value) = 0;
};

struct PhonePair {
    Uuid pairId;
    Uuid peerDeviceId;
    std::string peerName;
    std::string peerInfo;
    std::string peerPublic;   // base64 of the phone's 32-byte X25519 key
    std::string myPrivate;    // base64 of this computer's private key for the pair
    std::string myPublic;
    std::string created;      // PairRegistry::iso
    bool enabled = true;
    int64_t lastIn = -1;      // highest counter accepted from the phone
    int64_t nextOut = 0;      // lowest counter this computer may use next
    std::optional<std::string> lastSeen;
    bool askAllowed = false;
    bool askConfirmed = false;
    std::optional<Uuid> pcDeviceId;   // the computer that made the pair
    data::JSONObject extra;           // other members, written back unchanged

    // The member names read into the fields above.
    static const std::vector<std::string>& known();

    data::JSONObject json() const;
    // Nothing without a readable "pairId"; every other member falls back to its default.
    static std::optional<PhonePair> fromJson(const data::JSONObject& object);

    // Derives the pair's keys from its stored keys; PhoneCryptoError(badKey) when one does not
    // decode or is unusable.
    PairKeys keys() const;

    friend bool operator==(const PhonePair&, const PhonePair&) = default;
};

class PairRegistry {
public:
    static constexpr std::string_view key = "phone.pairs";

    PairRegistry(std::shared_ptr<PhoneSettingsStore> settings, Uuid deviceId);

    const Uuid& deviceId() const { return m_deviceId; }
    std::vector<PhonePair> all();
    std::vector<PhonePair> enabled();
    std::optional<PhonePair> find(const Uuid& pairId);
    // Replaces any pair of the same id and appends this one; a pair without a computer gets
    // this one's.
    void add(PhonePair pair);
    // Saves and gives true only when something was removed.
    bool remove(const Uuid& pairId);
    void setEnabled(const Uuid& pairId, bool enabled);
    void setAsk(const Uuid& pairId, std::optional<bool> allowed, std::optional<bool> confirmed);
    // The next read loads the setting again.
    void reload();

    // The counter of the next frame to the pair: the sending time in milliseconds, or the
    // stored lower bound when that is later; saved before it is returned. PhoneLinkError
    // notPaired for a pair this registry does not hold, countersUsedUp past 2^63 - 1.
    uint64_t takeOut(const Uuid& pairId, PhoneTime now);
    // True, and saved, when the counter is above the last one accepted from the pair.
    bool accept(const Uuid& pairId, uint64_t counter, PhoneTime now);

    static std::string iso(PhoneTime time) { return PhoneTimes::iso(time); }

private:
    std::vector<PhonePair>& load();
    void save();
    PhonePair* first(const Uuid& pairId);

    const std::shared_ptr<PhoneSettingsStore> m_settings;
    const Uuid m_deviceId;
    // Guards m_cache and m_kept, and is held across the store's get and set.
    std::mutex m_lock;
    std::optional<std::vector<PhonePair>> m_cache;
    // Entries that do not read as a pair, and other computers' pairs, as they were read.
    std::vector<data::JSONValue> m_kept;
};

} // namespace ostrel::phonecontrol
