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

// A phone's pairing request and the exchange written into it (docs/phone-pairing.md): the
// phone asks ("pending", pairing version 2, no key yet), this computer commits ("committed"),
// the phone gives its key and nonce ("keyed"), this computer reveals its own ("offered"), and
// its answer ends it ("allowed" with the confirm code, or "denied"). A request without a
// pairing version is the older form, whose key came with the request.
struct PairRequest {
    Uuid id;
    Uuid pcDeviceId;
    Uuid phoneDeviceId;
    std::string phoneName;
    std::string phoneInfo;
    std::string phonePub;   // empty until the phone gives its key
    std::optional<std::string> pcPub;
    std::optional<std::string> confirm;
    std::string status;   // "pending", "committed", "keyed", "offered", "allowed" or "denied"
    PhoneTime expiresAt;
    std::optional<int64_t> pairingVersion;   // none: the older form
    std::optional<std::string> pcCommit;     // 64 hex digits
    std::optional<std::string> phoneNonce;   // base64 of 32 bytes
    std::optional<std::string> pcNonce;      // base64 of 32 bytes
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
    // How many requests one read gives at most: the newest ones.
    static constexpr size_t requestLimit = 8;

    // This computer's newest requests still under way (every status before an answer), at most
    // requestLimit, the newest last.
    virtual std::vector<PairRequest> pairRequests(const Uuid& pcDeviceId) = 0;
    // Writes the commitment and "committed" only over "pending"; true when a row changed.
    virtual bool commit(const Uuid& requestId, const std::string& pcCommit) = 0;
    // Writes the key, the nonce and "offered" only over "keyed"; true when a row changed.
    virtual bool offer(const Uuid& requestId, const std::string& pcPub, const std::string& pcNonce) = 0;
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
