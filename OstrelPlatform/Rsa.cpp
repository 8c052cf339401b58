#include "OstrelPlatform/Rsa.h"

#include "OstrelPlatform/Error.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace ostrel::platform {

struct RsaPublicKey::Impl {
    EVP_PKEY* key = nullptr;
    explicit Impl(EVP_PKEY* k) : key(k) {}
    ~Impl() { EVP_PKEY_free(key); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

namespace {

struct ContextFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Context = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Fetched once: looking the digest up by name on every call costs as much as the padding.
const EVP_MD* sha256()
{
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return digest ? digest : EVP_sha256();
}

bool oaepSha256(EVP_PKEY_CTX* context)
{
    return EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) == 1
           && EVP_PKEY_CTX_set_rsa_oaep_md(context, sha256()) == 1
           && EVP_PKEY_CTX_set_rsa_mgf1_md(context, sha256()) == 1;
}

template <class Writer> Bytes der(EVP_PKEY* key, Writer write)
{
    const int length = write(key, nullptr);
    if (length <= 0)
        throw Error("A key could not be written.");
    Bytes out(static_cast<size_t>(length));
    unsigned char* cursor = out.data();
    write(key, &cursor);
    return out;
}

// The length of the DER element header at `at` and its contents' length, or false.
bool derHeader(ByteView der, size_t at, size_t& header, size_t& length)
{
    if (at + 2 > der.size())
        return false;
    const uint8_t first = der[at + 1];
    if (first < 0x80) {
        header = 2;
        length = first;
    } else {
        const size_t count = first & 0x7F;
        if (count < 1 || count > 4 || at + 2 + count > der.size())
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = length << 8 | der[at + 2 + i];
        header = 2 + count;
    }
    return length <= der.size() - at - header;
}

// d2i_PrivateKey falls back to PKCS#8 when the bytes are no PKCS#1 key. A PKCS#1
// RSAPrivateKey is a SEQUENCE whose first two members are INTEGERs (version, modulus); in
// PKCS#8 the second is the algorithm's SEQUENCE.
bool isPkcs1PrivateShape(ByteView der)
{
    size_t header = 0, length = 0, versionHeader = 0, versionLength = 0;
    if (der.empty() || der[0] != 0x30 || !derHeader(der, 0, header, length))
        return false;
    const size_t version = header;
    if (version >= der.size() || der[version] != 0x02 || !derHeader(der, version, versionHeader, versionLength))
        return false;
    const size_t modulus = version + versionHeader + versionLength;
    return modulus < der.size() && der[modulus] == 0x02;
}

std::shared_ptr<RsaPublicKey::Impl> readKey(ByteView der, bool isPrivate)
{
    const unsigned char* cursor = der.data();
    const long length = static_cast<long>(der.size());
    if (isPrivate && !isPkcs1PrivateShape(der))
        return nullptr;
    EVP_PKEY* key = isPrivate ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, length)
                              : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length);
    if (!key)
        return nullptr;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return std::make_shared<RsaPublicKey::Impl>(key);
}

} // namespace

std::optional<RsaPublicKey> RsaPublicKey::fromPkcs1(ByteView der)
{
    auto impl = readKey(der, false);
    if (!impl)
        return std::nullopt;
    return RsaPublicKey(std::move(impl));
}

RsaPublicKey::~RsaPublicKey() = default;
RsaPublicKey::RsaPublicKey(const RsaPublicKey&) = default;
RsaPublicKey& RsaPublicKey::operator=(const RsaPublicKey&) = default;
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;

int RsaPublicKey::bits() const
{
    return EVP_PKEY_get_bits(m_impl->key);
}

Bytes RsaPublicKey::pkcs1() const
{
    return der(m_impl->key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PublicKey(k, out); });
}

std::optional<Bytes> RsaPublicKey::encryptOaepSha256(ByteView plaintext) const
{
    Context context(EVP_PKEY_CTX_new(m_impl->key, nullptr));
    size_t length = 0;
    if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 || !oaepSha256(context.get())
        || EVP_PKEY_encrypt(context.get(), nullptr, &length, plaintext.data(), plaintext.size()) != 1)
        return std::nullopt;
    Bytes out(length);
    if (EVP_PKEY_encrypt(context.get(), out.data(), &length, plaintext.data(), plaintext.size()) != 1)
        return std::nullopt;
    out.resize(length);
    return out;
}

bool RsaPublicKey::verifyPkcs1Sha256(ByteView message, ByteView signature) const
{
    DigestContext context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    return context && EVP_DigestVerifyInit(context.get(), &keyContext, sha256(), nullptr, m_impl->key) == 1
           && EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) == 1
           && EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<RsaPrivateKey> RsaPrivateKey::fromPkcs1(ByteView der)
{
    auto impl = readKey(der, true);
    if (!impl)
        return std::nullopt;
    return RsaPrivateKey(std::move(impl));
}

std::optional<RsaPrivateKey> RsaPrivateKey::generate(int bits)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (!key)
        return std::nullopt;
    return RsaPrivateKey(std::make_shared<RsaPublicKey::Impl>(key));
}

RsaPrivateKey::~RsaPrivateKey() = default;
RsaPrivateKey::RsaPrivateKey(const RsaPrivateKey&) = default;
RsaPrivateKey& RsaPrivateKey::operator=(const RsaPrivateKey&) = default;
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;

Bytes RsaPrivateKey::pkcs1() const
{
    return der(m_impl->key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); });
}

RsaPublicKey RsaPrivateKey::publicKey() const
{
    const Bytes publicDer = der(m_impl->key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PublicKey(k, out); });
    auto key = RsaPublicKey::fromPkcs1(publicDer);
    if (!key)
        throw Error("A key could not be written.");
    return *key;
}

std::optional<Bytes> RsaPrivateKey::decryptOaepSha256(ByteView ciphertext) const
{
    Context context(EVP_PKEY_CTX_new(m_impl->key, nullptr));
    size_t length = 0;
    if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 || !oaepSha256(context.get())
        || EVP_PKEY_decrypt(context.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) != 1)
        return std::nullopt;
    Bytes out(length);
    if (EVP_PKEY_decrypt(context.get(), out.data(), &length, ciphertext.data(), ciphertext.size()) != 1)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<Bytes> RsaPrivateKey::signPkcs1Sha256(ByteView message) const
{
    DigestContext context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* keyContext = nullptr;
    size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), &keyContext, sha256(), nullptr, m_impl->key) != 1
        || EVP_PKEY_CTX_set_rsa_padding(keyContext, RSA_PKCS1_PADDING) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1)
        return std::nullopt;
    Bytes out(length);
    if (EVP_DigestSign(context.get(), out.data(), &length, message.data(), message.size()) != 1)
        return std::nullopt;
    out.resize(length);
    return out;
}

} // namespace ostrel::platform
