#pragma once
// The tunnels sheet of one saved client: the forwards running on its SSH connection
// (refreshed every second, published only when they change), the tunnels saved in its options
// to start with every connection, and a form that starts a local, remote or dynamic forward
// and may save it. Forwards belong to the connection and outlive the sheet.
//
// Home: the main thread; held by std::shared_ptr. Connecting and starting a forward block on
// workers, each holding the model until it ends; their results come back on the main queue.

#include "Ostrel/UI/Published.h"

#include "OstrelData/ClientRows.h"
#include "OstrelPlatform/SerialQueue.h"
#include "OstrelSessions/Ssh/PortForwardInfo.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::sessions {
class SshConnection;
}

namespace ostrel::app {

class AppState;

class TunnelsModel : public std::enable_shared_from_this<TunnelsModel> {
public:
    static constexpr std::chrono::milliseconds refreshInterval{1000};
    static constexpr const char* connecting = "Connecting\u2026";
    static constexpr const char* notConnected = "This client isn't connected.";
    static constexpr const char* startedNote = "Tunnel started.";
    static constexpr const char* notSavedPrefix = "Started, but not saved to the client: ";
    static constexpr const char* notChangedPrefix = "Couldn't change the client: ";
    static constexpr const char* vaultClosed = "The vault isn't open.";

    TunnelsModel(const std::shared_ptr<AppState>& app, data::ClientRow client);
    ~TunnelsModel();
    TunnelsModel(const TunnelsModel&) = delete;
    TunnelsModel& operator=(const TunnelsModel&) = delete;

    const std::weak_ptr<AppState> app;
    data::ClientRow client;
    Published<std::string> kind{"local"};
    Published<std::string> listenPort{"8080"};
    Published<std::string> target{"localhost:80"};
    Published<bool> keep{false};
    Published<std::string> note{connecting};
    Published<bool> noteIsError{false};
    Published<std::vector<sessions::PortForwardInfo>> active;
    Published<std::vector<data::TunnelSpec>> saved;
    Published<bool> connected{false};
    // Changes whenever the title's client may have changed.
    Published<std::string> clientName;
    std::shared_ptr<sessions::SshConnection> connection;

    // When the sheet comes on screen: finds the connection once, and starts the refresh.
    void start();
    void stopRefresh();
    bool refreshing() const { return !m_timer.isCancelled(); }
    void render();
    void startTunnel();
    void stop(const std::array<uint8_t, 16>& id);
    void forget(const data::TunnelSpec& tunnel);

    // The running row's text: the forward, the port it listens on when it differs, its fault.
    static std::string line(const sessions::PortForwardInfo& info);

private:
    void save(data::TunnelSpec tunnel);
    data::ClientOptions currentOptions() const;
    bool store(const data::ClientOptions& options, const std::string& failure);
    void setNote(std::string text, bool isError);

    platform::ScheduledTask m_timer;
    bool m_sought = false;
};

} // namespace ostrel::app
