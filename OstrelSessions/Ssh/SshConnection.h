#pragma once
// One SSH transport to one server: a TCP socket (direct or through a proxy), one libssh2
// session in non-blocking mode, and one serial queue, "ostrel.ssh.connection", on which every
// library call for that session runs. Shells, remote commands, file transfers and forwards
// ride on one connection as channel consumers, drained by the connection's read pump, or make
// their library calls through perform().
//
// Threads: connect(), close(), run() and perform() block their caller and must not be called
// on the connection's queue; the operations marked "on queue" must be called only there. The
// object is always owned by a shared_ptr (create()), because its timers hold it weakly.

#include "OstrelSessions/Ssh/ExecResult.h"
#include "OstrelSessions/Ssh/RsaSha2.h"
#include "OstrelSessions/Ssh/SshErrors.h"
#include "OstrelSessions/Ssh/SshOptions.h"

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/SerialQueue.h"
#include "OstrelPlatform/ShellQuote.h"
#include "OstrelPlatform/TaskPool.h"

#include <condition_variable>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <type_traits>
#include <vector>

struct _LIBSSH2_SESSION;
struct _LIBSSH2_CHANNEL;

namespace ostrel::sessions {

class SshPortForwards;
class Sftp;
class ScpFallback;

using Ssh2Session = _LIBSSH2_SESSION;
using Ssh2Channel = _LIBSSH2_CHANNEL;
using platform::CancelToken;
using platform::Deadline;

// A wait passed its deadline; callers turn it into a sentence of their own.
class SshTimeout : public Error {
public:
    SshTimeout() : Error("The SSH operation did not finish in time.") {}
};

// Everything that uses a connection's channels. All three are called on the connection's
// queue; after connectionEnded() the connection never calls the consumer again, and the
// consumer only drops its channel handles (the connection frees the whole session).
class SshChannelConsumer {
public:
    virtual ~SshChannelConsumer() = default;
    // All the work possible now without blocking: read until the library would block, write
    // what is pending, notice end of file.
    virtual void drain() = 0;
    // True while work is held that a later attempt can finish without new input.
    virtual bool wantsRetry() const = 0;
    // No text: closed in order; a text: the connection was lost, with that message.
    virtual void connectionEnded(const std::optional<std::string>& error) = 0;
};

// A direct-tcpip channel request. The completion runs exactly once on the queue, with a
// channel (then the receiver owns it and frees it with freeChannel()) or a message.
struct PendingOpen {
    std::string host;
    int64_t port = 0;
    std::function<void(Ssh2Channel* channel, std::optional<std::string> error)> completion;
    // A session channel's open that a cancel gave up on: the library finishes the open it began
    // with whatever open comes next, of any kind, so it is seen to its end here first.
    bool session = false;
};

class SshConnection : public std::enable_shared_from_this<SshConnection> {
    struct Private {};

public:
    enum class Phase : uint8_t { Idle, Connecting, Connected, Closed };
    using LossHandler = std::function<void(const std::string& message)>;
    using LossHandlerId = uint64_t;

    static std::shared_ptr<SshConnection> create(SshOptions options);
    SshConnection(Private, SshOptions options);
    ~SshConnection();
    SshConnection(const SshConnection&) = delete;
    SshConnection& operator=(const SshConnection&) = delete;

    // Opens the socket within connectTimeout, then handshake, host-key check and sign-in
    // within promptTimeout. Once per object. Cancelling `cancel` (or close()) ends any wait
    // within about 200 ms with CancelledError. After a failure the connection is closed.
    void connect(const CancelToken& cancel = {});
    // Orderly shutdown; any phase, any number of times; never throws.
    void close();

    bool isConnected() const;
    Phase phase() const;
    // The host key the verifier accepted, once it has; and the jump-host connection this one
    // tunnels through, while it does. More connections of the same sign-in can be made to
    // trust exactly these keys without asking anyone again.
    std::optional<HostKeyInfo> acceptedHostKey() const;
    std::shared_ptr<SshConnection> jumpConnection();
    const SshOptions& options() const { return m_options; }
    platform::SerialQueue& queue() { return m_queue; }

    // Called once, on the queue, when a connected connection is lost; close() drops them.
    LossHandlerId onConnectionLost(LossHandler handler);
    void removeConnectionLostHandler(LossHandlerId id);

    // The connection's port forwards, made on first use; exactly one per connection.
    std::shared_ptr<SshPortForwards> forwards();

    // As a jump host: a local socket (non-blocking, the caller's to close) whose other end is
    // bridged to a direct-tcpip channel to host:port. Throws SshError with the jump host's
    // reason; gives up after operationTimeout or when `cancel` is cancelled.
    int openTunnelSocket(const std::string& host, int64_t port, const CancelToken& cancel = {});

    // Runs one command in its own "session" channel. A time limit of 0 or less is none.
    // `input`, when given, is the command's whole standard input (then end of file).
    ExecResult run(const platform::ShellLine& command, double timeoutSeconds, const CancelToken& cancel = {},
                   std::optional<std::string> input = std::nullopt);
    // The login shell that reads every command run here, by the name of its program (what
    // SHELL holds there): asked once, then kept; nothing when it would not say (PowerShell's
    // and Windows' shells do not read the question). Blocks like run().
    std::optional<std::string> loginShell(const CancelToken& cancel = {});
    // Its quoting rules: unknown while nothing is known of it.
    platform::ShellRules loginShellRules(const CancelToken& cancel = {});

    // The file layer over this connection: an SFTP client (fails when the server refuses the
    // subsystem), or the fallback that lists with `ls` and copies over SCP (never fails; its
    // commands fail once the connection is gone).
    std::shared_ptr<Sftp> openSftp();
    std::shared_ptr<ScpFallback> openScpFallback();
    // Set once a step on the queue ran out of time: the library may hold a channel or a
    // subsystem start half done and go on with it at the next call, and every later step
    // would wait behind it. Such a connection is never used for files again. Any thread.
    bool filesBroken() const { return m_filesBroken.load(); }
    void markFilesBroken() { m_filesBroken = true; }

    // Runs `body` on the queue once the connection is connected and no channel open is in
    // progress, then drains the consumers. Its SshTimeout reaches the caller as SshError
    // "The server did not answer in time."; other errors pass unchanged.
    template <class F> auto perform(F body) -> decltype(body());

    // --- on queue ---
    Ssh2Session* session() const { return m_session; }
    int socket() const { return m_sock; }
    // The library's last error text; "unknown error", or "the connection is closed".
    std::string lastError() const;
    // Waits for the socket in the direction the library needs, until it is ready, `deadline`
    // passes or `cancel` fires (each returns: the caller tries its library call again and
    // checks its own limits). SshTimeout when the deadline has passed already; while
    // connecting, CancelledError once the attempt is cancelled, which wakes the wait at once.
    // A caller that goes on after its own cancel passes no token, or each wait ends at once.
    void waitSocket(Deadline deadline, const CancelToken& cancel = {});
    // True while so much of what was sent waits for the server to read it that a writer with
    // more to come should hold it back: the connection drains its consumers again once the
    // server has taken enough, and waitSocket() waits for that too.
    bool sendsHeldBack() const;

    void registerConsumer(std::shared_ptr<SshChannelConsumer> consumer);
    void unregisterConsumer(const SshChannelConsumer* consumer);
    void drainAll();
    // Right after a channel read: true when the library has cut some channel's data short to
    // what it believed the server's window (or packet size) allowed. Bytes are then gone from a
    // stream, so the connection is failed, with a sentence saying so, once the caller returns.
    bool lostData();
    // `receiveWindow`: how much the server may send before we read, when the usual 2 MiB is too
    // little for what the channel keeps in flight.
    // A cancel ends the wait for the server's answer; the open is then finished and its channel
    // freed once the server answers, before any other open.
    Ssh2Channel* openSessionChannel(std::optional<uint32_t> receiveWindow = std::nullopt,
                                    const CancelToken& cancel = {});
    void openDirectTcpip(PendingOpen open);
    // Channels the read pump may read through. openSessionChannel() and direct-tcpip opens
    // adopt theirs; a channel obtained otherwise (SFTP's, an accepted forward) is adopted by
    // its owner. Free every adopted channel only with freeChannel().
    void adoptChannel(Ssh2Channel* channel);
    // Forgets the channel and frees it (waiting at most 2 seconds; failures are ignored).
    void freeChannel(Ssh2Channel* channel);
    // For a channel whose work is done or given up, before it is freed: sends our end of input,
    // drops what the server still sends, and waits (at most 2 seconds; failures are ignored)
    // until the server has ended its side, which it does once the process behind the channel
    // has exited. Call it once per channel. On the connection's queue.
    void endChannel(Ssh2Channel* channel);

private:

    void checkCancelled() const;
    int openSocket(const CancelToken& cancel);
    int openJumpTunnel(const CancelToken& cancel);
    Bytes readIdentification(int fd, const CancelToken& cancel);
    void handshakeAndAuthenticate(int fd, Bytes greeting);
    void handshake(Deadline deadline);
    void preferKnownHostKeyTypes();
    void verifyHostKey(Deadline deadline);
    void authenticate(Deadline deadline);
    bool agentSignIn(const std::string& user, Deadline deadline);
    bool rsaSha2SignIn(const Bytes& blob, RsaSha2::Hash hash,
                       const std::function<std::optional<Bytes>(ByteView)>& sign, Deadline deadline);
    void startKeepAlive();
    void startReadSource();
    // The send backlog (SshSendBacklog.cpp).
    size_t backlogSize() const;
    long acceptSend(int fd, const void* buffer, size_t length, int flags);
    // Sends what waits, as far as the socket takes it; false once a send has failed.
    bool flushBacklog();
    // At each keep-alive: true once the server has taken nothing of what waits for too long.
    bool serverStoppedReading();
    void failSends(int error);
    void dropBacklog();
    void watchWritable(bool on);
    void socketWritable();
    void startWritableWatch();
    void stopWritableWatch();
    void pump();
    void pumpWithoutChannel();
    void resumeReadSource();
    void stepPendingOpens();
    void settlePendingOpens(Deadline deadline, const CancelToken& cancel = {});
    void lost(const std::string& message);
    std::string describeLoss(int code) const;
    void teardown(const std::optional<std::string>& error);
    void performOnQueue(const std::function<void()>& body);

public:
    // The library's socket reads and writes (on queue); they return a count or -errno.
    long transportReceive(int fd, void* buffer, size_t length, int flags);
    long transportSend(int fd, const void* buffer, size_t length, int flags);
    // For the keyboard-interactive callback of the library (on queue).
    std::vector<std::string> answerKeyboard(const std::string& name, const std::string& instruction,
                                            const std::vector<KeyboardInteractivePrompt>& prompts);
    // Waits on the queue for `start` to call its completion; throws CancelledError as soon as
    // the connect is cancelled and SshTimeout at the deadline.
    template <class T>
    T blockOn(Deadline deadline, const std::function<void(std::function<void(T)>)>& start);

private:
    struct Wait;
    void awaitAnswer(Wait& wait);
    struct State;

    SshOptions m_options;
    platform::SerialQueue m_queue{"ostrel.ssh.connection"};
    std::unique_ptr<State> m_state;    // the queue-only fields: library handles, timers, lists
    Ssh2Session* m_session = nullptr;
    int m_sock = -1;
    std::mutex m_forwardsLock;          // serialises the one-time creation of m_forwards
    std::shared_ptr<SshPortForwards> m_forwards;
    std::atomic<bool> m_filesBroken{false};
    std::mutex m_loginShellLock;        // guards m_loginShell; never held while the question runs
    std::optional<std::optional<std::string>> m_loginShell;
};

// --- templates ---

struct SshConnection::Wait {
    std::mutex mutex;                   // guards done
    std::condition_variable_any signal;
    bool done = false;
    Deadline deadline;
};

template <class T>
T SshConnection::blockOn(Deadline deadline, const std::function<void(std::function<void(T)>)>& start)
{
    struct Slot : Wait {
        std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    slot->deadline = deadline;
    platform::TaskPool::shared().post([slot, start] {
        start([slot](T value) {
            {
                std::lock_guard lock(slot->mutex);
                if (slot->done)
                    return;
                slot->value = std::move(value);
                slot->done = true;
            }
            slot->signal.notify_all();
        });
    });
    awaitAnswer(*slot);
    std::lock_guard lock(slot->mutex);
    return std::move(*slot->value);
}

template <class F> auto SshConnection::perform(F body) -> decltype(body())
{
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
        performOnQueue([&] { body(); });
    } else {
        std::optional<Result> result;
        performOnQueue([&] { result.emplace(body()); });
        return std::move(*result);
    }
}

} // namespace ostrel::sessions
