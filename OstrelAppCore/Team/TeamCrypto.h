#pragma once
// The team's cryptography, shared by the device that seals and the administrators' side that
// opens: the hybrid envelope (a fresh AES-256-GCM data key per message, sealed with RSA-OAEP
// SHA-256 to the organisation's RSA-3072 audit key), the associated-data texts that bind each
// ciphertext to where it belongs, recording chunks under a per-recording key, key formats and
// fingerprints, P-256 signatures of wipe commands, gzip, and the audit chain text. Static and
// stateless; every failure is a TeamCryptoError carrying one sentence.

#include "OstrelAppCore/Team/TeamTime.h"
#include "OstrelData/Guid.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/Rsa.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

class TeamCryptoError : public ostrel::Error {
public:
    using Error::Error;
    std::string message() const { return what(); }
    friend bool operator==(const TeamCryptoError& a, const TeamCryptoError& b) { return a.message() == b.message(); }
};

struct TeamEnvelope {
    static constexpr std::string_view algName = "RSA-OAEP-3072-SHA256+A256GCM";

    int64_t v = 1;
    std::string alg{algName};
    int64_t epoch = 0;
    std::string kid;
    std::string ek;                  // base64 of the RSA-OAEP ciphertext of the data key
    std::optional<std::string> iv;   // base64 of the nonce; absent in a key-only envelope
    std::optional<std::string> ct;   // base64 of ciphertext and tag; absent in a key-only envelope

    // {"v":1,"alg":...,"epoch":...,"kid":...,"ek":...[,"iv":...][,"ct":...]}, compact.
    std::string toJson() const;
    // Checks in order: JSON object, "v" 1, "alg", "epoch", "kid", "ek".
    static TeamEnvelope parse(std::string_view text);
    // The one JSON string literal (OstrelData/JSONString.h).
    static std::string quote(std::string_view text);
    bool operator==(const TeamEnvelope&) const = default;
};

namespace TeamCrypto {
    struct KeyPair {
        std::string spki;    // base64 of the DER SubjectPublicKeyInfo
        std::string pkcs8;   // base64 of the DER PKCS#8 PrivateKeyInfo
    };

    Bytes aadEvent(const data::Guid& org, const data::Guid& event, std::string_view kind);
    Bytes aadChunk(const data::Guid& org, const data::Guid& recording, int64_t index);
    Bytes aadKeyGrant(const data::Guid& org, int64_t epoch, const data::Guid& adminUser);

    Bytes secureRandom(size_t count);
    Bytes aesGcmEncrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
    Bytes aesGcmDecrypt(ByteView key, ByteView nonce, ByteView cipherWithTag, ByteView aad);
    // An RSA-3072 key from SPKI base64 (padding required).
    platform::RsaPublicKey publicKey(std::string_view spkiBase64);
    platform::RsaPrivateKey privateKey(std::string_view pkcs8Base64);
    Bytes rsaSeal(ByteView plaintext, const platform::RsaPublicKey& to);
    Bytes rsaOpen(ByteView ciphertext, const platform::RsaPrivateKey& with);

    TeamEnvelope seal(ByteView plaintext, ByteView aad, std::string_view recipientSpki, int64_t epoch,
                      std::string_view kid, std::optional<Bytes> dek = std::nullopt,
                      std::optional<Bytes> iv = std::nullopt);
    TeamEnvelope sealEvent(std::string_view payload, const data::Guid& org, const data::Guid& event,
                           std::string_view kind, std::string_view auditPublicKey, int64_t epoch,
                           std::string_view keyId);
    // Only the sealed key: no "iv", no "ct".
    TeamEnvelope sealKey(ByteView key, std::string_view recipientSpki, int64_t epoch, std::string_view kid);
    TeamEnvelope sealGrant(std::string_view orgPkcs8, std::string_view adminWrapSpki, const data::Guid& org,
                           int64_t epoch, const data::Guid& adminUser, const data::Guid& adminKeyId);
    Bytes open(const TeamEnvelope& envelope, ByteView aad, std::string_view recipientPkcs8);
    Bytes open(std::string_view envelopeJson, ByteView aad, std::string_view recipientPkcs8);
    Bytes openKey(const TeamEnvelope& envelope, std::string_view recipientPkcs8);
    std::string openEvent(std::string_view envelopeJson, const data::Guid& org, const data::Guid& event,
                          std::string_view kind, std::string_view orgPrivatePkcs8);
    // The organisation's PKCS#8 key, in base64.
    std::string openGrant(const TeamEnvelope& envelope, std::string_view adminWrapPkcs8, const data::Guid& org,
                          int64_t epoch, const data::Guid& adminUser);

    // Eight zero bytes, then the low 32 bits of the index, big-endian.
    Bytes chunkNonce(int64_t index);
    Bytes encryptChunk(ByteView dek, const data::Guid& org, const data::Guid& recording, int64_t index,
                       ByteView plaintext);
    Bytes decryptChunk(ByteView dek, const data::Guid& org, const data::Guid& recording, int64_t index,
                       ByteView cipher);

    KeyPair generateRsaKeyPair();
    // Lower-case hex of the SHA-256 of the decoded key.
    std::string fingerprint(std::string_view spkiBase64);
    std::string hex(ByteView bytes);
    std::optional<Bytes> fromHex(std::string_view text);
    // Standard base64 with its padding; nothing for any other text.
    std::optional<Bytes> fromBase64(std::string_view text);

    // The small DER reader and writer the key formats need.
    namespace Der {
        struct Element {
            uint8_t tag = 0;
            Bytes content;
            size_t next = 0;   // the position after the element
        };
        std::optional<Element> read(ByteView bytes, size_t position);
        // The elements inside the SEQUENCE at position 0.
        std::optional<std::vector<Element>> sequence(ByteView bytes);
        Bytes length(size_t n);
        Bytes spki(ByteView pkcs1Public);
        Bytes pkcs8(ByteView pkcs1Private);
        std::optional<Bytes> pkcs1Public(ByteView spki);
        std::optional<Bytes> pkcs1Private(ByteView pkcs8);
    } // namespace Der

    // P-256 signatures, raw r‖s in base64.
    KeyPair generateSignKeyPair();
    std::string sign(std::string_view signPkcs8, std::string_view text);
    bool verifySignature(std::string_view signPublicSpki, std::string_view signedText,
                         std::string_view signatureBase64);
    std::string wipeSignedString(std::string_view id, std::string_view orgId, std::string_view targetUserId,
                                 std::string_view targetDeviceId, std::string_view kind, std::string_view issuedAt,
                                 std::string_view nonce);

    // Level 6 gzip; empty on failure.
    Bytes gzip(ByteView bytes);
    // The first gzip member, refused once it passes `limit` bytes.
    Bytes gunzip(ByteView bytes, size_t limit);

    std::string sha256Hex(std::string_view text);
    std::string chainPreimage(const data::Guid& org, const data::JSONObject& row);
    std::string chainHash(const data::Guid& org, const data::JSONObject& row);
    // "YYYY-MM-DDTHH:MM:SS.ffffff" in UTC.
    std::string chainTime(std::string_view text);
    std::string chainTime(TeamDate date);
    std::string jsonbText(const data::JSONValue& value);
    std::string jsonbString(std::string_view text);
    // A JSON number written as plain decimal digits with an optional minus sign, within 64 bits;
    // nothing for a fraction, an exponent, another kind of value or none.
    std::optional<int64_t> plainInteger(const data::JSONValue* value);
} // namespace TeamCrypto

} // namespace ostrel::core
