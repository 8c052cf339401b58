// Turning a decrypted PPK key into an unencrypted OpenSSH "openssh-key-v1" key: the same
// key numbers, re-ordered into OpenSSH's private section, with a random check value.

#include "OstrelSessions/Keys/PuttyKey.h"

#include "OstrelPlatform/Crypto.h"

#include <sodium.h>

#include <algorithm>
#include <array>

namespace ostrel::sessions::PuttyKey {

namespace {

void wipe(Bytes& bytes)
{
    sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::string& text)
{
    sodium_memzero(text.data(), text.size());
}

// Wipes every buffer it was given when the conversion leaves, by return or by throw.
class Wiper {
public:
    explicit Wiper(std::initializer_list<Bytes*> buffers) : m_buffers(buffers) {}
    ~Wiper()
    {
        for (Bytes* buffer : m_buffers)
            if (buffer)
                wipe(*buffer);
    }
    Wiper(const Wiper&) = delete;
    Wiper& operator=(const Wiper&) = delete;

private:
    std::vector<Bytes*> m_buffers;
};

std::optional<Bytes> ed25519Seed(const Bytes& value, const Bytes& publicKey)
{
    Bytes trimmed = value;
    const auto firstNonZero = std::find_if(trimmed.begin(), trimmed.end(),
                                           [](uint8_t b) { return b != 0; });
    trimmed.erase(trimmed.begin(), firstNonZero);
    if (trimmed.size() < 32)
        trimmed.resize(32, 0);
    for (Bytes* candidate : {&trimmed, const_cast<Bytes*>(&value)}) {
        if (candidate->size() != 32)
            continue;
        const std::optional<Bytes> derived = ed25519Public(*candidate);
        if (derived && *derived == publicKey) {
            Bytes seed = *candidate;
            wipe(trimmed);
            return seed;
        }
    }
    wipe(trimmed);
    return std::nullopt;
}

// Appends the key numbers of `algorithm` to the private section, in OpenSSH's order.
void appendKeyFields(Bytes& section, std::string_view algorithm, Reader& pub, Reader& priv)
{
    if (algorithm == "ssh-rsa") {
        std::optional<Bytes> e = pub.string(), n = pub.string();
        std::optional<Bytes> d = priv.string(), p = priv.string(), q = priv.string(),
                             iqmp = priv.string();
        Wiper wiper{d ? &*d : nullptr, p ? &*p : nullptr, q ? &*q : nullptr,
                    iqmp ? &*iqmp : nullptr};
        if (!e || !n || !d || !p || !q || !iqmp)
            throw PuttyKeyError::malformed("the RSA numbers are incomplete");
        for (const Bytes* value : {&*n, &*e, &*d, &*iqmp, &*p, &*q})
            putString(section, *value);
    } else if (algorithm == "ssh-ed25519") {
        std::optional<Bytes> publicKey = pub.string();
        std::optional<Bytes> value = priv.string();
        Wiper wiper{value ? &*value : nullptr};
        if (!publicKey || publicKey->size() != 32 || !value)
            throw PuttyKeyError::malformed("the Ed25519 key is incomplete");
        std::optional<Bytes> seed = ed25519Seed(*value, *publicKey);
        if (!seed)
            throw PuttyKeyError::malformed(
                "the Ed25519 private and public parts don't belong together");
        putString(section, *publicKey);
        Bytes secret = *seed;
        secret.insert(secret.end(), publicKey->begin(), publicKey->end());
        putString(section, secret);
        wipe(secret);
        wipe(*seed);
    } else if (algorithm == "ecdsa-sha2-nistp256" || algorithm == "ecdsa-sha2-nistp384"
               || algorithm == "ecdsa-sha2-nistp521") {
        std::optional<Bytes> curve = pub.string(), point = pub.string();
        std::optional<Bytes> d = priv.string();
        Wiper wiper{d ? &*d : nullptr};
        if (!curve || !point || !d)
            throw PuttyKeyError::malformed("the ECDSA key is incomplete");
        putString(section, *curve);
        putString(section, *point);
        putString(section, *d);
    } else if (algorithm == "ssh-dss") {
        throw PuttyKeyError::unsupported("This is a DSA key. DSA is no longer accepted by SSH "
                                         "servers or by this app; make a new Ed25519 or RSA key.");
    } else {
        throw PuttyKeyError::unsupported("This PuTTY key is of type '" + std::string(algorithm)
                                         + "', which this Ostrel can't use.");
    }
}

} // namespace

std::optional<Bytes> ed25519Public(ByteView seed)
{
    if (sodium_init() < 0 || seed.size() != crypto_sign_SEEDBYTES)
        return std::nullopt;
    Bytes publicKey(crypto_sign_PUBLICKEYBYTES);
    std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
    const int result = crypto_sign_seed_keypair(publicKey.data(), secret.data(), seed.data());
    sodium_memzero(secret.data(), secret.size());
    if (result != 0)
        return std::nullopt;
    return publicKey;
}

Bytes opensshBody(std::string_view algorithm, ByteView publicBlob, ByteView privateBlob,
                  std::string_view comment)
{
    Reader pub(publicBlob);
    Reader priv(privateBlob);
    const std::optional<Bytes> type = pub.string();
    if (!type || toString(*type) != algorithm)
        throw PuttyKeyError::malformed("the public key doesn't match the key type");

    Bytes keys;
    Bytes section;
    Wiper wiper{&keys, &section};
    putString(keys, asBytes(algorithm));
    appendKeyFields(keys, algorithm, pub, priv);
    putString(keys, asBytes(comment));

    uint8_t check[4];
    randombytes_buf(check, sizeof check);
    section.assign(check, check + 4);
    section.insert(section.end(), check, check + 4);
    section.insert(section.end(), keys.begin(), keys.end());
    for (uint8_t pad = 1; section.size() % 8 != 0; ++pad)
        section.push_back(pad);

    static constexpr std::string_view Magic{"openssh-key-v1\0", 15};
    Bytes body(Magic.begin(), Magic.end());
    putString(body, asBytes("none"));
    putString(body, asBytes("none"));
    putString(body, {});
    body.insert(body.end(), {0, 0, 0, 1});
    putString(body, publicBlob);
    putString(body, section);
    return body;
}

std::string toOpenSsh(std::string_view text, const std::optional<std::string>& passphrase,
                      const platform::CancelToken& cancel)
{
    const File file(text);
    Bytes plain = file.decrypt(passphrase.value_or(""), cancel);
    Bytes body;
    Wiper wiper{&plain, &body};
    body = opensshBody(file.algorithm, file.publicBlob, plain, file.comment);

    std::string encoded = platform::Crypto::base64(body);
    std::string out;
    out.reserve(encoded.size() + encoded.size() / 70 + 80);   // no reallocation leaves copies
    out += "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < encoded.size(); i += 70) {
        out.append(encoded, i, 70);
        out += '\n';
    }
    out += "-----END OPENSSH PRIVATE KEY-----\n";
    wipe(encoded);
    return out;
}

} // namespace ostrel::sessions::PuttyKey
