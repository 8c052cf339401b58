#pragma once
// The sealed channel after the key exchange: XChaCha20-Poly1305 (IETF) with one key per
// direction, nonce = 16 zero bytes and the frame counter as 8 big-endian bytes, and the frame's
// length prefix as associated data. Counters count per direction from 0 and are taken before
// a seal or open is tried, so no key sees a nonce twice. Plaintext is sealed and opened in
// place in the frame's own buffer, so no second copy is left to wipe.
//
// One session task uses a channel; the destination's cancel may be sent from a second task,
// which the counter lock allows.

#include "OstrelPairing/ByteStream.h"

#include <cstdint>
#include <memory>
#include <mutex>

namespace ostrel::pairing {

class SecureChannel {
public:
    struct Opened {
        uint8_t type;
        Bytes payload;
    };

    SecureChannel(std::shared_ptr<ByteStream> stream, ByteView sendKey, ByteView receiveKey);
    ~SecureChannel();   // wipes the keys
    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    // One frame, one write.
    void send(uint8_t type, ByteView payload, const platform::CancelToken& cancel = {});
    // The payload in two parts (a chunk's index and its slice of the document), so the slice
    // is copied only into the frame.
    void send(uint8_t type, ByteView head, ByteView tail, const platform::CancelToken& cancel = {});
    // One frame of at most maxFrameBody: a plain error body from the peer throws its error
    // (badMessage for none and unknown values), a body of 17 bytes or more is opened, any
    // other is badMessage.
    Opened receive(const platform::CancelToken& cancel = {});

    // payload length + 17 bytes.
    static Bytes seal(ByteView key, uint64_t counter, uint8_t type, ByteView payload);
    // integrity for a short body, a failed check or an empty plaintext.
    static Opened open(ByteView key, uint64_t counter, Bytes body);

    uint64_t sentCount();
    uint64_t receivedCount();

private:
    std::shared_ptr<ByteStream> m_stream;
    Bytes m_sendKey;
    Bytes m_receiveKey;
    std::mutex m_mutex;   // guards the two counters
    uint64_t m_sent = 0;
    uint64_t m_received = 0;
};

} // namespace ostrel::pairing
