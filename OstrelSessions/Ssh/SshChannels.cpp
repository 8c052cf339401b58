// The connection's read pump, its channel consumers, the queue of direct-tcpip opens, session
// channel opens and perform(). All of it runs on the connection's queue.
//
// libssh2 keeps its transport read internal. A zero-length read on any open channel does the
// same public work: it processes every packet waiting on the socket (for all channels) and
// reports a transport failure. So the connection keeps the channels it knows of; while it has
// none, see pumpWithoutChannel().

#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelSessions/Ssh/Ssh2Errors.h"
#include "OstrelSessions/Ssh/SshConnectionState.h"

#include <libssh2.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {

using platform::Clock;
using namespace std::chrono_literals;

namespace {

constexpr auto RetryInterval = 15ms;
constexpr unsigned ChannelWindow = 2 * 1024 * 1024;
constexpr unsigned ChannelPacket = 32 * 1024;
// A forward's receive window, chosen by measuring (bench/SshForwardBench.cpp): 2 MiB, what
// OpenSSH's own client opens. A larger one makes OpenSSH's sshd slower, not faster: its session
// process then holds up to the window's worth of data in its buffers and spends its CPU moving
// them, and from about 16 MiB a 256 MiB forward takes several times as long. Dropbear keeps
// the same pace at every size, and a smaller window would cost round trips on a slow link.
constexpr unsigned ForwardWindow = 2 * 1024 * 1024;

// What a direct-tcpip open carries (RFC 4254, 7.2): the target, then the originator.
std::string directTcpipRequest(const std::string& host, int64_t port)
{
    std::string out;
    const auto u32 = [&](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(char((value >> shift) & 0xFF));
    };
    const auto text = [&](std::string_view value) {
        u32(uint32_t(value.size()));
        out.append(value);
    };
    text(host);
    u32(uint32_t(port));
    text("127.0.0.1");
    u32(0);
    return out;
}

Deadline afterSeconds(double seconds)
{
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
}

} // namespace

void ignoreExtendedData(Ssh2Channel* channel)
{
    // The mode holds at once; the flush it starts has nothing to drop on a new channel.
    libssh2_channel_handle_extended_data2(channel, LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
}

void dropOtherExtendedData(Ssh2Channel* channel)
{
    unsigned long queued = 0;
    libssh2_channel_window_read_ex(channel, &queued, nullptr);
    if (queued > 0)
        libssh2_channel_flush_ex(channel, LIBSSH2_CHANNEL_FLUSH_EXTENDED_DATA);
}

void SshConnection::startReadSource()
{
    // Made first and cancelled first: the read source's cancel step closes the socket.
    startWritableWatch();
    const int fd = m_sock;
    m_state->readSource = std::make_unique<platform::FdWatcher>(
        fd, m_queue,
        [weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->pump();
        },
        [fd] { ::close(fd); });
}

void SshConnection::pump()
{
    if (!m_session || !isConnected())
        return;
    if (m_state->channels.empty()) {
        pumpWithoutChannel();
        return;
    }
    // Not a zero-length read: a read resumes its channel's unsent window adjustment and counts
    // it as its own length's (0 here), not the length of the consumer's read that began it,
    // so the library then believed the server's window smaller than the server did, by that
    // read's length, and cut the data the server was entitled to send. Waiting for an end of
    // file only reads the socket, until it has nothing more.
    bool read = false;
    for (Ssh2Channel* channel : m_state->channels) {
        const int rc = libssh2_channel_wait_eof(channel);
        if (rc == LIBSSH2_ERROR_EAGAIN) {
            read = true;
            break;
        }
        if (rc < 0) {
            lost(describeLoss(rc));
            return;
        }
        // 0: that channel had its end of file already and nothing was read.
    }
    if (!read) {
        // Every channel has ended its input, so no window is at stake any more.
        char none[1];
        const ssize_t rc = libssh2_channel_read_ex(m_state->channels.front(), 0, none, 0);
        if (rc < 0 && rc != LIBSSH2_ERROR_EAGAIN) {
            lost(describeLoss(static_cast<int>(rc)));
            return;
        }
    }
    if (lostData())
        return;
    drainAll();
}

// Without a channel the library cannot be asked to read, but the consumers' own calls (a
// remote-forward listener accepting) may read. Whatever is still waiting after their drain
// stays in the socket until a channel comes: the read source rests meanwhile instead of firing
// without end, and an end of file found first is the loss of the connection.
void SshConnection::pumpWithoutChannel()
{
    char byte;
    const ssize_t peeked = ::recv(m_sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        lost(std::string(Ssh2Errors::connectionClosed));
        return;
    }
    drainAll();
    if (!m_session || !m_state->readSource || !m_state->channels.empty())
        return;
    pollfd entry{m_sock, POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) {
        m_state->readSource->suspend();
        m_state->readSuspended = true;
    }
}

void SshConnection::resumeReadSource()
{
    if (m_state->readSuspended && m_state->readSource) {
        m_state->readSuspended = false;
        m_state->readSource->resume();
    }
}

bool SshConnection::lostData()
{
    if (!m_session)
        return false;
    // The library cuts a packet longer than offered as well, and says so the same way.
    const int code = libssh2_session_last_errno(m_session);
    if (code != LIBSSH2_ERROR_CHANNEL_WINDOW_EXCEEDED && code != LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED)
        return false;
    m_queue.async([weak = weak_from_this()] {
        if (const auto self = weak.lock())
            self->lost("The server sent more than the channel allowed, and the excess was lost; "
                       "the connection was closed so that no stream ends as if it were whole.");
    });
    return true;
}

void SshConnection::registerConsumer(std::shared_ptr<SshChannelConsumer> consumer)
{
    m_state->consumers.push_back(std::move(consumer));
    resumeReadSource();
}

void SshConnection::unregisterConsumer(const SshChannelConsumer* consumer)
{
    std::erase_if(m_state->consumers, [consumer](const auto& entry) { return entry.get() == consumer; });
}

void SshConnection::drainAll()
{
    if (!m_session)
        return;
    stepPendingOpens();
    const auto snapshot = m_state->consumers;
    for (const auto& consumer : snapshot)
        consumer->drain();
    if (m_state->retryArmed)
        return;
    const bool wanted = !m_state->pendingOpens.empty() ||
                        std::any_of(m_state->consumers.begin(), m_state->consumers.end(),
                                    [](const auto& consumer) { return consumer->wantsRetry(); });
    if (!wanted)
        return;
    m_state->retryArmed = true;
    m_queue.after(RetryInterval, [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self)
            return;
        self->m_state->retryArmed = false;
        if (self->isConnected())
            self->pump();
    });
}

void SshConnection::adoptChannel(Ssh2Channel* channel)
{
    m_state->channels.push_back(channel);
    resumeReadSource();
}

void SshConnection::freeChannel(Ssh2Channel* channel)
{
    std::erase(m_state->channels, channel);
    if (!m_session || !channel)
        return;
    const Deadline limit = Clock::now() + 2s;
    try {
        while (libssh2_channel_free(channel) == LIBSSH2_ERROR_EAGAIN)
            waitSocket(limit);
    } catch (const std::exception&) {
        // The channel's last messages could not go out in time; the session frees it later.
    }
}

// Dropbear 2022.83 (Debian 12's) closes a new session channel that waits for its command when a
// child process of another channel exits just then, and its assertion "!channel->sent_close"
// then ends the whole connection. A channel we close while its process still runs (SFTP's
// server, an scp) has that process exit moments later, as the next channel opens; waiting for
// the server's own end first takes our channels out of that race.
void SshConnection::endChannel(Ssh2Channel* channel)
{
    if (!m_session || !channel)
        return;
    const Deadline limit = Clock::now() + 2s;
    try {
        while (libssh2_channel_send_eof(channel) == LIBSSH2_ERROR_EAGAIN)
            waitSocket(limit);
        // Answers still owed to requests given up on are read and dropped, so the window stays
        // open and the server gets through them to our end of input.
        char scratch[32768];
        for (;;) {
            const ssize_t n = libssh2_channel_read(channel, scratch, sizeof scratch);
            libssh2_channel_flush_stderr(channel);
            if (n > 0)
                continue;
            if (n != LIBSSH2_ERROR_EAGAIN || libssh2_channel_eof(channel))
                break;
            waitSocket(limit);
        }
        while (libssh2_channel_wait_closed(channel) == LIBSSH2_ERROR_EAGAIN)
            waitSocket(limit);
    } catch (const std::exception&) {
        // The server did not end its side in time; the channel is freed all the same.
    }
}

void SshConnection::openDirectTcpip(PendingOpen open)
{
    m_state->pendingOpens.push_back(std::move(open));
    drainAll();
}

void SshConnection::stepPendingOpens()
{
    if (!m_session)
        return;
    auto& opens = m_state->pendingOpens;
    while (!opens.empty()) {
        PendingOpen& first = opens.front();
        Ssh2Channel* channel = nullptr;
        if (first.session) {
            channel = libssh2_channel_open_ex(m_session, "session", 7, ChannelWindow, ChannelPacket, nullptr, 0);
        } else {
            const std::string request = directTcpipRequest(first.host, first.port);
            channel = libssh2_channel_open_ex(m_session, "direct-tcpip", 12, ForwardWindow, ChannelPacket,
                                              request.data(), unsigned(request.size()));
        }
        if (!channel && libssh2_session_last_errno(m_session) == LIBSSH2_ERROR_EAGAIN)
            return;
        PendingOpen done = std::move(first);
        opens.pop_front();
        if (channel) {
            ignoreExtendedData(channel);
            adoptChannel(channel);
            done.completion(channel, std::nullopt);
        } else {
            done.completion(nullptr, lastError());
        }
    }
}

void SshConnection::settlePendingOpens(Deadline deadline, const CancelToken& cancel)
{
    stepPendingOpens();
    while (!m_state->pendingOpens.empty()) {
        waitSocket(deadline, cancel);
        cancel.throwIfCancelled();
        stepPendingOpens();
    }
}

Ssh2Channel* SshConnection::openSessionChannel(std::optional<uint32_t> receiveWindow, const CancelToken& cancel)
{
    settlePendingOpens(afterSeconds(4 * std::max(5.0, m_options.operationTimeout)), cancel);
    if (!m_session)
        throw SshError("The SSH connection is not open.");
    const Deadline deadline = afterSeconds(m_options.operationTimeout);
    for (;;) {
        Ssh2Channel* channel = libssh2_channel_open_ex(m_session, "session", 7, receiveWindow.value_or(ChannelWindow),
                                                       ChannelPacket, nullptr, 0);
        if (channel) {
            adoptChannel(channel);
            return channel;
        }
        if (const int code = libssh2_session_last_errno(m_session); code != LIBSSH2_ERROR_EAGAIN)
            throw SshError(Ssh2Errors::sentence(code, "The server refused to open a channel."));
        // An open given up on, by a cancel or the deadline, stays begun in the library.
        const auto abandon = [this] {
            m_state->pendingOpens.push_front({{}, 0, [this](Ssh2Channel* given, const std::optional<std::string>&) {
                                                  if (given)
                                                      freeChannel(given);
                                              }, true});
        };
        try {
            waitSocket(deadline, cancel);
        } catch (const SshTimeout&) {
            abandon();
            throw;
        }
        if (cancel.isCancelled()) {
            abandon();
            cancel.throwIfCancelled();
        }
    }
}

void SshConnection::performOnQueue(const std::function<void()>& body)
{
    const auto work = [this, &body] {
        if (!m_session || !isConnected())
            throw SshError("The SSH connection is not open.");
        try {
            settlePendingOpens(afterSeconds(4 * std::max(5.0, m_options.operationTimeout)));
            body();
        } catch (const SshTimeout&) {
            markFilesBroken();
            drainAll();
            throw SshError("The server did not answer in time.");
        } catch (...) {
            drainAll();
            throw;
        }
        drainAll();
    };
    if (m_queue.isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    m_queue.async([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

} // namespace ostrel::sessions
