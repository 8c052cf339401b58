#include "OstrelPhoneControl/PhoneCrypto.h"

#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPlatform/Crypto.h"

#include <algorithm>

namespace ostrel::phonecontrol {

namespace Crypto = platform::Crypto;

namespace {

constexpr size_t TagSize = 16, ConfirmSize = 16;

void append(Bytes& out, ByteView bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(Bytes& out, std::string_view text)
{
    append(out, asBytes(text));
}

} // namespace

Bytes SystemPhoneRandom::bytes(size_t count)
{
    return Crypto::randomBytes(count);
}

Uuid SystemPhoneRandom::uuid()
{
    return Uuid::random();
}

PhoneCrypto::KeyPair PhoneCrypto::newKeyPair(PhoneRandom& random)
{
    KeyPair pair;
    pair.privateKey = random.bytes(keySize);
    pair.publicKey = Crypto::x25519PublicKey(pair.privateKey).value_or(Bytes{});
    return pair;
}

Bytes PhoneCrypto::publicKey(ByteView privateKey)
{
    auto key = Crypto::x25519PublicKey(privateKey);
    if (!key)
        throw PhoneCryptoError(PhoneCryptoError::badKey);
    return std::move(*key);
}

Bytes PhoneCrypto::shared(ByteView myPrivate, ByteView peerPublic)
{
    if (myPrivate.size() != keySize || peerPublic.size() != keySize)
        throw PhoneCryptoError(PhoneCryptoError::badKey);
    auto secret = Crypto::x25519(myPrivate, peerPublic);
    if (!secret)
        throw PhoneCryptoError(PhoneCryptoError::badKey);
    return std::move(*secret);
}

Bytes PhoneCrypto::pairIdBytes(const Uuid& pairId)
{
    return Bytes(pairId.uuid().begin(), pairId.uuid().end());
}

Bytes PhoneCrypto::transcript(const Uuid& pairId, ByteView phonePublic, ByteView pcPublic)
{
    Bytes message;
    append(message, label);
    message.push_back(0);
    append(message, pairIdBytes(pairId));
    append(message, phonePublic);
    append(message, pcPublic);
    return Crypto::sha256(message);
}

Bytes PhoneCrypto::hkdf(ByteView inputKey, ByteView salt, ByteView info, size_t count)
{
    return Crypto::hkdfSha256(inputKey, salt, info, count);
}

Bytes PhoneCrypto::commitment(const Uuid& pairId, ByteView pcPublic, ByteView pcNonce)
{
    Bytes message;
    append(message, commitLabel);
    message.push_back(0);
    append(message, pairIdBytes(pairId));
    append(message, pcPublic);
    append(message, pcNonce);
    return Crypto::sha256(message);
}

std::string PhoneCrypto::pairingNumber(const Uuid& pairId, ByteView phonePublic, ByteView pcPublic,
                                       ByteView phoneNonce, ByteView pcNonce)
{
    Bytes message;
    append(message, numberLabel);
    message.push_back(0);
    append(message, pairIdBytes(pairId));
    append(message, phonePublic);
    append(message, pcPublic);
    append(message, phoneNonce);
    append(message, pcNonce);
    const Bytes hash = Crypto::sha256(message);
    uint64_t number = 0;
    for (size_t i = 0; i < 8; ++i)
        number = (number << 8) | hash[i];
    return sixDigits(number);
}

std::string PhoneCrypto::sixDigits(uint64_t number)
{
    uint64_t digits = number % 1'000'000;
    std::string text(6, '0');
    for (size_t i = 6; i-- > 0; digits /= 10)
        text[i] = static_cast<char>('0' + digits % 10);
    return text;
}

PairKeys PhoneCrypto::fromShared(const Uuid& pairId, ByteView shared, ByteView phonePublic, ByteView pcPublic)
{
    // Every pairing's keys come through here, so the secret is checked here: an all-zero one
    // (a peer key of small order) would give keys anyone can compute.
    if (shared.size() != keySize || std::all_of(shared.begin(), shared.end(), [](uint8_t b) { return b == 0; }))
        throw PhoneCryptoError(PhoneCryptoError::badKey);
    PairKeys keys;
    keys.transcript = transcript(pairId, phonePublic, pcPublic);
    const Bytes material = hkdf(shared, keys.transcript, asBytes(keysInfo), 2 * keySize);
    keys.phoneToPc.assign(material.begin(), material.begin() + keySize);
    keys.pcToPhone.assign(material.begin() + keySize, material.end());

    Bytes message;
    append(message, confirmLabel);
    append(message, pairIdBytes(pairId));
    const Bytes mac = Crypto::hmacSha256(keys.pcToPhone, message);
    keys.confirm.assign(mac.begin(), mac.begin() + ConfirmSize);
    return keys;
}

PairKeys PhoneCrypto::derive(const Uuid& pairId, ByteView myPrivate, ByteView peerPublic, ByteView phonePublic,
                             ByteView pcPublic)
{
    return fromShared(pairId, shared(myPrivate, peerPublic), phonePublic, pcPublic);
}

Bytes PhoneCrypto::nonce(uint64_t counter)
{
    Bytes out(12, 0);
    for (int i = 0; i < 8; ++i)
        out[static_cast<size_t>(11 - i)] = static_cast<uint8_t>(counter >> (8 * i));
    return out;
}

Bytes PhoneCrypto::associatedData(const Uuid& pairId, PhoneDirection direction)
{
    Bytes out = pairIdBytes(pairId);
    out.push_back(static_cast<uint8_t>(direction));
    return out;
}

Bytes PhoneCrypto::seal(const PairKeys& keys, const Uuid& pairId, PhoneDirection direction, uint64_t counter,
                        ByteView plaintext)
{
    return Crypto::chacha20Poly1305Seal(keys.key(direction), nonce(counter), plaintext,
                                        associatedData(pairId, direction));
}

std::optional<Bytes> PhoneCrypto::open(const PairKeys& keys, const Uuid& pairId, PhoneDirection direction,
                                       uint64_t counter, ByteView sealed)
{
    if (sealed.size() < TagSize)
        return std::nullopt;
    return Crypto::chacha20Poly1305Open(keys.key(direction), nonce(counter), sealed, associatedData(pairId, direction));
}

bool PhoneCrypto::confirmMatches(const PairKeys& keys, ByteView code)
{
    return code.size() == ConfirmSize && sameBytes(keys.confirm, code);
}

bool PhoneCrypto::sameBytes(ByteView a, ByteView b)
{
    if (a.size() != b.size())
        return false;
    uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

std::string PhoneCrypto::hex(ByteView bytes)
{
    return Crypto::hexLower(bytes);
}

std::optional<Bytes> PhoneCrypto::fromHex(std::string_view text)
{
    return Crypto::fromHex(text);
}

} // namespace ostrel::phonecontrol
