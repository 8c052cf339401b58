#include "OstrelAppCore/Team/TeamGate.h"

#include "OstrelAppCore/Control/ControlError.h"
#include "OstrelAppCore/Team/TeamAudit.h"
#include "OstrelAppCore/Team/TeamNames.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelAI/Providers/ProviderConfig.h"
#include "OstrelPlatform/Text.h"

namespace ostrel::core {

using data::JSONValue;

namespace {

const char* const LoggingRefusal =
    "Your organisation requires AI commands to be logged, and this one couldn't be (its audit log isn't ready on this "
    "computer yet, or the log couldn't be written), so it didn't run. Try again in a moment.";

// Known before anything is asked: the organisation's own log can't take the entry at all.
const char* const UnloggableRefusal =
    "Your organisation requires AI commands to be logged, and its team audit log is switched off or has no key, so "
    "nothing was asked or run. An administrator must switch on the organisation's audit log.";

std::optional<JSONValue> textOrNull(const std::optional<std::string>& text)
{
    return text ? std::optional<JSONValue>(JSONValue(*text)) : std::nullopt;
}

} // namespace

TeamGate::TeamGate(TeamPolicyService& policy, TeamAuditService& audit) : m_policy(policy), m_audit(audit) {}

std::string TeamGate::questionTitle(std::string_view agentName, Use use)
{
    return "Let " + std::string(agentName) + (use == Use::Command ? " run this?" : " do this?");
}

std::string TeamGate::questionText(const Request& request, std::string_view agentName, Use use)
{
    std::string text = "Your organisation asks you to approve this each time.\n\n" + std::string(agentName) + " wants to "
                       + (use == Use::Command ? "run a command" : "read what is on your screen") + ".";
    if (request.command && !request.command->empty()) {
        // Cut as the person counts characters, so no character is split.
        const bool longer = platform::Text::graphemeCount(*request.command) > maxShownCommand;
        text += "\n\nCommand: " + platform::Text::prefixGraphemes(*request.command, maxShownCommand)
                + (longer ? "\xe2\x80\xa6" : "");
    }
    if (request.provider)
        text += "\nModel provider: " + TeamNames::providerDisplay(*request.provider);
    return text;
}

bool TeamGate::logDecision(std::string_view kind, const Request& request, const TeamDecision& decision,
                           std::string_view word, bool withReason, int64_t policyVersion)
{
    TeamAuditService::Fields fields = {
        {"agent", JSONValue(request.agent)},
        {"provider", textOrNull(request.provider)},
        {"model", textOrNull(request.model)},
        {"source", JSONValue(request.source)},
        {"decision", JSONValue(word)},
        {"ruleId", textOrNull(decision.rule)},
        {"policyVersion", JSONValue(policyVersion)},
    };
    if (request.command)
        fields.push_back({"command", JSONValue(*request.command)});
    if (request.proposed)
        fields.push_back({"proposed", JSONValue(true)});
    if (withReason)
        fields.push_back({"reason", JSONValue(toString(decision.reason))});
    return m_audit.tryLog(kind, fields);
}

void TeamGate::refuse(const Request& request, const TeamDecision& decision, const AiPolicy& ai)
{
    const std::optional<std::string> providerName =
        request.provider ? std::optional(TeamNames::providerDisplay(*request.provider)) : std::nullopt;
    throw ControlError(TeamPolicyService::explain(decision, TeamNames::agentDisplay(request.agent), providerName,
                                                  ai.offlineGraceHours, ai.maxCommandsPerHour, request.activity));
}

void TeamGate::authorize(const Request& request, const Ask& ask, Use use)
{
    const TeamDecision decision = m_policy.decide(request.provider, request.agent, request.command);
    if (decision.reason == TeamReason::Unmanaged)
        return;
    const AiPolicy ai = m_policy.ai();
    const bool required = ai.logEveryCommand;
    const std::string agentName = TeamNames::agentDisplay(request.agent);
    const std::string_view kind = use == Use::Command ? "ai.command" : "ai.context";
    if (decision.action == TeamAction::Deny) {
        if (required)
            logDecision("ai.denied", request, decision, "deny", true, ai.version);
        refuse(request, decision, ai);
    }
    // Decided before any question: a required log that can't be written, and the hourly count,
    // which is taken at once so that two commands at once can't both pass its last place.
    if (required && !m_audit.canLog())
        throw ControlError(UnloggableRefusal);
    std::optional<TeamDate> counted;
    if (use == Use::Command && !(counted = m_policy.reserveAiCommand(ai.maxCommandsPerHour))) {
        const TeamDecision rate{TeamAction::Deny, TeamReason::Rate};
        if (required)
            logDecision("ai.denied", request, rate, "deny", true, ai.version);
        refuse(request, rate, ai);
    }
    // Given back unless the command goes ahead: declined, unlogged, or the question cancelled.
    struct Reserved {
        TeamPolicyService& policy;
        std::optional<TeamDate> at;
        ~Reserved()
        {
            if (at)
                policy.releaseAiCommand(*at);
        }
    } reserved{m_policy, counted};
    if (decision.action == TeamAction::Ask
        && (!ask || !ask(questionTitle(agentName, use), questionText(request, agentName, use)))) {
        if (required)
            logDecision("ai.denied", request, decision, "ask_declined", true, ai.version);
        throw ControlError("The person declined this.");
    }
    const std::string_view word = decision.action == TeamAction::Ask ? "ask_approved" : "allow";
    if (required && !logDecision(kind, request, decision, word, false, ai.version))
        throw ControlError(LoggingRefusal);
    reserved.at.reset();
}

void TeamGate::ensureCommandsCanRun(const Request& request)
{
    ensureNotDenied(request);
    const TeamDecision decision = m_policy.decide(request.provider, request.agent, std::nullopt);
    if (decision.reason != TeamReason::Unmanaged && m_policy.ai().logEveryCommand && !m_audit.canLog())
        throw ControlError(UnloggableRefusal);
}

void TeamGate::ensureNotDenied(const Request& request)
{
    const TeamDecision decision = m_policy.decide(request.provider, request.agent, std::nullopt);
    if (decision.reason == TeamReason::Unmanaged || decision.action != TeamAction::Deny)
        return;
    const AiPolicy ai = m_policy.ai();
    if (ai.logEveryCommand)
        logDecision("ai.denied", request, decision, "deny", true, ai.version);
    refuse(request, decision, ai);
}

std::optional<std::string> TeamGate::providerGate(const ai::ProviderEntry& entry, bool sendsScreen,
                                                  int64_t screenBytes, const Ask& ask)
{
    const std::string provider = TeamNames::provider(entry.kind, entry.baseUrl);
    const std::string& model = entry.model;
    {
        std::lock_guard lock(m_lock);
        m_lastProviderName = provider;
        m_lastModelName = model;
    }
    const std::string agent(TeamNames::inAppAssistant);
    if (m_policy.decide(provider, agent, std::nullopt).reason == TeamReason::Unmanaged)
        return std::nullopt;
    try {
        authorize(Request{agent, provider, model, "assistant", std::nullopt, false}, ask, Use::Context);
    } catch (const ControlError& refusal) {
        return refusal.message();
    } catch (const std::exception& failure) {
        return std::string(failure.what());
    }
    if (sendsScreen && !logContext(agent, provider, screenBytes))
        return std::string("Your organisation requires terminal output sent to AI to be logged, and that couldn't be "
                           "done right now.");
    return std::nullopt;
}

bool TeamGate::screenAllowed() const
{
    const TeamState state = m_policy.state();
    if (state == TeamState::AccessCut)
        return false;
    if (state != TeamState::Active)
        return true;
    return m_policy.ai().allowScreenContext;
}

std::string TeamGate::screenRefusal()
{
    return "Your organisation doesn't allow terminal output to be sent to AI tools.";
}

bool TeamGate::logContext(std::string_view agent, const std::optional<std::string>& provider, int64_t bytes)
{
    if (m_policy.state() != TeamState::Active || !m_policy.ai().logEveryCommand)
        return true;
    return m_audit.tryLog("ai.context", {{"provider", JSONValue(provider.value_or("unknown"))},
                                         {"agent", JSONValue(agent)},
                                         {"bytes", JSONValue(bytes)}});
}

std::optional<std::string> TeamGate::lastProvider() const
{
    std::lock_guard lock(m_lock);
    return m_lastProviderName;
}

std::optional<std::string> TeamGate::lastModel() const
{
    std::lock_guard lock(m_lock);
    return m_lastModelName;
}

} // namespace ostrel::core
