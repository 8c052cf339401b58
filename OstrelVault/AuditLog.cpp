#include "OstrelVault/AuditLog.h"

#include "OstrelPlatform/Crypto.h"

#include <algorithm>
#include <charconv>

namespace ostrel::vault::AuditLog {

using data::AuditEntry;
using data::JSONValue;

namespace {

std::string decimal(int64_t value)
{
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Format 1: joined without escaping, as stored chains of that format were made.
std::string joinedText(const std::string& prev, const AuditEntry& entry)
{
    std::string text;
    text.reserve(prev.size() + entry.kind.size() + entry.event.size() + 96);
    text += prev;
    text += '|';
    text += decimal(entry.seq);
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
    return text;
}

// Format 2: each field as "<bytes>:<text>," and an absent one as "~,", after a tag naming the
// format, so no field's text can pass for a neighbour's and absent differs from empty.
std::string framedText(const std::string& prev, const AuditEntry& entry)
{
    std::string text = "ostrel-audit-2\n";
    const auto field = [&](const std::optional<std::string>& value) {
        if (!value) {
            text += "~,";
            return;
        }
        text += decimal(static_cast<int64_t>(value->size()));
        text += ':';
        text += *value;
        text += ',';
    };
    field(prev);
    field(decimal(entry.seq));
    field(entry.at.roundTripText());
    field(entry.orgId.description());
    field(entry.actor ? std::optional(entry.actor->description()) : std::nullopt);
    field(entry.kind);
    field(entry.event);
    field(entry.target);
    field(entry.detail ? std::optional(entry.detail->text()) : std::nullopt);
    field(entry.device);
    return text;
}

} // namespace

std::string hashOf(const std::string& prev, const AuditEntry& entry)
{
    const std::string text = entry.format.value_or(1) >= 2 ? framedText(prev, entry) : joinedText(prev, entry);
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
    entry.format = currentFormat;
    entry.prev = entries.empty() ? std::string(genesis) : entries.back().hash;
    entry.hash = hashOf(entry.prev, entry);
    return entry;
}

size_t intactLength(const std::vector<AuditEntry>& entries)
{
    std::string running = genesis;
    int64_t format = 1;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Formats only ever rise along a chain: an entry of an older format after a newer one
        // was put back into the weaker form.
        const int64_t own = entries[i].format.value_or(1);
        if (own < format || entries[i].prev != running || hashOf(running, entries[i]) != entries[i].hash)
            return i;
        format = own;
        running = entries[i].hash;
    }
    return entries.size();
}

AuditVerification verify(const std::vector<AuditEntry>& entries, const std::optional<AuditHead>& head)
{
    AuditVerification result;
    result.checked = static_cast<int64_t>(entries.size());
    if (const size_t intact = intactLength(entries); intact < entries.size()) {
        result.brokenSeq = entries[intact].seq;
        return result;
    }
    if (!head)
        return result;
    // Entries appended after the head was written (by a copy that did not keep it) are fine;
    // the entry the head names must still be there as it was.
    const auto named = std::find_if(entries.rbegin(), entries.rend(), [&](const AuditEntry& e) { return e.seq == head->seq; });
    if (named == entries.rend()) {
        if (entries.empty() || entries.back().seq < head->seq)
            result.cutAfter = entries.empty() ? 0 : entries.back().seq;
        else
            result.brokenSeq = entries.back().seq;
    } else if (named->hash != head->hash) {
        result.brokenSeq = named->seq;
    }
    return result;
}

std::optional<AuditHead> headAfterAppend(const std::vector<AuditEntry>& entries, const std::optional<AuditHead>& head)
{
    if (entries.empty())
        return head;
    const bool followed = !head || (entries.size() >= 2 && entries[entries.size() - 2].seq == head->seq &&
                                    entries[entries.size() - 2].hash == head->hash);
    return followed ? std::optional(AuditHead{entries.back().seq, entries.back().hash}) : head;
}

std::vector<AuditEntry> rebuild(std::vector<AuditEntry> entries)
{
    std::string running = genesis;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto& entry = entries[i];
        entry.seq = static_cast<int64_t>(i) + 1;
        entry.format = currentFormat;
        entry.prev = running;
        entry.hash = hashOf(running, entry);
        running = entry.hash;
    }
    return entries;
}

} // namespace ostrel::vault::AuditLog
