#pragma once
// Sudo elevation of a saved client: whether it is in force at a moment, the sentence that
// describes it, the choices of a timed window, and whether terminal text ends at a password
// prompt of sudo's kind.

#include "OstrelData/ClientOptions.h"
#include "OstrelData/Timestamp.h"
#include "OstrelPlatform/TimeZone.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace ControlElevation {
    enum class State : uint8_t { Off, Scheduled, Active, Expired };

    // "on": active; "timed": by the window [start, end); anything else, or a window missing an
    // end, off.
    State state(const data::ClientOptions& options, const data::Timestamp& now);
    bool isActive(const data::ClientOptions& options, const data::Timestamp& now);
    // One sentence for the client's settings; clock times "HH:mm" in `timeZone` (an IANA name;
    // empty: this computer's zone).
    std::string describe(const data::ClientOptions& options, const data::Timestamp& now, std::string_view timeZone);
    // A timed window from now + startInMinutes, lasting lastMinutes.
    void setTimed(data::ClientOptions& options, int64_t startInMinutes, int64_t lastMinutes, const data::Timestamp& now);
    // The short form for lists: "off", "until HH:mm" (a timed window, in the zone) or "on".
    std::string label(const data::ClientOptions& options, const data::Timestamp& now, const platform::TimeZone& zone);

    using Choice = std::pair<std::string, int64_t>;   // title, minutes
    extern const std::vector<Choice> startChoices;
    extern const std::vector<Choice> durationChoices;

    // The plain text's last line, trimmed, is "password:", "password for …:" or either after a
    // "[sudo…]" tag, in any letter case.
    bool atPasswordPrompt(std::string_view text);
} // namespace ControlElevation

} // namespace ostrel::core
