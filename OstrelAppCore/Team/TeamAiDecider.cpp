#include "OstrelAppCore/Team/TeamAiDecider.h"

#include "OstrelPlatform/Regex.h"
#include "OstrelPlatform/Text.h"

#include <algorithm>
#include <chrono>

namespace ostrel::core {

std::string_view toString(TeamReason reason)
{
    switch (reason) {
    case TeamReason::Rule:
        return "rule";
    case TeamReason::Default:
        return "default";
    case TeamReason::Pattern:
        return "pattern";
    case TeamReason::Unmanaged:
        return "unmanaged";
    case TeamReason::Offline:
        return "offline";
    case TeamReason::Suspended:
        return "suspended";
    case TeamReason::Rate:
        return "rate";
    case TeamReason::BuiltIn:
        return "builtIn";
    }
    return "default";
}

namespace {

constexpr size_t MaxPatternCharacters = 300;
constexpr size_t SearchedCharacters = 8000;
constexpr std::chrono::milliseconds SearchLimit{1000};

bool subjectMatches(std::string_view ruleSubject, std::string_view subject)
{
    if (ruleSubject == subject)
        return true;
    if (ruleSubject.empty() || ruleSubject.back() != '*')
        return false;
    const std::string_view prefix = ruleSubject.substr(0, ruleSubject.size() - 1);
    return subject.substr(0, prefix.size()) == prefix;
}

int score(const AiRule& rule, std::string_view subject)
{
    std::string withoutStars;
    for (char c : rule.subject)
        if (c != '*')
            withoutStars += c;
    return (rule.subject == subject ? 1000 : 0) + static_cast<int>(platform::Text::graphemeCount(withoutStars));
}

} // namespace

namespace TeamAiDecider {

std::pair<TeamAction, std::optional<std::string>> decideSubject(const std::vector<AiRule>& rules,
                                                                const std::vector<data::Guid>& userGroups,
                                                                std::string_view kind, std::string_view subject,
                                                                TeamAction defaultAction)
{
    const std::string lower = platform::Text::lowercased(subject);
    struct Candidate {
        const AiRule* rule;
        int score;
    };
    std::vector<Candidate> found;
    for (const AiRule& rule : rules) {
        if (rule.kind != kind || !subjectMatches(rule.subject, lower))
            continue;
        if (rule.groupId && std::find(userGroups.begin(), userGroups.end(), *rule.groupId) == userGroups.end())
            continue;
        found.push_back({&rule, score(rule, lower)});
    }
    if (found.empty())
        return {defaultAction, std::nullopt};
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.score != b.score)
            return a.score > b.score;
        if (a.rule->groupId.has_value() != b.rule->groupId.has_value())
            return a.rule->groupId.has_value();
        return rank(a.rule->action) > rank(b.rule->action);
    });
    return {found.front().rule->action, found.front().rule->id};
}

TeamDecision decideParts(const AiPolicy& policy, const std::vector<data::Guid>& userGroups,
                         const std::optional<std::string>& provider, std::string_view agent)
{
    auto answer = decideSubject(policy.rules, userGroups, "agent", agent, policy.defaultAction);
    bool byProvider = false;
    if (provider) {
        auto providerAnswer = decideSubject(policy.rules, userGroups, "provider", *provider, policy.defaultAction);
        if (rank(providerAnswer.first) > rank(answer.first)) {
            answer = std::move(providerAnswer);
            byProvider = true;
        }
    }
    return TeamDecision{answer.first, answer.second ? TeamReason::Rule : TeamReason::Default, answer.second, byProvider};
}

TeamAction decide(const AiPolicy& policy, const std::vector<data::Guid>& userGroups,
                  const std::optional<std::string>& provider, std::string_view agent)
{
    return decideParts(policy, userGroups, provider, agent).action;
}

TeamDecision decide(const AiPolicy& policy, const std::vector<data::Guid>& userGroups,
                    const std::optional<std::string>& provider, std::string_view agent,
                    const std::optional<std::string>& command)
{
    TeamDecision decision = decideParts(policy, userGroups, provider, agent);
    const TeamAction patterned = applyPatterns(decision.action, command, policy);
    if (patterned != decision.action)
        return TeamDecision{patterned, TeamReason::Pattern, std::nullopt, false};
    return decision;
}

TeamAction applyPatterns(TeamAction action, const std::optional<std::string>& command, const AiPolicy& policy)
{
    if (!command || command->empty())
        return action;
    for (const std::string& pattern : policy.denyCommandPatterns)
        if (patternHits(pattern, *command))
            return TeamAction::Deny;
    if (action != TeamAction::Allow)
        return action;
    for (const std::string& pattern : policy.confirmCommandPatterns)
        if (patternHits(pattern, *command))
            return TeamAction::Ask;
    return TeamAction::Allow;
}

bool patternHits(std::string_view pattern, std::string_view command)
{
    if (platform::Text::graphemeCount(pattern) > MaxPatternCharacters)
        return false;
    std::optional<platform::Regex> regex;
    try {
        regex.emplace(pattern, platform::Regex::Option::CaseInsensitive, SearchLimit);
    } catch (const platform::RegexError&) {
        return false;
    }
    // The search runs here, under the matcher's own time limit, so a search that outruns it
    // is stopped rather than left spinning on a worker; running out of time counts as a hit.
    const std::string searched = platform::Text::prefixGraphemes(command, SearchedCharacters);
    try {
        return regex->contains(searched);
    } catch (const platform::RegexError&) {
        return true;
    }
}

} // namespace TeamAiDecider

} // namespace ostrel::core
