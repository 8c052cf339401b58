#pragma once
// The local audit log as a tamper-evident hash chain over the vault's audit list: every entry
// carries the hash of the one before it ("genesis" for the first) and the SHA-256 of
// prev|seq|at|kind|event|target|detail|device (the organisation and the actor are not hashed),
// so a changed or removed entry breaks the chain from there on. Pure functions; any thread.

#include "OstrelData/AuditRows.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::vault {

struct AuditVerification {
    int64_t checked = 0;                  // every entry of the list, also when broken
    std::optional<int64_t> brokenSeq;     // seq of the first entry that fails
    bool operator==(const AuditVerification&) const = default;
};

namespace AuditLog {
    inline constexpr const char* genesis = "genesis";

    // 64 lower-case hex digits; the entry's own prev and hash are not read.
    std::string hashOf(const std::string& prev, const data::AuditEntry& entry);

    // The entry that follows the list's last one, not yet appended. `detail` is stored as it
    // will read back from the vault file (a null detail as absent, a time as its string), so
    // the entry hashes the same before a save and after a reload.
    data::AuditEntry next(const std::vector<data::AuditEntry>& entries, const data::Guid& org,
                          std::optional<data::Guid> actor, std::string kind, std::string event,
                          std::optional<std::string> target, std::optional<data::JSONValue> detail,
                          std::optional<std::string> device, data::Timestamp at);

    AuditVerification verify(const std::vector<data::AuditEntry>& entries);

    // The same entries numbered 1..n in list order and chained again from "genesis".
    std::vector<data::AuditEntry> rebuild(std::vector<data::AuditEntry> entries);

    // What a detail becomes after a write and a read of the vault.
    std::optional<data::JSONValue> normalizedDetail(std::optional<data::JSONValue> detail);
} // namespace AuditLog

} // namespace ostrel::vault
