#pragma once
// The port forwards of one SSH connection: local (a listening socket here; each accepted
// connection becomes a direct-tcpip channel to the target), remote (the server listens; each
// connection it accepts arrives as a channel and is connected from here to the target) and
// dynamic (a local SOCKS server; each client names its own target). Every forwarded
// connection runs through its own SshChannelBridge and lives on until it ends by itself.
//
// One per connection (SshConnection::forwards()), holding the connection weakly so that a
// forward never keeps it alive. A forward is listed from a successful start until stop() or
// the end of the connection; a target that cannot be reached only sets its lastError.
//
// Threads: start() blocks its caller (not the connection's queue); stop() and list() may be
// called anywhere; the listeners, accepts and channel opens run on the connection's queue;
// reading SOCKS requests and connecting remote targets run on the shared task pool.

#include "OstrelSessions/Ssh/PortForwardInfo.h"
#include "OstrelSessions/Ssh/PortForwardSpec.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct _LIBSSH2_LISTENER;

namespace ostrel::sessions {

using PortForwardId = std::array<uint8_t, 16>;

class SshPortForwards : public std::enable_shared_from_this<SshPortForwards> {
public:
    using FaultHandler = std::function<void(const PortForwardInfo& info)>;

    explicit SshPortForwards(std::weak_ptr<SshConnection> connection);
    ~SshPortForwards();
    SshPortForwards(const SshPortForwards&) = delete;
    SshPortForwards& operator=(const SshPortForwards&) = delete;

    // Throws SshError, or NetError when a local listening socket cannot be made; a failed
    // start leaves nothing behind.
    PortForwardInfo start(const PortForwardSpec& spec);
    // Whether a forward with that id was running; it is gone from list() at once. The
    // connections it carries live on until they end by themselves, unless `theirConnections`
    // says End: then they are cut too, and any still being opened is cut once it opens.
    enum class Carried : uint8_t { LiveOn, End };
    bool stop(const PortForwardId& id, Carried theirConnections = Carried::LiveOn);
    std::vector<PortForwardInfo> list() const;
    // Told of every fault of a running forward (on the connection's queue or a pool worker).
    void setFaulted(FaultHandler handler);

    // From the connection's teardown, on its queue: ends every forward and empties the list.
    void connectionEnded();

    struct Entry;
    class RemoteListener;

private:
    void setUpRemote(SshConnection& connection, const std::shared_ptr<Entry>& entry);
    void setUpListening(SshConnection& connection, const std::shared_ptr<Entry>& entry);
    void acceptLocal(const std::shared_ptr<Entry>& entry);
    void openForLocal(const std::shared_ptr<Entry>& entry, int fd);
    void openForSocks(const std::shared_ptr<Entry>& entry, int fd);
    void acceptedRemote(Ssh2Channel* channel, const std::shared_ptr<Entry>& entry);
    void shutDown(const std::shared_ptr<Entry>& entry, bool cancelRemote, Carried carried = Carried::LiveOn);
    // On the queue: one forwarded connection of `entry` starts through its own bridge.
    static void carry(const std::shared_ptr<SshConnection>& connection, const std::shared_ptr<Entry>& entry,
                      Ssh2Channel* channel, int fd);
    void fault(const std::shared_ptr<Entry>& entry, const std::string& message);
    PortForwardInfo infoOf(const Entry& entry) const;

    std::weak_ptr<SshConnection> m_connection;
    mutable std::mutex m_lock;      // guards m_entries, each entry's lastError and active, m_faulted
    std::vector<std::shared_ptr<Entry>> m_entries;
    FaultHandler m_faulted;
};

} // namespace ostrel::sessions
