// Connecting through a jump host: the jump connection opens a direct-tcpip channel to the
// target, a bridge joins that channel to one end of a local socket pair, and the outer
// connection runs its own SSH session over the other end. The two connections meet only
// through the socket pair, so neither ever waits on the other's queue.

#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelSessions/Ssh/SshChannelBridge.h"
#include "OstrelSessions/Ssh/SshConnectionState.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {

using platform::Clock;

namespace {

// The meeting point of the waiting caller and the open's completion on the jump queue. A
// caller that gave up leaves `abandoned`, and a channel that opens later is freed.
struct TunnelSlot {
    std::mutex mutex;                   // guards the fields below
    std::condition_variable_any signal;
    bool done = false;
    bool abandoned = false;
    int fd = -1;
    std::string error;

    void finish(int socket, std::string text = {})
    {
        {
            std::lock_guard lock(mutex);
            done = true;
            fd = socket;
            error = std::move(text);
        }
        signal.notify_all();
    }
};

} // namespace

int SshConnection::openTunnelSocket(const std::string& host, int64_t port, const CancelToken& cancel)
{
    auto slot = std::make_shared<TunnelSlot>();
    m_queue.async([weak = weak_from_this(), slot, host, port] {
        const auto self = weak.lock();
        if (!self || !self->m_session || !self->isConnected()) {
            slot->finish(-1, "The SSH connection is not open.");
            return;
        }
        self->openDirectTcpip(PendingOpen{
            host, port, [weak, slot](Ssh2Channel* channel, std::optional<std::string> error) {
                const auto jump = weak.lock();
                if (!channel || !jump) {
                    slot->finish(-1, error.value_or("the jump host could not reach it"));
                    return;
                }
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
                    const std::string text = std::strerror(errno);
                    jump->freeChannel(channel);
                    slot->finish(-1, text);
                    return;
                }
                {
                    std::lock_guard lock(slot->mutex);
                    if (slot->abandoned) {
                        ::close(pair[0]);
                        ::close(pair[1]);
                        jump->freeChannel(channel);
                        return;
                    }
                }
                SshChannelBridge::create(jump, channel, pair[0])->start();
                slot->finish(pair[1]);
            }});
    });

    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(5.0, m_options.operationTimeout)));
    std::unique_lock lock(slot->mutex);
    if (!slot->signal.wait_until(lock, cancel.stopToken(), deadline, [&] { return slot->done; })) {
        slot->abandoned = true;
        throw SshError(cancel.isCancelled() ? "The connection attempt was cancelled."
                                            : "The server did not answer in time.");
    }
    if (slot->fd < 0)
        throw SshError(slot->error);
    return slot->fd;
}

int SshConnection::openJumpTunnel(const CancelToken& cancel)
{
    SshOptions jumpOptions = m_options.jumpHost->value();
    if (!jumpOptions.hostKeyVerifier)
        jumpOptions.hostKeyVerifier = m_options.hostKeyVerifier;
    if (!jumpOptions.proxy)
        jumpOptions.proxy = m_options.proxy;
    const std::string hop = fmt::format("{}:{}", jumpOptions.host, jumpOptions.port);
    auto jump = SshConnection::create(std::move(jumpOptions));
    m_queue.sync([&] { m_state->jump = jump; });
    try {
        jump->connect(cancel);
    } catch (const SshConnectError& error) {
        // The person asked for the target: say that a jump host failed, and which. A failure
        // further along a chain of jumps names its own hop already.
        if (error.jumpHost())
            throw;
        throw SshConnectError(error.kind(), error.message(), hop);
    }
    checkCancelled();
    try {
        return jump->openTunnelSocket(m_options.host, m_options.port, cancel);
    } catch (const std::exception& error) {
        if (cancel.isCancelled())
            throw CancelledError("The connection attempt was cancelled.");
        throw SshConnectError(SshFailureKind::Network,
                              fmt::format("Cannot connect to {}:{} through the jump host {}: {}", m_options.host,
                                          m_options.port, hop, error.what()));
    }
}

} // namespace ostrel::sessions
