#pragma once
// The organisation services of one signed-in member of one organisation: the policy service,
// the audit spool and service, the recording pump, the gate, the live recordings and the
// session secrets. Between start() and stop() it runs two loops on threads of their own: the
// policy refresh, and the upload (recorders' due chunks, the audit spool, the recording
// pump). It is also how the application asks the organisation's rights (TeamRights).
// Listeners are called with no lock of the hub held, on whatever thread made the change.

#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelAppCore/Team/TeamAudit.h"
#include "OstrelAppCore/Team/TeamDevicePoller.h"
#include "OstrelAppCore/Team/TeamGate.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelAppCore/Team/TeamRecorder.h"
#include "OstrelAppCore/Team/TeamRecordingPump.h"
#include "OstrelAppCore/Team/TeamRights.h"
#include "OstrelAppCore/Team/TeamTime.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::security {
class LocalStore;
}

namespace ostrel::core {

class TeamSessionTracker;

class TeamServices final : public TeamRights, public std::enable_shared_from_this<TeamServices> {
public:
    // A loop's pause; true when it ended by cancellation. Tests give one that does not wait.
    using Pause = std::function<bool(const platform::CancelToken&, std::chrono::seconds)>;
    enum class Loops : uint8_t { Start, None };

    struct Setup {
        std::shared_ptr<TeamApi> api;
        security::LocalStore* store = nullptr;
        data::Guid userId;
        data::Guid orgId;
        data::Guid deviceId;
        TeamClock now;                             // the system clock when empty
        std::function<bool()> managedHint;         // answers false when empty
        std::shared_ptr<TeamDevicePoller> poller;  // optional; the hub does not run it
        Pause pause;                               // a cancellable wait when empty
        // Whatever owns `store`, kept until the hub is gone: its loops and queued work use the
        // store to the end.
        std::shared_ptr<const void> storeOwner;
    };

    static std::shared_ptr<TeamServices> make(Setup setup);
    // Stops the loops: a hub gone without stop() leaves nothing running with the member's token.
    ~TeamServices() override;
    TeamServices(const TeamServices&) = delete;
    TeamServices& operator=(const TeamServices&) = delete;

    const std::shared_ptr<TeamPolicyService>& policy() const { return m_policy; }
    const std::shared_ptr<TeamAuditService>& audit() const { return m_audit; }
    TeamGate& gate() const { return *m_gate; }
    const std::shared_ptr<TeamDevicePoller>& poller() const { return m_poller; }
    const std::shared_ptr<TeamRecordingPump>& pump() const { return m_pump; }
    TeamDate now() const { return m_now(); }
    const std::filesystem::path& spoolRoot() const { return m_spoolRoot; }

    void addListener(std::function<void()> listener);
    // The sign-in sequence; blocks on the backend, so it belongs off the main thread.
    void start(const std::string& method, const std::string& appVersion, Loops loops = Loops::Start);
    // Ends the recordings, stops the loops, and flushes and pumps once more.
    void stop();

    std::shared_ptr<TeamSessionTracker> track();
    std::shared_ptr<TeamRecorder> startRecording(const data::Guid& session, const std::string& hostName, int64_t cols,
                                                 int64_t rows, TeamRecorder::Secrets secrets);
    void endRecording(const std::shared_ptr<TeamRecorder>& recorder, const data::Guid& session);
    int64_t activeRecordings() const;
    // The session secrets the audit service masks out of every event; kept once each.
    void addSecrets(const std::vector<std::string>& secrets);
    std::vector<std::string> secrets() const;
    bool isManaged() const { return m_policy->isManaged(); }

    // TeamRights, over the policy service.
    data::Guid orgId() const override { return m_policy->orgId(); }
    bool isMember() const override { return m_policy->isManaged(); }
    bool isReadOnly() const override { return m_policy->isReadOnly(); }
    bool canUseShared(std::string_view kind, const data::Guid& id, std::string_view right) const override;
    bool grants(std::string_view kind, const data::Guid& id) const override;

private:
    explicit TeamServices(Setup setup);
    void wire();
    void tellListeners();
    void stopLoops();
    void uploadPass(const platform::CancelToken& cancel);

    // First, so it goes last: the store must outlive everything below.
    const std::shared_ptr<const void> m_storeOwner;
    const std::shared_ptr<TeamApi> m_api;
    const TeamClock m_now;
    const data::Guid m_deviceId;
    const data::Guid m_userId;
    security::LocalStore& m_store;
    const std::filesystem::path m_spoolRoot;
    const Pause m_pause;
    const std::shared_ptr<TeamDevicePoller> m_poller;

    // Shared with the pump and the audit service, which may outlive the hub.
    struct Registry {
        mutable std::mutex lock;   // guards recorders
        std::vector<std::shared_ptr<TeamRecorder>> recorders;
        bool isRecording(const data::Guid& id) const;
    };
    struct SecretsBox {
        mutable std::mutex lock;   // guards texts
        std::vector<std::string> texts;
    };
    const std::shared_ptr<Registry> m_registry = std::make_shared<Registry>();
    const std::shared_ptr<SecretsBox> m_secrets = std::make_shared<SecretsBox>();
    // Guards m_loops and m_listeners.
    mutable std::mutex m_lock;
    std::vector<std::jthread> m_loops;
    std::vector<std::function<void()>> m_listeners;

    std::shared_ptr<TeamPolicyService> m_policy;
    std::shared_ptr<TeamAuditQueue> m_queue;
    std::shared_ptr<TeamAuditService> m_audit;
    std::shared_ptr<TeamRecordingPump> m_pump;
    std::unique_ptr<TeamGate> m_gate;
};

} // namespace ostrel::core
