#pragma once
// The application's end of the token guide: at most one guide session at a time, the guide
// socket served while a session lives (and for a grace period after, so the host can fetch the
// end message), the requests the native host relays from the browser extension, and the
// session's ends: by the person, the extension, the host, a refused message or the timer.
// Callers come from any thread; one lock guards the state and is never held while the audit
// or change callbacks run. Timers and the delayed socket stop run on a background queue,
// never the GUI event loop. Make it with std::make_shared: timers and the server hold it weakly.

#include "OstrelAI/Json/JSON.h"
#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Guide/Guide.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/SerialQueue.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

struct RuleResult {
    std::string rule;
    std::string status;
    std::vector<std::string> names;
    bool operator==(const RuleResult&) const = default;
};

struct GuideSession {
    using Time = std::chrono::system_clock::time_point;

    int64_t id = 0;
    Guide guide;
    Time startedAt;
    Time expiresAt;
    std::optional<std::string> step;
    bool extensionSeen = false;
    std::vector<RuleResult> results;
    std::optional<std::string> endedBecause;
    std::optional<std::string> error;

    GuideSession(Guide guide, Time startedAt, Time expiresAt);
    bool isRunning() const { return !endedBecause; }
    // "Waiting for the browser extension.", "Step n of m." or "Guide running."
    std::string status() const;
    bool operator==(const GuideSession&) const = default;
};

class GuideStartError : public ostrel::Error {
public:
    using Error::Error;
};

class GuideService : public std::enable_shared_from_this<GuideService> {
public:
    using Audit = std::function<void(const std::string& kind, const std::string& event,
                                     const std::optional<std::string>& target,
                                     const std::optional<data::JSONValue>& detail)>;
    using Clock = std::function<GuideSession::Time()>;

    static constexpr const char* socketVariable = "OSTREL_GUIDE_SOCKET";
    static constexpr double defaultTimeout = 1800;
    static constexpr double grace = 5;
    static constexpr const char* inUse = "Another Ostrel is already answering the browser guide.";

    // OSTREL_GUIDE_SOCKET when set and not empty, else "guide.sock" beside the control socket.
    static std::string defaultSocket();

    struct Options {
        Audit audit;
        std::optional<double> timeout;       // seconds; none: defaultTimeout
        Clock now;                           // none: the system clock
        std::optional<std::string> socket;   // none: defaultSocket()
        double grace = GuideService::grace;  // seconds the socket is served after an end
    };
    explicit GuideService(Options options);
    ~GuideService();
    GuideService(const GuideService&) = delete;
    GuideService& operator=(const GuideService&) = delete;

    const std::string& socketPath() const { return m_socket; }
    void onChange(std::function<void()> changed);
    std::optional<GuideSession> current() const;
    // Throws GuideStartError while a session runs, or the socket layer's SocketError.
    GuideSession start(const Guide& guide);
    // Ends the running session; nothing when none runs.
    void end(const std::string& reason, const std::optional<std::string>& error = std::nullopt);
    // Cancels the running session and stops the timer and the socket at once.
    void close();
    // One request of the guide socket.
    ControlBridge::Reply handle(const std::string& tool, const ai::JSONObject& args);

private:
    struct Ended {
        GuideSession session;
        std::string reason;
    };
    std::vector<ai::JSONObject> handleLocked(const std::string& tool, const ai::JSONObject& args,
                                             std::vector<Ended>& ended);
    std::vector<ai::JSONObject> messageLocked(const ai::JSONObject& message, std::vector<Ended>& ended);
    std::optional<GuideSession> endLocked(const std::string& reason, const std::optional<std::string>& error);
    void finishEnd(const GuideSession& session, const std::string& reason);
    void notifyChanged();
    std::vector<ai::JSONObject> takeOutboxLocked();
    ai::JSONObject guideMessageLocked() const;
    static platform::SerialQueue& timers();

    const Audit m_audit;
    const double m_timeout;
    const Clock m_now;
    const std::string m_socket;
    const double m_grace;

    // Guards every field below; never held while m_audit or m_changed runs, nor while a
    // server that is going away is stopped.
    mutable std::mutex m_mutex;
    std::vector<ai::JSONObject> m_outbox;
    std::shared_ptr<ControlBridge::Server> m_server;
    platform::ScheduledTask m_timer;
    std::optional<GuideSession> m_current;
    int64_t m_nextId = 1;
    std::function<void()> m_changed;
};

} // namespace ostrel::core
