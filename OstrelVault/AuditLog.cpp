#include "OstrelVault/AuditLog.h"

#include "OstrelPlatform/Crypto.h"

#include <charconv>

namespace ostrel::vault::AuditLog {

using data::AuditEntry;
using data::JSONValue;

std::string hashOf(const std::string& prev, const AuditEntry& entry)
{
    // Joined without escaping: a "|" inside a field is hashed as it stands, as stored chains
    // were made that way.
    std::string text;
    text.reserve(prev.size() + entry.kind.size() + entry.event.size() + 96);
    text += prev;
    text += '|';
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, entry.seq).ptr);
    text += '|';
    text += entry.at.roundTripText();
    text += '|';
    text += entry.kind;
    text += '|';
    text += entry.event;
    text += '|';
    if (entry.target)
        text += *entry.target;
    text += '|';
    if (entry.detail)
        entry.detail->write(text);
    text += '|';
    if (entry.device)
        text += *entry.device;
    return platform::Crypto::hexLower(platform::Crypto::sha256(asBytes(text)));
}

std::optional<JSONValue> normalizedDetail(std::optional<JSONValue> detail)
{
    if (!detail || detail->isNull())
        return std::nullopt;
    // The written text always reads back; only time values change (into their strings).
    return JSONValue::parse(detail->text());
}

AuditEntry next(const std::vector<AuditEntry>& entries, const data::Guid& org, std::optional<data::Guid> actor,
                std::string kind, std::string event, std::optional<std::string> target,
                std::optional<JSONValue> detail, std::optional<std::string> device, data::Timestamp at)
{
    AuditEntry entry;
    entry.seq = entries.empty() ? 1 : entries.back().seq + 1;
    entry.orgId = org;
    entry.at = at;
    entry.actor = actor;
    entry.kind = std::move(kind);
    entry.event = std::move(event);
    entry.target = std::move(target);
    entry.detail = normalizedDetail(std::move(detail));
    entry.device = std::move(device);
    entry.prev = entries.empty() ? std::string(genesis) : entries.back().hash;
    entry.hash = hashOf(entry.prev, entry);
    return entry;
}

AuditVerification verify(const std::vector<AuditEntry>& entries)
{
    AuditVerification result;
    result.checked = static_cast<int64_t>(entries.size());
    std::string running = genesis;
    for (const auto& entry : entries) {
        if (entry.prev != running || hashOf(running, entry) != entry.hash) {
            result.brokenSeq = entry.seq;
            break;
        }
        running = entry.hash;
    }
    return result;
}

std::vector<AuditEntry> rebuild(std::vector<AuditEntry> entries)
{
    std::string running = genesis;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto& entry = entries[i];
        entry.seq = static_cast<int64_t>(i) + 1;
        entry.prev = running;
        entry.hash = hashOf(running, entry);
        running = entry.hash;
    }
    return entries;
}

} // namespace ostrel::vault::AuditLog
