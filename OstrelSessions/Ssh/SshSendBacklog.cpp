// The connection's outgoing bytes once it is connected. libssh2 1.10 keeps one packet in
// flight for the whole session: a send the socket cuts short leaves it half-sent, and until the
// very call that began it is repeated with the same arguments, every other send (a keep-alive,
// another channel's data, a window adjustment, a reply the library owes the server) is refused
// as bad use, which failed the whole connection whenever the server was slow to read. So the
// library is told that each packet went out whole, and what the socket cannot take yet waits
// here, in order, until the server reads again: a slow server only slows things down. How much
// can wait is bounded by each channel's window and by what its writer keeps in flight (a
// terminal's typing, SFTP's unanswered requests); writers whose source has no end of its own (a
// forward's client, an SCP upload) and a terminal's paste also hold back while sendsHeldBack().

#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelSessions/Ssh/Ssh2Errors.h"
#include "OstrelSessions/Ssh/SshConnectionState.h"

#include <libssh2.h>

#include <cerrno>

#include <sys/socket.h>

namespace ostrel::sessions {

namespace {

// About what the kernel itself keeps for a socket on a fast link; a window's worth (2 MiB)
// of one channel may still come on top from a writer that does not hold back.
constexpr size_t HoldBackAt = size_t{1} << 20;

// More than any writer keeps in flight: a forward's client, an SCP upload and a terminal hold
// back at HoldBackAt, SFTP keeps at most 8 MiB unanswered, a command's input is its caller's.
// What still comes then is the library's answers to the server's own requests, which a server
// that asks without end and never reads would pile up here for as long as it went on; past
// this the connection ends.
constexpr size_t BacklogLimit = size_t{64} << 20;

// Keep-alive intervals in a row in which bytes waited and the server took none of them, before
// it is named lost (as OpenSSH's client gives an unanswering server three). The library counts
// a keep-alive as sent once it is here, so it can no longer tell a gone server from a slow one.
constexpr int StalledIntervalsAllowed = 3;

bool wouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

} // namespace

size_t SshConnection::backlogSize() const
{
    return m_state->backlog.size() - m_state->backlogStart;
}

bool SshConnection::sendsHeldBack() const
{
    return backlogSize() >= HoldBackAt;
}

long SshConnection::acceptSend(int fd, const void* buffer, size_t length, int flags)
{
    State& state = *m_state;
    if (!flushBacklog())
        return -state.sendError;
    size_t sent = 0;
    if (backlogSize() == 0) {
        const ssize_t count = ::send(fd, buffer, length, flags | MSG_NOSIGNAL);
        if (count >= 0) {
            sent = static_cast<size_t>(count);
        } else if (!wouldBlock(errno)) {
            failSends(errno);
            return -state.sendError;
        }
    }
    if (sent < length && backlogSize() + (length - sent) > BacklogLimit) {
        state.backlogOverflowed = true;
        failSends(ENOBUFS);
        return -state.sendError;
    }
    if (sent < length) {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        state.backlog.insert(state.backlog.end(), bytes + sent, bytes + length);
        watchWritable(true);
    }
    return static_cast<long>(length);
}

bool SshConnection::flushBacklog()
{
    State& state = *m_state;
    if (state.sendError)
        return false;
    const bool heldBack = sendsHeldBack();
    while (backlogSize() > 0) {
        const ssize_t count = ::send(m_sock, state.backlog.data() + state.backlogStart, backlogSize(), MSG_NOSIGNAL);
        if (count > 0) {
            state.backlogStart += static_cast<size_t>(count);
            state.backlogTaken += static_cast<uint64_t>(count);
            continue;
        }
        if (count == 0 || wouldBlock(errno))
            break;
        failSends(errno);
        return false;
    }
    if (backlogSize() == 0) {
        state.backlog.clear();
        state.backlogStart = 0;
        watchWritable(false);
    } else if (state.backlogStart >= HoldBackAt && state.backlogStart * 2 >= state.backlog.size()) {
        // Only once the sent part is the larger, so each byte is moved at most once on average.
        state.backlog.erase(state.backlog.begin(), state.backlog.begin() + static_cast<ptrdiff_t>(state.backlogStart));
        state.backlogStart = 0;
    }
    // Whichever wait sent it, the writers that held back go on, after the current call.
    if (heldBack && !sendsHeldBack())
        m_queue.async([weak = weak_from_this()] {
            const auto self = weak.lock();
            if (self && self->isConnected())
                self->drainAll();
        });
    return true;
}

bool SshConnection::serverStoppedReading()
{
    State& state = *m_state;
    const bool waiting = backlogSize() > 0;
    if (waiting && state.waitedAtKeepAlive && state.backlogTaken == state.takenAtKeepAlive)
        ++state.stalledIntervals;
    else
        state.stalledIntervals = 0;
    state.waitedAtKeepAlive = waiting;
    state.takenAtKeepAlive = state.backlogTaken;
    return state.stalledIntervals > StalledIntervalsAllowed;
}

// Also called from inside a library call, so the loss is told once that call has returned.
void SshConnection::failSends(int error)
{
    m_state->sendError = error ? error : EPIPE;
    dropBacklog();
    m_queue.async([weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->lost(self->describeLoss(LIBSSH2_ERROR_SOCKET_SEND));
    });
}

void SshConnection::dropBacklog()
{
    m_state->backlog = Bytes();
    m_state->backlogStart = 0;
    watchWritable(false);
}

void SshConnection::watchWritable(bool on)
{
    State& state = *m_state;
    if (!state.writable || on == state.watchingWritable)
        return;
    state.watchingWritable = on;
    if (on)
        state.writable->resume();
    else
        state.writable->suspend();
}

void SshConnection::socketWritable()
{
    if (m_session && isConnected())
        flushBacklog();
}

void SshConnection::startWritableWatch()
{
    m_state->writable = std::make_unique<platform::FdWatcher>(m_sock, m_queue, platform::FdWatcher::Event::Writable,
                                                              [weak = weak_from_this()] {
                                                                  if (const auto self = weak.lock())
                                                                      self->socketWritable();
                                                              });
    m_state->writable->suspend();
    m_state->watchingWritable = false;
    m_state->holdSends = true;
}

void SshConnection::stopWritableWatch()
{
    State& state = *m_state;
    state.holdSends = false;
    dropBacklog();
    if (state.writable) {
        state.writable->resume();       // a suspended watcher cannot be cancelled cleanly
        state.writable->cancel();
        state.writable.reset();
    }
}

} // namespace ostrel::sessions
