#pragma once
// The rules the Settings cards apply to what they show, apart from any widget: the on/off
// value rule shared with the switches' readers, and the approval-prompts card's sentence, its
// duration pick and its client order and selection. No Qt here.

#include "OstrelData/Guid.h"
#include "OstrelData/ClientRows.h"
#include "OstrelData/Timestamp.h"
#include "OstrelPlatform/TimeZone.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::app {

namespace SettingSwitch {
    // On unless the stored text is exactly "off"; absent means on.
    bool isOn(const std::optional<std::string>& stored);
    // What a switch stores: on removes the key, off stores "off".
    std::optional<std::string> valueFor(bool on);
} // namespace SettingSwitch

namespace AiPrompts {
    // "For 1 hour", "For 4 hours", ...
    std::string hourLabel(int hours);
    // What AI tools may do without asking, as one sentence; `until` in `zone`'s clock.
    std::string notice(int64_t picked, const std::optional<data::Timestamp>& until, bool deletes,
                       const platform::TimeZone& zone = platform::TimeZone::current());
    // The duration item for an end time: none is "until sign-out", otherwise the hour choice
    // at or above the hours left, rounded half away from zero.
    std::optional<int> hours(const std::optional<data::Timestamp>& until, const data::Timestamp& now);
    // Indices into `clients` sorted by name in the person's locale, case-insensitive and
    // stable. Each name is turned into a sort key once, so thousands of clients sort quickly.
    std::vector<size_t> order(const std::vector<data::ClientRow>& clients);
    // The stored selection after one client's tick changed: the ticked ids in the vault's
    // client order, ids of clients no longer saved dropped.
    std::vector<data::Guid> selection(const std::vector<data::ClientRow>& clients, std::set<data::Guid> chosen,
                                      const data::Guid& changed, bool ticked);
} // namespace AiPrompts

namespace PhoneRules {
    // An ISO 8601 time (with or without fractional seconds) written with the en_US_POSIX
    // pattern in the zone (empty: this computer's); nothing for a missing, empty or unreadable
    // time.
    std::optional<std::string> date(const std::optional<std::string>& iso, const std::string& pattern,
                                    const std::string& zoneId = {});
    // The phone's info, when it was paired and when it was last seen, the empty parts left out,
    // joined by "  \u00b7  ".
    std::string pairLine(const std::string& info, const std::string& created, const std::optional<std::string>& lastSeen,
                         const std::string& zoneId = {});
    // The wait field's text as a number: blanks and tabs trimmed, an optional sign, digits
    // only, within 64 bits.
    std::optional<int64_t> number(const std::string& typed);
} // namespace PhoneRules

} // namespace ostrel::app
