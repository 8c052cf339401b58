#pragma once
// What this device has pinned of an organisation's keys, for the person the pins belong to:
// the administrators' command-signing keys, each with the moment it was first seen, and the
// audit key that events are sealed to. The first policy a person holds here pins what it
// lists. Whatever the backend lists later (a key added, an audit key other than the pinned
// one) is only offered: it takes effect once the person has been shown it, from that moment.
// A pinned key the policy stops listing stays pinned for commands issued before it went.
// Beside the pins: the issue time of the newest command carried out here, which outlives the
// pins when a wipe removes them. Key identities are fingerprints this device computes itself.

#include "OstrelAppCore/Team/TeamPolicy.h"
#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelData/Guid.h"

#include <cstdint>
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
    // When the policy stopped listing the key: it then checks only commands issued before.
    std::optional<TeamDate> droppedAt;
    bool operator==(const PinnedKey&) const = default;
};

// The organisation's audit key as this device seals to it.
struct PinnedAuditKey {
    int64_t epoch = 0;
    std::string keyId;
    std::string publicKey;     // base64 of the DER SubjectPublicKeyInfo
    std::string fingerprint;   // computed here from publicKey
    bool operator==(const PinnedAuditKey&) const = default;
};

// One change of the pins still to be shown to the person.
struct KeyChange {
    enum class Kind : uint8_t { AdminKeyAdded, AdminKeyDropped, AuditKeyChanged };
    Kind kind = Kind::AdminKeyAdded;
    std::string oldFingerprint;   // empty: none (a key added where none was)
    std::string newFingerprint;   // empty: none (a key dropped)
    bool operator==(const KeyChange&) const = default;
};

struct PinRecord {
    // Past this many administrator keys in one answer the rest are not looked at: no
    // organisation has that many administrators, and the record stays small.
    static constexpr size_t maxKeys = 10'000;

    data::Guid orgId;
    data::Guid userId;
    TeamDate joinedAt{};
    std::vector<PinnedKey> keys;
    // False only in records written before the audit key was pinned: the next policy pins it.
    bool auditPinned = false;
    std::optional<PinnedAuditKey> audit;
    // Listed after the first pin and not yet shown to the person (firstSeen: when offered).
    std::vector<PinnedKey> offeredKeys;
    std::optional<PinnedAuditKey> offeredAudit;
    // Fingerprints of pinned keys whose drop the person has not been shown yet.
    std::vector<std::string> droppedUnshown;
    // The issue time of the newest command carried out on this device for the organisation, or
    // signed and found with nothing of it here to remove.
    std::optional<TeamDate> newestCommand;

    // "team-pins-<org compact>".
    static std::string name(const data::Guid& orgId);
    // Nothing for a missing, unreadable or malformed blob, or one without a valid "userId"
    // (what a wipe leaves is such a blob).
    static std::optional<PinRecord> load(security::LocalStore& store, const data::Guid& orgId);
    // The newest command's issue time, also from what a wipe left of the record.
    static std::optional<TeamDate> commandMark(security::LocalStore& store, const data::Guid& orgId);
    // Raises the newest command's issue time to `issuedAt` when it is later; a record that is
    // missing keeps the mark alone.
    static void markCommand(security::LocalStore& store, const data::Guid& orgId, TeamDate issuedAt);
    // Removes the pins and keeps only the command mark; whether there was a record.
    static bool clear(security::LocalStore& store, const data::Guid& orgId);
    // A failure of the store is ignored: the next answer merges and saves again.
    void save(security::LocalStore& store) const;

    // The record after one policy answer (`now`: this computer's clock). A fresh record (none
    // before, or another person's) pins the listed keys, back-dated to their creation when it
    // is before the server's time, and the audit key; a record of this person offers what is
    // new and marks what went. Pure.
    static PinRecord merge(const std::optional<PinRecord>& existing, std::optional<TeamDate> mark,
                           const data::Guid& orgId, const data::Guid& userId, const TeamPolicy& policy, TeamDate now);
    // What the person has still to be shown: keys added, keys dropped, then the audit key.
    std::vector<KeyChange> unshown() const;
    // Takes what the person was shown at `now`: an offered key is pinned from then, an offered
    // audit key becomes the one sealed to. Changes no longer waiting are passed over.
    void acknowledge(const std::vector<KeyChange>& shown, TeamDate now);
    // `served` with the pinned audit key in place of the one the policy names: no key at all
    // while none is pinned, so nothing is sealed to a key the person hasn't been shown.
    TeamAudit sealingAudit(const TeamAudit& served) const;

    bool operator==(const PinRecord&) const = default;
};

} // namespace ostrel::core
