#include "OstrelSessions/Stream/StreamSessionBase.h"

#include "OstrelSessions/SystemError.h"

#include "OstrelPlatform/FdWatcher.h"
#include "OstrelPlatform/SerialQueue.h"

#include <cerrno>
#include <stop_token>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {

using platform::CancelToken;
using platform::FdWatcher;
using platform::SerialQueue;

namespace {
constexpr size_t ReadSize = 16384;
constexpr int FullBufferWaitMs = 250;
} // namespace

StreamSessionBase::StreamSessionBase()
    : m_writer(std::make_shared<SerialQueue>("ostrel.stream.write")),
      m_reader(std::make_shared<SerialQueue>("ostrel.stream.read"))
{
}

StreamSessionBase::~StreamSessionBase()
{
    std::unique_ptr<FdWatcher> source;
    {
        std::lock_guard lock(m_mutex);
        source = std::move(m_readSource);
    }
    cancelSource(std::move(source));
}

SessionState StreamSessionBase::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool StreamSessionBase::isClosing() const
{
    std::lock_guard lock(m_mutex);
    return m_closing;
}

void StreamSessionBase::connect(const CancelToken& cancel)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state != SessionState::Created)
            throw SessionError(ConnectOnceMessage);
        m_state = SessionState::Connecting;
    }
    auto failConnect = [this] {
        std::lock_guard lock(m_mutex);
        m_closedRaised = true;
        m_closing = true;
        m_state = SessionState::Closed;
    };
    if (cancel.isCancelled()) {
        failConnect();
        cancel.throwIfCancelled();
    }

    int fd;
    try {
        std::stop_callback forward(cancel.stopToken(), [this] { m_opening.cancel(); });
        fd = openTransport(m_opening.token());
    } catch (...) {
        {
            // A close() during the open has already reported userClosed: nothing to throw.
            std::lock_guard lock(m_mutex);
            if (m_closing && !cancel.isCancelled())
                return;
        }
        failConnect();
        throw;
    }

    auto writer = m_writer;
    std::weak_ptr<StreamSessionBase> weak = weak_from_this();
    auto source = std::make_unique<FdWatcher>(fd, *m_reader,
        [weak] {
            if (auto self = weak.lock())
                self->readAvailable();
        },
        [writer, fd] { writer->async([fd] { ::close(fd); }); });
    {
        std::lock_guard lock(m_mutex);
        if (!m_closing) {
            m_fd = fd;
            if (m_state == SessionState::Connecting)
                m_state = SessionState::Connected;
            m_readSource = std::move(source);
            if (m_readPaused || m_backlog.holdsReading())
                m_readSource->suspend();
        }
    }
    cancelSource(std::move(source));   // only when a close() came first
}

void StreamSessionBase::pauseReading()
{
    std::lock_guard lock(m_mutex);
    m_readPaused = true;
    applyReadHold();
}

void StreamSessionBase::resumeReading()
{
    std::lock_guard lock(m_mutex);
    m_readPaused = false;
    applyReadHold();
}

void StreamSessionBase::applyReadHold()
{
    if (!m_readSource)
        return;
    if (m_readPaused || m_backlog.holdsReading())
        m_readSource->suspend();
    else
        m_readSource->resume();
}

size_t StreamSessionBase::writeBacklog() const
{
    std::lock_guard lock(m_mutex);
    return m_backlog.bytes();
}

bool StreamSessionBase::isReadingHeldForBacklog() const
{
    std::lock_guard lock(m_mutex);
    return m_backlog.holdsReading();
}

void StreamSessionBase::cancelSource(std::unique_ptr<FdWatcher> source)
{
    if (source)
        source->cancel();
}

void StreamSessionBase::readAvailable()
{
    int fd;
    {
        std::lock_guard lock(m_mutex);
        fd = m_fd;
    }
    if (fd < 0)
        return;
    uint8_t buffer[ReadSize];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        onBytesReceived(ByteView(buffer, size_t(n)));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    const int error = errno;
    if (const std::string rest = m_decoder.finish(); !rest.empty() && output)
        output(rest);
    if (n == 0)
        finish(endOfStream());
    else
        finish(transportFailed(error));
}

void StreamSessionBase::onBytesReceived(ByteView bytes)
{
    emitBytes(bytes);
}

Bytes StreamSessionBase::encodeOutgoing(const std::string& text)
{
    return toBytes(text);
}

SessionClosed StreamSessionBase::endOfStream() const
{
    return {CloseReason::Exited};
}

SessionClosed StreamSessionBase::transportFailed(int error) const
{
    return {CloseReason::ConnectionLost, std::nullopt, systemErrorText(error)};
}

int StreamSessionBase::openTransport(const CancelToken&)
{
    throw SessionError("This transport can't be opened.");
}

void StreamSessionBase::resize(int, int) {}

void StreamSessionBase::emitBytes(ByteView bytes)
{
    const std::string text = m_decoder.decode(bytes);
    if (!text.empty() && output)
        output(text);
}

void StreamSessionBase::write(const std::string& text)
{
    if (text.empty() || state() != SessionState::Connected)
        return;
    send(encodeOutgoing(text));
}

void StreamSessionBase::send(Bytes bytes)
{
    if (bytes.empty())
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_backlog.add(bytes.size()))
            applyReadHold();
    }
    m_writer->async([weak = weak_from_this(), bytes = std::move(bytes)] {
        if (auto self = weak.lock()) {
            self->writeNow(bytes);
            self->written(bytes.size());
        }
    });
}

// Also counts bytes dropped because the session ended: they no longer wait.
void StreamSessionBase::written(size_t count)
{
    std::lock_guard lock(m_mutex);
    if (m_backlog.remove(count))
        applyReadHold();
}

void StreamSessionBase::writeNow(const Bytes& bytes)
{
    int fd;
    auto stillOpen = [this] {
        std::lock_guard lock(m_mutex);
        return !m_closing && m_state != SessionState::Closed;
    };
    {
        std::lock_guard lock(m_mutex);
        if (m_closing || m_state == SessionState::Closed || m_fd < 0)
            return;
        fd = m_fd;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        // send() keeps a peer that went away from raising SIGPIPE; a serial device is no socket.
        const ssize_t n = m_plainWrites
            ? ::write(fd, bytes.data() + written, bytes.size() - written)
            : ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += size_t(n);
        } else if (n == 0) {
            finish({CloseReason::ConnectionLost, std::nullopt, "the connection was closed"});
            return;
        } else if (errno == ENOTSOCK && !m_plainWrites) {
            m_plainWrites = true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN) {
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, FullBufferWaitMs);
            if (!stillOpen())
                return;
        } else {
            finish(transportFailed(errno));
            return;
        }
    }
}

void StreamSessionBase::finish(const SessionClosed& event)
{
    std::unique_ptr<FdWatcher> source;
    bool closing;
    {
        std::lock_guard lock(m_mutex);
        source = std::move(m_readSource);
        closing = m_closing;
    }
    cancelSource(std::move(source));
    if (!closing)
        raiseClosed(event);
}

void StreamSessionBase::raiseClosed(const SessionClosed& event)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closedRaised)
            return;
        m_closedRaised = true;
        m_state = SessionState::Closed;
    }
    if (closed)
        closed(event);
}

void StreamSessionBase::close()
{
    SessionState was;
    std::unique_ptr<FdWatcher> source;
    {
        std::lock_guard lock(m_mutex);
        was = m_state;
        m_closing = true;
        source = std::move(m_readSource);
        if (m_state != SessionState::Connecting && m_state != SessionState::Connected)
            m_state = SessionState::Closed;
    }
    if (was == SessionState::Connecting)
        m_opening.cancel();
    cancelSource(std::move(source));
    if (was == SessionState::Connecting || was == SessionState::Connected)
        raiseClosed({CloseReason::UserClosed});
}

} // namespace ostrel::sessions
