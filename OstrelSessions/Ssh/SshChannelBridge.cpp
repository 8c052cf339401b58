// The copying loop of a bridge: channel to socket, then socket to channel, each direction
// ending on its own (end of stream on one side becomes a half-close on the other).

#include "OstrelSessions/Ssh/SshChannelBridge.h"

#include "OstrelPlatform/FdWatcher.h"

#include <libssh2.h>

#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {

namespace {

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

// Writes the socket on a thread of its own once a stream is busy: for a forward moving data as
// fast as the server sends it, the connection's thread is what bounds the speed, and the copy
// into the socket was its largest cost after the channel's decryption (bench/SshForwardBench.cpp).
// One buffer at a time, handed over whole and sent whole; the end of each is told through
// done(), a descriptor the bridge watches on the queue, so this thread never holds the
// connection (it could otherwise end up the last to let it go, and wait for itself).
class SshChannelBridge::Sender {
public:
    explicit Sender(int fd)
        : m_fd(fd), m_wake(::eventfd(0, EFD_CLOEXEC)), m_done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        m_thread = std::thread([this] { run(); });
    }
    // Stops at once (a send waiting for room is woken) and waits for the thread.
    ~Sender()
    {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        const uint64_t one = 1;
        [[maybe_unused]] const auto woken = ::write(m_wake, &one, sizeof one);
        m_thread.join();
        ::close(m_wake);
        ::close(m_done);
    }
    // Readable once a buffer was sent; read() it before looking at busy().
    int done() const { return m_done; }
    void read() const
    {
        uint64_t count;
        [[maybe_unused]] const auto taken = ::read(m_done, &count, sizeof count);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    bool busy() const
    {
        std::lock_guard lock(m_lock);
        return m_busy;
    }
    // The socket refused a send: the bridge closes.
    bool failed() const
    {
        std::lock_guard lock(m_lock);
        return m_failed;
    }
    // Takes `pending`'s bytes, giving it back the empty buffer sent before. Only while not busy.
    void take(Pending& pending)
    {
        {
            std::lock_guard lock(m_lock);
            std::swap(m_buffer, pending);
            m_busy = true;
        }
        m_changed.notify_all();
    }

private:
    void run()
    {
        for (;;) {
            {
                std::unique_lock lock(m_lock);
                m_changed.wait(lock, [&] { return m_busy || m_stop; });
                if (m_stop)
                    return;
            }
            // The buffer is this thread's until it is handed back.
            bool failed = false;
            while (!m_buffer.empty()) {
                const ssize_t sent = ::send(m_fd, m_buffer.data(), m_buffer.size(), MSG_NOSIGNAL);
                if (sent > 0) {
                    m_buffer.consumed(static_cast<size_t>(sent));
                    continue;
                }
                if (sent < 0 && wouldBlock(errno)) {
                    pollfd waits[2] = {{m_fd, POLLOUT, 0}, {m_wake, POLLIN, 0}};
                    ::poll(waits, 2, -1);
                    if (waits[1].revents)
                        return;     // stopped
                    continue;
                }
                failed = true;
                break;
            }
            {
                std::lock_guard lock(m_lock);
                m_busy = false;
                m_failed = failed;
            }
            const uint64_t one = 1;
            [[maybe_unused]] const auto told = ::write(m_done, &one, sizeof one);
        }
    }

    int m_fd;
    int m_wake;
    int m_done;
    mutable std::mutex m_lock;      // guards m_busy, m_failed, m_stop (and hands m_buffer over)
    std::condition_variable m_changed;
    Pending m_buffer;
    bool m_busy = false;
    bool m_failed = false;
    bool m_stop = false;
    std::thread m_thread;
};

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
    m_senderDone.reset();
    m_sender.reset();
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
    if (m_toSocket.empty() && !(m_sender && m_sender->busy()) && !m_shutSocket) {
        m_shutSocket = true;
        ::shutdown(m_fd, SHUT_WR);
    }
}

void SshChannelBridge::startSender()
{
    const auto connection = m_connection.lock();
    if (!connection)
        return;
    m_sender = std::make_unique<Sender>(m_fd);
    m_senderDone = std::make_unique<platform::FdWatcher>(m_sender->done(), connection->queue(), [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || !self->m_sender)
            return;
        self->m_sender->read();
        if (const auto live = self->m_connection.lock())
            live->drainAll();
    });
}

bool SshChannelBridge::drainToSocket()
{
    for (;;) {
        if (m_sender && m_sender->failed()) {
            close();
            return false;
        }
        if (!m_toSocket.empty() && m_sender) {
            if (m_sender->busy())
                break;      // the end of its send drains again
            m_sender->take(m_toSocket);
            continue;
        }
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
            return false;
        }
        if (m_channelEnded) {
            halfClose();
            break;
        }
        const ssize_t read = libssh2_channel_read_ex(m_channel, 0, reinterpret_cast<char*>(m_toSocket.bytes.data()),
                                                     m_toSocket.bytes.size());
        if (const auto connection = m_connection.lock(); connection && connection->lostData()) {
            close(true);
            return false;
        }
        if (read > 0) {
            m_toSocket.filled(static_cast<size_t>(read));
            // A read that filled the largest buffer: the stream is busy, and the socket gets a
            // thread of its own.
            if (!m_sender && static_cast<size_t>(read) == MaxBufferSize)
                startSender();
            continue;
        }
        if (read == LIBSSH2_ERROR_EAGAIN)
            break;
        if (read < 0) {
            // The stream did not end: its reader must not take what came for the whole of it.
            close(true);
            return false;
        }
        if (libssh2_channel_eof(m_channel) == 1) {
            m_channelEnded = true;
            halfClose();
        }
        break;
    }
    return true;
}

void SshChannelBridge::drain()
{
    const auto connection = m_connection.lock();
    if (m_closed || !m_channel || !connection)
        return;
    if (!drainToSocket())
        return;

    // Socket to channel, unless the server is behind with reading the connection: then the
    // client waits, until the connection drains its consumers again.
    while (!m_toChannel.empty() && !connection->sendsHeldBack()) {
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

    if (m_channelEnded && m_toSocket.empty() && !(m_sender && m_sender->busy()) && m_socketEnded && m_sentEof)
        close();
}

// Bytes for a full socket wait for its writable event, not for the connection's retry timer;
// bytes the channel cannot take yet (its window, the connection's own socket) do.
bool SshChannelBridge::wantsRetry() const
{
    if (m_closed)
        return false;
    if (!m_toChannel.empty()) {
        const auto connection = m_connection.lock();
        return connection && !connection->sendsHeldBack();
    }
    if (!m_toSocket.empty() && !m_watchingWritable && !m_sender)
        return true;
    if (m_socketEnded && !m_sentEof)
        return true;
    if (!m_toSocket.empty() || m_channelEnded || !m_channel)
        return false;
    // Another channel's calls, or this bridge's own write, may have taken the server's bytes or
    // end of file off the connection's socket into the library's queue, which no readable
    // socket then announces: the reply would wait for the next keep-alive.
    unsigned long queued = 0;
    libssh2_channel_window_read_ex(m_channel, &queued, nullptr);
    return queued > 0 || libssh2_channel_eof(m_channel) == 1;
}

void SshChannelBridge::close(bool reset)
{
    if (m_closed)
        return;
    m_closed = true;
    if (reset && m_fd >= 0) {
        const linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    // Keeps this object alive to the end even when unregistering drops the last reference.
    const auto self = shared_from_this();
    // Its thread ends before the socket closes, so no send can reach a descriptor used again.
    if (m_senderDone) {
        m_senderDone->cancel();
        m_senderDone.reset();
    }
    m_sender.reset();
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
    // The library session is going away and takes the channel with it. A stream that had not
    // ended is cut, whether the connection was lost or closed here, and its reader must not
    // take it for the whole of it.
    m_channel = nullptr;
    close(!m_channelEnded);
}

} // namespace ostrel::sessions
