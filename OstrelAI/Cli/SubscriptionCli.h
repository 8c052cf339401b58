#pragma once
// The plan runner: answers with the person's own subscription through the plan's outside
// command-line program.

#include <string_view>

namespace ostrel::ai {

class SubscriptionCli {
public:
    // Where a plan program's MCP server (`ostrel --mcp-host`) writes its log, when set.
    static constexpr std::string_view mcpLogVariable = "OSTREL_MCP_LOG";
};

} // namespace ostrel::ai
