#pragma once
// The organisation's policy for one signed-in member on this computer: fetched from the
// backend, kept in a sealed per-computer cache from which every new instance starts, and asked
// by the rest of the application whether an AI request may run, whether a shared item may be
// used, and why a request was refused. Fail-closed: a policy that has not been refreshed
// within its offline grace denies AI requests. Any thread may call it; refresh() and run()
// block on the backend and belong on a background thread.

#include "OstrelAppCore/Team/TeamAiDecider.h"
#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelAppCore/Team/TeamPolicy.h"
#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::security {
class LocalStore;
}

namespace ostrel::core {

enum class TeamState : uint8_t { Unknown, Active, AccessCut };

// "unknown", "active", "accessCut".
std::string_view toString(TeamState state);
std::optional<TeamState> teamStateFromText(std::string_view text);

class TeamPolicyService {
public:
    using Listener = std::function<void()>;
    using PolicyApplied = std::function<void(int64_t version, const std::string& etag)>;

    // Loads the cached policy of this member and organisation at once.
    TeamPolicyService(std::shared_ptr<TeamApi> api, security::LocalStore& store, data::Guid userId, data::Guid orgId,
                      TeamClock now = {}, std::function<bool()> managedHint = {});
    TeamPolicyService(const TeamPolicyService&) = delete;
    TeamPolicyService& operator=(const TeamPolicyService&) = delete;

    // "team-policy-<user>-<org>" with both ids compact.
    static std::string cacheBlobName(const data::Guid& userId, const data::Guid& orgId);

    TeamState state() const;
    // The policy in force; null without one.
    std::shared_ptr<const TeamPolicy> policy() const;
    std::optional<TeamDate> lastFetched() const;
    std::optional<std::string> lastError() const;
    const data::Guid& orgId() const { return m_orgId; }
    const data::Guid& userId() const { return m_userId; }
    TeamDate now() const { return m_now(); }

    PolicyApplied onPolicyApplied() const;
    void setOnPolicyApplied(PolicyApplied callback);

    // Active or access cut.
    bool isManaged() const;
    std::optional<std::string> etag() const;
    // The policy's period, 300 seconds without a policy.
    int64_t pollSeconds() const;
    // The AI section in force: the policy's, or the built-in one without a policy.
    AiPolicy ai() const;
    std::vector<data::Guid> groupIds() const;
    // Listeners are told after every refresh and forget(), with no lock held; never removed.
    void addListener(Listener listener);

    // One fetch; true when the answer was understood and applied. Failures leave the policy
    // in force and set lastError(). "none" (an organisation that sets nothing) drops any policy:
    // the member is unmanaged.
    bool refresh();
    // Refreshes, then pauses pollSeconds(), until `cancel` ends it (at once, also mid-pause).
    void run(const platform::CancelToken& cancel);

    TeamDecision decide(const std::optional<std::string>& provider, std::string_view agent,
                        const std::optional<std::string>& command);
    // Counts one AI command now unless `cap` commands already ran within the hour, in one step,
    // so two commands at once can't both pass the last place; the time it was counted at, to
    // give back with releaseAiCommand when the command doesn't run after all.
    std::optional<TeamDate> reserveAiCommand(std::optional<int64_t> cap);
    void releaseAiCommand(TeamDate at);
    // The refusal sentence for a decision; names are the display texts.
    // `activity` is what was asked ("run commands", "change saved clients").
    static std::string explain(const TeamDecision& decision, std::string_view agentName,
                               const std::optional<std::string>& providerName, int64_t offlineHours,
                               std::optional<int64_t> cap, std::string_view activity = "run commands");

    bool canUseShared(std::string_view kind, const data::Guid& id, std::string_view right) const;
    // Whether the policy in force holds a grant of exactly this kind and id.
    bool hasGrant(std::string_view kind, const data::Guid& id) const;
    bool isReadOnly() const;
    bool offlineExpired() const;
    std::optional<double> hoursSinceFetch() const;
    // Drops this organisation's policy on this computer: the cache and the state.
    void forget();

private:
    struct Snapshot {
        TeamState state;
        std::shared_ptr<const TeamPolicy> policy;
        std::optional<TeamDate> lastFetched;
    };
    Snapshot snapshot() const;
    static bool expired(const Snapshot& snapshot, TeamDate now);
    void loadCache();
    void saveCache(TeamState state);
    // Forgets the policy for an answer that carries none, and remembers the state it leaves.
    void dropPolicy(TeamState state, TeamDate fetchedAt);
    void tellListeners();
    void failed(std::string sentence);
    int64_t commandsInLastHour();

    const std::shared_ptr<TeamApi> m_api;
    security::LocalStore& m_store;
    const data::Guid m_userId;
    const TeamClock m_now;
    const std::function<bool()> m_managedHint;
    const data::Guid m_orgId;

    // Guards every field below; never held while a listener, onPolicyApplied, the backend or
    // the local store is called.
    mutable std::mutex m_lock;
    std::vector<TeamDate> m_aiRuns;
    std::optional<data::JSONValue> m_raw;
    int64_t m_appliedVersion = -1;
    std::vector<Listener> m_listeners;
    TeamState m_state = TeamState::Unknown;
    std::shared_ptr<const TeamPolicy> m_policy;
    std::optional<TeamDate> m_lastFetched;
    std::optional<std::string> m_lastError;
    PolicyApplied m_onPolicyApplied;
};

} // namespace ostrel::core
