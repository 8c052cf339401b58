#include "OstrelAppCore/Team/TeamSummary.h"

#include "OstrelAppCore/Team/TeamNames.h"
#include "OstrelAppCore/Team/TeamRights.h"
#include "OstrelPlatform/Text.h"
#include "OstrelVault/VaultData.h"

#include <unicode/normalizer2.h>
#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cmath>

namespace ostrel::core {

using data::Guid;

namespace {

std::string plural(int64_t n)
{
    return n == 1 ? "" : "s";
}

// Canonical composition, so texts that differ only in how a character is encoded sort alike.
std::u16string normalised(std::string_view text)
{
    const std::u16string units = platform::Text::toUtf16(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return units;
    icu::UnicodeString out = nfc->normalize(icu::UnicodeString(units.data(), static_cast<int32_t>(units.size())), status);
    if (U_FAILURE(status))
        return units;
    return std::u16string(out.getBuffer(), static_cast<size_t>(out.length()));
}

// "d MMM yyyy" in this computer's time zone as it is now (ICU's default zone is fixed at its
// first use), month names of en_US_POSIX.
std::string dayText(TeamDate date)
{
    UErrorCode status = U_ZERO_ERROR;
    UChar zone[128];
    const int32_t zoneLength = ucal_getHostTimeZone(zone, 128, &status);
    if (U_FAILURE(status))
        return {};
    const std::u16string pattern = u"d MMM yyyy";
    UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX", zone, zoneLength, pattern.data(),
                                    static_cast<int32_t>(pattern.size()), &status);
    if (U_FAILURE(status))
        return {};
    UChar buffer[64];
    const int32_t length = udat_format(format, secondsSinceEpoch(date) * 1000.0, buffer, 64, nullptr, &status);
    udat_close(format);
    if (U_FAILURE(status))
        return {};
    return platform::Text::toUtf8(std::u16string_view(buffer, static_cast<size_t>(length)));
}

} // namespace

namespace TeamSummary {

std::string actionText(TeamAction action)
{
    switch (action) {
    case TeamAction::Allow:
        return "allowed";
    case TeamAction::Deny:
        return "not allowed";
    case TeamAction::Ask:
        return "allowed when you approve each command";
    }
    return "not allowed";
}

std::string roleText(const TeamPolicy& policy)
{
    if (policy.customRole && !policy.customRole->empty())
        return *policy.customRole;
    constexpr std::pair<std::string_view, std::string_view> Roles[] = {
        {"owner", "Owner"}, {"admin", "Admin"}, {"operator", "Member"}, {"readonly", "Read-only"}, {"auditor", "Auditor"}};
    for (const auto& [key, text] : Roles)
        if (policy.role == key)
            return std::string(text);
    return policy.role;
}

std::string subjectText(std::string_view kind, std::string_view subject)
{
    const bool provider = kind == "provider";
    if (subject == "*")
        return provider ? "Any other AI provider" : "Any AI tool";
    if (subject == "mcp:*")
        return "Any AI tool connected through Ostrel";
    if (!subject.empty() && subject.back() == '*')
        return std::string("AI ") + (provider ? "providers" : "tools") + " starting with \""
               + std::string(subject.substr(0, subject.size() - 1)) + "\"";
    const std::string shown = provider ? TeamNames::providerDisplay(subject) : TeamNames::agentDisplay(subject);
    return shown.rfind("this ", 0) == 0 ? std::string(subject) : shown;
}

std::vector<std::string> ruleLines(const AiPolicy& ai, const std::vector<Guid>& groupIds)
{
    std::vector<const AiRule*> kept;
    for (const AiRule& rule : ai.rules)
        if (!rule.groupId || std::find(groupIds.begin(), groupIds.end(), *rule.groupId) != groupIds.end())
            kept.push_back(&rule);
    std::stable_sort(kept.begin(), kept.end(), [](const AiRule* a, const AiRule* b) {
        const auto ka = normalised(a->kind), kb = normalised(b->kind);
        if (ka != kb)
            return ka < kb;
        return normalised(a->subject) < normalised(b->subject);
    });
    std::vector<std::string> lines;
    for (const AiRule* rule : kept)
        lines.push_back(subjectText(rule->kind, rule->subject) + ": " + actionText(rule->action)
                        + (rule->groupId ? " (for your group)" : ""));
    return lines;
}

std::vector<std::string> policyLines(const TeamPolicy& policy)
{
    const AiPolicy& ai = policy.ai;
    std::vector<std::string> lines = {"AI tools that aren't named below are " + actionText(ai.defaultAction) + "."};
    std::vector<Guid> groups;
    for (const TeamGroup& group : policy.groups)
        groups.push_back(group.id);
    for (std::string& line : ruleLines(ai, groups))
        lines.push_back(std::move(line));
    if (ai.logEveryCommand)
        lines.push_back("Every command an AI tool runs is recorded for your administrators. It is encrypted on this "
                        "computer so that only they can read it.");
    lines.push_back(ai.allowScreenContext ? "Terminal output may be sent to AI tools."
                                          : "Terminal output may not be sent to AI tools.");
    if (ai.maxCommandsPerHour) {
        const int64_t n = *ai.maxCommandsPerHour;
        lines.push_back(n == 0 ? std::string("AI tools may run no commands.")
                               : "At most " + std::to_string(n) + " AI command" + plural(n) + " an hour.");
    }
    if (const auto n = static_cast<int64_t>(ai.denyCommandPatterns.size()); n > 0)
        lines.push_back(std::to_string(n) + " kind" + plural(n) + " of command are never run by AI tools.");
    if (const auto n = static_cast<int64_t>(ai.confirmCommandPatterns.size()); n > 0)
        lines.push_back(std::to_string(n) + " kind" + plural(n) + " of command always need your approval first.");
    if (ai.failClosed)
        lines.push_back("If this computer can't reach the server for " + std::to_string(ai.offlineGraceHours) + " hour"
                        + plural(ai.offlineGraceHours) + ", AI tools pause until it can.");
    if (policy.audit.enabled)
        lines.push_back(policy.audit.logHumanCommands
                            ? "The commands you type, and your connections, are recorded for your administrators "
                              "(encrypted, as above)."
                            : "Your connections are recorded for your administrators (encrypted, as above). The "
                              "commands you type are not.");
    if (policy.audit.enabled && policy.audit.recordSessions)
        lines.push_back("Your terminal sessions are recorded. A red mark on the tab shows when one is.");
    if (const auto n = static_cast<int64_t>(policy.grants.size()); n > 0 && !policy.admin)
        lines.push_back("You can use " + std::to_string(n) + " shared server" + plural(n) + " or folder" + plural(n) + ".");
    if (policy.role == "readonly" && !policy.admin)
        lines.push_back("Your role is read-only: you can use what is shared with you but not change it.");
    return lines;
}

std::string refreshedText(std::optional<TeamDate> fetched, TeamDate now)
{
    if (!fetched)
        return "Not checked yet.";
    const double seconds = std::max(0.0, secondsSinceEpoch(now) - secondsSinceEpoch(*fetched));
    if (seconds < 60)
        return "Updated just now.";
    if (seconds < 3600) {
        const auto minutes = static_cast<int64_t>(seconds / 60);
        return "Updated " + std::to_string(minutes) + " minute" + plural(minutes) + " ago.";
    }
    if (seconds < 172'800) {
        const auto hours = static_cast<int64_t>(seconds / 3600);
        return "Updated " + std::to_string(hours) + " hour" + plural(hours) + " ago.";
    }
    return "Updated " + dayText(*fetched) + ".";
}

std::string stateText(TeamState state)
{
    switch (state) {
    case TeamState::Unknown:
        return "Ostrel hasn't heard from your organisation yet. Connect to the internet once.";
    case TeamState::Active:
        return "Managed by your organisation";
    case TeamState::AccessCut:
        return "Your access to this organisation is suspended or has ended. Ask an administrator.";
    }
    return {};
}

std::string whatTheyCanSee()
{
    return "Your organisation's administrators can read the audit log and any recordings: connections, the commands "
           "AI tools run (and yours, when they turn that on), and recorded sessions. It is encrypted on this computer "
           "with a key only the administrators hold, so Ostrel's servers can't read it. Passwords, keys and tokens are "
           "removed first, but Ostrel can only remove ones it recognises. Your vault and your saved passwords and keys "
           "never leave this computer. The names and addresses of the servers you connect to, and the commands and "
           "recordings your organisation asked for, are sent encrypted so that only its administrators can read them.";
}

} // namespace TeamSummary

namespace TeamSharing {

std::string help()
{
    return "To give a group access to this server, open the Team portal, go to Groups and access, and paste this id "
           "there. Your organisation's rights then decide what each person may do with it.";
}

std::string sharingId(const Guid& id)
{
    return id.description();
}

bool isShared(const vault::VaultData& vault, const Guid& orgId, const TeamPolicy* policy, std::string_view kind,
              const Guid& id)
{
    const TeamSharedItems items = TeamVaultScope::read(vault.settings, orgId);
    if (const auto* list = items.of(kind))
        if (std::find(list->begin(), list->end(), id) != list->end())
            return true;
    if (policy && policy->orgId == orgId)
        return std::any_of(policy->grants.begin(), policy->grants.end(),
                           [&](const TeamGrant& grant) { return grant.kind == kind && grant.id == id; });
    return false;
}

} // namespace TeamSharing

} // namespace ostrel::core
