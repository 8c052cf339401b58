#pragma once
// How an organisation's administrators reach this computer: a poll of the backend for
// commands waiting for this device, at a period the backend sets, authenticated by a poll
// token the poller makes and registers itself. The only command is a signed remote wipe,
// checked against the pinned administrator keys; its local half (the organisation's team
// files) happens at once, its vault half when the person's vault is open, and a verified
// wipe that has to wait survives restarts. Every command takes effect once: the commands
// carried out are remembered apart from those refused, so refused ones, however many the
// backend lists, never push a carried-out one out of memory. The poller lives for the whole
// process, across sign-outs; its loop runs on a thread of its own.

#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelAppCore/Team/TeamRights.h"
#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelPlatform/CancelToken.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::security {
class LocalStore;
}
namespace ostrel::vault {
class VaultData;
}

namespace ostrel::core {

class TeamDevicePoller {
public:
    using VaultBody = std::function<WipeCounts(vault::VaultData&)>;
    // Runs the body on the open vault of that person (on the main thread, waiting for it),
    // saves the vault and tells the workspace's listeners; nothing when no vault of that
    // person is open. Callable from any thread but the main one.
    using VaultApplier = std::function<std::optional<WipeCounts>(const data::Guid& userId, const VaultBody& body)>;
    using NoticeHandler = std::function<void(const WipeNotice&)>;

    static constexpr std::string_view tokenBlob = "team-poll-token";
    // Commands carried out (verified), and commands refused or found to have nothing to wipe
    // before any signature was checked: only the second is bounded by eviction.
    static constexpr std::string_view processedBlob = "team-processed";
    static constexpr std::string_view refusedBlob = "team-refused";
    static constexpr std::string_view pendingBlob = "team-wipe-pending";
    static constexpr std::string_view logName = "team-wipe.log";
    static constexpr size_t maxProcessed = 500;
    static constexpr size_t maxAckDetail = 500;

    TeamDevicePoller(std::shared_ptr<TeamApi> api, security::LocalStore& store, data::Guid deviceId, TeamClock now = {});
    TeamDevicePoller(const TeamDevicePoller&) = delete;
    TeamDevicePoller& operator=(const TeamDevicePoller&) = delete;

    void useDevice(const data::Guid& deviceId);
    // None detaches the vault.
    void attachVault(VaultApplier applier);
    // Set once by the owner before the loop starts.
    NoticeHandler onNotice;

    // Registers and stores a poll token for the current device unless one is stored; throws
    // the backend's error.
    void ensureTokenRegistered();
    bool hasToken();
    int64_t pollSeconds() const;
    // One poll: the command elements received; 0 without a token or when the call failed.
    int64_t poll();
    // Polls at once, then every pollSeconds(), until `cancel` ends it (at once, also mid-sleep).
    void run(const platform::CancelToken& cancel);

    void handle(const data::JSONValue& element, const std::string& token);
    // Applies the waiting wipes whose vault is open now.
    void applyPending();
    // The organisation's team files in the store's folder; whether any were there.
    bool wipeLocal(const data::Guid& orgId);
    std::string readLog() const;

private:
    using Map = std::map<std::string, std::string>;
    std::optional<std::string> token();
    data::Guid currentDevice() const;
    std::optional<WipeCounts> tryWipeVault(const data::Guid& orgId, const data::Guid& userId);
    void log(std::string_view id, std::string_view result, std::string_view detail);
    Map loadMap(std::string_view blob);
    void saveMap(std::string_view blob, const Map& map);
    // The refused commands, read once and written once for all the commands of one poll,
    // however many the backend lists.
    struct Refusals {
        std::optional<Map> map;
        bool changed = false;
    };
    Map& refusals(Refusals& batch);
    void finish(Refusals& batch);
    static void remember(Map& map, const std::string& id, const std::string& result);
    void acknowledge(const std::string& token, const data::Guid& command, const std::string& result,
                     const std::string& detail);
    void sendDeferred(const std::string& token, const std::string& key, Map& pending);
    void notify(const data::Guid& orgId, const std::string& result);
    void handleLocked(const data::JSONValue& element, const std::string& token, Refusals& batch);
    void applyPendingLocked();

    const std::shared_ptr<TeamApi> m_api;
    security::LocalStore& m_store;
    const TeamClock m_now;

    // Guards the three fields below; never held across the backend, the applier, the notice
    // or the store.
    mutable std::mutex m_lock;
    data::Guid m_currentDevice;
    VaultApplier m_vault;
    int64_t m_secondsBetween = 300;

    // Held by one command or one pass of the waiting wipes at a time, so the two maps are
    // read and written whole by one of them and a waiting wipe is applied exactly once.
    std::mutex m_commands;
};

} // namespace ostrel::core
