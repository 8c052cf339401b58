#pragma once
// Shared pieces of the phone channel's tests: a settings store in memory, a made-up clock and
// random source, and a phone on the far side of a pair (its keys, frames it seals, frames it
// opens), built on this module's cryptography for the in-process tests; the end-to-end tests
// use testsupport's phone simulator instead.

#include "OstrelPhoneControl/PairRegistry.h"
#include "OstrelPhoneControl/PhoneCrypto.h"
#include "OstrelPhoneControl/PhoneFrame.h"
#include "OstrelPhoneControl/PhoneMessages.h"
#include "OstrelPlatform/Crypto.h"

#include <atomic>
#include <map>
#include <mutex>

namespace phonetest {

using namespace ostrel;
using namespace ostrel::phonecontrol;

class MemorySettings final : public PhoneSettingsStore {
public:
    std::optional<std::string> get(const std::string& key) override
    {
        std::lock_guard lock(m_lock);
        const auto it = m_values.find(key);
        return it == m_values.end() ? std::nullopt : std::optional(it->second);
    }
    void set(const std::string& key, const std::optional<std::string>& value) override
    {
        std::lock_guard lock(m_lock);
        ++m_writes;
        if (value)
            m_values[key] = *value;
        else
            m_values.erase(key);
    }
    void put(const std::string& key, const std::string& value)
    {
        std::lock_guard lock(m_lock);
        m_values[key] = value;
    }
    int writes()
    {
        std::lock_guard lock(m_lock);
        return m_writes;
    }

private:
    std::mutex m_lock;
    std::map<std::string, std::string> m_values;
    int m_writes = 0;
};

// A clock that moves only when told to.
class TestClock {
public:
    explicit TestClock(int64_t startMs = 1'700'000'000'000) : m_ns(startMs * 1'000'000) {}
    PhoneTime now() const { return PhoneTime(std::chrono::nanoseconds(m_ns.load())); }
    void advance(std::chrono::duration<double> by)
    {
        m_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    }

private:
    std::atomic<int64_t> m_ns;
};

// Counting UUIDs, so ids and their first eight characters are predictable and distinct.
class CountingRandom final : public PhoneRandom {
public:
    Bytes bytes(size_t count) override { return platform::Crypto::randomBytes(count); }
    Uuid uuid() override
    {
        const uint64_t n = ++m_next;
        data::Uuid bytes{};
        for (int i = 0; i < 8; ++i) {
            bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (56 - 8 * i));
            bytes[static_cast<size_t>(8 + i)] = static_cast<uint8_t>(n >> (56 - 8 * i));
        }
        return Uuid(bytes);
    }

private:
    std::atomic<uint64_t> m_next{0x1000000000};
};

// The phone of one pair: the pair record this computer stores, and the phone's own keys.
struct FarPhone {
    PhonePair pair;
    PairKeys keys;
    uint64_t counter = 1'700'000'000'000;

    static FarPhone make(const std::string& name, const std::string& pairId)
    {
        SystemPhoneRandom random;
        const auto phone = PhoneCrypto::newKeyPair(random);
        const auto pc = PhoneCrypto::newKeyPair(random);
        FarPhone far;
        far.pair.pairId = *PhoneIds::parse(pairId);
        far.pair.peerDeviceId = Uuid::random();
        far.pair.peerName = name;
        far.pair.peerPublic = platform::Crypto::base64(phone.publicKey);
        far.pair.myPrivate = platform::Crypto::base64(pc.privateKey);
        far.pair.myPublic = platform::Crypto::base64(pc.publicKey);
        far.pair.created = PairRegistry::iso(PhoneClock::now());
        far.keys = PhoneCrypto::derive(far.pair.pairId, phone.privateKey, pc.publicKey, phone.publicKey, pc.publicKey);
        return far;
    }

    // A frame from the phone: the head of `type` with `members` on top.
    std::string seal(const std::string& type, const data::JSONObject& members = {}, uint64_t at = 0,
                     int64_t version = 1, const std::string& id = "")
    {
        PhoneMessage message = PhoneMessages::head(type, id.empty() ? "msg-" + std::to_string(counter) : id,
                                                   PhoneClock::now());
        message.set("v", data::JSONValue(version));
        for (const auto& member : members.members)
            message.set(member.key, member.value);
        return PhoneFrame::seal(keys, pair.pairId, PhoneDirection::phoneToPc, at ? at : ++counter, message);
    }

    // A frame this computer sent to the phone, opened as the phone would.
    std::optional<Inbound> open(uint64_t frameCounter, const std::string& sealed) const
    {
        const auto bytes = platform::Crypto::fromBase64(sealed);
        if (!bytes)
            return std::nullopt;
        const auto plaintext = PhoneCrypto::open(keys, pair.pairId, PhoneDirection::pcToPhone, frameCounter, *bytes);
        bool newer = false;
        return plaintext ? PhoneMessages::read(*plaintext, newer) : std::nullopt;
    }
};

inline data::JSONObject members(const std::string& json)
{
    return *data::JSONValue::parse(json).objectValue();
}

} // namespace phonetest
