// X25519 (RFC 7748) and ChaCha20-Poly1305 in its IETF form (RFC 8439), on OpenSSL EVP.

#include "OstrelPlatform/Crypto.h"

#include "OstrelPlatform/Error.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace ostrel::platform::Crypto {

namespace {

constexpr size_t KeySize = 32, NonceSize = 12, TagSize = 16;

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct DeriveFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Derive = std::unique_ptr<EVP_PKEY_CTX, DeriveFree>;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

bool fitsInt(size_t n)
{
    return n <= static_cast<size_t>(INT_MAX);
}

} // namespace

std::optional<Bytes> x25519PublicKey(ByteView privateKey)
{
    if (privateKey.size() != KeySize)
        return std::nullopt;
    Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    Bytes out(KeySize);
    size_t length = out.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != KeySize)
        return std::nullopt;
    return out;
}

std::optional<Bytes> x25519(ByteView privateKey, ByteView peerPublicKey)
{
    if (privateKey.size() != KeySize || peerPublicKey.size() != KeySize)
        return std::nullopt;
    Key mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, privateKey.data(), privateKey.size()));
    Key peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPublicKey.data(), peerPublicKey.size()));
    if (!mine || !peer)
        return std::nullopt;
    Derive context(EVP_PKEY_CTX_new(mine.get(), nullptr));
    Bytes out(KeySize);
    size_t length = out.size();
    // OpenSSL refuses a peer key of small order, whose result would be all zeros.
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1
        || EVP_PKEY_derive(context.get(), out.data(), &length) != 1 || length != KeySize)
        return std::nullopt;
    return out;
}

Bytes chacha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad)
{
    Cipher context(EVP_CIPHER_CTX_new());
    Bytes out(plaintext.size() + TagSize);
    int length = 0;
    const bool done = context && key.size() == KeySize && nonce.size() == NonceSize && fitsInt(plaintext.size())
                      && fitsInt(aad.size())
                      && EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1
                      && (aad.empty()
                          || EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1)
                      && EVP_EncryptUpdate(context.get(), out.data(), &length, plaintext.data(),
                                           static_cast<int>(plaintext.size())) == 1
                      && EVP_EncryptFinal_ex(context.get(), out.data() + length, &length) == 1
                      && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TagSize),
                                             out.data() + plaintext.size()) == 1;
    if (!done)
        throw Error("The data could not be encrypted.");
    return out;
}

std::optional<Bytes> chacha20Poly1305Open(ByteView key, ByteView nonce, ByteView cipherWithTag, ByteView aad)
{
    if (key.size() != KeySize || nonce.size() != NonceSize || cipherWithTag.size() < TagSize
        || !fitsInt(cipherWithTag.size()) || !fitsInt(aad.size()))
        return std::nullopt;
    const size_t cipherLength = cipherWithTag.size() - TagSize;
    Bytes tag(cipherWithTag.begin() + static_cast<std::ptrdiff_t>(cipherLength), cipherWithTag.end());
    Cipher context(EVP_CIPHER_CTX_new());
    Bytes out(cipherLength);
    int length = 0;
    const bool done = context
                      && EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1
                      && (aad.empty()
                          || EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1)
                      && EVP_DecryptUpdate(context.get(), out.data(), &length, cipherWithTag.data(),
                                           static_cast<int>(cipherLength)) == 1
                      && EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TagSize), tag.data()) == 1
                      && EVP_DecryptFinal_ex(context.get(), out.data() + length, &length) == 1;
    if (!done)
        return std::nullopt;
    return out;
}

} // namespace ostrel::platform::Crypto
