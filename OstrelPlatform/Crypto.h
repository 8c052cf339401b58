#pragma once
// Digests, HMAC, HKDF and secure random bytes on OpenSSL, with AES-256-GCM and ECDSA on P-256
// (CryptoCiphers.cpp), X25519 and ChaCha20-Poly1305 (CryptoCurve25519.cpp).

#include "OstrelPlatform/Bytes.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::platform {

namespace Crypto {
    Bytes sha1(ByteView data);
    Bytes sha256(ByteView data);
    Bytes sha512(ByteView data);
    Bytes md5(ByteView data);
    Bytes hmacSha256(ByteView key, ByteView data);
    // HMAC-SHA1 is kept only for reading formats that fixed it (hashed known_hosts names).
    Bytes hmacSha1(ByteView key, ByteView data);
    // An HMAC-SHA1 key absorbed once, for matching one key against many messages.
    class HmacSha1Key {
    public:
        explicit HmacSha1Key(ByteView key);
        ~HmacSha1Key();
        HmacSha1Key(const HmacSha1Key&) = delete;
        HmacSha1Key& operator=(const HmacSha1Key&) = delete;
        HmacSha1Key(HmacSha1Key&& other) noexcept;
        HmacSha1Key& operator=(HmacSha1Key&& other) noexcept;
        Bytes mac(ByteView data) const;
        // The same into a buffer of the caller's, without allocating.
        void mac(ByteView data, std::span<uint8_t, 20> out) const;

    private:
        struct State;
        State* m_state = nullptr;
    };
    // RFC 5869; an empty salt means HashLen zero bytes.
    Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, size_t length);
    // From the operating system's generator; throws ostrel::Error if it fails.
    Bytes randomBytes(size_t count);
    // Compares without leaking where the first difference is.
    bool constantTimeEqual(ByteView a, ByteView b);

    std::string hexLower(ByteView data);
    std::optional<Bytes> fromHex(std::string_view hex);   // either case; nothing when malformed
    std::string base64(ByteView data);
    std::optional<Bytes> fromBase64(std::string_view text);
    // The padded form only: a length that is a multiple of four, at most two "=" and only at
    // the end, nothing outside the alphabet.
    std::optional<Bytes> fromBase64Strict(std::string_view text);

    // AES-256-GCM with a 12-byte nonce: the ciphertext followed by its 16-byte tag. The key
    // and nonce sizes are the caller's to check; a failure of the cipher throws ostrel::Error.
    Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
    // Nothing when the tag does not authenticate (or the sizes are wrong).
    std::optional<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView cipherWithTag, ByteView aad);

    // X25519 (RFC 7748): the public key of a 32-byte private key, and the shared secret with a
    // peer's public key. Nothing for a key of the wrong length or one refused, and for a peer
    // key of small order (whose secret would be all zeros).
    std::optional<Bytes> x25519PublicKey(ByteView privateKey);
    std::optional<Bytes> x25519(ByteView privateKey, ByteView peerPublicKey);

    // ChaCha20-Poly1305 as RFC 8439 has it (32-byte key, 12-byte nonce): the ciphertext followed
    // by its 16-byte tag. Wrong sizes throw ostrel::Error when sealing and give nothing when
    // opening, as does a tag that does not authenticate.
    Bytes chacha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
    std::optional<Bytes> chacha20Poly1305Open(ByteView key, ByteView nonce, ByteView cipherWithTag, ByteView aad);

    // ECDSA on P-256 with SHA-256. Keys as DER: SubjectPublicKeyInfo and PKCS#8 PrivateKeyInfo;
    // signatures in their raw form, r then s, 32 bytes each (the DER form is not accepted).
    struct P256KeyPair {
        Bytes spki;
        Bytes pkcs8;
    };
    P256KeyPair p256Generate();
    // Nothing when `pkcs8` is not a P-256 private key; a failure of signing throws ostrel::Error.
    std::optional<Bytes> p256Sign(ByteView pkcs8, ByteView message);
    // False for a key that is not P-256, a signature that is not 64 bytes, or one that does not verify.
    bool p256Verify(ByteView spki, ByteView message, ByteView rawSignature);
} // namespace Crypto

} // namespace ostrel::platform
