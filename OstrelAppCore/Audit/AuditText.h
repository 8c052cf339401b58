#pragma once
// The texts an audit list shows for entries: event titles, the detail and summary line of an
// entry, the time of a row, and the kind choices with their filter.

#include "OstrelData/AuditRows.h"
#include "OstrelPlatform/TimeZone.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace AuditText {
    struct KindChoice {
        std::string title;
        std::optional<std::string> kind;   // none: every kind
        bool operator==(const KindChoice&) const = default;
    };
    // "Everything", "Connections", "Files", "Credentials", "Sharing", "Admin", "AI".
    const std::vector<KindChoice>& kinds();
    // Event name and display title, in table order.
    const std::vector<std::pair<std::string, std::string>>& names();

    // The entries of that kind (all for none), highest sequence number first, at most `limit`.
    std::vector<data::AuditEntry> filter(const std::vector<data::AuditEntry>& entries,
                                         const std::optional<std::string>& kind, int64_t limit);
    // The event's title, or the event name itself when it has none.
    std::string describe(std::string_view event);
    // "key: value, key: value" of an object; empty for anything else.
    std::string detail(const std::optional<data::JSONValue>& value);
    // Target, detail text and device, the empty ones left out, joined by three spaces.
    std::string summary(const data::AuditEntry& entry);
    // "2026-11-16 09:05:07" in the zone, whatever the person's region settings.
    std::string time(const data::Timestamp& at, const platform::TimeZone& timeZone);
} // namespace AuditText

} // namespace ostrel::core
