#pragma once
// The receiving computer of a vault copy: turns a typed address into host and port, connects,
// runs the session as the side that speaks first, and gives back the verified contents in a
// receipt or throws a TransferException whose message is ready to show. All state of one copy
// lives in the call; any number of calls may run at once. Cancelling the caller's token stops
// it: once the channel exists the origin is told with a sealed cancel, and the partly
// assembled contents are wiped on every failure.

#include "OstrelPairing/ByteStream.h"
#include "OstrelPairing/TransferRecords.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ostrel::pairing {

struct DestinationRequest {
    std::string host;        // a name or address, no brackets
    int port = 0;
    std::string pin;         // as typed; normalised before use
    std::string accountId;   // the account signed in here
    std::string deviceName;  // this computer's name, sent to the origin
    std::optional<Bytes> sessionTag;   // the origin's tag from its beacon; absent when typed
};

// Owns the one buffer of the received contents; every holder sees the same bytes. Wiped by
// wipe() and when the last holder lets go. A caller that copies the bytes out wipes its copy.
class TransferReceipt {
public:
    TransferReceipt(Bytes contents, int64_t itemCount, TransferAudit audit)
        : m_contents(std::move(contents)), m_itemCount(itemCount), m_audit(std::move(audit))
    {
    }
    ~TransferReceipt() { wipe(); }
    TransferReceipt(const TransferReceipt&) = delete;
    TransferReceipt& operator=(const TransferReceipt&) = delete;

    const Bytes& contents() const { return m_contents; }
    int64_t itemCount() const { return m_itemCount; }
    const TransferAudit& audit() const { return m_audit; }
    // Zeros every byte in place; the length stays.
    void wipe();

private:
    Bytes m_contents;
    int64_t m_itemCount;
    TransferAudit m_audit;
};

namespace TransferDestination {
    using Progress = std::function<void(TransferProgress)>;

    // "host", "host:port", "[v6]" or "[v6]:port" (IPv6 with a port needs the brackets), port
    // 47731 when none is given; nothing for anything else.
    std::optional<std::pair<std::string, int>> parseTarget(const std::optional<std::string>& typed);

    // Normalises the PIN (badPinFormat before anything else), connects, runs the session and
    // closes the connection, whatever the end.
    std::shared_ptr<TransferReceipt> receive(const DestinationRequest& request, const TransferOptions& options,
                                             const Progress& progress = {}, const platform::CancelToken& cancel = {});
    // The session over an open stream, which it never closes; peerAddress only goes into the
    // audit record.
    std::shared_ptr<TransferReceipt> run(const std::shared_ptr<ByteStream>& stream, const std::string& peerAddress,
                                         const DestinationRequest& request, const TransferOptions& options,
                                         const Progress& progress = {}, const platform::CancelToken& cancel = {});
} // namespace TransferDestination

} // namespace ostrel::pairing
