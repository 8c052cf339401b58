#pragma once
// The sending computer of a vault copy. One object is one offer: it makes an 8-character PIN,
// listens on TCP (47731 or a port the system picks), announces itself with beacons about once
// a second while the PIN is live, admits one connection at a time from a private-network
// address, counts failed attempts, and ends in exactly one final state, reported through
// onStateChanged and waitForCompletion(). A new PIN always means a new origin.
//
// Threads: the owner's (construction, start, allow, cancel, dispose, the readers), the tick
// timer (a shared platform queue, every 0.25 s), the listener's accept thread, and one task per
// admitted connection on the I/O queue, which runs the session. One lock guards every mutable
// field; it is never held around a callback, a socket call, the beacon sender, a OneShot or the
// contents provider. Callbacks run on whichever of those threads caused the event.

#include "OstrelPairing/ByteStream.h"
#include "OstrelPairing/Contents.h"
#include "OstrelPairing/DatagramSender.h"
#include "OstrelPairing/IPAddr.h"
#include "OstrelPairing/OneShot.h"
#include "OstrelPairing/TransferRecords.h"
#include "OstrelPlatform/SerialQueue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::pairing {

class SecureChannel;
class TcpListener;

class TransferOrigin final : public std::enable_shared_from_this<TransferOrigin> {
public:
    // Produces the vault's JSON and item count when a copy is allowed; may throw, from any thread.
    using ContentsProvider = std::function<TransferContents()>;

    // Makes the PIN and the tag from options.randomBytes; starts nothing. The PIN's life counts
    // from here.
    static std::shared_ptr<TransferOrigin> make(ContentsProvider contents, std::string_view accountId,
                                                std::string deviceName, TransferOptions options);
    ~TransferOrigin();
    TransferOrigin(const TransferOrigin&) = delete;
    TransferOrigin& operator=(const TransferOrigin&) = delete;

    // Binds, starts the beacons and the tick timer. Throws the listener's unreachable; a second
    // start, or one after the end, does nothing.
    void start();
    // One step of the PIN clock and the beacon pace: the timer's, or the owner's with autoTick off.
    void tick();
    // Allows the copy the pending question asks about; nothing without one.
    void allow();
    // Ends the offer, refuses the pending question, or cuts a running copy.
    void cancel();
    // Ends the offer for good and lets go of the listener, the timer and the connection.
    void dispose();
    // Blocks until the offer has ended; every caller gets the same outcome.
    TransferOutcome waitForCompletion();
    std::optional<TransferOutcome> outcome() const;

    const std::string& pinText() const { return m_pin; }
    std::string pinDisplay() const;
    const Bytes& sessionTag() const { return m_tag; }
    int port() const;
    OriginState state() const;
    double pinLife() const { return m_o.pinLife; }
    int64_t remainingMs() const;

    // Settable at any time; called from the origin's threads, never under its lock.
    void setOnStateChanged(std::function<void(OriginState)> callback);
    void setOnApprovalRequested(std::function<void(ApprovalRequest)> callback);
    void setOnProgress(std::function<void(TransferProgress)> callback);
    void setOnAudit(std::function<void(TransferAudit)> callback);

    struct Token;
    TransferOrigin(const Token&, ContentsProvider contents, std::string_view accountId, std::string deviceName,
                   TransferOptions options);

private:
    enum class PinStatus : uint8_t { live, used, expired, cancelled, locked };
    // How a session ended: `waiting` means the offer goes on; `reply` is the error body to
    // write before the connection is closed.
    struct SessionEnd {
        OriginState state = OriginState::waiting;
        TransferError error = TransferError::none;
        std::optional<TransferError> reply;
    };
    struct Session;

    void handleConnection(const std::shared_ptr<ByteStream>& stream, const IPAddr& remote);
    void refuseBusy(const std::shared_ptr<ByteStream>& stream, TransferError error);
    SessionEnd runSession(const std::shared_ptr<ByteStream>& stream, const IPAddr& remote);
    SessionEnd runAfterConfirmation(Session& session);
    SessionEnd awaitApproval(Session& session);
    SessionEnd sendContents(Session& session);
    SessionEnd awaitReceipt(Session& session);
    SessionEnd refuse(TransferError error, const std::string& address);
    SessionEnd ruleA(const std::exception_ptr& failure);
    SessionEnd ruleD(Session& session, const std::exception_ptr& failure);
    bool sessionWasCancelled() const;
    // Runs `report` under the callback gate unless the offer was disposed.
    template <class F> void report(F&& run)
    {
        std::lock_guard gate(m_callbackGate);
        {
            std::lock_guard lock(m_mutex);
            if (m_disposed)
                return;
        }
        run();
    }

    void setState(OriginState state);
    void finish(OriginState state, TransferError error);
    void stopListening();
    void record(const std::string& outcome, const std::string& peerName, const std::string& address, int64_t items);
    static void trySendErr(ByteStream& stream, TransferError error);

    const ContentsProvider m_contents;
    const std::string m_accountId;
    const std::string m_deviceName;
    const TransferOptions m_o;
    const std::shared_ptr<const MonotonicClock> m_clock;
    std::string m_pin;
    Bytes m_tag;
    int64_t m_createdAt = 0;
    OneShot<TransferOutcome> m_completion;

    // Guards every field below.
    mutable std::mutex m_mutex;
    std::shared_ptr<TcpListener> m_listener;
    platform::ScheduledTask m_timer;
    std::shared_ptr<DatagramSender> m_sender;
    bool m_started = false;
    bool m_finished = false;
    bool m_busy = false;
    int64_t m_lastBeacon = INT64_MIN / 2;   // far in the past, so the first tick sends one
    PinStatus m_pinStatus = PinStatus::live;
    int m_attempts = 0;
    std::shared_ptr<OneShot<bool>> m_approval;
    OriginState m_stateNow = OriginState::waiting;
    std::optional<TransferAudit> m_lastAudit;
    std::shared_ptr<ByteStream> m_activeStream;
    bool m_sessionCancelled = false;
    bool m_disposed = false;
    int m_portNow = 0;
    // Held while a callback runs; dispose() takes it last, so no callback runs after it returns
    // (an owner may free what its callbacks touch). Recursive: a callback may dispose.
    mutable std::recursive_mutex m_callbackGate;
    std::function<void(OriginState)> m_onStateChanged;
    std::function<void(ApprovalRequest)> m_onApprovalRequested;
    std::function<void(TransferProgress)> m_onProgress;
    std::function<void(TransferAudit)> m_onAudit;
};

} // namespace ostrel::pairing
