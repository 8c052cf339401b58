#pragma once
// The administrators' command-signing keys this device has seen in an organisation's policy,
// each pinned with the moment it was first seen, for the person the pins belong to. A wipe
// command is honoured only when signed by a key pinned before the command was issued. Every
// time here comes from the policy's server time, never this computer's clock (except a
// missing join time when a record is read).

#include "OstrelAppCore/Team/TeamPolicy.h"
#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelData/Guid.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::security {
class LocalStore;
}

namespace ostrel::core {

struct PinnedKey {
    std::string fingerprint;   // lower-case hex SHA-256 of the key's DER bytes
    std::string publicKey;     // base64 of the P-256 SubjectPublicKeyInfo
    TeamDate firstSeen{};
    bool operator==(const PinnedKey&) const = default;
};

struct PinRecord {
    data::Guid orgId;
    data::Guid userId;
    TeamDate joinedAt{};
    std::vector<PinnedKey> keys;

    // "team-pins-<org compact>".
    static std::string name(const data::Guid& orgId);
    // Nothing for a missing, unreadable or malformed blob, or one without a valid "userId".
    static std::optional<PinRecord> load(security::LocalStore& store, const data::Guid& orgId);
    // A failure of the store is ignored.
    void save(security::LocalStore& store) const;
    // Merges the policy's keys into the stored record and saves it.
    static void update(security::LocalStore& store, const data::Guid& orgId, const data::Guid& userId,
                       const std::vector<AdminSignKey>& keys, TeamDate serverTime);
    bool operator==(const PinRecord&) const = default;
};

} // namespace ostrel::core
