#pragma once
// The organisation's policy for one signed-in member on this computer: fetched from the
// backend, kept in a sealed per-computer cache from which every new instance starts, and asked
// by the rest of the application whether an AI request may run, whether a shared item may be
// used, and why a request was refused. Fail-closed: a policy whose document was not received
// whole within its offline grace denies AI requests. The backend serves the policy unsigned,
// so what this computer has held is its floor: a policy of a lower AI version than the one
// applied is refused, and once a policy was held, an answer of none keeps it in force (and
// lets it expire) until the person leaves the organisation or a signed wipe removes it. The
// audit key in force is the one pinned on this computer (TeamPins), never merely the one the
// answer names. Any thread may call it; refresh() and run() block on the backend and belong
// on a background thread.

#include "OstrelAppCore/Team/TeamAiDecider.h"
#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelAppCore/Team/TeamPins.h"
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
    // What this computer's own audit log is told: "team.policy.older" (a policy older than the
    // one in force, refused), "team.policy.withheld" (no policy where one was held),
    // "team.keys.changed" (keys the backend lists that differ from the pins).
    using LocalEvent = std::function<void(const std::string& event, const data::JSONValue& detail)>;

    // Loads the cached policy of this member and organisation at once.
    TeamPolicyService(std::shared_ptr<TeamApi> api, security::LocalStore& store, data::Guid userId, data::Guid orgId,
                      TeamClock now = {}, std::function<bool()> managedHint = {});
    TeamPolicyService(const TeamPolicyService&) = delete;
    TeamPolicyService& operator=(const TeamPolicyService&) = delete;

    // "team-policy-<user>-<org>" with both ids compact.
    static std::string cacheBlobName(const data::Guid& userId, const data::Guid& orgId);
    // The organisation whose policy this person has held on this computer, the one fetched
    // last when there are several; none when no cache says so.
    static std::optional<data::Guid> heldOrganisation(security::LocalStore& store, const data::Guid& userId);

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
    // Called outside the lock, on the refreshing thread.
    void setOnLocalEvent(LocalEvent callback);

    // Active or access cut; also without a policy in hand when one was held here before, or
    // while the managed hint holds and no answer has been understood yet. Everything that
    // switches on for a managed member (the gate, session tracking, recording) asks this.
    bool isManaged() const;
    // Whether a policy of this organisation has been in force for this person here.
    bool hasHeldPolicy() const;
    std::optional<std::string> etag() const;
    // The policy's period, 300 seconds without a policy.
    int64_t pollSeconds() const;
    // The AI section in force: the policy's, or the built-in one without a policy.
    AiPolicy ai() const;
    std::vector<data::Guid> groupIds() const;
    // Listeners are told after every refresh and forget(), with no lock held; never removed.
    void addListener(Listener listener);

    // One fetch; true when the answer was understood and applied. Failures leave the policy
    // in force and set lastError(). "none" (an organisation that sets nothing) leaves a member
    // that never held a policy here unmanaged; after a policy, it is a policy withheld, which
    // changes nothing here. An "unchanged" answer says only that the document in force is still
    // the current one: it counts only for a request that named that document's etag, and the
    // etag is named only while the document is younger than half its offline grace, so the
    // grace always runs from a document received whole.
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
    // Drops this organisation's policy on this computer: the cache, the state, the version
    // floor and the mark that a policy was held. For the person's own leaving only: from then
    // on, nothing this service learns is written to the cache.
    void forget();

    // This person's pins of the organisation's keys on this computer, and the changes of them
    // the person has still to be shown.
    std::optional<PinRecord> pins() const;
    std::vector<KeyChange> keyChanges() const;
    // The person was shown these: they take effect from now, and the audit key in force
    // follows. Listeners are told.
    void acknowledgeKeyChanges(const std::vector<KeyChange>& shown);

private:
    struct Snapshot {
        TeamState state;
        std::shared_ptr<const TeamPolicy> policy;
        std::optional<TeamDate> lastFetched;
        std::optional<TeamDate> documentAt;
        bool held = false;
    };
    Snapshot snapshot() const;
    static bool expired(const Snapshot& snapshot, TeamDate now);
    // Managed although no policy is in hand (decide denies, isManaged is true).
    bool managedWithoutPolicy(const Snapshot& snapshot) const;
    std::optional<std::string> etagToSend(const Snapshot& snapshot, TeamDate now) const;
    void loadCache();
    void saveCache(TeamState state);
    // Forgets the policy for an answer that carries none, and remembers the state it leaves.
    void dropPolicy(TeamState state, TeamDate fetchedAt);
    // Merges the answer's keys into the pins and puts the pinned audit key into `policy`.
    void pinKeys(TeamPolicy& policy);
    void applyPolicy(TeamPolicy parsed, const data::JSONValue& answer, TeamDate fetchedAt);
    // An answer refused although it was understood: the policy in force stays, unrefreshed.
    void keep(uint64_t refresh, std::string sentence, const std::string& event, data::JSONValue detail);
    void tellListeners();
    void tellLocal(const std::string& event, const data::JSONValue& detail);
    // A refresh's outcome for the last error, numbered as it began: one that began before
    // another's outcome was told (a poll still on its way) does not overturn it.
    void failed(uint64_t refresh, std::string sentence);
    void succeeded(uint64_t refresh);
    int64_t commandsInLastHour();

    const std::shared_ptr<TeamApi> m_api;
    security::LocalStore& m_store;
    const data::Guid m_userId;
    const TeamClock m_now;
    const std::function<bool()> m_managedHint;
    const data::Guid m_orgId;

    // Held for each load, merge and save of the pins, and for each write of the cache, so two
    // refreshes and an acknowledgement never write over each other and nothing is written back
    // once forget() has run; taken before m_lock, never while it is held.
    mutable std::mutex m_pinsLock;
    // Guards every field below; never held while a listener, onPolicyApplied, the backend or
    // the local store is called.
    mutable std::mutex m_lock;
    std::vector<TeamDate> m_aiRuns;
    std::optional<data::JSONValue> m_raw;
    // The AI version of the newest policy applied: the floor below which none is taken.
    int64_t m_appliedVersion = -1;
    std::vector<Listener> m_listeners;
    TeamState m_state = TeamState::Unknown;
    std::shared_ptr<const TeamPolicy> m_policy;
    std::optional<TeamDate> m_lastFetched;
    // When the document in force was received whole: the offline grace runs from here.
    std::optional<TeamDate> m_documentAt;
    bool m_held = false;
    // The person left: an answer still on its way is written nowhere.
    bool m_forgotten = false;
    std::optional<std::string> m_lastError;
    uint64_t m_refreshesBegun = 0;
    uint64_t m_refreshTold = 0;   // the latest refresh whose outcome the last error tells
    PolicyApplied m_onPolicyApplied;
    LocalEvent m_onLocalEvent;
};

} // namespace ostrel::core
