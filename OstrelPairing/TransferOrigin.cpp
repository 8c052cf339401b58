#include "OstrelPairing/TransferOrigin.h"

#include "OstrelPairing/Beacon.h"
#include "OstrelPairing/SocketTools.h"
#include "OstrelPairing/TcpListener.h"
#include "OstrelPairing/TimeLimits.h"
#include "OstrelPairing/TransferPin.h"
#include "OstrelPairing/Wire.h"

#include <cmath>

namespace ostrel::pairing {

namespace {

constexpr auto TickInterval = std::chrono::milliseconds(250);

// The shared queue the offers' tick timers fire on, off every owner's thread.
platform::SerialQueue& tickQueue()
{
    static platform::SerialQueue* queue = new platform::SerialQueue("ostrel.pairing.tick");
    return *queue;
}

int64_t lifeMs(double seconds)
{
    return static_cast<int64_t>(std::llround(seconds * 1000));
}

} // namespace

struct TransferOrigin::Token {};

std::shared_ptr<TransferOrigin> TransferOrigin::make(ContentsProvider contents, std::string_view accountId,
                                                     std::string deviceName, TransferOptions options)
{
    return std::make_shared<TransferOrigin>(Token{}, std::move(contents), accountId, std::move(deviceName),
                                            std::move(options));
}

TransferOrigin::TransferOrigin(const Token&, ContentsProvider contents, std::string_view accountId,
                               std::string deviceName, TransferOptions options)
    : m_contents(std::move(contents)), m_accountId(Wire::normalizeAccount(accountId)),
      m_deviceName(std::move(deviceName)), m_o(std::move(options)), m_clock(m_o.clock)
{
    m_pin = TransferPin::generate(m_o.randomBytes);
    m_tag = m_o.randomBytes(8);
    if (m_tag.size() != 8)
        std::abort();   // a random source that ignores the count is a programming error
    m_createdAt = m_clock->millis();
}

TransferOrigin::~TransferOrigin()
{
    // Every owner disposes; this only covers a listener or timer left by one that did not.
    stopListening();
    m_timer.cancel();
}

void TransferOrigin::start()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_started || m_finished)
            return;
        m_started = true;
    }
    auto listener = TcpListener::bind(m_o.port, m_o.allowLoopback);
    {
        std::lock_guard lock(m_mutex);
        m_listener = listener;
        m_portNow = listener->port();
        if (m_o.announce)
            m_sender = m_o.beaconSender ? m_o.beaconSender : std::make_shared<UdpBroadcastSender>(Wire::beaconPort);
    }
    listener->run([weak = weak_from_this()](std::shared_ptr<SocketStream> stream, IPAddr peer, IPAddr) {
        const auto self = weak.lock();
        if (!self) {
            stream->close();
            return;
        }
        SocketTools::queue().post([self, stream = std::move(stream), peer] { self->handleConnection(stream, peer); });
    });
    tick();
    if (m_o.autoTick) {
        auto timer = tickQueue().every(TickInterval, [weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->tick();
        });
        std::lock_guard lock(m_mutex);
        if (m_finished)
            timer.cancel();
        else
            m_timer = std::move(timer);
    }
}

void TransferOrigin::tick()
{
    std::shared_ptr<DatagramSender> sender;
    int port = 0;
    bool due = false;
    int64_t elapsed;
    const int64_t life = lifeMs(m_o.pinLife);
    {
        std::lock_guard lock(m_mutex);
        if (m_finished || m_pinStatus != PinStatus::live)
            return;
        const int64_t now = m_clock->millis();
        elapsed = now - m_createdAt;
        if (elapsed < life && m_o.announce && now - m_lastBeacon > 999) {
            due = true;
            m_lastBeacon = now;
        }
        sender = m_sender;
        port = m_portNow;
    }
    if (elapsed >= life) {
        bool wasLive = false, busy = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_pinStatus == PinStatus::live) {
                m_pinStatus = PinStatus::expired;
                wasLive = true;
            }
            busy = m_busy;
        }
        stopListening();
        if (wasLive && !busy)
            finish(OriginState::expired, TransferError::pinExpired);
        return;
    }
    if (due && sender && port != 0)
        sender->send(Beacon::encode(m_deviceName, port, m_tag));
}

void TransferOrigin::stopListening()
{
    std::shared_ptr<TcpListener> listener;
    {
        std::lock_guard lock(m_mutex);
        listener.swap(m_listener);
    }
    if (listener)
        listener->stop();
}

void TransferOrigin::handleConnection(const std::shared_ptr<ByteStream>& stream, const IPAddr& remote)
{
    if (!PrivateNetwork::isAllowed(remote, m_o.allowLoopback)) {
        stream->close();
        return;
    }
    std::optional<TransferError> refusal;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished) {
            refusal = m_pinStatus == PinStatus::locked ? TransferError::tooManyAttempts : TransferError::pinExpired;
        } else if (m_busy) {
            refusal = TransferError::busy;
        } else {
            m_busy = true;
            m_activeStream = stream;
            m_sessionCancelled = false;
        }
    }
    if (refusal) {
        refuseBusy(stream, *refusal);
        return;
    }
    const SessionEnd end = runSession(stream, remote);
    bool expired;
    {
        std::lock_guard lock(m_mutex);
        m_busy = false;
        m_activeStream = nullptr;
        expired = m_pinStatus == PinStatus::expired;
    }
    if (end.state != OriginState::waiting || expired) {
        // The peer is told why before the offer is reported ended: whoever waits for the end
        // may tear the offer down (or leave the process) at once, and the reply with it.
        if (end.reply)
            trySendErr(*stream, *end.reply);
        stream->close();
        if (end.state != OriginState::waiting)
            finish(end.state, end.error);
        else
            finish(OriginState::expired, TransferError::pinExpired);
        return;
    }
    // Waiting again before the reply goes out, so a peer that tries again at once finds the
    // offer waiting and not in the middle of this session's end.
    tick();
    setState(OriginState::waiting);
    if (end.reply)
        trySendErr(*stream, *end.reply);
    stream->close();
}

// An offer that cannot take this connection drains its hello and answers with the reason.
void TransferOrigin::refuseBusy(const std::shared_ptr<ByteStream>& stream, TransferError error)
{
    try {
        withTimeout(1, TransferError::timeout, [&](const platform::CancelToken& t) { return Wire::readBody(*stream, 1024, t); });
    } catch (const std::exception&) {
    }
    trySendErr(*stream, error);
    stream->close();
}

void TransferOrigin::trySendErr(ByteStream& stream, TransferError error)
{
    try {
        withTimeout(2, TransferError::timeout,
                    [&](const platform::CancelToken& t) { Wire::writeBody(stream, Wire::errBody(error), t); });
    } catch (const std::exception&) {
    }
}

TransferOrigin::SessionEnd TransferOrigin::refuse(TransferError error, const std::string& address)
{
    SessionEnd end{OriginState::waiting, error, error};
    bool locked = false;
    {
        std::lock_guard lock(m_mutex);
        if (++m_attempts >= m_o.maxAttempts) {
            m_pinStatus = PinStatus::locked;
            locked = true;
            end = {OriginState::tooManyAttempts, TransferError::tooManyAttempts, TransferError::tooManyAttempts};
        }
    }
    record(TransferAudit::refused, "", address, 0);
    if (locked)
        stopListening();
    return end;
}

void TransferOrigin::record(const std::string& outcome, const std::string& peerName, const std::string& address,
                            int64_t items)
{
    TransferAudit audit{"origin", outcome, peerName, address, m_o.now(), items};
    std::function<void(TransferAudit)> callback;
    {
        std::lock_guard lock(m_mutex);
        m_lastAudit = audit;
        callback = m_onAudit;
    }
    if (callback)
        report([&] { callback(std::move(audit)); });
}

void TransferOrigin::allow()
{
    std::shared_ptr<OneShot<bool>> approval;
    {
        std::lock_guard lock(m_mutex);
        approval = m_approval;
    }
    if (approval)
        approval->fulfill(true);
}

void TransferOrigin::cancel()
{
    std::shared_ptr<OneShot<bool>> approval;
    bool wasLive = false, busy, sending;
    {
        std::lock_guard lock(m_mutex);
        approval = m_approval;
        if (m_pinStatus == PinStatus::live) {
            m_pinStatus = PinStatus::cancelled;
            wasLive = true;
        }
        busy = m_busy;
        sending = m_stateNow == OriginState::sending;
    }
    if (approval)
        approval->fulfill(false);
    if (wasLive) {
        stopListening();
        if (!busy) {
            finish(OriginState::cancelled, TransferError::cancelled);
            return;
        }
    } else if (!sending) {
        return;
    }
    std::shared_ptr<ByteStream> stream;
    {
        std::lock_guard lock(m_mutex);
        m_sessionCancelled = true;
        stream = m_activeStream;
    }
    if (stream)
        stream->close();
}

void TransferOrigin::dispose()
{
    {
        // Marked first, so a question that cancel() answers below ends the session as cancelled
        // rather than declined.
        std::lock_guard lock(m_mutex);
        m_disposed = true;
    }
    cancel();
    finish(OriginState::cancelled, TransferError::cancelled);
    std::shared_ptr<ByteStream> stream;
    platform::ScheduledTask timer;
    {
        std::lock_guard lock(m_mutex);
        m_sessionCancelled = true;
        stream = m_activeStream;
        timer = std::move(m_timer);
        m_timer = {};
    }
    if (stream)
        stream->close();
    timer.cancel();
    stopListening();
    // Waits out a callback running on a connection's thread; none starts after this.
    std::lock_guard gate(m_callbackGate);
}

TransferOutcome TransferOrigin::waitForCompletion()
{
    return m_completion.wait();
}

std::optional<TransferOutcome> TransferOrigin::outcome() const
{
    return m_completion.peek();
}

std::string TransferOrigin::pinDisplay() const
{
    return TransferPin::format(m_pin);
}

int TransferOrigin::port() const
{
    std::lock_guard lock(m_mutex);
    return m_portNow;
}

OriginState TransferOrigin::state() const
{
    std::lock_guard lock(m_mutex);
    return m_stateNow;
}

int64_t TransferOrigin::remainingMs() const
{
    std::lock_guard lock(m_mutex);
    if (m_pinStatus != PinStatus::live)
        return 0;
    return std::max<int64_t>(0, lifeMs(m_o.pinLife) - (m_clock->millis() - m_createdAt));
}

void TransferOrigin::setState(OriginState state)
{
    std::function<void(OriginState)> callback;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished || m_stateNow == state)
            return;
        m_stateNow = state;
        callback = m_onStateChanged;
    }
    if (callback)
        report([&] { callback(state); });
}

void TransferOrigin::finish(OriginState state, TransferError error)
{
    std::function<void(OriginState)> callback;
    std::optional<TransferAudit> audit;
    platform::ScheduledTask timer;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        m_finished = true;
        m_stateNow = state;
        timer = std::move(m_timer);
        m_timer = {};
        audit = m_lastAudit;
        callback = m_onStateChanged;
    }
    timer.cancel();
    if (callback) {
        std::lock_guard gate(m_callbackGate);
        callback(state);
    }
    m_completion.fulfill(TransferOutcome{state, error, audit});
}

void TransferOrigin::setOnStateChanged(std::function<void(OriginState)> callback)
{
    std::lock_guard lock(m_mutex);
    m_onStateChanged = std::move(callback);
}

void TransferOrigin::setOnApprovalRequested(std::function<void(ApprovalRequest)> callback)
{
    std::lock_guard lock(m_mutex);
    m_onApprovalRequested = std::move(callback);
}

void TransferOrigin::setOnProgress(std::function<void(TransferProgress)> callback)
{
    std::lock_guard lock(m_mutex);
    m_onProgress = std::move(callback);
}

void TransferOrigin::setOnAudit(std::function<void(TransferAudit)> callback)
{
    std::lock_guard lock(m_mutex);
    m_onAudit = std::move(callback);
}

bool TransferOrigin::sessionWasCancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_sessionCancelled || m_disposed;
}

} // namespace ostrel::pairing
