// Starting, accepting on and stopping port forwards. Handlers and completions hold the
// forwards and the connection weakly, the entry strongly, so a forward never keeps its
// connection alive.

#include "OstrelSessions/Ssh/SshPortForwards.h"

#include "OstrelSessions/Ssh/SshConnectionState.h"

#include "OstrelSessions/Net/Net.h"
#include "OstrelSessions/Net/SocksServer.h"
#include "OstrelSessions/Ssh/SshChannelBridge.h"
#include "OstrelSessions/Ssh/SshErrors.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/FdWatcher.h"
#include "OstrelPlatform/TaskPool.h"

#include <fmt/format.h>
#include <libssh2.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {

using platform::Clock;
using namespace std::chrono_literals;

namespace {

constexpr auto SocksRequestLimit = 10s;
constexpr auto RemoteTargetLimit = 15s;
constexpr auto CancelLimit = 2s;
const std::string NotOpen = "The SSH connection is not open.";

PortForwardId newId()
{
    const Bytes random = platform::Crypto::randomBytes(16);
    PortForwardId id{};
    std::copy(random.begin(), random.end(), id.begin());
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);   // version 4
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);   // RFC 4122 variant
    return id;
}

std::string unreachable(const std::string& host, int64_t port, const std::string& why)
{
    return fmt::format("Could not reach {}:{}: {}", host, port, why);
}

void sendReply(int fd, uint8_t version, bool ok)
{
    // One send on the non-blocking socket: the reply is small, and a client that cannot take
    // it is dropped anyway.
    const Bytes reply = SocksServer::reply(version, ok);
    [[maybe_unused]] const ssize_t sent = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

Deadline deadlineAfter(double seconds)
{
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

} // namespace

struct SshPortForwards::Entry {
    PortForwardId id;
    PortForwardSpec spec;
    int64_t boundPort = 0;
    bool active = false;                    // written under the lock
    std::optional<std::string> lastError;   // under the lock
    std::unique_ptr<platform::FdWatcher> listenSource;
    std::shared_ptr<RemoteListener> remote;
    // On the queue only: the connections it carries, and whether a stop cut them.
    std::vector<std::weak_ptr<SshChannelBridge>> bridges;
    bool carriedEnded = false;
};

// The channel consumer that takes the channels the server opens for one remote forward.
class SshPortForwards::RemoteListener : public SshChannelConsumer {
public:
    RemoteListener(std::weak_ptr<SshConnection> connection, _LIBSSH2_LISTENER* listener,
                   std::function<void(Ssh2Channel*)> accepted)
        : m_connection(std::move(connection)), m_listener(listener), m_accepted(std::move(accepted))
    {
    }

    void drain() override
    {
        while (m_listener) {
            Ssh2Channel* channel = libssh2_channel_forward_accept(m_listener);
            if (!channel)
                return;
            m_accepted(channel);
        }
    }

    bool wantsRetry() const override { return false; }

    void connectionEnded(const std::optional<std::string>&) override { m_listener = nullptr; }

    void cancel()
    {
        const auto connection = m_connection.lock();
        if (!m_listener || !connection || !connection->session())
            return;
        _LIBSSH2_LISTENER* listener = m_listener;
        m_listener = nullptr;
        const Deadline limit = Clock::now() + CancelLimit;
        try {
            while (libssh2_channel_forward_cancel(listener) == LIBSSH2_ERROR_EAGAIN)
                connection->waitSocket(limit);
        } catch (const std::exception&) {
            // The server did not confirm in time; the session frees the listener later.
        }
    }

private:
    std::weak_ptr<SshConnection> m_connection;
    _LIBSSH2_LISTENER* m_listener;
    std::function<void(Ssh2Channel*)> m_accepted;
};

SshPortForwards::SshPortForwards(std::weak_ptr<SshConnection> connection) : m_connection(std::move(connection)) {}

SshPortForwards::~SshPortForwards() = default;

void SshPortForwards::setFaulted(FaultHandler handler)
{
    std::lock_guard lock(m_lock);
    m_faulted = std::move(handler);
}

PortForwardInfo SshPortForwards::infoOf(const Entry& entry) const
{
    return PortForwardInfo{entry.id, entry.spec, entry.boundPort, entry.active, entry.lastError};
}

std::vector<PortForwardInfo> SshPortForwards::list() const
{
    std::lock_guard lock(m_lock);
    std::vector<PortForwardInfo> infos;
    infos.reserve(m_entries.size());
    for (const auto& entry : m_entries)
        infos.push_back(infoOf(*entry));
    return infos;
}

PortForwardInfo SshPortForwards::start(const PortForwardSpec& spec)
{
    const auto connection = m_connection.lock();
    if (!connection)
        throw SshError(NotOpen);
    if (spec.kind != PortForwardKind::Dynamic && (!spec.targetHost || spec.targetHost->empty()))
        throw SshError("Local and remote forwards need a destination host.");
    // Specs come from the parser or saved tunnels, but a port out of range must not wrap.
    const auto inRange = [](int64_t port) { return port >= 0 && port <= 65535; };
    if (!inRange(spec.bindPort) || (spec.kind != PortForwardKind::Dynamic && !inRange(spec.targetPort)))
        throw SshError(fmt::format("The port of \"{}\" must be between 0 and 65535.", spec.description()));

    auto entry = std::make_shared<Entry>();
    entry->id = newId();
    entry->spec = spec;
    connection->perform([&] {
        if (spec.kind == PortForwardKind::Remote)
            setUpRemote(*connection, entry);
        else
            setUpListening(*connection, entry);
        std::lock_guard lock(m_lock);
        entry->active = true;
    });
    std::lock_guard lock(m_lock);
    m_entries.push_back(entry);
    return infoOf(*entry);
}

void SshPortForwards::setUpRemote(SshConnection& connection, const std::shared_ptr<Entry>& entry)
{
    Ssh2Session* session = connection.session();
    if (!session)
        throw SshError(NotOpen);
    const PortForwardSpec& spec = entry->spec;
    const Deadline deadline = deadlineAfter(connection.options().operationTimeout);
    int bound = 0;
    _LIBSSH2_LISTENER* listener = nullptr;
    for (;;) {
        listener = libssh2_channel_forward_listen_ex(session, spec.bindHost.c_str(),
                                                     static_cast<int>(spec.bindPort), &bound, 16);
        if (listener || libssh2_session_last_errno(session) != LIBSSH2_ERROR_EAGAIN)
            break;
        connection.waitSocket(deadline);
    }
    if (!listener)
        throw SshError(fmt::format("The server refused to listen on {}:{}: {}", spec.bindHost, spec.bindPort,
                                   connection.lastError()));
    entry->boundPort = bound >= 1 ? bound : spec.bindPort;
    std::weak_ptr<Entry> weakEntry = entry;
    entry->remote = std::make_shared<RemoteListener>(
        m_connection, listener,
        [weakForwards = weak_from_this(), weakEntry, weakConnection = m_connection](Ssh2Channel* channel) {
            const auto forwards = weakForwards.lock();
            const auto held = weakEntry.lock();
            if (forwards && held)
                forwards->acceptedRemote(channel, held);
            else if (const auto owner = weakConnection.lock())
                owner->freeChannel(channel);
        });
    connection.registerConsumer(entry->remote);
}

void SshPortForwards::setUpListening(SshConnection& connection, const std::shared_ptr<Entry>& entry)
{
    const ListeningSocket socket =
        Net::listen(entry->spec.bindHost, static_cast<int>(entry->spec.bindPort));
    entry->boundPort = socket.port;
    const int fd = socket.fd;
    entry->listenSource = std::make_unique<platform::FdWatcher>(
        fd, connection.queue(),
        [weakForwards = weak_from_this(), weakEntry = std::weak_ptr<Entry>(entry)] {
            const auto forwards = weakForwards.lock();
            const auto held = weakEntry.lock();
            if (forwards && held && !forwards->m_connection.expired())
                forwards->acceptLocal(held);
        },
        [fd] { ::close(fd); });
}

void SshPortForwards::acceptLocal(const std::shared_ptr<Entry>& entry)
{
    if (!entry->listenSource)
        return;
    const int listening = entry->listenSource->fd();
    for (;;) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;             // nobody else waiting (or a transient failure the next event retries)
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (entry->spec.kind == PortForwardKind::Dynamic)
            openForSocks(entry, fd);
        else
            openForLocal(entry, fd);
    }
}

void SshPortForwards::openForLocal(const std::shared_ptr<Entry>& entry, int fd)
{
    const auto connection = m_connection.lock();
    const std::string host = entry->spec.targetHost.value_or("");
    const int64_t port = entry->spec.targetPort;
    if (!connection || !connection->session() || !connection->isConnected()) {
        ::close(fd);
        fault(entry, unreachable(host, port, NotOpen));
        return;
    }
    connection->openDirectTcpip(PendingOpen{
        host, port,
        [weakForwards = weak_from_this(), weakConnection = m_connection, entry, fd, host,
         port](Ssh2Channel* channel, std::optional<std::string> error) {
            const auto owner = weakConnection.lock();
            if (channel && owner) {
                carry(owner, entry, channel, fd);
                return;
            }
            ::close(fd);
            if (const auto forwards = weakForwards.lock())
                forwards->fault(entry, unreachable(host, port, error.value_or("the connection is closed")));
        }});
}

void SshPortForwards::openForSocks(const std::shared_ptr<Entry>& entry, int fd)
{
    // Reading the request may take a slow client up to 10 seconds; the queue must not wait.
    platform::TaskPool::shared().post([weakForwards = weak_from_this(), weakConnection = m_connection, entry, fd] {
        SocksRequest request;
        try {
            request = SocksServer::readRequest(fd, Clock::now() + SocksRequestLimit);
        } catch (const std::exception&) {
            ::close(fd);
            return;
        }
        const auto connection = weakConnection.lock();
        if (!connection) {
            ::close(fd);
            return;
        }
        connection->queue().async([weakForwards, weakConnection, entry, fd, request] {
            const auto owner = weakConnection.lock();
            const auto forwards = weakForwards.lock();
            if (!owner || !forwards || !owner->session() || !owner->isConnected()) {
                sendReply(fd, request.version, false);
                ::close(fd);
                if (forwards)
                    forwards->fault(entry, unreachable(request.host, request.port, NotOpen));
                return;
            }
            owner->openDirectTcpip(PendingOpen{
                request.host, request.port,
                [weakForwards, weakConnection, entry, fd, request](Ssh2Channel* channel,
                                                                   std::optional<std::string> error) {
                    sendReply(fd, request.version, channel != nullptr);
                    const auto opened = weakConnection.lock();
                    const auto live = weakForwards.lock();
                    if (channel && opened && live) {
                        carry(opened, entry, channel, fd);
                        return;
                    }
                    if (channel && opened)
                        opened->freeChannel(channel);
                    ::close(fd);
                    if (live)
                        live->fault(entry, unreachable(request.host, request.port,
                                                           error.value_or("the connection is closed")));
                }});
        });
    });
}

void SshPortForwards::acceptedRemote(Ssh2Channel* channel, const std::shared_ptr<Entry>& entry)
{
    const auto connection = m_connection.lock();
    if (!connection)
        return;
    // Adopted at once so that the read pump reads through it while the target is dialled.
    ignoreExtendedData(channel);
    connection->adoptChannel(channel);
    const std::string host = entry->spec.targetHost.value_or("");
    const int64_t port = entry->spec.targetPort;
    platform::TaskPool::shared().post([weakForwards = weak_from_this(), weakConnection = m_connection, entry,
                                       channel, host, port] {
        int fd = -1;
        std::string failure;
        try {
            fd = Net::connect(host, static_cast<int>(port), Clock::now() + RemoteTargetLimit);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        const auto owner = weakConnection.lock();
        if (!owner || weakForwards.expired()) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        owner->queue().async([weakForwards, weakConnection, entry, channel, fd, host, port, failure] {
            const auto live = weakConnection.lock();
            const auto forwards = weakForwards.lock();
            if (!live || !forwards || !live->session()) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            if (fd >= 0) {
                carry(live, entry, channel, fd);
                return;
            }
            live->freeChannel(channel);
            forwards->fault(entry, unreachable(host, port, failure));
        });
    });
}

void SshPortForwards::carry(const std::shared_ptr<SshConnection>& connection, const std::shared_ptr<Entry>& entry,
                            Ssh2Channel* channel, int fd)
{
    const auto bridge = SshChannelBridge::create(connection, channel, fd);
    bridge->start();
    if (entry->carriedEnded) {
        bridge->close(true);   // opened after a stop that cut its forward's connections
        return;
    }
    std::erase_if(entry->bridges, [](const auto& weak) { return weak.expired(); });
    entry->bridges.push_back(bridge);
}

bool SshPortForwards::stop(const PortForwardId& id, Carried theirConnections)
{
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock(m_lock);
        const auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                        [&](const auto& candidate) { return candidate->id == id; });
        if (found == m_entries.end())
            return false;
        entry = *found;
        m_entries.erase(found);
    }
    if (const auto connection = m_connection.lock()) {
        connection->queue().async([weak = weak_from_this(), entry, theirConnections] {
            if (const auto forwards = weak.lock())
                forwards->shutDown(entry, true, theirConnections);
        });
    }
    return true;
}

void SshPortForwards::shutDown(const std::shared_ptr<Entry>& entry, bool cancelRemote, Carried carried)
{
    {
        std::lock_guard lock(m_lock);
        entry->active = false;
    }
    if (carried == Carried::End) {
        entry->carriedEnded = true;
        for (const auto& weak : std::exchange(entry->bridges, {}))
            if (const auto bridge = weak.lock())
                bridge->close(true);
    }
    if (entry->listenSource) {
        entry->listenSource->cancel();      // its cancel step closes the listening socket
        entry->listenSource.reset();
    }
    if (auto remote = std::move(entry->remote)) {
        entry->remote.reset();
        if (const auto connection = m_connection.lock())
            connection->unregisterConsumer(remote.get());
        if (cancelRemote)
            remote->cancel();
        else
            remote->connectionEnded(std::nullopt);
    }
}

void SshPortForwards::connectionEnded()
{
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(m_lock);
        entries.swap(m_entries);
    }
    // The session is ending: remote listeners go with it and are not cancelled.
    for (const auto& entry : entries)
        shutDown(entry, false);
}

void SshPortForwards::fault(const std::shared_ptr<Entry>& entry, const std::string& message)
{
    PortForwardInfo info;
    FaultHandler handler;
    {
        std::lock_guard lock(m_lock);
        entry->lastError = message;
        info = infoOf(*entry);
        handler = m_faulted;
    }
    if (handler)
        handler(info);
}

} // namespace ostrel::sessions
