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

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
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

std::string PhoneCrypto::pairingNumber(uint32_t number)
{
    const uint32_t digits = number % 10000;
    return {char('0' + digits / 1000), char('0' + digits / 100 % 10), char('0' + digits / 10 % 10),
            char('0' + digits % 10)};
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

    const Bytes n = hkdf(shared, keys.transcript, asBytes(sasInfo), 4);
    keys.sas = pairingNumber((uint32_t(n[0]) << 24) | (uint32_t(n[1]) << 16) | (uint32_t(n[2]) << 8) | uint32_t(n[3]));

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
    if (code.size() != ConfirmSize || keys.confirm.size() != ConfirmSize)
        return false;
    uint8_t difference = 0;
    for (size_t i = 0; i < ConfirmSize; ++i)
        difference |= static_cast<uint8_t>(keys.confirm[i] ^ code[i]);
    return difference == 0;
}

std::string PhoneCrypto::hex(ByteView bytes)
{
    return Crypto::hexLower(bytes);
}

std::optional<Bytes> PhoneCrypto::fromHex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return out;
}

} // namespace ostrel::phonecontrol
