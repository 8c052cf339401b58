#include "OstrelAppCore/Team/TeamPolicyService.h"

#include "OstrelData/SupabaseClient.h"
#include "OstrelData/SupabaseError.h"
#include "OstrelSecurity/LocalStore.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace ostrel::core {

using data::Guid;
using data::JSONObject;
using data::JSONValue;

namespace {

constexpr double SecondsPerHour = 3600.0;

std::string plural(int64_t count, std::string_view word)
{
    return std::string(word) + (count == 1 ? "" : "s");
}

std::string_view kindText(KeyChange::Kind kind)
{
    switch (kind) {
    case KeyChange::Kind::AdminKeyAdded:
        return "adminKeyAdded";
    case KeyChange::Kind::AdminKeyDropped:
        return "adminKeyDropped";
    case KeyChange::Kind::AuditKeyChanged:
        return "auditKeyChanged";
    }
    return "adminKeyAdded";
}

// At most this many changes are named in one local audit entry; the count says the rest.
constexpr size_t MostChangesNamed = 20;

JSONValue changesDetail(const std::vector<KeyChange>& changes)
{
    JSONValue::Array named;
    for (size_t i = 0; i < changes.size() && i < MostChangesNamed; ++i)
        named.push_back(JSONValue::obj({{"kind", JSONValue(kindText(changes[i].kind))},
                                        {"old", JSONValue(changes[i].oldFingerprint)},
                                        {"new", JSONValue(changes[i].newFingerprint)}}));
    return JSONValue::obj({{"count", JSONValue(static_cast<int64_t>(changes.size()))},
                           {"changes", JSONValue(std::move(named))}});
}

} // namespace

std::string_view toString(TeamState state)
{
    switch (state) {
    case TeamState::Unknown:
        return "unknown";
    case TeamState::Active:
        return "active";
    case TeamState::AccessCut:
        return "accessCut";
    }
    return "unknown";
}

std::optional<TeamState> teamStateFromText(std::string_view text)
{
    for (TeamState state : {TeamState::Unknown, TeamState::Active, TeamState::AccessCut})
        if (toString(state) == text)
            return state;
    return std::nullopt;
}

TeamPolicyService::TeamPolicyService(std::shared_ptr<TeamApi> api, security::LocalStore& store, Guid userId, Guid orgId,
                                     TeamClock now, std::function<bool()> managedHint)
    : m_api(std::move(api)),
      m_store(store),
      m_userId(userId),
      m_now(now ? std::move(now) : TeamClock(teamNow)),
      m_managedHint(managedHint ? std::move(managedHint) : [] { return false; }),
      m_orgId(orgId)
{
    loadCache();
}

std::string TeamPolicyService::cacheBlobName(const Guid& userId, const Guid& orgId)
{
    return "team-policy-" + userId.compact() + "-" + orgId.compact();
}

std::optional<Guid> TeamPolicyService::heldOrganisation(security::LocalStore& store, const Guid& userId)
{
    const std::string prefix = "team-policy-" + userId.compact() + "-";
    constexpr std::string_view suffix = ".dat";
    std::optional<Guid> newest;
    double newestAt = -1e300;
    std::error_code error;
    for (std::filesystem::directory_iterator it(store.folder(), error), end; !error && it != end; it.increment(error)) {
        const std::string file = it->path().filename().string();
        if (file.size() != prefix.size() + 32 + suffix.size() || file.rfind(prefix, 0) != 0)
            continue;
        const auto org = Guid::parse(file.substr(prefix.size(), 32));
        if (!org)
            continue;
        TeamPolicyService probe(nullptr, store, userId, *org);
        if (!probe.hasHeldPolicy())
            continue;
        const double at = probe.m_lastFetched ? secondsSinceEpoch(*probe.m_lastFetched) : -1e299;
        if (at > newestAt) {
            newest = org;
            newestAt = at;
        }
    }
    return newest;
}

// ---- cache ----

void TeamPolicyService::loadCache()
{
    const auto text = m_store.loadBlob(cacheBlobName(m_userId, m_orgId));
    if (!text)
        return;
    JSONValue json;
    try {
        json = JSONValue::parse(*text);
    } catch (const JSONValue::ParseError&) {
        return;
    }
    const JSONObject* object = json.objectValue();
    if (!object)
        return;
    // The state's own text; "cut" is how earlier caches wrote accessCut.
    const std::string stateText = object->str("state");
    const std::optional<TeamState> state = stateText == "cut" ? TeamState::AccessCut : teamStateFromText(stateText);
    std::optional<TeamPolicy> policy;
    std::optional<JSONValue> raw;
    if (state == TeamState::Active)
        if ((raw = object->raw("policy")))
            if ((policy = TeamPolicy::parse(*raw))) {
                const auto pins = PinRecord::load(m_store, m_orgId);
                if (pins && pins->userId == m_userId)
                    policy->audit = pins->sealingAudit(policy->audit);
            }
    std::lock_guard lock(m_lock);
    if (auto fetched = object->optTime("fetchedAt"))
        m_lastFetched = dateOf(*fetched);
    // Caches of before kept no document time: their fetch time stands for it.
    const auto document = object->optTime("documentAt");
    m_documentAt = document ? std::optional(dateOf(*document)) : m_lastFetched;
    m_appliedVersion = object->optInt("appliedVersion").value_or(-1);
    // Caches of before kept no mark: a version applied, or a state other than unknown, shows
    // that a policy was held (also one that an answer of none dropped then).
    m_held = object->boolean("held", false) || m_appliedVersion >= 0 || state == TeamState::Active
             || state == TeamState::AccessCut;
    if (policy) {
        m_policy = std::make_shared<const TeamPolicy>(std::move(*policy));
        m_raw = std::move(*raw);
        m_state = TeamState::Active;
    } else if (state == TeamState::AccessCut) {
        m_state = TeamState::AccessCut;
    }
}

void TeamPolicyService::dropPolicy(TeamState state, TeamDate fetchedAt)
{
    {
        std::lock_guard lock(m_lock);
        m_policy.reset();
        m_raw.reset();
        m_state = state;
        m_lastFetched = fetchedAt;
    }
    saveCache(state);
}

void TeamPolicyService::saveCache(TeamState state)
{
    std::lock_guard writing(m_pinsLock);
    JSONObject object;
    {
        std::lock_guard lock(m_lock);
        if (m_forgotten)
            return;
        object.put("state", toString(state));
        if (m_lastFetched)
            object.put("fetchedAt", stampOf(*m_lastFetched).roundTripText());
        object.put("appliedVersion", m_appliedVersion);
        if (m_documentAt)
            object.put("documentAt", stampOf(*m_documentAt).roundTripText());
        object.put("held", JSONValue(m_held));
        if (state == TeamState::Active && m_raw)
            object.put("policy", *m_raw);
    }
    try {
        m_store.saveBlob(cacheBlobName(m_userId, m_orgId), JSONValue(std::move(object)).text());
    } catch (const std::exception&) {
        // The next understood answer writes the cache again.
    }
}

// ---- readers ----

TeamPolicyService::Snapshot TeamPolicyService::snapshot() const
{
    std::lock_guard lock(m_lock);
    return {m_state, m_policy, m_lastFetched, m_documentAt, m_held};
}

TeamState TeamPolicyService::state() const
{
    std::lock_guard lock(m_lock);
    return m_state;
}

std::shared_ptr<const TeamPolicy> TeamPolicyService::policy() const
{
    std::lock_guard lock(m_lock);
    return m_policy;
}

std::optional<TeamDate> TeamPolicyService::lastFetched() const
{
    std::lock_guard lock(m_lock);
    return m_lastFetched;
}

std::optional<std::string> TeamPolicyService::lastError() const
{
    std::lock_guard lock(m_lock);
    return m_lastError;
}

TeamPolicyService::PolicyApplied TeamPolicyService::onPolicyApplied() const
{
    std::lock_guard lock(m_lock);
    return m_onPolicyApplied;
}

void TeamPolicyService::setOnPolicyApplied(PolicyApplied callback)
{
    std::lock_guard lock(m_lock);
    m_onPolicyApplied = std::move(callback);
}

void TeamPolicyService::setOnLocalEvent(LocalEvent callback)
{
    std::lock_guard lock(m_lock);
    m_onLocalEvent = std::move(callback);
}

void TeamPolicyService::tellLocal(const std::string& event, const JSONValue& detail)
{
    LocalEvent callback;
    {
        std::lock_guard lock(m_lock);
        callback = m_onLocalEvent;
    }
    if (callback)
        callback(event, detail);
}

bool TeamPolicyService::managedWithoutPolicy(const Snapshot& held) const
{
    return held.held || (!held.lastFetched && m_managedHint());
}

bool TeamPolicyService::isManaged() const
{
    const Snapshot held = snapshot();
    return held.state != TeamState::Unknown || managedWithoutPolicy(held);
}

bool TeamPolicyService::hasHeldPolicy() const
{
    std::lock_guard lock(m_lock);
    return m_held;
}

std::optional<std::string> TeamPolicyService::etag() const
{
    const auto held = policy();
    return held ? std::optional<std::string>(held->etag) : std::nullopt;
}

int64_t TeamPolicyService::pollSeconds() const
{
    const auto held = policy();
    return held ? held->pollSeconds : 300;
}

AiPolicy TeamPolicyService::ai() const
{
    const auto held = policy();
    return held ? held->ai : AiPolicy::builtIn();
}

std::vector<Guid> TeamPolicyService::groupIds() const
{
    std::vector<Guid> ids;
    if (const auto held = policy())
        for (const TeamGroup& group : held->groups)
            ids.push_back(group.id);
    return ids;
}

void TeamPolicyService::addListener(Listener listener)
{
    std::lock_guard lock(m_lock);
    m_listeners.push_back(std::move(listener));
}

void TeamPolicyService::tellListeners()
{
    std::vector<Listener> copy;
    {
        std::lock_guard lock(m_lock);
        copy = m_listeners;
    }
    for (const Listener& listener : copy)
        listener();
}

// ---- refresh ----

void TeamPolicyService::failed(uint64_t refresh, std::string sentence)
{
    {
        std::lock_guard lock(m_lock);
        if (refresh >= m_refreshTold) {
            m_refreshTold = refresh;
            m_lastError = std::move(sentence);
        }
    }
    tellListeners();
}

void TeamPolicyService::succeeded(uint64_t refresh)
{
    std::lock_guard lock(m_lock);
    if (refresh >= m_refreshTold) {
        m_refreshTold = refresh;
        m_lastError.reset();
    }
}

std::optional<std::string> TeamPolicyService::etagToSend(const Snapshot& held, TeamDate now) const
{
    if (held.state != TeamState::Active || !held.policy || !held.documentAt)
        return std::nullopt;
    const double age = secondsSinceEpoch(now) - secondsSinceEpoch(*held.documentAt);
    const double half = static_cast<double>(held.policy->ai.offlineGraceHours) * SecondsPerHour / 2;
    if (age < 0 || age >= half)
        return std::nullopt;
    return held.policy->etag;
}

void TeamPolicyService::pinKeys(TeamPolicy& policy)
{
    std::vector<KeyChange> appeared;
    {
        std::lock_guard pins(m_pinsLock);
        const auto existing = PinRecord::load(m_store, m_orgId);
        PinRecord record = PinRecord::merge(existing, PinRecord::commandMark(m_store, m_orgId), m_orgId, m_userId,
                                            policy, m_now());
        record.save(m_store);
        policy.audit = record.sealingAudit(policy.audit);
        const auto before = existing && existing->userId == m_userId ? existing->unshown() : std::vector<KeyChange>();
        for (const KeyChange& change : record.unshown())
            if (std::find(before.begin(), before.end(), change) == before.end())
                appeared.push_back(change);
    }
    if (!appeared.empty())
        tellLocal("team.keys.changed", changesDetail(appeared));
}

void TeamPolicyService::applyPolicy(TeamPolicy parsed, const JSONValue& answer, TeamDate fetchedAt)
{
    pinKeys(parsed);
    PolicyApplied announce;
    const int64_t version = parsed.ai.version;
    const std::string etagText = parsed.etag;
    {
        std::lock_guard lock(m_lock);
        m_policy = std::make_shared<const TeamPolicy>(std::move(parsed));
        m_state = TeamState::Active;
        m_raw = answer;
        m_lastFetched = fetchedAt;
        m_documentAt = fetchedAt;
        m_held = true;
        if (version != m_appliedVersion) {
            m_appliedVersion = version;
            announce = m_onPolicyApplied;
        }
    }
    if (announce)
        announce(version, etagText);
    saveCache(TeamState::Active);
}

void TeamPolicyService::keep(uint64_t refresh, std::string sentence, const std::string& event, JSONValue detail)
{
    tellLocal(event, detail);
    failed(refresh, std::move(sentence));
}

bool TeamPolicyService::refresh()
{
    uint64_t ticket;
    {
        std::lock_guard lock(m_lock);
        ticket = ++m_refreshesBegun;
    }
    const Snapshot before = snapshot();
    // Without pins (a wipe removed them) the document is asked for whole, so its keys are
    // pinned again.
    const std::optional<std::string> sentEtag = pins() ? etagToSend(before, m_now()) : std::nullopt;
    JSONValue answer;
    try {
        answer = m_api->policyGet(m_orgId, sentEtag);
    } catch (const data::SupabaseError& error) {
        if (data::SupabaseClient::isOffline(error) || error.status() >= 500)
            failed(ticket, "Couldn't reach the server. The last policy keeps applying.");
        else if (error.message() == "not_signed_in")
            failed(ticket, "You are signed out of Ostrel's server.");
        else
            failed(ticket, "The server refused the request (" + error.message() + ").");
        return false;
    } catch (const std::exception&) {
        failed(ticket, "The policy couldn't be refreshed.");
        return false;
    }

    const TeamDate fetchedAt = m_now();
    const JSONObject* object = answer.objectValue();
    const JSONValue* statusMember = object ? object->find("status") : nullptr;
    const bool isText = statusMember && statusMember->kind() == JSONValue::Kind::String;
    const std::string status = isText ? *statusMember->stringValue() : std::string();
    const std::string notUnderstood = "The server's answer wasn't understood.";

    if (status == "ok") {
        auto parsed = TeamPolicy::parse(answer);
        if (!parsed) {
            failed(ticket, notUnderstood);
            return false;
        }
        int64_t floor;
        {
            std::lock_guard lock(m_lock);
            floor = m_appliedVersion;
        }
        if (parsed->ai.version < floor) {
            keep(ticket, "The server sent an older version of your organisation's AI rules (version "
                     + std::to_string(parsed->ai.version) + ") than the one in force here (version "
                     + std::to_string(floor) + "), so the one in force keeps applying.",
                 "team.policy.older",
                 JSONValue::obj({{"offeredVersion", JSONValue(parsed->ai.version)}, {"versionInForce", JSONValue(floor)}}));
            return false;
        }
        applyPolicy(std::move(*parsed), answer, fetchedAt);
    } else if (status == "unchanged") {
        // Only about the document whose etag was sent, and only that it is still current.
        if (!sentEtag || etag() != sentEtag) {
            failed(ticket, notUnderstood);
            return false;
        }
        {
            std::lock_guard lock(m_lock);
            m_lastFetched = fetchedAt;
        }
        saveCache(TeamState::Active);
    } else if (status == "none") {
        if (before.held) {
            // A policy held here is never dropped on the server's word: it stays in force and
            // runs out as an unrefreshed one does.
            std::string sentence = "The server sent no policy for your organisation, although this computer had one. ";
            if (before.policy && before.policy->ai.failClosed)
                sentence += "The last one keeps applying; if this goes on, AI commands pause once it is more than "
                            + std::to_string(before.policy->ai.offlineGraceHours) + " "
                            + plural(before.policy->ai.offlineGraceHours, "hour") + " old.";
            else if (before.policy)
                sentence += "The last one keeps applying.";
            else
                sentence += "AI commands stay paused until your organisation's policy arrives.";
            keep(ticket, std::move(sentence), "team.policy.withheld", JSONValue::obj({{"status", JSONValue("none")}}));
            return false;
        }
        // The organisation sets nothing and this computer never held its policy: unmanaged.
        dropPolicy(TeamState::Unknown, fetchedAt);
    } else if (status == "suspended" || status == "not_member") {
        {
            std::lock_guard lock(m_lock);
            m_held = true;
        }
        dropPolicy(TeamState::AccessCut, fetchedAt);
    } else {
        failed(ticket, notUnderstood);
        return false;
    }
    // Only now that it has succeeded: an earlier failure stands while the outcome is unknown, as
    // another refresh (the poller's, a person's) may be reading it meanwhile.
    succeeded(ticket);
    tellListeners();
    return true;
}

void TeamPolicyService::run(const platform::CancelToken& cancel)
{
    while (!cancel.isCancelled()) {
        refresh();
        if (cancel.waitFor(std::chrono::seconds(pollSeconds())))
            return;
    }
}

// ---- decisions ----

bool TeamPolicyService::expired(const Snapshot& snapshot, TeamDate now)
{
    if (snapshot.state != TeamState::Active)
        return false;
    const AiPolicy& ai = snapshot.policy ? snapshot.policy->ai : AiPolicy::builtIn();
    if (!ai.failClosed)
        return false;
    if (!snapshot.documentAt)
        return true;
    const double since = secondsSinceEpoch(now) - secondsSinceEpoch(*snapshot.documentAt);
    if (-since > SecondsPerHour)
        return true;
    return since > static_cast<double>(ai.offlineGraceHours) * SecondsPerHour;
}

bool TeamPolicyService::offlineExpired() const
{
    return expired(snapshot(), m_now());
}

std::optional<double> TeamPolicyService::hoursSinceFetch() const
{
    const auto fetched = lastFetched();
    if (!fetched)
        return std::nullopt;
    return std::max(0.0, (secondsSinceEpoch(m_now()) - secondsSinceEpoch(*fetched)) / SecondsPerHour);
}

int64_t TeamPolicyService::commandsInLastHour()
{
    const double cutoff = secondsSinceEpoch(m_now()) - SecondsPerHour;
    std::lock_guard lock(m_lock);
    std::erase_if(m_aiRuns, [&](TeamDate at) { return secondsSinceEpoch(at) < cutoff; });
    return static_cast<int64_t>(m_aiRuns.size());
}

std::optional<TeamDate> TeamPolicyService::reserveAiCommand(std::optional<int64_t> cap)
{
    const TeamDate at = m_now();
    const double cutoff = secondsSinceEpoch(at) - SecondsPerHour;
    std::lock_guard lock(m_lock);
    std::erase_if(m_aiRuns, [&](TeamDate run) { return secondsSinceEpoch(run) < cutoff; });
    if (cap && static_cast<int64_t>(m_aiRuns.size()) >= *cap)
        return std::nullopt;
    m_aiRuns.push_back(at);
    return at;
}

void TeamPolicyService::releaseAiCommand(TeamDate at)
{
    std::lock_guard lock(m_lock);
    if (const auto found = std::find(m_aiRuns.begin(), m_aiRuns.end(), at); found != m_aiRuns.end())
        m_aiRuns.erase(found);
}

TeamDecision TeamPolicyService::decide(const std::optional<std::string>& provider, std::string_view agent,
                                       const std::optional<std::string>& command)
{
    const Snapshot held = snapshot();
    switch (held.state) {
    case TeamState::Unknown:
        if (managedWithoutPolicy(held))
            return {TeamAction::Deny, TeamReason::Offline};
        return {TeamAction::Allow, TeamReason::Unmanaged};
    case TeamState::AccessCut:
        return {TeamAction::Deny, TeamReason::Suspended};
    case TeamState::Active:
        break;
    }
    if (expired(held, m_now()))
        return {TeamAction::Deny, TeamReason::Offline};
    const AiPolicy& ai = held.policy ? held.policy->ai : AiPolicy::builtIn();
    std::vector<Guid> groups;
    if (held.policy)
        for (const TeamGroup& group : held.policy->groups)
            groups.push_back(group.id);
    TeamDecision decision = TeamAiDecider::decide(ai, groups, provider, agent, command);
    // Administrators who set no AI rules at all leave the built-in default, which denies.
    if (decision.reason == TeamReason::Default && ai == AiPolicy::builtIn())
        decision.reason = TeamReason::BuiltIn;
    if (decision.action != TeamAction::Deny && ai.maxCommandsPerHour
        && commandsInLastHour() >= *ai.maxCommandsPerHour)
        return {TeamAction::Deny, TeamReason::Rate};
    return decision;
}

std::string TeamPolicyService::explain(const TeamDecision& decision, std::string_view agentName,
                                       const std::optional<std::string>& providerName, int64_t offlineHours,
                                       std::optional<int64_t> cap, std::string_view activity)
{
    const std::string agent(agentName);
    switch (decision.reason) {
    case TeamReason::Suspended:
        return "Your access to your organisation is suspended, so AI tools can't run commands. Ask an administrator.";
    case TeamReason::Offline:
        return "Your organisation's AI rules couldn't be refreshed for more than " + std::to_string(offlineHours) + " "
               + plural(offlineHours, "hour") + ", so AI commands are paused until Ostrel can reach the server.";
    case TeamReason::Rate: {
        const std::string count = cap ? std::to_string(*cap) : "a set number of";
        return "Your organisation allows at most " + count + " " + plural(cap.value_or(2), "AI command")
               + " an hour, and that limit is reached. Try again later.";
    }
    case TeamReason::Pattern:
        return "This command matches one your organisation blocks for AI tools. Run it yourself if you need it.";
    case TeamReason::Rule:
    case TeamReason::Default:
    case TeamReason::Unmanaged:
    case TeamReason::BuiltIn:
        break;
    }
    if (decision.byProvider && providerName)
        return "Your organisation doesn't allow " + *providerName + " to be used with " + agent + ".";
    if (decision.reason == TeamReason::BuiltIn)
        return "Your organisation's administrators haven't allowed AI tools yet, so " + agent + " can't "
               + std::string(activity) + ". An administrator can set the organisation's AI rules.";
    return "Your organisation doesn't allow " + agent + " to " + std::string(activity) + ".";
}

// ---- shared items ----

bool TeamPolicyService::canUseShared(std::string_view kind, const Guid& id, std::string_view right) const
{
    const Snapshot held = snapshot();
    if (held.state == TeamState::AccessCut)
        return false;
    if (held.state != TeamState::Active || !held.policy)
        return true;
    const TeamPolicy& policy = *held.policy;
    if (policy.admin)
        return true;
    constexpr std::string_view Writes[] = {"edit", "delete", "share", "files.write"};
    if (policy.role == "readonly" && std::find(std::begin(Writes), std::end(Writes), right) != std::end(Writes))
        return false;
    for (const TeamGrant& grant : policy.grants)
        if (grant.kind == kind && grant.id == id
            && std::find(grant.rights.begin(), grant.rights.end(), right) != grant.rights.end())
            return true;
    return std::find(policy.roleDefaultRights.begin(), policy.roleDefaultRights.end(), right)
           != policy.roleDefaultRights.end();
}

bool TeamPolicyService::hasGrant(std::string_view kind, const Guid& id) const
{
    const auto held = policy();
    if (!held)
        return false;
    return std::any_of(held->grants.begin(), held->grants.end(),
                       [&](const TeamGrant& grant) { return grant.kind == kind && grant.id == id; });
}

bool TeamPolicyService::isReadOnly() const
{
    const Snapshot held = snapshot();
    return held.state == TeamState::Active && held.policy && held.policy->isReadOnly();
}

void TeamPolicyService::forget()
{
    {
        std::lock_guard writing(m_pinsLock);
        m_store.deleteBlob(cacheBlobName(m_userId, m_orgId));
        std::lock_guard lock(m_lock);
        m_forgotten = true;
        m_policy.reset();
        m_raw.reset();
        m_state = TeamState::Unknown;
        m_lastFetched.reset();
        m_documentAt.reset();
        m_appliedVersion = -1;
        m_held = false;
    }
    tellListeners();
}

std::optional<PinRecord> TeamPolicyService::pins() const
{
    std::lock_guard pins(m_pinsLock);
    auto record = PinRecord::load(m_store, m_orgId);
    return record && record->userId == m_userId ? record : std::nullopt;
}

std::vector<KeyChange> TeamPolicyService::keyChanges() const
{
    const auto record = pins();
    return record ? record->unshown() : std::vector<KeyChange>();
}

void TeamPolicyService::acknowledgeKeyChanges(const std::vector<KeyChange>& shown)
{
    {
        std::lock_guard pins(m_pinsLock);
        auto record = PinRecord::load(m_store, m_orgId);
        if (!record || record->userId != m_userId)
            return;
        record->acknowledge(shown, m_now());
        record->save(m_store);
        std::optional<JSONValue> raw;
        {
            std::lock_guard lock(m_lock);
            raw = m_raw;
        }
        auto policy = raw ? TeamPolicy::parse(*raw) : std::nullopt;
        if (policy) {
            policy->audit = record->sealingAudit(policy->audit);
            std::lock_guard lock(m_lock);
            // Unless another answer was applied meanwhile: it took the pins as they are now.
            if (m_raw == raw && m_state == TeamState::Active)
                m_policy = std::make_shared<const TeamPolicy>(std::move(*policy));
        }
    }
    tellListeners();
}

} // namespace ostrel::core
