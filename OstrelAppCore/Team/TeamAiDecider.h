#pragma once
// The pure decision of one AI request against an organisation's AI section: the rule that
// best fits the agent (and the model provider, when one is named) decides, the stricter of the
// two answers wins, and then the command is tested against the deny and confirm patterns. A
// pattern search that outruns its one second counts as a hit, so a pathological pattern
// decides against the request. Nothing is kept between calls.

#include "OstrelAppCore/Team/TeamPolicy.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::core {

// Why a decision came out as it did. Rule, Default and Pattern come from here; the policy
// service adds the others, BuiltIn being the default of an organisation without AI rules.
enum class TeamReason : uint8_t { Rule, Default, Pattern, Unmanaged, Offline, Suspended, Rate, BuiltIn };

// "rule", "default", "pattern", "unmanaged", "offline", "suspended", "rate", "builtIn": the
// words audit events carry.
std::string_view toString(TeamReason reason);

struct TeamDecision {
    TeamAction action = TeamAction::Deny;
    TeamReason reason = TeamReason::Default;
    std::optional<std::string> rule;
    bool byProvider = false;

    bool isAllowed() const { return action == TeamAction::Allow; }
    bool operator==(const TeamDecision&) const = default;
};

namespace TeamAiDecider {
    // The deciding action and rule id for one subject of one kind ("agent" or "provider").
    std::pair<TeamAction, std::optional<std::string>> decideSubject(const std::vector<AiRule>& rules,
                                                                    const std::vector<data::Guid>& userGroups,
                                                                    std::string_view kind, std::string_view subject,
                                                                    TeamAction defaultAction);
    TeamDecision decideParts(const AiPolicy& policy, const std::vector<data::Guid>& userGroups,
                             const std::optional<std::string>& provider, std::string_view agent);
    TeamAction decide(const AiPolicy& policy, const std::vector<data::Guid>& userGroups,
                      const std::optional<std::string>& provider, std::string_view agent);
    TeamDecision decide(const AiPolicy& policy, const std::vector<data::Guid>& userGroups,
                        const std::optional<std::string>& provider, std::string_view agent,
                        const std::optional<std::string>& command);
    TeamAction applyPatterns(TeamAction action, const std::optional<std::string>& command, const AiPolicy& policy);
    // True when the pattern matches, or when its search ran out of time; false when it does
    // not match, is longer than 300 characters or does not compile.
    bool patternHits(std::string_view pattern, std::string_view command);
} // namespace TeamAiDecider

} // namespace ostrel::core
