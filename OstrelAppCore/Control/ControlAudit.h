#pragma once
// How an AI's arguments search the local audit log: the parameter table the search tool's
// schema is built from.

#include "OstrelAppCore/Control/ControlTools.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace ostrel::core {

namespace ControlAudit {
    inline constexpr int64_t cap = 200;
    inline constexpr int64_t defaultLimit = 50;
    inline constexpr std::string_view enabledSetting = "mcp.audit";

    // The search parameters, "limit" last.
    const std::vector<ControlTools::Parameter>& filters();
} // namespace ControlAudit

} // namespace ostrel::core
