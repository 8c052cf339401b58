#include "OstrelAppCore/Team/TeamNames.h"

#include "OstrelPlatform/Text.h"

#include <utility>

namespace ostrel::core::TeamNames {

namespace {

bool isAsciiAlphanumeric(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters and digits of ASCII stay; every run of anything else becomes one "_". Every byte of
// a multi-byte sequence lies outside ASCII, so a run of bytes is a run of scalars.
std::string normalised(std::string_view name)
{
    std::string out;
    bool inRun = false;
    for (unsigned char c : name) {
        if (isAsciiAlphanumeric(c)) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            inRun = false;
        } else if (!inRun) {
            out += '_';
            inRun = true;
        }
    }
    const size_t first = out.find_first_not_of('_');
    if (first == std::string::npos)
        return {};
    const size_t last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

struct Pair {
    std::string_view from;
    std::string_view to;
};

constexpr Pair KnownClients[] = {
    {"claude_code", "claude_code"}, {"claudecode", "claude_code"}, {"claude", "claude_code"},
    {"codex", "codex"},             {"codex_cli", "codex"},        {"codex_mcp_client", "codex"},
    {"gemini_cli", "gemini_cli"},   {"gemini", "gemini_cli"},      {"gemini_cli_mcp_client", "gemini_cli"},
    {"cursor", "cursor"},           {"cursor_vscode", "cursor"},
};

constexpr Pair ProviderKinds[] = {
    {"anthropic", "anthropic"}, {"anthropic_subscription", "anthropic"},
    {"openai", "openai"},       {"openai_subscription", "openai"},
    {"gemini", "google"},       {"vertex_ai", "google"},
    {"xai", "xai"},             {"mistral", "mistral"},
    {"openrouter", "openrouter"}, {"azure_ai", "azure_openai"},
    {"bedrock", "bedrock"},
};

constexpr Pair AgentWords[] = {
    {"in_app_assistant", "Ostrel's assistant"}, {"claude_code", "Claude Code"}, {"codex", "Codex"},
    {"gemini_cli", "Gemini CLI"},               {"cursor", "Cursor"},           {"mcp:unknown", "this AI tool"},
};

constexpr Pair ProviderWords[] = {
    {"anthropic", "Anthropic"},   {"openai", "OpenAI"},           {"google", "Google"},
    {"xai", "xAI"},               {"mistral", "Mistral"},         {"openrouter", "OpenRouter"},
    {"azure_openai", "Azure OpenAI"}, {"bedrock", "AWS Bedrock"}, {"ollama", "Ollama"},
    {"local", "a model on your own hardware"},
};

template <size_t N> std::optional<std::string_view> lookUp(const Pair (&table)[N], std::string_view key)
{
    for (const Pair& pair : table)
        if (pair.from == key)
            return pair.to;
    return std::nullopt;
}

std::string replaced(std::string text, char from, char to)
{
    for (char& c : text)
        if (c == from)
            c = to;
    return text;
}

} // namespace

std::string mcpAgent(const std::optional<std::string>& clientName)
{
    const std::string name = normalised(clientName.value_or(""));
    if (name.empty())
        return "mcp:unknown";
    if (auto known = lookUp(KnownClients, name))
        return std::string(*known);
    std::string agent = "mcp:" + name;
    if (agent.size() > 64)
        agent.resize(64);
    return agent;
}

std::string provider(std::string_view kind, std::string_view baseUrl)
{
    if (auto known = lookUp(ProviderKinds, kind))
        return std::string(*known);
    if (kind == "openai_compatible") {
        const bool ollama = baseUrl.find("11434") != std::string_view::npos
                            || platform::Text::lowercased(baseUrl).find("ollama") != std::string::npos;
        return ollama ? "ollama" : "local";
    }
    return "other";
}

std::string agentDisplay(std::string_view agent)
{
    if (auto known = lookUp(AgentWords, agent))
        return std::string(*known);
    if (agent.substr(0, 4) == "mcp:") {
        const std::string rest = replaced(replaced(std::string(agent.substr(4)), '_', ' '), '-', ' ');
        if (rest.empty())
            return "this AI tool";
        const std::string first = platform::Text::prefixGraphemes(rest, 1);
        return platform::Text::uppercased(first) + rest.substr(first.size());
    }
    return std::string(agent);
}

std::string providerDisplay(std::string_view provider)
{
    if (auto known = lookUp(ProviderWords, provider))
        return std::string(*known);
    return "this AI provider";
}

} // namespace ostrel::core::TeamNames
