#pragma once
// The relay storage of the phone channel on the hosted backend: sealed frames in both
// directions ("phone_messages"), a phone's pairing requests ("phone_pair_requests") and the
// pairs with their revocation ("phone_pairs"). Every operation blocks its thread, keeps no
// state, may run from any thread at once and fails by throwing; against a backend without
// the phone tables every one fails with RelayUnavailableError. The channel engine is the
// only caller; SupabaseRelay is the backend's implementation.

#include "OstrelPhoneControl/PhoneDirection.h"
#include "OstrelPhoneControl/PhoneTime.h"
#include "OstrelPlatform/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::phonecontrol {

struct RelayMessage {
    int64_t id = 0;
    Uuid pairId;
    std::string dir;   // as read: "p2d" or "d2p"
    int64_t counter = 0;
    std::string sealed;
    friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

struct PairRequest {
    Uuid id;
    Uuid pcDeviceId;
    Uuid phoneDeviceId;
    std::string phoneName;
    std::string phoneInfo;
    std::string phonePub;
    std::optional<std::string> pcPub;
    std::optional<std::string> confirm;
    std::string status;   // "pending", "offered", "allowed" or "denied"
    PhoneTime expiresAt;
    friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

struct PairRow {
    // The revocation time of a row whose "revoked_at" holds something that is no time: the
    // pair counts as revoked all the same.
    static constexpr PhoneTime unreadableTime{};

    Uuid pairId;
    Uuid pcDeviceId;
    Uuid phoneDeviceId;
    std::optional<PhoneTime> revokedAt;   // none while the pair is in force
    friend bool operator==(const PairRow&, const PairRow&) = default;
};

class RelayUnavailableError : public ostrel::Error {
public:
    RelayUnavailableError() : Error("Phone control isn't available yet.") {}
};

class PhoneRelay {
public:
    virtual ~PhoneRelay() = default;

    // Stores one frame row; returns once the backend has stored it.
    virtual void send(const Uuid& pairId, PhoneDirection dir, uint64_t counter, const std::string& sealedBase64) = 0;
    // The frames of the pair and direction whose counter is above `after`, in counter order,
    // at most 50.
    virtual std::vector<RelayMessage> receive(const Uuid& pairId, PhoneDirection dir, int64_t after) = 0;
    // Deleting a row that is already gone is no error.
    virtual void deleteMessage(int64_t id) = 0;
    // This computer's requests that are "pending" or "offered", oldest first.
    virtual std::vector<PairRequest> pairRequests(const Uuid& pcDeviceId) = 0;
    // Writes the key and "offered" only over "pending"; true when a row changed.
    virtual bool offer(const Uuid& requestId, const std::string& pcPub) = 0;
    virtual void answerRequest(const Uuid& requestId, const std::string& status,
                               const std::optional<std::string>& confirmHex) = 0;
    // Creates the pair row or merges into the row of the same pair id; names cut to 64
    // characters.
    virtual void addPair(const Uuid& pairId, const Uuid& pcDeviceId, const Uuid& phoneDeviceId,
                         const std::string& pcName, const std::string& phoneName) = 0;
    virtual void revokePair(const Uuid& pairId) = 0;
    // Every pair row of this computer, revoked ones included.
    virtual std::vector<PairRow> pairs(const Uuid& pcDeviceId) = 0;
};

} // namespace ostrel::phonecontrol
