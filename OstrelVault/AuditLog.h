#pragma once
// The local audit log as a tamper-evident hash chain over the vault's audit list: every entry
// carries the hash of the one before it ("genesis" for the first) and the SHA-256 of its own
// fields, so a changed or removed entry breaks the chain from there on. The vault also keeps
// the chain's head (the last entry's seq and hash), so entries cut from the end show too.
//
// Two formats of the hashed text. Format 1, of entries written before there were formats,
// joins prev|seq|at|kind|event|target|detail|device as they stand: a "|" inside a field can
// move text into its neighbour unseen, and the organisation and actor are not hashed. Format
// 2, of every new entry, frames each field with its length and hashes the organisation and
// actor too. Stored entries keep their format, so old logs verify as they always did.
// Pure functions; any thread.

#include "OstrelData/AuditRows.h"

#include <optional>
#include <string>
#include <vector>

namespace ostrel::vault {

struct AuditVerification {
    int64_t checked = 0;                  // every entry of the list, also when broken
    std::optional<int64_t> brokenSeq;     // seq of the first entry that fails
    // The seq of the last entry left (0: none) when later entries, which the head names, are
    // missing from the end.
    std::optional<int64_t> cutAfter;
    bool operator==(const AuditVerification&) const = default;
};

// The chain's last entry as of the last append, kept beside the list.
struct AuditHead {
    int64_t seq = 0;
    std::string hash;
    bool operator==(const AuditHead&) const = default;
};

namespace AuditLog {
    inline constexpr const char* genesis = "genesis";
    inline constexpr int64_t currentFormat = 2;

    // 64 lower-case hex digits in the entry's format; the entry's own prev and hash are not read.
    std::string hashOf(const std::string& prev, const data::AuditEntry& entry);

    // The entry that follows the list's last one, not yet appended, in the current format.
    // `detail` is stored as it will read back from the vault file (a null detail as absent, a
    // time as its string), so the entry hashes the same before a save and after a reload.
    data::AuditEntry next(const std::vector<data::AuditEntry>& entries, const data::Guid& org,
                          std::optional<data::Guid> actor, std::string kind, std::string event,
                          std::optional<std::string> target, std::optional<data::JSONValue> detail,
                          std::optional<std::string> device, data::Timestamp at);

    // How many entries, from the first, verify.
    size_t intactLength(const std::vector<data::AuditEntry>& entries);
    // The walk of the chain; with a head, also whether the list still reaches it.
    AuditVerification verify(const std::vector<data::AuditEntry>& entries,
                             const std::optional<AuditHead>& head = std::nullopt);
    // The head to keep once an entry was appended to `entries`: its last entry, when the head
    // before named the entry the new one follows (or there was none); else the old head, so a
    // cut end still shows after later appends.
    std::optional<AuditHead> headAfterAppend(const std::vector<data::AuditEntry>& entries,
                                             const std::optional<AuditHead>& head);

    // The same entries numbered 1..n in list order and chained again from "genesis", in the
    // current format. Only for entries that verified: re-chaining others would hide the break.
    std::vector<data::AuditEntry> rebuild(std::vector<data::AuditEntry> entries);

    // What a detail becomes after a write and a read of the vault.
    std::optional<data::JSONValue> normalizedDetail(std::optional<data::JSONValue> detail);
} // namespace AuditLog

} // namespace ostrel::vault
