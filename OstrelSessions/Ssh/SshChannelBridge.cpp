// The copying loop of a bridge: channel to socket, then socket to channel, each direction
// ending on its own (end of stream on one side becomes a half-close on the other).

#include "OstrelSessions/Ssh/SshChannelBridge.h"

#include "OstrelPlatform/FdWatcher.h"

#include <libssh2.h>

#include <cassert>
#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {

namespace {

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

std::shared_ptr<SshChannelBridge> SshChannelBridge::create(const std::shared_ptr<SshConnection>& connection,
                                                           Ssh2Channel* channel, int fd)
{
    return std::make_shared<SshChannelBridge>(Private{}, connection, channel, fd);
}

SshChannelBridge::SshChannelBridge(Private, const std::shared_ptr<SshConnection>& connection,
                                   Ssh2Channel* channel, int fd)
    : m_connection(connection), m_channel(channel), m_fd(fd)
{
}

SshChannelBridge::~SshChannelBridge()
{
    // A bridge that never started still owns its socket.
    if (!m_source && m_fd >= 0 && !m_closed)
        ::close(m_fd);
}

void SshChannelBridge::start()
{
    const auto connection = m_connection.lock();
    if (!connection)
        return;
    assert(connection->queue().isCurrent());
    connection->registerConsumer(shared_from_this());
    const int fd = m_fd;
    // Made first and cancelled first: the read watcher's cancel step closes the socket.
    m_writable = std::make_unique<platform::FdWatcher>(fd, connection->queue(), platform::FdWatcher::Event::Writable,
                                                       [weak = weak_from_this()] {
                                                           if (const auto self = weak.lock())
                                                               self->socketWritable();
                                                       });
    m_writable->suspend();
    m_source = std::make_unique<platform::FdWatcher>(
        fd, connection->queue(),
        [weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->socketReadable();
        },
        [fd] { ::close(fd); });
    drain();
}

void SshChannelBridge::watchWritable(bool on)
{
    if (!m_writable || on == m_watchingWritable)
        return;
    m_watchingWritable = on;
    if (on)
        m_writable->resume();
    else
        m_writable->suspend();
}

void SshChannelBridge::socketWritable()
{
    if (m_closed)
        return;
    watchWritable(false);
    if (const auto connection = m_connection.lock())
        connection->drainAll();
}

void SshChannelBridge::suspendSource()
{
    if (m_source && !m_sourceSuspended) {
        m_source->suspend();
        m_sourceSuspended = true;
    }
}

void SshChannelBridge::resumeSource()
{
    if (m_source && m_sourceSuspended) {
        m_source->resume();
        m_sourceSuspended = false;
    }
}

void SshChannelBridge::socketReadable()
{
    if (m_closed || m_socketEnded)
        return;
    if (!m_toChannel.empty()) {
        // The channel must take what is waiting first; the socket keeps the rest meanwhile.
        suspendSource();
        return;
    }
    const ssize_t count = ::recv(m_fd, m_toChannel.bytes.data(), m_toChannel.bytes.size(), 0);
    if (count > 0) {
        m_toChannel.filled(static_cast<size_t>(count));
    } else if (count == 0) {
        m_socketEnded = true;
        suspendSource();
    } else if (!wouldBlock(errno)) {
        close();
        return;
    }
    // Through the connection, so that bytes the channel cannot take yet arm its retry timer.
    if (const auto connection = m_connection.lock())
        connection->drainAll();
}

void SshChannelBridge::halfClose()
{
    if (m_toSocket.empty() && !m_shutSocket) {
        m_shutSocket = true;
        ::shutdown(m_fd, SHUT_WR);
    }
}

void SshChannelBridge::drain()
{
    if (m_closed || !m_channel || m_connection.expired())
        return;

    // Channel to socket.
    for (;;) {
        if (!m_toSocket.empty()) {
            const ssize_t sent = ::send(m_fd, m_toSocket.data(), m_toSocket.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                m_toSocket.consumed(static_cast<size_t>(sent));
                continue;
            }
            if (sent < 0 && wouldBlock(errno)) {
                watchWritable(true);    // socketWritable() drains again once there is room
                break;
            }
            close();
            return;
        }
        if (m_channelEnded) {
            halfClose();
            break;
        }
        const ssize_t read = libssh2_channel_read_ex(m_channel, 0, reinterpret_cast<char*>(m_toSocket.bytes.data()),
                                                     m_toSocket.bytes.size());
        if (read > 0) {
            m_toSocket.filled(static_cast<size_t>(read));
            continue;
        }
        if (read == LIBSSH2_ERROR_EAGAIN)
            break;
        if (read < 0) {
            close();
            return;
        }
        if (libssh2_channel_eof(m_channel) == 1) {
            m_channelEnded = true;
            halfClose();
        }
        break;
    }

    // Socket to channel.
    while (!m_toChannel.empty()) {
        const ssize_t written = libssh2_channel_write_ex(
            m_channel, 0, reinterpret_cast<const char*>(m_toChannel.data()), m_toChannel.size());
        if (written > 0) {
            m_toChannel.consumed(static_cast<size_t>(written));
            continue;
        }
        if (written == 0 || written == LIBSSH2_ERROR_EAGAIN)
            break;
        close();
        return;
    }
    if (m_toChannel.empty()) {
        if (!m_socketEnded) {
            resumeSource();
        } else if (!m_sentEof) {
            const int rc = libssh2_channel_send_eof(m_channel);
            if (rc == 0) {
                m_sentEof = true;
            } else if (rc != LIBSSH2_ERROR_EAGAIN) {
                close();
                return;
            }
        }
    }

    if (m_channelEnded && m_toSocket.empty() && m_socketEnded && m_sentEof)
        close();
}

// Bytes for a full socket wait for its writable event, not for the connection's retry timer;
// bytes the channel cannot take yet (its window, the connection's own socket) do.
bool SshChannelBridge::wantsRetry() const
{
    if (m_closed)
        return false;
    if (!m_toChannel.empty())
        return true;
    if (!m_toSocket.empty() && !m_watchingWritable)
        return true;
    return m_socketEnded && !m_sentEof;
}

void SshChannelBridge::close()
{
    if (m_closed)
        return;
    m_closed = true;
    // Keeps this object alive to the end even when unregistering drops the last reference.
    const auto self = shared_from_this();
    if (m_writable) {
        m_writable->resume();          // a suspended watcher cannot be cancelled cleanly
        m_writable->cancel();
        m_writable.reset();
    }
    if (m_source) {
        // A suspended watcher cannot be cancelled cleanly.
        resumeSource();
        m_source->cancel();             // its cancel step closes the socket
        m_source.reset();
    } else if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    if (m_channel) {
        if (const auto connection = m_connection.lock()) {
            connection->unregisterConsumer(this);
            connection->freeChannel(m_channel);
        }
    }
    m_channel = nullptr;
    if (onClose)
        onClose();
}

void SshChannelBridge::connectionEnded(const std::optional<std::string>&)
{
    // The library session is going away and takes the channel with it.
    m_channel = nullptr;
    close();
}

} // namespace ostrel::sessions
