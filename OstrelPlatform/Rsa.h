#pragma once
// RSA keys on OpenSSL: PKCS#1 DER import and export, generation, RSA-OAEP with SHA-256 for
// both the label hash and MGF1 (empty label), and RSASSA-PKCS1-v1_5 signatures over SHA-256
// (RFC 8017). The wrapping of PKCS#1 keys in SPKI or PKCS#8 is the caller's: keys are only
// read from DER, never through a PEM reader that could prompt for a passphrase. Keys are values
// that may be used from any thread.

#include "OstrelPlatform/Bytes.h"

#include <memory>
#include <optional>

namespace ostrel::platform {

class RsaPublicKey {
public:
    // Nothing when the bytes are not a PKCS#1 RSAPublicKey.
    static std::optional<RsaPublicKey> fromPkcs1(ByteView der);
    ~RsaPublicKey();
    RsaPublicKey(const RsaPublicKey&);
    RsaPublicKey& operator=(const RsaPublicKey&);
    RsaPublicKey(RsaPublicKey&&) noexcept;
    RsaPublicKey& operator=(RsaPublicKey&&) noexcept;

    int bits() const;
    Bytes pkcs1() const;
    // Nothing when the message is too long for the key.
    std::optional<Bytes> encryptOaepSha256(ByteView plaintext) const;
    // True when `signature` is this key's PKCS#1 v1.5 SHA-256 signature of `message`.
    bool verifyPkcs1Sha256(ByteView message, ByteView signature) const;

    struct Impl;

private:
    explicit RsaPublicKey(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
    friend class RsaPrivateKey;
    std::shared_ptr<Impl> m_impl;
};

class RsaPrivateKey {
public:
    // Nothing when the bytes are not a PKCS#1 RSAPrivateKey.
    static std::optional<RsaPrivateKey> fromPkcs1(ByteView der);
    // A new key of `bits`; nothing when it could not be made.
    static std::optional<RsaPrivateKey> generate(int bits);
    ~RsaPrivateKey();
    RsaPrivateKey(const RsaPrivateKey&);
    RsaPrivateKey& operator=(const RsaPrivateKey&);
    RsaPrivateKey(RsaPrivateKey&&) noexcept;
    RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;

    Bytes pkcs1() const;
    RsaPublicKey publicKey() const;
    // Nothing when the ciphertext does not open with this key.
    std::optional<Bytes> decryptOaepSha256(ByteView ciphertext) const;
    // The PKCS#1 v1.5 signature of the SHA-256 digest of `message`, as long as the modulus;
    // nothing when signing fails.
    std::optional<Bytes> signPkcs1Sha256(ByteView message) const;

private:
    explicit RsaPrivateKey(std::shared_ptr<RsaPublicKey::Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<RsaPublicKey::Impl> m_impl;
};

} // namespace ostrel::platform
