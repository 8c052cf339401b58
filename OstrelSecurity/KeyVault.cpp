#include "OstrelSecurity/KeyVault.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"
#include "OstrelSecurity/Wipe.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace ostrel::security {

using platform::Crypto::hkdfSha256;
using platform::Crypto::sha256;

const KdfParams KdfParams::current{1, "argon2id", 3, 65536};

DerivedKeys::~DerivedKeys()
{
    wipe(authPassword);
    wipe(vaultKey);
}

UserKeys::~UserKeys()
{
    wipe(privateKey);
}

std::string UserKeys::fingerprint() const
{
    static constexpr char digits[] = "0123456789ABCDEF";
    const Bytes digest = sha256(publicKey);
    std::string out;
    for (size_t i = 0; i < 8; ++i) {
        if (i > 0 && i % 2 == 0)
            out += ' ';
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 0x0f];
    }
    return out;
}

namespace {

void requireReady()
{
    if (!KeyVault::ready())
        throw KeyVaultError("The encryption library could not start.");
}

void requireKey(ByteView key)
{
    if (key.size() != KeyVault::keyLength)
        throw std::invalid_argument("a sealing key is 32 bytes");
}

} // namespace

bool KeyVault::ready()
{
    static const bool started = [] { return sodium_init() >= 0; }();
    return started;
}

DerivedKeys KeyVault::derive(std::string_view email, std::string_view masterPassword,
                             const KdfParams& params)
{
    const std::string normalised = platform::Text::lowercased(
        platform::Text::trimWhitespaceAndNewlines(email));
    const std::string saltText = "ostrel-kdf-v" + std::to_string(params.v) + "|" + normalised;
    const Bytes digest = sha256(asBytes(saltText));
    const Bytes salt(digest.begin(), digest.begin() + saltLength);

    Bytes master = argon2id(asBytes(masterPassword), salt, params.ops, params.memKib);
    WipeOnExit wipeMaster(master);
    Bytes authKey = hkdf(master, "ostrel auth v1");
    WipeOnExit wipeAuth(authKey);
    Bytes vaultKey = hkdf(master, "ostrel vault v1");

    std::string auth = base64(authKey);
    std::string urlSafe;
    urlSafe.reserve(auth.size());
    for (char c : auth) {
        if (c == '=')
            continue;
        urlSafe += c == '+' ? '-' : c == '/' ? '_' : c;
    }
    wipe(auth);
    return DerivedKeys(std::move(urlSafe), std::move(vaultKey));
}

Bytes KeyVault::argon2id(ByteView password, ByteView salt, int64_t ops, int64_t memKib)
{
    requireReady();
    if (salt.size() != saltLength)
        throw std::invalid_argument("an Argon2id salt is 16 bytes");
    if (ops < 0 || memKib < 0 || memKib > std::numeric_limits<int64_t>::max() / 1024)
        throw std::invalid_argument("Argon2id parameters out of range");
    const auto memBytes = static_cast<uint64_t>(memKib) * 1024u;
    if (static_cast<uint64_t>(ops) < crypto_pwhash_OPSLIMIT_MIN || memBytes < crypto_pwhash_MEMLIMIT_MIN
        || memBytes > std::numeric_limits<size_t>::max())
        throw std::invalid_argument("Argon2id parameters out of range");

    Bytes out(keyLength);
    // libsodium wants a pointer even for an empty password.
    static const char emptyPassword = 0;
    const char* pw = password.empty() ? &emptyPassword : reinterpret_cast<const char*>(password.data());
    if (crypto_pwhash(out.data(), out.size(), pw, password.size(), salt.data(),
                      static_cast<unsigned long long>(ops), static_cast<size_t>(memBytes),
                      crypto_pwhash_ALG_ARGON2ID13)
        != 0)
        throw KeyVaultError("There isn't enough memory to derive the keys.");
    return out;
}

Bytes KeyVault::randomBytes(size_t count)
{
    requireReady();
    Bytes out(count);
    if (count > 0)
        randombytes_buf(out.data(), count);
    return out;
}

Bytes KeyVault::hkdf(ByteView inputKey, std::string_view info)
{
    return hkdfSha256(inputKey, {}, asBytes(info), keyLength);
}

std::string KeyVault::seal(ByteView plaintext, ByteView key, std::optional<ByteView> nonce)
{
    requireReady();
    requireKey(key);
    Bytes out(nonceLength + crypto_secretbox_MACBYTES + plaintext.size());
    if (nonce) {
        if (nonce->size() != nonceLength)
            throw std::invalid_argument("a nonce is 24 bytes");
        std::copy(nonce->begin(), nonce->end(), out.begin());
    } else {
        randombytes_buf(out.data(), nonceLength);
    }
    crypto_secretbox_easy(out.data() + nonceLength, plaintext.data(), plaintext.size(), out.data(),
                          key.data());
    return base64(out);
}

std::optional<Bytes> KeyVault::open(std::string_view sealed, ByteView key)
{
    if (!ready() || key.size() != keyLength)
        return std::nullopt;
    const std::optional<Bytes> raw = fromBase64(sealed);
    if (!raw || raw->size() < nonceLength + crypto_secretbox_MACBYTES)
        return std::nullopt;
    const size_t boxLength = raw->size() - nonceLength;
    Bytes plain(boxLength - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), raw->data() + nonceLength, boxLength, raw->data(),
                                   key.data())
        != 0)
        return std::nullopt;
    return plain;
}

std::string KeyVault::sealWith(ByteView plaintext, ByteView key)
{
    return seal(plaintext, key);
}

std::optional<Bytes> KeyVault::openWith(std::string_view sealed, ByteView key)
{
    return open(sealed, key);
}

UserKeys KeyVault::newUserKeys()
{
    requireReady();
    Bytes pub(crypto_box_PUBLICKEYBYTES);
    Bytes priv(crypto_box_SECRETKEYBYTES);
    crypto_box_keypair(pub.data(), priv.data());
    return UserKeys(std::move(pub), std::move(priv));
}

std::string KeyVault::lockPrivateKey(const UserKeys& keys, ByteView vaultKey)
{
    return seal(keys.privateKey, vaultKey);
}

// The public key the hosted backend hands out must be the one our private key gives, or a
// secret could be sealed for somebody else's key.
std::optional<UserKeys> KeyVault::matchingPair(std::string_view publicKeyB64,
                                               std::optional<Bytes> privateKey)
{
    if (!privateKey)
        return std::nullopt;
    UserKeys keys(Bytes{}, std::move(*privateKey));
    std::optional<Bytes> pub = KeyVault::fromBase64(publicKeyB64);
    if (!pub || pub->size() != crypto_box_PUBLICKEYBYTES
        || keys.privateKey.size() != crypto_box_SECRETKEYBYTES)
        return std::nullopt;
    std::array<uint8_t, crypto_box_PUBLICKEYBYTES> derived{};
    if (crypto_scalarmult_base(derived.data(), keys.privateKey.data()) != 0
        || sodium_memcmp(derived.data(), pub->data(), derived.size()) != 0)
        return std::nullopt;
    keys.publicKey = std::move(*pub);
    return keys;
}

std::optional<UserKeys> KeyVault::unlockPrivateKey(std::string_view publicKeyB64,
                                                   std::string_view lockedPrivateKey,
                                                   ByteView vaultKey)
{
    return matchingPair(publicKeyB64, open(lockedPrivateKey, vaultKey));
}

EncryptedSecret KeyVault::encryptSecret(ByteView plaintext)
{
    Bytes contentKey = randomBytes(keyLength);
    std::string ciphertext = seal(plaintext, contentKey);
    return {std::move(ciphertext), std::move(contentKey)};
}

std::optional<Bytes> KeyVault::decryptSecret(std::string_view ciphertext, ByteView contentKey)
{
    return open(ciphertext, contentKey);
}

std::string KeyVault::wrapFor(ByteView plaintext, ByteView recipientPublicKey)
{
    requireReady();
    if (recipientPublicKey.size() != crypto_box_PUBLICKEYBYTES)
        throw std::invalid_argument("a recipient's public key is 32 bytes");
    Bytes out(plaintext.size() + crypto_box_SEALBYTES);
    crypto_box_seal(out.data(), plaintext.data(), plaintext.size(), recipientPublicKey.data());
    return base64(out);
}

std::optional<Bytes> KeyVault::unwrap(std::string_view wrapped, const UserKeys& mine)
{
    if (!ready())
        return std::nullopt;
    const std::optional<Bytes> raw = fromBase64(wrapped);
    if (!raw || raw->size() < crypto_box_SEALBYTES
        || mine.publicKey.size() != crypto_box_PUBLICKEYBYTES
        || mine.privateKey.size() != crypto_box_SECRETKEYBYTES)
        return std::nullopt;
    const size_t length = raw->size() - crypto_box_SEALBYTES;
    Bytes plain(std::max<size_t>(length, 1));   // the library wants somewhere to write, even for nothing
    if (crypto_box_seal_open(plain.data(), raw->data(), raw->size(), mine.publicKey.data(),
                             mine.privateKey.data())
        != 0) {
        return std::nullopt;
    }
    plain.resize(length);
    return plain;
}

std::string KeyVault::base64(ByteView bytes)
{
    const size_t length = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(length, '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(length - 1);   // the terminating zero
    return out;
}

std::optional<Bytes> KeyVault::fromBase64(std::string_view text)
{
    if (!ready() || text.size() % 4 != 0)
        return std::nullopt;
    if (text.empty())
        return Bytes{};
    Bytes out(text.size() / 4 * 3);
    size_t length = 0;
    // No characters to ignore and no end pointer: anything but whole, padded base64 fails,
    // and so do nonzero bits in the last character.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL)
        != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

} // namespace ostrel::security
