#pragma once
// The short, stable names AI rules use as subjects: agent names for the AI tool making a
// request and provider names for the in-app assistant's model provider, and the words shown
// to the person for each. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::core {

namespace TeamNames {
    inline constexpr std::string_view inAppAssistant = "in_app_assistant";

    // From the client name an MCP client reported: a known tool's name, "mcp:" and the
    // normalised name (at most 64 characters in all), or "mcp:unknown".
    std::string mcpAgent(const std::optional<std::string>& clientName);
    // From the assistant's provider kind and base address.
    std::string provider(std::string_view kind, std::string_view baseUrl);
    std::string agentDisplay(std::string_view agent);
    std::string providerDisplay(std::string_view provider);
} // namespace TeamNames

} // namespace ostrel::core
