#pragma once
// An entry of the local audit log and a trusted SSH host key, both kept in vault lists. The
// audit log chains its entries by hash over their fields (which fields, and how they are
// joined, is the entry's format); the JSON form carries each of them unchanged (numbers as
// their text, members in order, the time with its offset), so a chain read back from the vault
// still verifies. Conventions as in OrgRows.h.

#include "OstrelData/JSONValue.h"

#include <optional>
#include <string>

namespace ostrel::data {

struct AuditEntry {
    int64_t seq = 0;   // 1 for the first entry, one more than the previous after that
    Guid orgId;
    Timestamp at;
    std::optional<Guid> actor;
    std::string kind;    // the area: "session", "credential", "files", "ai", ...
    std::string event;   // dotted: "session.connect", "hostkey.trust", ...
    std::optional<std::string> target;
    // A null detail is written as null but reads back absent; the audit log stores absence
    // for it so an entry hashes the same before a save and after a read.
    std::optional<JSONValue> detail;
    std::optional<std::string> device;
    std::string prev;   // the previous entry's hash, "genesis" for the first
    std::string hash;   // 64 lower-case hexadecimal digits of SHA-256
    // How `hash` was made (AuditLog); absent in entries written before there were formats.
    std::optional<int64_t> format;

    static AuditEntry fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const AuditEntry& a, const AuditEntry& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("seq", rows.seq...);
        visit("org_id", rows.orgId...);
        visit("at", rows.at...);
        visit("actor", rows.actor...);
        visit("kind", rows.kind...);
        visit("event", rows.event...);
        visit("target", rows.target...);
        visit("detail", rows.detail...);
        visit("device", rows.device...);
        visit("prev", rows.prev...);
        visit("hash", rows.hash...);
        visit("format", rows.format...);
    }
};

struct KnownHostRow {
    Guid id;
    std::string host;   // as the connection used it; compared case-sensitively
    int64_t port = 0;
    std::string keyType;
    std::string fingerprint;   // SHA-256, unpadded Base64

    static KnownHostRow fromJson(const JSONValue& json);
    JSONValue json() const;
    friend bool operator==(const KnownHostRow& a, const KnownHostRow& b);

    template <class Visit, class... Rows> static void fields(Visit&& visit, Rows&... rows)
    {
        visit("id", rows.id...);
        visit("host", rows.host...);
        visit("port", rows.port...);
        visit("key_type", rows.keyType...);
        visit("fingerprint", rows.fingerprint...);
    }
};

} // namespace ostrel::data
