// AES-256-GCM and ECDSA on P-256, on OpenSSL EVP.

#include "OstrelPlatform/Crypto.h"

#include "OstrelPlatform/Error.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <memory>

namespace ostrel::platform::Crypto {

namespace {

constexpr size_t GcmTag = 16;

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct InfoFree {
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Digest = std::unique_ptr<EVP_MD_CTX, DigestFree>;
using Signature = std::unique_ptr<ECDSA_SIG, SigFree>;
using KeyInfo = std::unique_ptr<PKCS8_PRIV_KEY_INFO, InfoFree>;

bool fitsInt(size_t n)
{
    return n <= static_cast<size_t>(INT_MAX);
}

bool isP256(EVP_PKEY* key)
{
    if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return false;
    char group[64] = {};
    size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1)
        return false;
    return std::strcmp(group, SN_X9_62_prime256v1) == 0;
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

} // namespace

Bytes aesGcmSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad)
{
    Cipher context(EVP_CIPHER_CTX_new());
    int length = 0;
    Bytes out(plaintext.size() + GcmTag);
    const bool done = context && key.size() == 32 && nonce.size() == 12 && fitsInt(plaintext.size())
                      && fitsInt(aad.size())
                      && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1
                      && (aad.empty()
                          || EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1)
                      && EVP_EncryptUpdate(context.get(), out.data(), &length, plaintext.data(),
                                           static_cast<int>(plaintext.size())) == 1
                      && EVP_EncryptFinal_ex(context.get(), out.data() + length, &length) == 1
                      && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(GcmTag),
                                             out.data() + plaintext.size()) == 1;
    if (!done)
        throw Error("The data could not be encrypted.");
    return out;
}

std::optional<Bytes> aesGcmOpen(ByteView key, ByteView nonce, ByteView cipherWithTag, ByteView aad)
{
    if (key.size() != 32 || nonce.size() != 12 || cipherWithTag.size() < GcmTag || !fitsInt(cipherWithTag.size())
        || !fitsInt(aad.size()))
        return std::nullopt;
    const size_t cipherLength = cipherWithTag.size() - GcmTag;
    Bytes tag(cipherWithTag.begin() + static_cast<std::ptrdiff_t>(cipherLength), cipherWithTag.end());
    Cipher context(EVP_CIPHER_CTX_new());
    Bytes out(cipherLength);
    int length = 0;
    const bool done = context
                      && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) == 1
                      && (aad.empty()
                          || EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1)
                      && EVP_DecryptUpdate(context.get(), out.data(), &length, cipherWithTag.data(),
                                           static_cast<int>(cipherLength)) == 1
                      && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(GcmTag), tag.data()) == 1
                      && EVP_DecryptFinal_ex(context.get(), out.data() + length, &length) == 1;
    if (!done)
        return std::nullopt;
    return out;
}

P256KeyPair p256Generate()
{
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1));
    if (!key)
        throw Error("A signing key could not be made.");
    KeyInfo info(EVP_PKEY2PKCS8(key.get()));
    if (!info)
        throw Error("A signing key could not be written.");
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0)
        throw Error("A signing key could not be written.");
    Bytes pkcs8(static_cast<size_t>(length));
    unsigned char* cursor = pkcs8.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor);
    return {der(key.get(), [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); }), std::move(pkcs8)};
}

std::optional<Bytes> p256Sign(ByteView pkcs8, ByteView message)
{
    const unsigned char* cursor = pkcs8.data();
    KeyInfo info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(pkcs8.size())));
    Key key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!isP256(key.get()))
        return std::nullopt;
    Digest context(EVP_MD_CTX_new());
    size_t length = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1
        || EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1)
        throw Error("The text could not be signed.");
    Bytes derSignature(length);
    if (EVP_DigestSign(context.get(), derSignature.data(), &length, message.data(), message.size()) != 1)
        throw Error("The text could not be signed.");
    const unsigned char* sigCursor = derSignature.data();
    Signature parsed(d2i_ECDSA_SIG(nullptr, &sigCursor, static_cast<long>(length)));
    if (!parsed)
        throw Error("The text could not be signed.");
    Bytes raw(64);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), raw.data(), 32) != 32
        || BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), raw.data() + 32, 32) != 32)
        throw Error("The text could not be signed.");
    return raw;
}

bool p256Verify(ByteView spki, ByteView message, ByteView rawSignature)
{
    if (rawSignature.size() != 64)
        return false;
    const unsigned char* cursor = spki.data();
    Key key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
    if (!isP256(key.get()))
        return false;
    Signature signature(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(rawSignature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rawSignature.data() + 32, 32, nullptr);
    if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    const int derLength = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (derLength <= 0)
        return false;
    Bytes derSignature(static_cast<size_t>(derLength));
    unsigned char* out = derSignature.data();
    i2d_ECDSA_SIG(signature.get(), &out);
    Digest context(EVP_MD_CTX_new());
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1
           && EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(), message.data(), message.size())
                  == 1;
}

} // namespace ostrel::platform::Crypto
