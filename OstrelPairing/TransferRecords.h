#pragma once
// The plain records both sides of a copy and the models over them share: the options (limits,
// ports, and the sources of time and randomness a test can replace), progress, what the
// origin asks its person, the origin's state and its final outcome. Values: a side copies its
// options when it starts, so a caller's later changes do not reach it.

#include "OstrelPairing/DatagramSender.h"
#include "OstrelPairing/MonotonicClock.h"
#include "OstrelPairing/Pake.h"
#include "OstrelPairing/TransferAudit.h"
#include "OstrelPairing/TransferError.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ostrel::pairing {

struct TransferOptions {
    // Destination: loopback passes the private-network rule; origin: listen on 127.0.0.1 only.
    bool allowLoopback = false;
    std::shared_ptr<const MonotonicClock> clock = std::make_shared<SystemMonotonicClock>();
    // These three are called from whatever thread runs a side.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    std::function<Bytes(size_t)> randomBytes = defaultRandomBytes;
    // Called once per session for the key exchange's random source; empty means the system's.
    std::function<std::shared_ptr<PakeRandomSource>()> pakeRandom;
    PakeGroup pakeGroup = PakeGroup::nist3072();
    double pinLife = 30;           // seconds
    int maxAttempts = 3;
    double stepTimeout = 10;       // each handshake, key-exchange and confirmation read
    double approvalTimeout = 120;  // the origin's person; the destination waits 30 s more
    double idleTimeout = 30;       // each contents frame
    double connectTimeout = 5;     // each address tried
    int port = 47731;
    // Off: no timer runs and the owner calls the origin's tick() itself.
    bool autoTick = true;
    // Empty: a UDP broadcast sender to the beacon port.
    std::shared_ptr<DatagramSender> beaconSender;
    bool announce = true;
    int64_t chunkSize = 32'768;

    static Bytes defaultRandomBytes(size_t count);
};

enum class TransferPhase : uint8_t { connecting, securing, waitingForAllow, transferring, done };

struct TransferProgress {
    TransferPhase phase = TransferPhase::connecting;
    int64_t done = 0;    // contents bytes handled so far
    int64_t total = 0;   // the length meta announced; 0 before it is known
    bool operator==(const TransferProgress&) const = default;
};

struct ApprovalRequest {
    std::string deviceName;   // the destination's cleaned name
    std::string address;      // its printable address
    bool operator==(const ApprovalRequest&) const = default;
};

enum class OriginState : uint8_t {
    waiting,
    authenticating,
    awaitingApproval,
    sending,
    done,
    declined,
    failed,
    expired,
    cancelled,
    tooManyAttempts,
};

struct TransferOutcome {
    OriginState state = OriginState::waiting;
    TransferError error = TransferError::none;
    std::optional<TransferAudit> audit;   // the origin's last record, if it made one
    bool operator==(const TransferOutcome&) const = default;
};

} // namespace ostrel::pairing
