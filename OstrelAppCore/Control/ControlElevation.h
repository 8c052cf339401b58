#pragma once
// Sudo elevation of a saved client: whether it is in force at a moment, and whether terminal
// text ends at a password prompt of sudo's kind.

#include "OstrelData/ClientOptions.h"
#include "OstrelData/Timestamp.h"

#include <cstdint>
#include <string_view>

namespace ostrel::core {

namespace ControlElevation {
    enum class State : uint8_t { Off, Scheduled, Active, Expired };

    // "on": active; "timed": by the window [start, end); anything else, or a window missing an
    // end, off.
    State state(const data::ClientOptions& options, const data::Timestamp& now);
    bool isActive(const data::ClientOptions& options, const data::Timestamp& now);
    // The plain text's last line, trimmed, is "password:", "password for …:" or either after a
    // "[sudo…]" tag, in any letter case.
    bool atPasswordPrompt(std::string_view text);
} // namespace ControlElevation

} // namespace ostrel::core
