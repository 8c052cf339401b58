#include "OstrelAppCore/Team/TeamCrypto.h"

#include "OstrelData/JSONString.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include <charconv>

namespace ostrel::core::TeamCrypto {

using data::Guid;
using data::JSONObject;
using data::JSONValue;
namespace Crypto = platform::Crypto;

namespace {

constexpr size_t KeySize = 32;
constexpr size_t NonceSize = 12;
constexpr size_t TagSize = 16;
constexpr int AuditKeyBits = 3072;

// 30 0d 06 09 2a 86 48 86 f7 0d 01 01 01 05 00: the rsaEncryption algorithm identifier.
constexpr uint8_t RsaAlgorithm[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                                    0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};

const char* const WrongSize = "The key or the nonce has the wrong size.";
const char* const Damaged = "The envelope is damaged.";
const char* const NotHere = "This envelope can't be opened here.";
const char* const PrivateUnreadable = "The private key can't be read.";

Bytes joined(std::string_view text)
{
    return toBytes(text);
}

void append(Bytes& out, ByteView bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes element(uint8_t tag, ByteView content)
{
    Bytes out{tag};
    append(out, Der::length(content.size()));
    append(out, content);
    return out;
}

Bytes decoded(const std::optional<std::string>& text)
{
    auto bytes = text ? fromBase64(*text) : std::nullopt;
    if (!bytes)
        throw TeamCryptoError(Damaged);
    return std::move(*bytes);
}

void checkOpenable(const TeamEnvelope& envelope, bool needsCipher)
{
    if (envelope.v != 1 || envelope.alg != TeamEnvelope::algName || (needsCipher && (!envelope.iv || !envelope.ct)))
        throw TeamCryptoError(NotHere);
}

} // namespace

// ---- associated data ----

Bytes aadEvent(const Guid& org, const Guid& event, std::string_view kind)
{
    return joined("ostrel-event-v1|" + org.description() + "|" + event.description() + "|" + std::string(kind));
}

Bytes aadChunk(const Guid& org, const Guid& recording, int64_t index)
{
    return joined("ostrel-chunk-v1|" + org.description() + "|" + recording.description() + "|" + std::to_string(index));
}

Bytes aadKeyGrant(const Guid& org, int64_t epoch, const Guid& adminUser)
{
    return joined("ostrel-keygrant-v1|" + org.description() + "|" + std::to_string(epoch) + "|"
                  + adminUser.description());
}

// ---- primitives ----

Bytes secureRandom(size_t count)
{
    return Crypto::randomBytes(count);
}

Bytes aesGcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad)
{
    if (key.size() != KeySize || nonce.size() != NonceSize)
        throw TeamCryptoError(WrongSize);
    return Crypto::aesGcmSeal(key, nonce, plaintext, aad);
}

Bytes aesGcmDecrypt(ByteView key, ByteView nonce, ByteView cipherWithTag, ByteView aad)
{
    if (cipherWithTag.size() < TagSize)
        throw TeamCryptoError("The ciphertext is too short.");
    if (key.size() != KeySize || nonce.size() != NonceSize)
        throw TeamCryptoError(WrongSize);
    auto plain = Crypto::aesGcmOpen(key, nonce, cipherWithTag, aad);
    if (!plain)
        throw TeamCryptoError("It can't be opened: the key, or the place it was made for, is wrong.");
    return std::move(*plain);
}

platform::RsaPublicKey publicKey(std::string_view spkiBase64)
{
    const auto der = fromBase64(spkiBase64);
    const auto pkcs1 = der ? Der::pkcs1Public(*der) : std::nullopt;
    auto key = pkcs1 ? platform::RsaPublicKey::fromPkcs1(*pkcs1) : std::nullopt;
    if (!key)
        throw TeamCryptoError("The public key can't be read.");
    if (key->bits() != AuditKeyBits)
        throw TeamCryptoError("The organisation's key is not RSA 3072.");
    return std::move(*key);
}

platform::RsaPrivateKey privateKey(std::string_view pkcs8Base64)
{
    const auto der = fromBase64(pkcs8Base64);
    const auto pkcs1 = der ? Der::pkcs1Private(*der) : std::nullopt;
    auto key = pkcs1 ? platform::RsaPrivateKey::fromPkcs1(*pkcs1) : std::nullopt;
    if (!key)
        throw TeamCryptoError(PrivateUnreadable);
    return std::move(*key);
}

Bytes rsaSeal(ByteView plaintext, const platform::RsaPublicKey& to)
{
    auto sealed = to.encryptOaepSha256(plaintext);
    if (!sealed)
        throw TeamCryptoError("The key could not be sealed.");
    return std::move(*sealed);
}

Bytes rsaOpen(ByteView ciphertext, const platform::RsaPrivateKey& with)
{
    auto opened = with.decryptOaepSha256(ciphertext);
    if (!opened)
        throw TeamCryptoError("It can't be opened: the key is wrong.");
    return std::move(*opened);
}

// ---- envelopes ----

TeamEnvelope seal(ByteView plaintext, ByteView aad, std::string_view recipientSpki, int64_t epoch,
                  std::string_view kid, std::optional<Bytes> dek, std::optional<Bytes> iv)
{
    const Bytes key = dek ? std::move(*dek) : secureRandom(KeySize);
    const Bytes nonce = iv ? std::move(*iv) : secureRandom(NonceSize);
    if (key.size() != KeySize || nonce.size() != NonceSize)
        throw TeamCryptoError(WrongSize);
    const Bytes cipher = aesGcmEncrypt(key, nonce, plaintext, aad);
    const Bytes sealedKey = rsaSeal(key, publicKey(recipientSpki));
    return TeamEnvelope{1,
                        std::string(TeamEnvelope::algName),
                        epoch,
                        std::string(kid),
                        Crypto::base64(sealedKey),
                        Crypto::base64(nonce),
                        Crypto::base64(cipher)};
}

TeamEnvelope sealEvent(std::string_view payload, const Guid& org, const Guid& event, std::string_view kind,
                       std::string_view auditPublicKey, int64_t epoch, std::string_view keyId)
{
    return seal(asBytes(payload), aadEvent(org, event, kind), auditPublicKey, epoch, keyId);
}

TeamEnvelope sealKey(ByteView key, std::string_view recipientSpki, int64_t epoch, std::string_view kid)
{
    const Bytes sealedKey = rsaSeal(key, publicKey(recipientSpki));
    return TeamEnvelope{1, std::string(TeamEnvelope::algName), epoch, std::string(kid), Crypto::base64(sealedKey),
                        std::nullopt, std::nullopt};
}

TeamEnvelope sealGrant(std::string_view orgPkcs8, std::string_view adminWrapSpki, const Guid& org, int64_t epoch,
                       const Guid& adminUser, const Guid& adminKeyId)
{
    const auto privateDer = fromBase64(orgPkcs8);
    if (!privateDer)
        throw TeamCryptoError(PrivateUnreadable);
    return seal(*privateDer, aadKeyGrant(org, epoch, adminUser), adminWrapSpki, epoch, adminKeyId.description());
}

Bytes open(const TeamEnvelope& envelope, ByteView aad, std::string_view recipientPkcs8)
{
    checkOpenable(envelope, true);
    const Bytes nonce = decoded(envelope.iv);
    const Bytes cipher = decoded(envelope.ct);
    const Bytes sealedKey = decoded(envelope.ek);
    const Bytes key = rsaOpen(sealedKey, privateKey(recipientPkcs8));
    return aesGcmDecrypt(key, nonce, cipher, aad);
}

Bytes open(std::string_view envelopeJson, ByteView aad, std::string_view recipientPkcs8)
{
    return open(TeamEnvelope::parse(envelopeJson), aad, recipientPkcs8);
}

Bytes openKey(const TeamEnvelope& envelope, std::string_view recipientPkcs8)
{
    checkOpenable(envelope, false);
    const Bytes sealedKey = decoded(envelope.ek);
    return rsaOpen(sealedKey, privateKey(recipientPkcs8));
}

std::string openEvent(std::string_view envelopeJson, const Guid& org, const Guid& event, std::string_view kind,
                      std::string_view orgPrivatePkcs8)
{
    const Bytes plain = open(envelopeJson, aadEvent(org, event, kind), orgPrivatePkcs8);
    return platform::Text::repairUtf8(toString(plain));
}

std::string openGrant(const TeamEnvelope& envelope, std::string_view adminWrapPkcs8, const Guid& org, int64_t epoch,
                      const Guid& adminUser)
{
    return Crypto::base64(open(envelope, aadKeyGrant(org, epoch, adminUser), adminWrapPkcs8));
}

// ---- chunks ----

Bytes chunkNonce(int64_t index)
{
    Bytes nonce(NonceSize, 0);
    const auto low = static_cast<uint32_t>(static_cast<uint64_t>(index) & 0xffffffffu);
    for (int i = 0; i < 4; ++i)
        nonce[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(low >> (24 - 8 * i));
    return nonce;
}

Bytes encryptChunk(ByteView dek, const Guid& org, const Guid& recording, int64_t index, ByteView plaintext)
{
    return aesGcmEncrypt(dek, chunkNonce(index), plaintext, aadChunk(org, recording, index));
}

Bytes decryptChunk(ByteView dek, const Guid& org, const Guid& recording, int64_t index, ByteView cipher)
{
    return aesGcmDecrypt(dek, chunkNonce(index), cipher, aadChunk(org, recording, index));
}

// ---- keys and text forms ----

KeyPair generateRsaKeyPair()
{
    auto key = platform::RsaPrivateKey::generate(AuditKeyBits);
    if (!key)
        throw TeamCryptoError("A key could not be made on this computer.");
    try {
        return {Crypto::base64(Der::spki(key->publicKey().pkcs1())), Crypto::base64(Der::pkcs8(key->pkcs1()))};
    } catch (const ostrel::Error&) {
        throw TeamCryptoError("A key could not be made on this computer.");
    }
}

std::string fingerprint(std::string_view spkiBase64)
{
    const auto der = fromBase64(spkiBase64);
    if (!der)
        throw TeamCryptoError("The public key can't be read.");
    return hex(Crypto::sha256(*der));
}

std::string hex(ByteView bytes)
{
    return Crypto::hexLower(bytes);
}

std::optional<Bytes> fromHex(std::string_view text)
{
    if (text.size() % 2 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        uint8_t value = 0;
        const auto parsed = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (parsed.ec != std::errc() || parsed.ptr != text.data() + i + 2 || text[i] == '+' || text[i] == '-')
            return std::nullopt;
        out.push_back(value);
    }
    return out;
}

std::optional<Bytes> fromBase64(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    return Crypto::fromBase64(text);
}

// ---- DER ----

namespace Der {

std::optional<Element> read(ByteView bytes, size_t position)
{
    if (position > bytes.size() || bytes.size() - position < 2)
        return std::nullopt;
    const uint8_t tag = bytes[position];
    const uint8_t first = bytes[position + 1];
    size_t at = position + 2;
    uint64_t length = 0;
    if (first < 0x80) {
        length = first;
    } else if (first >= 0x81 && first <= 0x84) {
        const size_t count = first - 0x80u;
        if (bytes.size() - at < count)
            return std::nullopt;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | bytes[at + i];
        at += count;
    } else {
        return std::nullopt;
    }
    if (length > bytes.size() - at)
        return std::nullopt;
    const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
    return Element{tag, Bytes(begin, begin + static_cast<std::ptrdiff_t>(length)), at + static_cast<size_t>(length)};
}

std::optional<std::vector<Element>> sequence(ByteView bytes)
{
    const auto outer = read(bytes, 0);
    if (!outer || outer->tag != 0x30)
        return std::nullopt;
    std::vector<Element> elements;
    size_t at = 0;
    while (at < outer->content.size()) {
        auto inner = read(outer->content, at);
        if (!inner)
            return std::nullopt;
        at = inner->next;
        elements.push_back(std::move(*inner));
    }
    return elements;
}

Bytes length(size_t n)
{
    if (n < 128)
        return {static_cast<uint8_t>(n)};
    Bytes digits;
    for (size_t rest = n; rest > 0; rest >>= 8)
        digits.insert(digits.begin(), static_cast<uint8_t>(rest & 0xff));
    Bytes out{static_cast<uint8_t>(0x80 + digits.size())};
    append(out, digits);
    return out;
}

Bytes spki(ByteView pkcs1Public)
{
    Bytes bitString{0x00};
    append(bitString, pkcs1Public);
    Bytes content(std::begin(RsaAlgorithm), std::end(RsaAlgorithm));
    append(content, element(0x03, bitString));
    return element(0x30, content);
}

Bytes pkcs8(ByteView pkcs1Private)
{
    Bytes content{0x02, 0x01, 0x00};
    append(content, Bytes(std::begin(RsaAlgorithm), std::end(RsaAlgorithm)));
    append(content, element(0x04, pkcs1Private));
    return element(0x30, content);
}

std::optional<Bytes> pkcs1Public(ByteView spkiDer)
{
    const auto elements = sequence(spkiDer);
    if (!elements || elements->size() != 2)
        return std::nullopt;
    const Element& bits = (*elements)[1];
    if (bits.tag != 0x03 || bits.content.empty() || bits.content[0] != 0)
        return std::nullopt;
    return Bytes(bits.content.begin() + 1, bits.content.end());
}

std::optional<Bytes> pkcs1Private(ByteView pkcs8Der)
{
    const auto elements = sequence(pkcs8Der);
    if (!elements || elements->size() < 3 || (*elements)[2].tag != 0x04)
        return std::nullopt;
    return (*elements)[2].content;
}

} // namespace Der

} // namespace ostrel::core::TeamCrypto

namespace ostrel::core {

namespace {

std::optional<std::string> stringMember(const data::JSONObject& object, std::string_view key)
{
    const data::JSONValue* member = object.find(key);
    if (!member || member->kind() != data::JSONValue::Kind::String)
        return std::nullopt;
    return member->stringValue();
}

} // namespace

std::string TeamEnvelope::quote(std::string_view text)
{
    return data::quotedJSON(text);
}

std::string TeamEnvelope::toJson() const
{
    std::string out = "{\"v\":" + std::to_string(v) + ",\"alg\":" + quote(alg) + ",\"epoch\":" + std::to_string(epoch)
                      + ",\"kid\":" + quote(kid) + ",\"ek\":" + quote(ek);
    if (iv)
        out += ",\"iv\":" + quote(*iv);
    if (ct)
        out += ",\"ct\":" + quote(*ct);
    return out + "}";
}

TeamEnvelope TeamEnvelope::parse(std::string_view text)
{
    data::JSONValue json;
    try {
        json = data::JSONValue::parse(text);
    } catch (const data::JSONValue::ParseError&) {
        throw TeamCryptoError("The envelope is not valid JSON.");
    }
    const data::JSONObject* object = json.objectValue();
    if (!object)
        throw TeamCryptoError("The envelope is not valid JSON.");
    TeamEnvelope envelope;
    if (TeamCrypto::plainInteger(object->find("v")) != 1)
        throw TeamCryptoError("Unsupported envelope version.");
    if (stringMember(*object, "alg") != std::string(algName))
        throw TeamCryptoError("Unsupported envelope algorithm.");
    const auto epoch = TeamCrypto::plainInteger(object->find("epoch"));
    if (!epoch)
        throw TeamCryptoError("The envelope has no epoch.");
    auto kid = stringMember(*object, "kid");
    if (!kid)
        throw TeamCryptoError("The envelope has no key id.");
    auto ek = stringMember(*object, "ek");
    if (!ek)
        throw TeamCryptoError("The envelope has no key.");
    envelope.epoch = *epoch;
    envelope.kid = std::move(*kid);
    envelope.ek = std::move(*ek);
    envelope.iv = stringMember(*object, "iv");
    envelope.ct = stringMember(*object, "ct");
    return envelope;
}

} // namespace ostrel::core
