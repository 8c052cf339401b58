#pragma once
// RSA keys on OpenSSL: PKCS#1 DER import and export, generation, and RSA-OAEP with SHA-256 for
// both the label hash and MGF1 (empty label). The wrapping of PKCS#1 keys in SPKI or PKCS#8 is
// the caller's. Keys are values that may be used from any thread.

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

private:
    explicit RsaPrivateKey(std::shared_ptr<RsaPublicKey::Impl> impl) : m_impl(std::move(impl)) {}
    std::shared_ptr<RsaPublicKey::Impl> m_impl;
};

} // namespace ostrel::platform
