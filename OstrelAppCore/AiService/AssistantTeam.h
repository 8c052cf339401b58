#pragma once
// What the assistant asks of the person's organisation: whether this computer is managed, and
// the organisation's gate for models, screen text and commands. A seam, so the AI service and
// the toolbox run without an organisation (no team: nothing is asked), and so the organisation
// feature hands in its hub's policy service and gate (`overGate`).

#include "OstrelAppCore/Team/TeamGate.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::ai {
class ProviderEntry;
}

namespace ostrel::core {

class TeamPolicyService;
class TeamServices;

class AssistantTeam {
public:
    virtual ~AssistantTeam() = default;

    // The policy state is active or access cut.
    virtual bool isManaged() const = 0;
    virtual bool screenAllowed() const = 0;
    // None when the assistant may use the entry, else the refusal sentence.
    virtual std::optional<std::string> providerGate(const ai::ProviderEntry& entry, bool sendsScreen, int64_t screenBytes,
                                                    const TeamGate::Ask& ask) = 0;
    // False only when logging was required and could not be done.
    virtual bool logContext(std::string_view agent, const std::optional<std::string>& provider, int64_t bytes) = 0;
    virtual std::optional<std::string> lastProvider() const = 0;
    virtual std::optional<std::string> lastModel() const = 0;
    // A command put before the person; throws ControlError when it may not go ahead.
    virtual void authorizeCommand(const TeamGate::Request& request, const TeamGate::Ask& ask) = 0;

    // The organisation's own policy service and gate; `owner` keeps what holds them alive.
    static std::shared_ptr<AssistantTeam> overGate(std::shared_ptr<TeamPolicyService> policy, TeamGate& gate,
                                                   std::shared_ptr<const void> owner);
    // The organisation's hub; none gives none.
    static std::shared_ptr<AssistantTeam> of(const std::shared_ptr<TeamServices>& hub);
};

} // namespace ostrel::core
