#pragma once
// The plain sentences the team card shows a member: their role, one line per rule and setting
// that applies to them, when the policy was last checked, the device's state and what the
// administrators can see; and the sharing texts of a saved server. Pure functions.

#include "OstrelAppCore/Team/TeamPolicy.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::vault {
class VaultData;
}

namespace ostrel::core {

namespace TeamSummary {
    std::string roleText(const TeamPolicy& policy);
    std::string actionText(TeamAction action);
    std::string subjectText(std::string_view kind, std::string_view subject);
    std::vector<std::string> ruleLines(const AiPolicy& ai, const std::vector<data::Guid>& groupIds);
    std::vector<std::string> policyLines(const TeamPolicy& policy);
    // Dates of 48 hours and more are shown in this computer's time zone.
    std::string refreshedText(std::optional<TeamDate> fetched, TeamDate now);
    std::string stateText(TeamState state);
    std::string whatTheyCanSee();
} // namespace TeamSummary

namespace TeamSharing {
    std::string help();
    std::string sharingId(const data::Guid& id);
    bool isShared(const vault::VaultData& vault, const data::Guid& orgId, const TeamPolicy* policy,
                  std::string_view kind, const data::Guid& id);
} // namespace TeamSharing

} // namespace ostrel::core
