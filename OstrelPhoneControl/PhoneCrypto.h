#pragma once
// The phone channel's cryptography. Each pairing makes a fresh X25519 key pair; the shared
// secret, bound by a transcript to the pair's id and both public keys, gives one
// ChaCha20-Poly1305 key per direction and the confirm code this computer hands the phone. The
// pairing itself goes commitment first (docs/phone-pairing.md): this computer commits to its
// key and a fresh nonce before it sees the phone's, and the six-digit number both screens show
// comes from both keys and both nonces. A frame is sealed under a nonce made from its counter,
// with the pair id and the direction as associated data. The phone runs the mirror image of
// every step, so the labels and byte orders here are wire protocol. Pure functions.

#include "OstrelPhoneControl/PhoneDirection.h"
#include "OstrelPhoneControl/PhoneTime.h"
#include "OstrelPlatform/Bytes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::phonecontrol {

struct PairKeys {
    Bytes phoneToPc;    // 32 bytes
    Bytes pcToPhone;    // 32 bytes
    Bytes confirm;      // 16 bytes
    Bytes transcript;   // 32 bytes

    const Bytes& key(PhoneDirection direction) const
    {
        return direction == PhoneDirection::phoneToPc ? phoneToPc : pcToPhone;
    }
    friend bool operator==(const PairKeys&, const PairKeys&) = default;
};

class PhoneRandom {
public:
    virtual ~PhoneRandom() = default;
    virtual Bytes bytes(size_t count) = 0;
    virtual Uuid uuid() = 0;
};

// The operating system's secure generator and random version 4 UUIDs.
class SystemPhoneRandom final : public PhoneRandom {
public:
    Bytes bytes(size_t count) override;
    Uuid uuid() override;
};

namespace PhoneCrypto {
    constexpr size_t keySize = 32;
    constexpr size_t nonceSize = 32;   // each side's pairing nonce
    // Plain ASCII without terminator; their lengths are fixed by the protocol.
    constexpr std::string_view label = "ostrel-phone-v1";             // 15: first element of the transcript
    constexpr std::string_view keysInfo = "ostrel-phone-v1 keys";     // 20: HKDF info of the direction keys
    constexpr std::string_view confirmLabel = "ostrel-ph-v1";         // 12: opens the confirm code's message
    constexpr std::string_view commitLabel = "ostrel-pair-v2 commit"; // 21: opens this computer's commitment
    constexpr std::string_view numberLabel = "ostrel-pair-v2 number"; // 21: opens the pairing number's hash

    struct KeyPair {
        Bytes privateKey;
        Bytes publicKey;
    };
    KeyPair newKeyPair(PhoneRandom& random);
    // PhoneCryptoError(badKey) unless the key is 32 bytes and accepted.
    Bytes publicKey(ByteView privateKey);
    // PhoneCryptoError(badKey) for a wrong length or a refused key (a peer key of small order,
    // whose secret would be all zeros, is refused by the X25519 itself).
    Bytes shared(ByteView myPrivate, ByteView peerPublic);
    // The 16 bytes in the order of the text form.
    Bytes pairIdBytes(const Uuid& pairId);
    // The public keys are always the phone's first, then this computer's, whichever side computes.
    Bytes transcript(const Uuid& pairId, ByteView phonePublic, ByteView pcPublic);
    Bytes hkdf(ByteView inputKey, ByteView salt, ByteView info, size_t count);
    // What this computer writes before it sees the phone's key: SHA-256 over the commit label,
    // a zero byte, the pair id's 16 bytes, its public key and its nonce.
    Bytes commitment(const Uuid& pairId, ByteView pcPublic, ByteView pcNonce);
    // The number both screens show: SHA-256 over the number label, a zero byte, the pair id,
    // the phone's key, this computer's key, the phone's nonce and this computer's nonce; its
    // first 8 bytes big-endian, modulo 1,000,000, as six digits.
    std::string pairingNumber(const Uuid& pairId, ByteView phonePublic, ByteView pcPublic, ByteView phoneNonce,
                              ByteView pcNonce);
    // The number modulo 1,000,000 as six digits with leading zeros.
    std::string sixDigits(uint64_t number);
    // PhoneCryptoError(badKey) for a secret that is not 32 bytes or is all zeros.
    PairKeys fromShared(const Uuid& pairId, ByteView shared, ByteView phonePublic, ByteView pcPublic);
    PairKeys derive(const Uuid& pairId, ByteView myPrivate, ByteView peerPublic, ByteView phonePublic,
                    ByteView pcPublic);
    // Four zero bytes, then the counter as 8 bytes big-endian.
    Bytes nonce(uint64_t counter);
    // The pair id's 16 bytes, then the direction byte.
    Bytes associatedData(const Uuid& pairId, PhoneDirection direction);
    // The ciphertext followed by the 16-byte tag; the nonce travels as the row's counter.
    Bytes seal(const PairKeys& keys, const Uuid& pairId, PhoneDirection direction, uint64_t counter,
               ByteView plaintext);
    // Nothing for anything that does not authenticate: wrong key, direction, pair, counter or bytes.
    std::optional<Bytes> open(const PairKeys& keys, const Uuid& pairId, PhoneDirection direction, uint64_t counter,
                              ByteView sealed);
    // False unless exactly 16 bytes; the comparison takes the same time wherever a difference is.
    bool confirmMatches(const PairKeys& keys, ByteView code);
    // The same comparison for two byte strings of any one length; false for different lengths.
    bool sameBytes(ByteView a, ByteView b);
    std::string hex(ByteView bytes);
    // Empty for empty text; nothing for odd length or any character that is no hex digit.
    std::optional<Bytes> fromHex(std::string_view text);
} // namespace PhoneCrypto

} // namespace ostrel::phonecontrol
