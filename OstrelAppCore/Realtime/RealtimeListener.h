#pragma once
// One websocket to the backend's realtime service for as long as its owner wants it: it joins
// one channel (Phoenix protocol "1.0.0") watching row changes of a list of tables and reports
// each change through `changed`, and the channel's joining and loss through `connected`. It
// never reads the changed rows: a change only says the owner's copy may be stale. Heartbeats
// keep the channel open and carry a refreshed access token to it; after every failure it
// reconnects with a doubling pause until stopped. Nothing is shown or logged.
//
// Threads: start() runs the reconnect loop on a thread of its own, which holds the listener
// until it ends; during a connection a second thread sends the heartbeats. `changed` and
// `connected(true)` are called on the loop's thread, `connected(false)` there or on the thread
// that calls stop(); never on the main thread. One lock guards the loop, the connection, the
// message references and the connected flag; it is never held while waiting, sending or calling.

#include "OstrelAppCore/Realtime/WebSocketTransport.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelData/SupabaseConfig.h"
#include "OstrelPlatform/CancelToken.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core {

class RealtimeListener : public std::enable_shared_from_this<RealtimeListener> {
public:
    // Waits `duration` or until `cancel`; true when cancelled.
    using Sleeper = std::function<bool(std::chrono::nanoseconds duration, const platform::CancelToken& cancel)>;

    // Durations in seconds; each must be finite, not negative and fit a count of nanoseconds
    // (std::invalid_argument otherwise). Starts nothing.
    static std::shared_ptr<RealtimeListener> make(data::SupabaseConfig config, std::shared_ptr<data::SupabaseClient> db,
                                                  std::vector<std::string> tables,
                                                  std::shared_ptr<WebSocketTransport> transport, double heartbeat,
                                                  double firstPause, double maxPause);
    ~RealtimeListener();
    RealtimeListener(const RealtimeListener&) = delete;
    RealtimeListener& operator=(const RealtimeListener&) = delete;

    // Set before start(); read when called.
    std::function<void()> changed;
    std::function<void(bool)> connected;
    // Every wait (heartbeats and pauses) goes through this; the default waits on the clock.
    Sleeper sleeper;

    bool isConnected() const;
    // "realtime:ostrel-" and eight lower-case hex digits, for the listener's whole life.
    const std::string& topic() const { return m_topic; }

    // A loop when none runs; returns at once.
    void start();
    // Ends the loop and the connection (a blocked receive included) and reports a lost
    // channel once; returns without waiting for the loop to end.
    void stop();

    // The websocket address for a backend: wss for https, ws for the loopback http addresses
    // the configuration allows; none for any other address.
    static std::optional<std::string> socketURL(const data::SupabaseConfig& config);

private:
    RealtimeListener(data::SupabaseConfig config, std::shared_ptr<data::SupabaseClient> db,
                     std::vector<std::string> tables, std::shared_ptr<WebSocketTransport> transport,
                     std::chrono::nanoseconds heartbeat, std::chrono::nanoseconds firstPause,
                     std::chrono::nanoseconds maxPause);

    void run(const platform::CancelToken& cancel);
    void connectAndListen(const platform::CancelToken& cancel);
    void beat(const std::shared_ptr<WebSocketConnection>& connection, std::string lastToken,
              const platform::CancelToken& cancel);
    // One incoming text; true when it ends the listen phase.
    bool handle(const std::string& text);
    std::string nextReference();
    void lost();
    void dropConnection(const std::shared_ptr<WebSocketConnection>& connection);

    std::string joinText(const std::string& accessToken);

    const data::SupabaseConfig m_config;
    const std::shared_ptr<data::SupabaseClient> m_db;
    const std::vector<std::string> m_tables;
    const std::shared_ptr<WebSocketTransport> m_transport;
    const std::chrono::nanoseconds m_heartbeat;
    const std::chrono::nanoseconds m_firstPause;
    const std::chrono::nanoseconds m_maxPause;
    const std::string m_topic;

    mutable std::mutex m_lock;
    std::shared_ptr<platform::CancelSource> m_loop;
    std::shared_ptr<WebSocketConnection> m_connection;
    int64_t m_sequence = 0;
    bool m_connected = false;
    std::string m_unansweredBeat;   // the ref of the last heartbeat sent, until its reply is read
};

} // namespace ostrel::core
