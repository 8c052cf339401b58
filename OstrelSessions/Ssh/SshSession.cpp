// The shell session: start (pseudo-terminal with UTF-8 input mode, then "shell"), the drain
// that the connection runs on its queue, and the one end step every way out goes through.

#include "OstrelSessions/Ssh/SshSession.h"

#include "OstrelSessions/Sftp/Sftp.h"
#include "OstrelSessions/Ssh/Ssh2Errors.h"
#include "OstrelSessions/Ssh/SshConnectionState.h"
#include "OstrelSessions/Ssh/SshErrors.h"
#include "OstrelSessions/Ssh/SshPortForwards.h"

#include "OstrelPlatform/TaskPool.h"

#include <libssh2.h>

#include <algorithm>
#include <cassert>

namespace ostrel::sessions {

using platform::Clock;
using namespace std::chrono_literals;

namespace {

// RFC 4254 section 8 encoding: IUTF8 (opcode 42, RFC 8160) = 1, then TTY_OP_END.
constexpr char TerminalModes[] = {0x2A, 0x00, 0x00, 0x00, 0x01, 0x00};

int atLeastOne(int64_t value)
{
    return static_cast<int>(std::clamp<int64_t>(value, 1, INT32_MAX));
}

Deadline after(double seconds)
{
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

// Repeats a library call while it would block, waiting on the socket up to `deadline`. A
// failed wait (the deadline, a closed session) ends the attempts; the last answer is returned.
template <class Call> int retryQuietly(SshConnection& connection, Deadline deadline, Call call)
{
    int rc;
    while ((rc = call()) == LIBSSH2_ERROR_EAGAIN) {
        try {
            connection.waitSocket(deadline);
        } catch (const std::exception&) {
            break;
        }
    }
    return rc;
}

} // namespace

SshSession::SshSession(SshOptions options) : SshSession(SshConnection::create(std::move(options)), Connection::Owned) {}

SshSession::SshSession(std::shared_ptr<SshConnection> connection, Connection ownership)
    : m_connection(std::move(connection)),
      m_ownsConnection(ownership == Connection::Owned),
      m_buffer(std::make_unique<uint8_t[]>(ReadBufferSize))
{
}

SshSession::~SshSession() = default;

std::shared_ptr<SshPortForwards> SshSession::forwards() const
{
    return m_connection->forwards();
}

std::shared_ptr<Sftp> SshSession::openSftp()
{
    return m_connection->openSftp();
}

ExecResult SshSession::run(const platform::ShellLine& command, double timeoutSeconds)
{
    return m_connection->run(command, timeoutSeconds);
}

SessionState SshSession::state() const
{
    std::lock_guard lock(m_lock);
    return m_state;
}

void SshSession::connect(const platform::CancelToken& cancel)
{
    {
        std::lock_guard lock(m_lock);
        if (m_state != SessionState::Created)
            throw SessionError(ConnectOnceMessage);
        m_state = SessionState::Connecting;
    }
    try {
        // A shared connection that has been lost or closed cannot connect again; its owner
        // makes a new one.
        if (m_connection->phase() == SshConnection::Phase::Closed)
            throw SshError("The SSH connection is not open.");
        if (!m_connection->isConnected())
            m_connection->connect(cancel);
        m_connection->perform([this] { startShell(); });
    } catch (...) {
        {
            std::lock_guard lock(m_lock);
            m_state = SessionState::Closed;
            m_closedRaised = true;
        }
        // Input kept for a shell that never came.
        m_connection->queue().async([weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->m_ended = true;
                self->m_pendingOut.clear();
            }
        });
        if (m_ownsConnection)
            m_connection->close();
        throw;
    }
    std::lock_guard lock(m_lock);
    if (m_state == SessionState::Connecting)
        m_state = SessionState::Connected;
}

void SshSession::startShell()
{
    {
        std::lock_guard lock(m_lock);
        if (m_state == SessionState::Closed)
            return;
    }
    SshConnection& connection = *m_connection;
    Ssh2Channel* channel = connection.openSessionChannel();
    const SshOptions& options = connection.options();
    const Deadline deadline = after(options.operationTimeout);
    try {
        const std::string& term = options.terminalType;
        int rc;
        while ((rc = libssh2_channel_request_pty_ex(channel, term.data(), static_cast<unsigned>(term.size()),
                                                    TerminalModes, sizeof TerminalModes,
                                                    atLeastOne(options.columns), atLeastOne(options.rows), 0,
                                                    0)) == LIBSSH2_ERROR_EAGAIN)
            connection.waitSocket(deadline);
        if (rc != 0)
            throw SshError(Ssh2Errors::sentence(rc, "The server refused a terminal."));
        while ((rc = libssh2_channel_process_startup(channel, "shell", 5, nullptr, 0)) == LIBSSH2_ERROR_EAGAIN)
            connection.waitSocket(deadline);
        if (rc != 0)
            throw SshError(Ssh2Errors::sentence(rc, "The server refused to start a shell."));
    } catch (...) {
        connection.freeChannel(channel);
        throw;
    }
    {
        // A close() that came in while the shell was starting has already ended the session
        // (or is about to): the late shell is ended at once and never delivers output.
        std::lock_guard lock(m_lock);
        if (m_state == SessionState::Closed || m_closeRequested) {
            connection.freeChannel(channel);
            return;
        }
    }
    m_channel = channel;
    connection.registerConsumer(shared_from_this());
}

void SshSession::write(const std::string& text)
{
    if (text.empty())
        return;
    const SessionState now = state();
    if (now != SessionState::Connected && now != SessionState::Connecting)
        return;
    Bytes bytes(text.begin(), text.end());
    m_connection->queue().async([weak = weak_from_this(), bytes = std::move(bytes)] {
        const auto self = weak.lock();
        if (!self || self->m_ended)
            return;
        if (self->m_channel) {
            self->m_pendingOut.insert(self->m_pendingOut.end(), bytes.begin(), bytes.end());
            self->m_connection->drainAll();
        } else if (self->state() == SessionState::Connecting) {
            // The emulator's answers to start-up queries go out once the shell is there.
            self->m_pendingOut.insert(self->m_pendingOut.end(), bytes.begin(), bytes.end());
        }
    });
}

void SshSession::resize(int cols, int rows)
{
    if (state() != SessionState::Connected)
        return;
    m_connection->queue().async([weak = weak_from_this(), cols, rows] {
        const auto self = weak.lock();
        if (!self || !self->m_channel)
            return;
        Ssh2Channel* channel = self->m_channel;
        // Refused or unanswered, the old size simply stays.
        retryQuietly(*self->m_connection, Clock::now() + 5s, [&] {
            return libssh2_channel_request_pty_size_ex(channel, atLeastOne(cols), atLeastOne(rows), 0, 0);
        });
        self->m_connection->drainAll();
    });
}

void SshSession::close()
{
    {
        std::lock_guard lock(m_lock);
        if (m_state == SessionState::Created || m_state == SessionState::Closed) {
            m_state = SessionState::Closed;
            return;
        }
        m_closeRequested = true;
    }
    m_connection->queue().async([self = shared_from_this()] {
        self->ended(SessionClosed{CloseReason::UserClosed}, true);
        if (self->m_ownsConnection)
            self->closeConnectionLater();
    });
}

SshSession::ReadEnd SshSession::readStream(int stream)
{
    while (!m_readPaused) {
        const ssize_t count =
            libssh2_channel_read_ex(m_channel, stream, reinterpret_cast<char*>(m_buffer.get()), ReadBufferSize);
        // Looked at before the next read, which would say "would block" over it; the
        // connection's loss then ends the session, in its own words.
        if (count > 0 && m_connection->lostData())
            return ReadEnd::Ended;
        if (count > 0) {
            const std::string text = m_decoder.decode(ByteView(m_buffer.get(), static_cast<size_t>(count)));
            if (!text.empty() && output)
                output(text);
            if (!m_channel)
                return ReadEnd::Ended;      // the output handler closed the session
            continue;
        }
        if (count == 0 || count == LIBSSH2_ERROR_EAGAIN)
            return ReadEnd::Drained;
        ended(SessionClosed{CloseReason::ConnectionLost, std::nullopt, m_connection->lastError()}, true);
        return ReadEnd::Ended;
    }
    return ReadEnd::Paused;
}

void SshSession::drain()
{
    if (!m_channel || readStream(0) == ReadEnd::Ended)
        return;
    const ReadEnd errors = readStream(SSH_EXTENDED_DATA_STDERR);
    if (errors == ReadEnd::Ended)
        return;
    if (errors == ReadEnd::Drained)
        dropOtherExtendedData(m_channel);
    const bool paused = m_readPaused;

    // Unless the server is behind with reading the connection: the connection drains its
    // consumers again once it has taken enough.
    while (!m_pendingOut.empty() && !m_connection->sendsHeldBack()) {
        const ssize_t written = libssh2_channel_write_ex(
            m_channel, 0, reinterpret_cast<const char*>(m_pendingOut.data()), m_pendingOut.size());
        if (written > 0) {
            m_pendingOut.erase(m_pendingOut.begin(), m_pendingOut.begin() + written);
            continue;
        }
        if (written == 0 || written == LIBSSH2_ERROR_EAGAIN)
            break;
        // Typed input the shell will never see: the session cannot go on as if it had.
        ended(SessionClosed{CloseReason::ConnectionLost, std::nullopt, m_connection->lastError()}, true);
        return;
    }

    if (paused || libssh2_channel_eof(m_channel) != 1)
        return;   // an end of file comes after the data still waiting
    if (const std::string rest = m_decoder.finish(); !rest.empty() && output) {
        output(rest);
        if (!m_channel)
            return;         // the output handler closed the session
    }
    Ssh2Channel* channel = m_channel;
    SshConnection& connection = *m_connection;
    const Deadline deadline = Clock::now() + 3s;
    if (retryQuietly(connection, deadline, [&] { return libssh2_channel_close(channel); }) == 0)
        retryQuietly(connection, deadline, [&] { return libssh2_channel_wait_closed(channel); });
    char* signal = nullptr;
    libssh2_channel_get_exit_signal(channel, &signal, nullptr, nullptr, nullptr, nullptr, nullptr);
    std::optional<int64_t> exitCode;
    if (signal)
        libssh2_free(connection.session(), signal);
    else
        exitCode = libssh2_channel_get_exit_status(channel);
    ended(SessionClosed{CloseReason::Exited, exitCode}, true);
}

void SshSession::pauseReading()
{
    m_readPaused = true;
}

void SshSession::resumeReading()
{
    if (!m_readPaused.exchange(false))
        return;
    m_connection->queue().async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->m_connection->drainAll();
    });
}

bool SshSession::wantsRetry() const
{
    if (!m_channel)
        return false;
    if (!m_pendingOut.empty() && !m_connection->sendsHeldBack())
        return true;
    if (m_readPaused)
        return false;
    // Every library call that reads the transport (this session's read of its other stream,
    // another channel's drain, a write) may take this channel's data or end of file off the
    // socket into the library's own queue, which no readable socket then announces: without
    // another look the screen waited for the next keep-alive.
    unsigned long queued = 0;
    libssh2_channel_window_read_ex(m_channel, &queued, nullptr);
    return queued > 0 || libssh2_channel_eof(m_channel) == 1;
}

void SshSession::connectionEnded(const std::optional<std::string>& error)
{
    // The teardown frees the library session, and the channel with it.
    m_channel = nullptr;
    ended(SessionClosed{error ? CloseReason::ConnectionLost : CloseReason::UserClosed, std::nullopt, error}, false);
}

void SshSession::ended(const SessionClosed& event, bool free)
{
    if (Ssh2Channel* channel = m_channel) {
        m_channel = nullptr;
        m_connection->unregisterConsumer(this);
        if (free)
            m_connection->freeChannel(channel);
    }
    m_ended = true;
    m_pendingOut.clear();
    bool raise = false;
    {
        std::lock_guard lock(m_lock);
        m_state = SessionState::Closed;
        raise = !m_closedRaised;
        m_closedRaised = true;
    }
    if (raise && closed)
        closed(event);
    if (m_ownsConnection && event.reason != CloseReason::UserClosed)
        closeConnectionLater();
}

void SshSession::closeConnectionLater()
{
    // The connection's teardown waits on its queue, which is where this runs.
    platform::TaskPool::shared().post([connection = m_connection] { connection->close(); });
}

} // namespace ostrel::sessions
