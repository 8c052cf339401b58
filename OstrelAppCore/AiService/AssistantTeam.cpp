#include "OstrelAppCore/AiService/AssistantTeam.h"

#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelAppCore/Team/TeamServices.h"

namespace ostrel::core {

namespace {

class GateTeam : public AssistantTeam {
public:
    GateTeam(std::shared_ptr<TeamPolicyService> policy, TeamGate& gate, std::shared_ptr<const void> owner)
        : m_policy(std::move(policy)), m_gate(gate), m_owner(std::move(owner))
    {
    }
    bool isManaged() const override { return m_policy->isManaged(); }
    bool screenAllowed() const override { return m_gate.screenAllowed(); }
    std::optional<std::string> providerGate(const ai::ProviderEntry& entry, bool sendsScreen, int64_t screenBytes,
                                            const TeamGate::Ask& ask) override
    {
        return m_gate.providerGate(entry, sendsScreen, screenBytes, ask);
    }
    bool logContext(std::string_view agent, const std::optional<std::string>& provider, int64_t bytes) override
    {
        return m_gate.logContext(agent, provider, bytes);
    }
    std::optional<std::string> lastProvider() const override { return m_gate.lastProvider(); }
    std::optional<std::string> lastModel() const override { return m_gate.lastModel(); }
    void authorizeCommand(const TeamGate::Request& request, const TeamGate::Ask& ask) override
    {
        m_gate.authorize(request, ask, TeamGate::Use::Command);
    }

private:
    std::shared_ptr<TeamPolicyService> m_policy;
    TeamGate& m_gate;
    std::shared_ptr<const void> m_owner;
};

} // namespace

std::shared_ptr<AssistantTeam> AssistantTeam::overGate(std::shared_ptr<TeamPolicyService> policy, TeamGate& gate,
                                                       std::shared_ptr<const void> owner)
{
    return std::make_shared<GateTeam>(std::move(policy), gate, std::move(owner));
}

std::shared_ptr<AssistantTeam> AssistantTeam::of(const std::shared_ptr<TeamServices>& hub)
{
    if (!hub)
        return nullptr;
    return overGate(hub->policy(), hub->gate(), hub);
}

} // namespace ostrel::core
