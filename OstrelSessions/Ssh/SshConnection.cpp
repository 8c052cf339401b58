// The connection's lifecycle: connect (socket, handshake, host key, sign-in), keep-alive,
// loss, orderly close. Every library call runs on the connection's queue; a wait lasts until
// its descriptor is ready or the operation's deadline, and a cancel wakes it at once.

#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelSessions/Ssh/Ssh2Errors.h"
#include "OstrelSessions/Ssh/LibSsh2.h"
#include "OstrelSessions/Net/Net.h"
#include "OstrelSessions/Net/ProxyClient.h"
#include "OstrelSessions/Ssh/SshConnectionState.h"
#include "OstrelSessions/Ssh/SshGreeting.h"
#include "OstrelSessions/Keys/SshKeyLoader.h"
#include "OstrelSessions/Ssh/SshPortForwards.h"
#include "OstrelPlatform/Text.h"

#include "OstrelPlatform/PollWait.h"

#include <fmt/format.h>
#include <libssh2.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stop_token>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {

using platform::Clock;
using namespace std::chrono_literals;

namespace {

// The peer has closed its side (or reset it): nothing more will come.
bool peerHasClosed(int fd)
{
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && (errno == ECONNRESET || errno == EPIPE));
}

// A server that has not taken the goodbye by then will not: well short of the 2 s a cancel
// promises, as a cancel may close a stalled connection on its way out.
constexpr auto TeardownLimit = 1500ms;

std::string endpoint(const SshOptions& options)
{
    return fmt::format("{}:{}", options.host, options.port);
}

SshConnectError timedOut(const SshOptions& options)
{
    return SshConnectError(SshFailureKind::Timeout, endpoint(options) + " did not answer in time.");
}

CancelledError cancelledError()
{
    return CancelledError("The connection attempt was cancelled.");
}

Deadline deadlineAfter(double seconds)
{
    const auto limit = std::chrono::duration<double>(std::max(0.0, seconds));
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
}

// The direction the library is blocked on (reading when it is blocked on nothing).
short blockedEvents(Ssh2Session* session)
{
    const int directions = libssh2_session_block_directions(session);
    short events = POLLIN;
    if (directions & LIBSSH2_SESSION_BLOCK_OUTBOUND) {
        events = POLLOUT;
        if (directions & LIBSSH2_SESSION_BLOCK_INBOUND)
            events |= POLLIN;
    }
    return events;
}

} // namespace

std::shared_ptr<SshConnection> SshConnection::create(SshOptions options)
{
    return std::make_shared<SshConnection>(Private{}, std::move(options));
}

SshConnection::SshConnection(Private, SshOptions options)
    : m_options(std::move(options)), m_state(std::make_unique<State>())
{
    libssh2Ready();
}

SshConnection::~SshConnection()
{
    // No task of the queue can reach this object any more (they hold it weakly), so the
    // handles are released here without waiting.
    m_state->keepAlive.cancel();
    if (m_state->writable) {
        m_state->writable->resume();    // a suspended watcher cannot be cancelled cleanly
        m_state->writable->cancel();
        m_state->writable.reset();
    }
    if (m_session) {
        libssh2_session_set_blocking(m_session, 0);
        libssh2_session_free(m_session);
        m_session = nullptr;
    }
    if (m_state->readSource) {
        m_state->readSource->cancel();
        m_state->readSource.reset();
    } else if (m_sock >= 0) {
        ::close(m_sock);
    }
}

bool SshConnection::isConnected() const
{
    return phase() == Phase::Connected;
}

SshConnection::Phase SshConnection::phase() const
{
    std::lock_guard lock(m_state->lock);
    return m_state->phase;
}

std::optional<HostKeyInfo> SshConnection::acceptedHostKey() const
{
    std::lock_guard lock(m_state->lock);
    return m_state->acceptedHostKey;
}

std::shared_ptr<SshConnection> SshConnection::jumpConnection()
{
    std::shared_ptr<SshConnection> jump;
    if (m_queue.isCurrent())
        jump = m_state->jump;
    else
        m_queue.sync([&] { jump = m_state->jump; });
    return jump;
}

SshConnection::LossHandlerId SshConnection::onConnectionLost(LossHandler handler)
{
    std::lock_guard lock(m_state->lock);
    const LossHandlerId id = m_state->nextHandlerId++;
    m_state->lossHandlers.emplace(id, std::move(handler));
    return id;
}

void SshConnection::removeConnectionLostHandler(LossHandlerId id)
{
    std::lock_guard lock(m_state->lock);
    m_state->lossHandlers.erase(id);
}

void SshConnection::checkCancelled() const
{
    if (m_state->connectCancel.isCancelled())
        throw cancelledError();
}

void SshConnection::connect(const CancelToken& cancel)
{
    {
        std::lock_guard lock(m_state->lock);
        if (m_state->phase != Phase::Idle)
            throw SshError("connect() may be called only once per connection.");
        m_state->phase = Phase::Connecting;
    }
    auto& source = m_state->connectCancel;
    std::exception_ptr failure;
    {
        // The caller's cancel reaches the attempt only while it runs.
        const std::stop_callback onCancel(cancel.stopToken(), [&source] { source.cancel(); });
        try {
            // Every key is read whole (and decrypted) before anything is sent, so a wrong
            // passphrase is told as one, and a passphrase's derivation runs once per connect.
            for (const SshAuth& auth : m_options.auth) {
                if (const auto* key = std::get_if<PrivateKeyAuth>(&auth))
                    m_state->keys.push_back(SshKeyLoader::unlock(key->key, source.token()));
            }
            const int fd = m_options.jumpHost ? openJumpTunnel(source.token()) : openSocket(source.token());
            Bytes greeting;
            try {
                greeting = readIdentification(fd, source.token());
            } catch (...) {
                ::close(fd);
                throw;
            }
            m_queue.sync([this, fd, &greeting] { handshakeAndAuthenticate(fd, std::move(greeting)); });
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (!failure)
        return;
    const bool wasCancelled = source.isCancelled();
    close();
    if (wasCancelled)
        throw cancelledError();
    std::rethrow_exception(failure);
}

int SshConnection::openSocket(const CancelToken& cancel)
{
    const Deadline deadline = deadlineAfter(m_options.connectTimeout);
    const int port = static_cast<int>(m_options.port);
    int fd = -1;
    if (!m_options.proxy) {
        try {
            fd = Net::connect(m_options.host, port, deadline, cancel);
        } catch (const NetError& error) {
            if (error.timedOut())
                throw timedOut(m_options);
            throw SshConnectError(SshFailureKind::Network,
                                  "Cannot connect to " + endpoint(m_options) + ": " + error.message());
        }
    } else {
        const SshProxy& proxy = *m_options.proxy;
        const std::string name = platform::Text::asciiUppercased(toString(proxy.type));
        const std::string proxyEnd = fmt::format("{}:{}", proxy.host, proxy.port);
        try {
            fd = Net::connect(proxy.host, static_cast<int>(proxy.port), deadline, cancel);
            const ProxyLogin login{proxy.username, proxy.password};
            switch (proxy.type) {
            case SshProxyType::Socks4: ProxyClient::socks4(fd, login, m_options.host, port, deadline, cancel); break;
            case SshProxyType::Socks5: ProxyClient::socks5(fd, login, m_options.host, port, deadline, cancel); break;
            case SshProxyType::Http: ProxyClient::http(fd, login, m_options.host, port, deadline, cancel); break;
            }
        } catch (const ProxyRefusedError& error) {
            if (fd >= 0)
                ::close(fd);
            throw SshConnectError(SshFailureKind::Network,
                                  fmt::format("The {} proxy {} couldn't reach {}: {}", name, proxyEnd,
                                              endpoint(m_options), error.message()));
        } catch (const NetError& error) {
            if (fd >= 0)
                ::close(fd);
            throw SshConnectError(SshFailureKind::Network,
                                  fmt::format("Cannot connect through the {} proxy {}: {}", name, proxyEnd,
                                              error.message()));
        } catch (...) {
            if (fd >= 0)
                ::close(fd);
            throw;
        }
    }
    // The server speaks first: wait for its banner, or for a cancel.
    platform::WaitEnd end;
    try {
        end = platform::waitReady(fd, POLLIN, deadline, cancel);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (end == platform::WaitEnd::Ready)
        return fd;
    ::close(fd);
    if (end == platform::WaitEnd::TimedOut)
        throw timedOut(m_options);
    throw cancelledError();
}

Bytes SshConnection::readIdentification(int fd, const CancelToken& cancel)
{
    // The key exchange, this included, gets the connect time limit; the person's answers
    // later get the sign-in one.
    const Deadline deadline = deadlineAfter(m_options.connectTimeout);
    platform::PollWait waiter(cancel);
    Bytes received;
    for (;;) {
        const SshGreeting::Scan scan = SshGreeting::scan(received);
        switch (scan.verdict) {
        case SshGreeting::Verdict::Found:
            received.erase(received.begin(), received.begin() + static_cast<ptrdiff_t>(scan.start));
            return received;
        case SshGreeting::Verdict::NotSsh:
            throw SshConnectError(SshFailureKind::Protocol,
                                  endpoint(m_options) + " does not answer as an SSH server.");
        case SshGreeting::Verdict::NotVersion2:
            throw SshConnectError(SshFailureKind::Protocol,
                                  endpoint(m_options) + " does not speak version 2 of the SSH protocol.");
        case SshGreeting::Verdict::NeedMore:
            break;
        }
        switch (waiter.wait(fd, POLLIN, deadline)) {
        case platform::WaitEnd::Ready: break;
        case platform::WaitEnd::TimedOut: throw timedOut(m_options);
        case platform::WaitEnd::Cancelled: throw cancelledError();
        }
        uint8_t buffer[4096];
        const ssize_t count = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (count == 0)
            throw SshConnectError(SshFailureKind::Network,
                                  "Cannot connect to " + endpoint(m_options) +
                                      ": the server closed the connection before it identified itself");
        if (count < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            throw SshConnectError(SshFailureKind::Network,
                                  "Cannot connect to " + endpoint(m_options) + ": " + std::strerror(errno));
        }
        received.insert(received.end(), buffer, buffer + count);
    }
}

namespace {

extern "C" ssize_t receiveForLibrary(libssh2_socket_t fd, void* buffer, size_t length, int flags, void** abstract)
{
    return static_cast<SshConnection*>(*abstract)->transportReceive(fd, buffer, length, flags);
}

extern "C" ssize_t sendForLibrary(libssh2_socket_t fd, const void* buffer, size_t length, int flags, void** abstract)
{
    return static_cast<SshConnection*>(*abstract)->transportSend(fd, buffer, length, flags);
}

} // namespace

long SshConnection::transportReceive(int fd, void* buffer, size_t length, int flags)
{
    State& state = *m_state;
    if (state.guardIo && (state.connectCancel.isCancelled() || Clock::now() >= state.ioDeadline))
        return -EAGAIN;
    ssize_t count;
    if (state.greetingServed < state.greeting.size()) {
        count = static_cast<ssize_t>(std::min(length, state.greeting.size() - state.greetingServed));
        std::memcpy(buffer, state.greeting.data() + state.greetingServed, static_cast<size_t>(count));
        state.greetingServed += static_cast<size_t>(count);
    } else {
        count = ::recv(fd, buffer, length, flags);
        if (count < 0)
            return -errno;
    }
    if (state.guardIo && state.received.size() < State::receivedCap) {
        const auto* bytes = static_cast<const uint8_t*>(buffer);
        const size_t kept = std::min(static_cast<size_t>(count), State::receivedCap - state.received.size());
        state.received.insert(state.received.end(), bytes, bytes + kept);
    }
    return count;
}

long SshConnection::transportSend(int fd, const void* buffer, size_t length, int flags)
{
    const State& state = *m_state;
    if (state.guardIo && (state.connectCancel.isCancelled() || Clock::now() >= state.ioDeadline))
        return -EAGAIN;
    if (state.holdSends)
        return acceptSend(fd, buffer, length, flags);
    const ssize_t count = ::send(fd, buffer, length, flags | MSG_NOSIGNAL);
    return count < 0 ? -errno : count;
}

void SshConnection::handshakeAndAuthenticate(int fd, Bytes greeting)
{
    assert(m_queue.isCurrent());
    m_sock = fd;
    m_session = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
    if (!m_session)
        throw SshConnectError(SshFailureKind::Protocol,
                              "SSH connection to " + m_options.host + " failed: out of memory.");
    libssh2_session_set_blocking(m_session, 0);
    m_state->greeting = std::move(greeting);
    m_state->guardIo = true;
    m_state->connectWake.emplace(m_state->connectCancel.token());
    libssh2_session_callback_set(m_session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&receiveForLibrary));
    libssh2_session_callback_set(m_session, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&sendForLibrary));
    struct EndGuard {
        State& state;
        ~EndGuard()
        {
            state.guardIo = false;
            state.connectWake.reset();
            state.ioDeadline = Deadline::max();
            state.received = Bytes();
        }
    } endGuard{*m_state};
    try {
        const Deadline transport = deadlineAfter(m_options.connectTimeout);
        m_state->ioDeadline = transport;
        handshake(transport);
        // One sign-in deadline bounds the host-key question and the sign-in, which may both
        // wait for the person.
        const Deadline deadline = deadlineAfter(m_options.promptTimeout);
        m_state->ioDeadline = deadline;
        verifyHostKey(deadline);
        authenticate(deadline);
    } catch (const SshTimeout&) {
        throw timedOut(m_options);
    }
    startKeepAlive();
    startReadSource();
    std::lock_guard lock(m_state->lock);
    if (m_state->phase != Phase::Connecting || m_state->connectCancel.isCancelled())
        throw cancelledError();
    m_state->phase = Phase::Connected;
}

// A server that holds a key of a type the person already trusts is asked for that type first;
// left to choose, it would pick one the vault has never seen, and the connect would put the
// first-use question about a host whose key is known.
void SshConnection::preferKnownHostKeyTypes()
{
    if (m_options.hostKeyTypes.empty())
        return;
    const char** algorithms = nullptr;
    const int count = libssh2_session_supported_algs(m_session, LIBSSH2_METHOD_HOSTKEY, &algorithms);
    if (count <= 0 || !algorithms)
        return;
    const std::vector<std::string> supported(algorithms, algorithms + count);
    libssh2_free(m_session, static_cast<void*>(algorithms));
    std::vector<std::string> order;
    const auto add = [&](const std::string& method) {
        if (std::find(supported.begin(), supported.end(), method) != supported.end()
            && std::find(order.begin(), order.end(), method) == order.end())
            order.push_back(method);
    };
    for (const auto& type : m_options.hostKeyTypes) {
        // An RSA key is one key type under three signature methods.
        if (type == "ssh-rsa") {
            add("rsa-sha2-512");
            add("rsa-sha2-256");
        }
        add(type);
    }
    if (order.empty())
        return;
    for (const auto& method : supported)
        add(method);
    std::string preference;
    for (const auto& method : order)
        preference += (preference.empty() ? "" : ",") + method;
    libssh2_session_method_pref(m_session, LIBSSH2_METHOD_HOSTKEY, preference.c_str());
}

void SshConnection::handshake(Deadline deadline)
{
    preferKnownHostKeyTypes();
    int rc;
    while ((rc = libssh2_session_handshake(m_session, m_sock)) == LIBSSH2_ERROR_EAGAIN)
        waitSocket(deadline);
    if (rc == 0)
        return;
    if (rc == LIBSSH2_ERROR_TIMEOUT || rc == LIBSSH2_ERROR_SOCKET_TIMEOUT)
        throw timedOut(m_options);
    // libssh2 1.10 checks RSA host keys only with SHA-1 ("ssh-rsa"), which OpenSSH 8.8 and
    // later no longer offer by default; the library's own text would not say so. Such a server
    // may close as the exchange fails, so this comes first.
    const auto offered = SshGreeting::hostKeyAlgorithms(m_state->received);
    if (offered && SshGreeting::onlyRsaSha2(*offered))
        throw SshConnectError(SshFailureKind::Protocol,
                              endpoint(m_options) +
                                  " offers only an RSA host key signed with SHA-2, which this version of Ostrel "
                                  "cannot check. Add an Ed25519 or ECDSA host key on the server, or connect with "
                                  "the system ssh.");
    // The server was reached and sent its banner: a drop from here on is the server's doing,
    // whatever the library calls it (a read that ends mid-exchange may come back as a failed
    // key exchange).
    const char* banner = libssh2_session_banner_get(m_session);
    const bool greeted = banner && *banner;
    const bool socketFailed = rc == LIBSSH2_ERROR_SOCKET_DISCONNECT || rc == LIBSSH2_ERROR_SOCKET_RECV
        || rc == LIBSSH2_ERROR_SOCKET_SEND || rc == LIBSSH2_ERROR_SOCKET_NONE;
    if (greeted && (socketFailed || (rc == LIBSSH2_ERROR_KEX_FAILURE && peerHasClosed(m_sock))))
        throw SshConnectError(SshFailureKind::Protocol, "The server closed the connection during the key exchange.");
    switch (rc) {
    case LIBSSH2_ERROR_SOCKET_NONE:
    case LIBSSH2_ERROR_BANNER_RECV:
    case LIBSSH2_ERROR_BANNER_SEND:
    case LIBSSH2_ERROR_SOCKET_SEND:
    case LIBSSH2_ERROR_SOCKET_DISCONNECT:
    case LIBSSH2_ERROR_SOCKET_RECV:
        throw SshConnectError(SshFailureKind::Network,
                              "Cannot connect to " + endpoint(m_options) + ": " + lastError());
    default:
        break;
    }
    throw SshConnectError(SshFailureKind::Protocol,
                          "SSH connection to " + m_options.host + " failed: " + lastError());
}

void SshConnection::waitSocket(Deadline deadline, const CancelToken& cancel)
{
    if (!m_session)
        throw SshError("The SSH connection is not open.");
    checkCancelled();
    if (deadline <= Clock::now())
        throw SshTimeout();
    // What waits to be sent goes first: the server may be waiting for it to answer.
    if (!flushBacklog())
        throw SshError(std::string(Ssh2Errors::connectionClosed));
    const short backlogged = backlogSize() > 0 ? POLLOUT : 0;
    pollfd fds[2] = {{m_sock, short(blockedEvents(m_session) | backlogged), 0},
                     {m_state->connectWake ? m_state->connectWake->fd() : -1, POLLIN, 0}};
    // How it ended is not needed: the caller simply tries its library call again.
    platform::PollWait(cancel).poll(fds, deadline);
    if (!flushBacklog())
        throw SshError(std::string(Ssh2Errors::connectionClosed));
    checkCancelled();
}

void SshConnection::awaitAnswer(Wait& wait)
{
    const CancelToken cancel = m_state->connectCancel.token();
    std::unique_lock lock(wait.mutex);
    if (wait.signal.wait_until(lock, cancel.stopToken(), wait.deadline, [&] { return wait.done; }))
        return;
    // A late answer finds the wait over and is dropped.
    wait.done = true;
    if (cancel.isCancelled())
        throw cancelledError();
    throw SshTimeout();
}

std::string SshConnection::lastError() const
{
    if (!m_session)
        return "the connection is closed";
    char* message = nullptr;
    libssh2_session_last_error(m_session, &message, nullptr, 0);
    if (!message || !*message)
        return "unknown error";
    return message;
}

void SshConnection::startKeepAlive()
{
    const int64_t seconds = m_options.keepAliveSeconds;
    if (seconds < 1 || seconds > UINT32_MAX)
        return;
    libssh2_keepalive_config(m_session, 1, static_cast<unsigned>(seconds));
    m_state->keepAlive = m_queue.every(std::chrono::seconds(seconds), [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self || !self->m_session || !self->isConnected())
            return;
        if (self->serverStoppedReading()) {
            self->lost(std::string(Ssh2Errors::noAnswer));
            return;
        }
        int next = 0;
        const int rc = libssh2_keepalive_send(self->m_session, &next);
        if (rc != 0 && rc != LIBSSH2_ERROR_EAGAIN)
            self->lost(self->describeLoss(rc));
    });
}

std::string SshConnection::describeLoss(int code) const
{
    // Whichever call noticed first, the cause was the server that stopped reading.
    if (m_state->backlogOverflowed)
        return "The server stopped reading what this computer sent, so the connection was closed.";
    return Ssh2Errors::sentence(code, "The SSH connection failed.");
}

void SshConnection::lost(const std::string& message)
{
    assert(m_queue.isCurrent());
    std::map<LossHandlerId, LossHandler> handlers;
    {
        std::lock_guard lock(m_state->lock);
        if (m_state->phase != Phase::Connected)
            return;
        m_state->phase = Phase::Closed;
        handlers.swap(m_state->lossHandlers);
    }
    teardown(message);
    for (auto& [id, handler] : handlers)
        handler(message);
    // Its own teardown may wait on its queue; this queue must not wait for it.
    if (auto jump = std::move(m_state->jump))
        platform::TaskPool::shared().post([jump] { jump->close(); });
}

void SshConnection::teardown(const std::optional<std::string>& error)
{
    assert(m_queue.isCurrent());
    m_state->keepAlive.cancel();
    forwards()->connectionEnded();
    auto consumers = std::move(m_state->consumers);
    m_state->consumers.clear();
    for (auto& consumer : consumers)
        consumer->connectionEnded(error);
    auto opens = std::move(m_state->pendingOpens);
    m_state->pendingOpens.clear();
    for (auto& open : opens)
        open.completion(nullptr, error.value_or("The SSH connection was closed."));
    m_state->channels.clear();
    if (m_session) {
        // Teardown also runs after a cancelled connect, so its waits look only at their limit,
        // one for all of it: a server that has not read what waits by then will not answer.
        const Deadline limit = Clock::now() + TeardownLimit;
        const auto retry = [this, limit](const auto& call) {
            int rc;
            while ((rc = call()) == LIBSSH2_ERROR_EAGAIN && Clock::now() < limit) {
                const short backlogged = backlogSize() > 0 ? POLLOUT : 0;
                platform::waitReady(m_sock, short(blockedEvents(m_session) | backlogged), limit);
                flushBacklog();
            }
            return rc;
        };
        if (!error) {
            retry([this] {
                return libssh2_session_disconnect_ex(m_session, SSH_DISCONNECT_BY_APPLICATION, "closed", "");
            });
            // What still waits, the disconnect last, goes as far as the server takes it in time.
            while (flushBacklog() && backlogSize() > 0 && Clock::now() < limit)
                platform::waitReady(m_sock, POLLOUT, limit);
        }
        retry([this] { return libssh2_session_free(m_session); });
        m_session = nullptr;
    }
    // Cancelled before the read source, whose cancel closes the socket.
    stopWritableWatch();
    if (m_state->readSource) {
        m_state->readSource->cancel();      // its cancel handler closes the socket
        m_state->readSource.reset();
    } else if (m_sock >= 0) {
        ::close(m_sock);
    }
    m_sock = -1;
}

void SshConnection::close()
{
    {
        // A connect still in progress ends with a cancellation at its next wait.
        std::lock_guard lock(m_state->lock);
        if (m_state->phase == Phase::Connecting)
            m_state->connectCancel.cancel();
    }
    auto jump = m_queue.sync([this] {
        {
            std::lock_guard lock(m_state->lock);
            m_state->phase = Phase::Closed;
            m_state->lossHandlers.clear();
        }
        teardown(std::nullopt);
        return std::move(m_state->jump);
    });
    if (jump)
        jump->close();
}

std::shared_ptr<SshPortForwards> SshConnection::forwards()
{
    std::lock_guard lock(m_forwardsLock);
    if (!m_forwards)
        m_forwards = std::make_shared<SshPortForwards>(weak_from_this());
    return m_forwards;
}

} // namespace ostrel::sessions
