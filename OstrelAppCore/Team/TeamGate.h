#pragma once
// Where an organisation's policy meets an AI request on this computer: every command an AI
// tool runs or types, every screen read, and every request the in-app assistant sends to a
// model provider. The gate takes the policy service's decision, refuses with a sentence both
// the person and the AI tool can read, asks the person when the policy wants confirmation,
// writes the AI audit events the policy requires before anything runs, and counts each
// command that runs toward the hourly limit. Refusals are ControlErrors.
//
// The question function blocks until the person answers; callers make it off the main thread
// (a question shown to the person goes through MainQueue::call).

#include "OstrelAppCore/Team/TeamAiDecider.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ai {
class ProviderEntry;
}

namespace ostrel::core {

class TeamAuditService;
class TeamPolicyService;

class TeamGate {
public:
    struct Request {
        std::string agent;                      // TeamNames.mcpAgent, or "in_app_assistant"
        std::optional<std::string> provider;    // TeamNames.provider, when a model provider is involved
        std::optional<std::string> model;       // for the audit only
        std::string source;                     // "mcp" or "assistant"
        std::optional<std::string> command;     // none for screen reads and other tools
        bool proposed = false;                  // proposed by the in-app assistant
        std::string activity = "run commands";  // what a refusal says was not allowed
    };
    // Whether the person approved: title, text.
    using Ask = std::function<bool(const std::string& title, const std::string& text)>;
    // A command runs (and counts toward the hourly limit); context is read.
    enum class Use : uint8_t { Command, Context };

    static constexpr size_t maxShownCommand = 600;

    // Both belong to the hub, which outlives the gate.
    TeamGate(TeamPolicyService& policy, TeamAuditService& audit);
    TeamGate(const TeamGate&) = delete;
    TeamGate& operator=(const TeamGate&) = delete;

    // Returns when the request may go ahead; throws ControlError otherwise.
    void authorize(const Request& request, const Ask& ask, Use use);
    // For tool calls that run nothing: refuses only a denial, asks nothing.
    void ensureNotDenied(const Request& request);
    // For a call that only makes way for commands (opening a session): refuses, asking nothing,
    // a denial and a policy under which every command would be refused before it is asked.
    void ensureCommandsCanRun(const Request& request);
    // The in-app assistant's request to a model provider (read: the entry's kind, model and
    // base address): the refusal sentence, or none to go ahead.
    std::optional<std::string> providerGate(const ai::ProviderEntry& entry, bool sendsScreen, int64_t screenBytes,
                                            const Ask& ask);
    bool screenAllowed() const;
    static std::string screenRefusal();
    // Logs screen text sent to AI; false only when logging was required and failed.
    bool logContext(std::string_view agent, const std::optional<std::string>& provider, int64_t bytes);
    std::optional<std::string> lastProvider() const;
    std::optional<std::string> lastModel() const;

    // The confirmation question for a request.
    static std::string questionTitle(std::string_view agentName, Use use);
    static std::string questionText(const Request& request, std::string_view agentName, Use use);

private:
    bool logDecision(std::string_view kind, const Request& request, const TeamDecision& decision,
                     std::string_view word, bool withReason, int64_t policyVersion);
    [[noreturn]] void refuse(const Request& request, const TeamDecision& decision, const AiPolicy& ai);

    TeamPolicyService& m_policy;
    TeamAuditService& m_audit;
    // Guards the two names below.
    mutable std::mutex m_lock;
    std::optional<std::string> m_lastProviderName;
    std::optional<std::string> m_lastModelName;
};

} // namespace ostrel::core
