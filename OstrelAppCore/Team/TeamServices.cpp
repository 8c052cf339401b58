#include "OstrelAppCore/Team/TeamServices.h"

#include "OstrelAppCore/Team/TeamSessionTracker.h"
#include "OstrelSecurity/LocalStore.h"

#include <algorithm>

namespace ostrel::core {

using data::Guid;
using data::JSONValue;

namespace {

constexpr std::chrono::seconds UploadPause{20};

} // namespace

std::shared_ptr<TeamServices> TeamServices::make(Setup setup)
{
    std::shared_ptr<TeamServices> hub(new TeamServices(std::move(setup)));
    hub->wire();
    return hub;
}

TeamServices::TeamServices(Setup setup)
    : m_storeOwner(std::move(setup.storeOwner)),
      m_api(std::move(setup.api)),
      m_now(setup.now ? std::move(setup.now) : TeamClock(teamNow)),
      m_deviceId(setup.deviceId),
      m_userId(setup.userId),
      m_store(*setup.store),
      m_spoolRoot(setup.store->folder() / "team-rec"),
      m_pause(setup.pause ? std::move(setup.pause)
                          : Pause([](const platform::CancelToken& cancel, std::chrono::seconds length) {
                                return cancel.waitFor(length);
                            })),
      m_poller(std::move(setup.poller))
{
    m_policy = std::make_shared<TeamPolicyService>(m_api, m_store, m_userId, setup.orgId, m_now,
                                                   setup.managedHint ? std::move(setup.managedHint)
                                                                     : std::function<bool()>([] { return false; }));
    m_queue = std::make_shared<TeamAuditQueue>(m_store.folder(), setup.orgId);
    m_audit = std::make_shared<TeamAuditService>(m_policy, m_queue, m_api, m_deviceId, m_now, [box = m_secrets] {
        std::lock_guard lock(box->lock);
        return box->texts;
    });
    m_pump = std::make_shared<TeamRecordingPump>(m_api, m_spoolRoot, setup.orgId,
                                                 [registry = m_registry](const Guid& id) { return registry->isRecording(id); });
    m_gate = std::make_unique<TeamGate>(*m_policy, *m_audit);
}

// The policy service's callbacks hold the hub weakly: they may outlive it.
void TeamServices::wire()
{
    const std::weak_ptr<TeamServices> weak = weak_from_this();
    m_policy->addListener([weak] {
        if (auto hub = weak.lock())
            hub->tellListeners();
    });
    m_policy->setOnPolicyApplied([weak](int64_t version, const std::string& etag) {
        if (auto hub = weak.lock())
            hub->m_audit->log("policy.applied", std::nullopt,
                              {{"policyVersion", JSONValue(version)}, {"etag", JSONValue(etag)}});
    });
}

bool TeamServices::Registry::isRecording(const Guid& id) const
{
    std::lock_guard guard(lock);
    return std::any_of(recorders.begin(), recorders.end(), [&](const auto& recorder) {
        return recorder->id() == id && recorder->state() == TeamRecordingState::Recording;
    });
}

TeamServices::~TeamServices()
{
    stopLoops();
}

void TeamServices::addListener(std::function<void()> listener)
{
    std::lock_guard lock(m_lock);
    m_listeners.push_back(std::move(listener));
}

void TeamServices::tellListeners()
{
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard lock(m_lock);
        copy = m_listeners;
    }
    for (const auto& listener : copy)
        listener();
}

bool TeamServices::canUseShared(std::string_view kind, const Guid& id, std::string_view right) const
{
    return m_policy->canUseShared(kind, id, right);
}

bool TeamServices::grants(std::string_view kind, const Guid& id) const
{
    return m_policy->hasGrant(kind, id);
}

void TeamServices::addSecrets(const std::vector<std::string>& texts)
{
    std::lock_guard lock(m_secrets->lock);
    for (const std::string& text : texts)
        if (std::find(m_secrets->texts.begin(), m_secrets->texts.end(), text) == m_secrets->texts.end())
            m_secrets->texts.push_back(text);
}

std::vector<std::string> TeamServices::secrets() const
{
    std::lock_guard lock(m_secrets->lock);
    return m_secrets->texts;
}

// ---- start and stop ----

void TeamServices::start(const std::string& method, const std::string& appVersion, Loops loops)
{
    stopLoops();
    try {
        m_api->claimSsoMembership();
    } catch (const std::exception&) {
    }
    m_policy->refresh();
    if (m_poller && m_policy->isManaged()) {
        try {
            m_poller->ensureTokenRegistered();
        } catch (const std::exception&) {
        }
    }
    m_audit->log("auth.signin", std::nullopt, {{"method", JSONValue(method)}, {"appVersion", JSONValue(appVersion)}});
    if (loops == Loops::None)
        return;

    std::vector<std::jthread> started;
    // The refresh loop keeps only the policy service alive.
    started.emplace_back([policy = m_policy, pause = m_pause](std::stop_token stop) {
        const platform::CancelToken cancel(stop);
        while (!cancel.isCancelled()) {
            policy->refresh();
            if (pause(cancel, std::chrono::seconds(policy->pollSeconds())))
                return;
        }
    });
    // The upload loop holds the hub weakly and only for the length of a pass.
    started.emplace_back([weak = weak_from_this(), pause = m_pause](std::stop_token stop) {
        const platform::CancelToken cancel(stop);
        while (!cancel.isCancelled()) {
            {
                auto hub = weak.lock();
                if (!hub)
                    return;
                hub->uploadPass(cancel);
            }
            if (pause(cancel, UploadPause))
                return;
        }
    });
    std::lock_guard lock(m_lock);
    m_loops = std::move(started);
}

void TeamServices::uploadPass(const platform::CancelToken& cancel)
{
    std::vector<std::shared_ptr<TeamRecorder>> recorders;
    {
        std::lock_guard lock(m_registry->lock);
        recorders = m_registry->recorders;
    }
    for (const auto& recorder : recorders)
        recorder->tick();
    m_audit->flush(cancel);
    m_pump->pump(cancel);
}

void TeamServices::stopLoops()
{
    std::vector<std::jthread> taken;
    {
        std::lock_guard lock(m_lock);
        taken.swap(m_loops);
    }
    for (auto& loop : taken)
        loop.request_stop();
    // Waits for a pass under way, so nothing of it runs after stop(); a loop that ends the
    // hub itself (its pass held the last reference) cannot wait for itself.
    for (auto& loop : taken)
        if (loop.joinable()) {
            if (loop.get_id() == std::this_thread::get_id())
                loop.detach();
            else
                loop.join();
        }
}

void TeamServices::stop()
{
    m_audit->log("auth.signout", std::nullopt);
    std::vector<std::shared_ptr<TeamRecorder>> recorders;
    {
        std::lock_guard lock(m_registry->lock);
        recorders = m_registry->recorders;
    }
    for (const auto& recorder : recorders)
        recorder->end(TeamRecorder::Ending::Closed);
    stopLoops();
    m_audit->flush();
    m_pump->pump();
}

// ---- sessions and recordings ----

std::shared_ptr<TeamSessionTracker> TeamServices::track()
{
    return std::make_shared<TeamSessionTracker>(weak_from_this(), m_now);
}

std::shared_ptr<TeamRecorder> TeamServices::startRecording(const Guid& session, const std::string& hostName,
                                                           int64_t cols, int64_t rows, TeamRecorder::Secrets readSecrets)
{
    std::shared_ptr<TeamRecorder> recorder;
    {
        // Registered before the pump can ask: a recording begun but not yet registered would
        // be taken for abandoned and closed as aborted.
        std::lock_guard lock(m_registry->lock);
        recorder = TeamRecorder::begin(*m_policy, m_spoolRoot, m_deviceId, session, hostName, cols, rows,
                                       std::move(readSecrets), m_now);
        if (!recorder)
            return nullptr;
        m_registry->recorders.push_back(recorder);
    }
    const std::weak_ptr<TeamServices> weak = weak_from_this();
    recorder->setOnChange([weak] {
        if (auto hub = weak.lock())
            hub->tellListeners();
    });
    m_audit->log("recording.start", session, {{"recordingId", JSONValue(recorder->id().description())}});
    tellListeners();
    return recorder;
}

void TeamServices::endRecording(const std::shared_ptr<TeamRecorder>& recorder, const Guid& session)
{
    recorder->end(TeamRecorder::Ending::Closed);
    {
        std::lock_guard lock(m_registry->lock);
        std::erase(m_registry->recorders, recorder);
    }
    m_audit->log("recording.end", session, {{"recordingId", JSONValue(recorder->id().description())}});
    tellListeners();
}

int64_t TeamServices::activeRecordings() const
{
    std::lock_guard lock(m_registry->lock);
    return std::count_if(m_registry->recorders.begin(), m_registry->recorders.end(),
                         [](const auto& recorder) { return recorder->state() == TeamRecordingState::Recording; });
}

} // namespace ostrel::core
