#pragma once
// The state of one running port forward, as the forwards report it.

#include "OstrelSessions/Ssh/PortForwardSpec.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::sessions {

struct PortForwardInfo {
    std::array<uint8_t, 16> id{};           // a UUID given when the forward starts
    PortForwardSpec spec;
    int64_t boundPort = 0;                  // differs from spec.bindPort when that was 0
    bool isActive = false;
    std::optional<std::string> lastError;

    bool operator==(const PortForwardInfo&) const = default;
};

} // namespace ostrel::sessions
