#include "OstrelPlatform/Crypto.h"

#include "OstrelPlatform/Error.h"
#include "OstrelPlatform/Text.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <cerrno>
#include <sys/random.h>

namespace ostrel::platform::Crypto {

namespace {

Bytes digest(const EVP_MD* kind, ByteView data)
{
    Bytes out(static_cast<size_t>(EVP_MD_get_size(kind)));
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, kind, nullptr) != 1)
        throw Error("A digest could not be computed.");
    out.resize(length);
    return out;
}

constexpr char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> base64Values()
{
    std::array<int8_t, 256> table{};
    for (auto& value : table)
        value = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<uint8_t>(Base64Alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto Base64Values = base64Values();

} // namespace

Bytes sha1(ByteView data) { return digest(EVP_sha1(), data); }
Bytes sha256(ByteView data) { return digest(EVP_sha256(), data); }
Bytes sha512(ByteView data) { return digest(EVP_sha512(), data); }
Bytes md5(ByteView data) { return digest(EVP_md5(), data); }

Bytes hmacSha256(ByteView key, ByteView data)
{
    Bytes out(32);
    unsigned int length = 0;
    // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
    static const uint8_t none = 0;
    if (!HMAC(EVP_sha256(), key.empty() ? &none : key.data(), static_cast<int>(key.size()),
              data.data(), data.size(), out.data(), &length))
        throw Error("A message authentication code could not be computed.");
    out.resize(length);
    return out;
}

Bytes hmacSha1(ByteView key, ByteView data)
{
    return HmacSha1Key(key).mac(data);
}

// The inner and outer digests with the padded key already absorbed; each message starts from
// copies of them. The low-level digest state is a plain struct, so copying it costs nothing,
// where an EVP context copy allocates (matching a file of hashed names runs it millions of
// times).
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
struct HmacSha1Key::State {
    SHA_CTX inner;
    SHA_CTX outer;
};

HmacSha1Key::HmacSha1Key(ByteView key)
{
    constexpr size_t BlockSize = 64;
    std::array<uint8_t, BlockSize> block{};
    if (key.size() > BlockSize) {
        const Bytes hashed = sha1(key);
        std::copy(hashed.begin(), hashed.end(), block.begin());
    } else {
        std::copy(key.begin(), key.end(), block.begin());
    }
    auto state = std::make_unique<State>();
    std::array<uint8_t, BlockSize> pad{};
    auto absorb = [&](SHA_CTX& context, uint8_t mask) {
        for (size_t i = 0; i < BlockSize; ++i)
            pad[i] = block[i] ^ mask;
        return SHA1_Init(&context) == 1 && SHA1_Update(&context, pad.data(), pad.size()) == 1;
    };
    const bool ready = absorb(state->inner, 0x36) && absorb(state->outer, 0x5c);
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(pad.data(), pad.size());
    if (!ready)
        throw Error("A message authentication code could not be computed.");
    m_state = state.release();
}

HmacSha1Key::~HmacSha1Key()
{
    if (m_state)
        OPENSSL_cleanse(m_state, sizeof *m_state);
    delete m_state;
}

HmacSha1Key::HmacSha1Key(HmacSha1Key&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}

HmacSha1Key& HmacSha1Key::operator=(HmacSha1Key&& other) noexcept
{
    if (this != &other) {
        delete m_state;
        m_state = std::exchange(other.m_state, nullptr);
    }
    return *this;
}

Bytes HmacSha1Key::mac(ByteView data) const
{
    Bytes out(SHA_DIGEST_LENGTH);
    mac(data, std::span<uint8_t, 20>(out.data(), 20));
    return out;
}

void HmacSha1Key::mac(ByteView data, std::span<uint8_t, 20> out) const
{
    if (!m_state)
        throw Error("A message authentication code could not be computed.");
    std::array<uint8_t, SHA_DIGEST_LENGTH> innerDigest{};
    SHA_CTX context = m_state->inner;
    bool ok = SHA1_Update(&context, data.data(), data.size()) == 1 && SHA1_Final(innerDigest.data(), &context) == 1;
    context = m_state->outer;
    ok = ok && SHA1_Update(&context, innerDigest.data(), innerDigest.size()) == 1 && SHA1_Final(out.data(), &context) == 1;
    if (!ok)
        throw Error("A message authentication code could not be computed.");
}
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

Bytes hkdfSha256(ByteView inputKey, ByteView salt, ByteView info, size_t length)
{
    // RFC 5869 section 2.3: L <= 255 * HashLen.
    if (length == 0 || length > 255 * 32)
        throw Error("A key of this length cannot be derived.");
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
    EVP_KDF_CTX* context = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!context)
        throw Error("Key derivation is not available.");

    static uint8_t none = 0;
    auto pointer = [](ByteView bytes) {
        return bytes.empty() ? static_cast<void*>(&none) : const_cast<uint8_t*>(bytes.data());
    };
    char digestName[] = "SHA256";
    OSSL_PARAM params[5];
    size_t count = 0;
    params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0);
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, pointer(inputKey),
                                                        inputKey.size());
    // An absent salt is HashLen zero bytes (RFC 5869 section 2.2), which is what HMAC makes of
    // an empty key, so an empty salt is simply left out.
    if (!salt.empty())
        params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, pointer(salt),
                                                            salt.size());
    params[count++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, pointer(info),
                                                        info.size());
    params[count] = OSSL_PARAM_construct_end();

    Bytes out(length);
    const int ok = EVP_KDF_derive(context, out.data(), out.size(), params);
    EVP_KDF_CTX_free(context);
    if (ok != 1)
        throw Error("A key could not be derived.");
    return out;
}

Bytes randomBytes(size_t count)
{
    Bytes out(count);
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::getrandom(out.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error("The system's random number generator failed.");
        }
        done += static_cast<size_t>(n);
    }
    return out;
}

bool constantTimeEqual(ByteView a, ByteView b)
{
    // The length is not secret; the contents are compared without an early exit.
    if (a.size() != b.size())
        return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hexLower(ByteView data)
{
    static constexpr char Digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t byte : data) {
        out.push_back(Digits[byte >> 4]);
        out.push_back(Digits[byte & 0x0F]);
    }
    return out;
}

std::optional<Bytes> fromHex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int high = Text::hexDigitValue(hex[i]);
        const int low = Text::hexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}

std::string base64(ByteView data)
{
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t n = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(Base64Alphabet[(n >> shift) & 0x3F]);
    }
    const size_t rest = data.size() - i;
    if (rest > 0) {
        uint32_t n = uint32_t(data[i]) << 16;
        if (rest == 2)
            n |= uint32_t(data[i + 1]) << 8;
        out.push_back(Base64Alphabet[(n >> 18) & 0x3F]);
        out.push_back(Base64Alphabet[(n >> 12) & 0x3F]);
        out.push_back(rest == 2 ? Base64Alphabet[(n >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::optional<Bytes> fromBase64(std::string_view text)
{
    // Padding may be left off; anything else outside the alphabet is refused.
    size_t end = text.size();
    if (end % 4 == 0 && end >= 4) {
        if (text[end - 1] == '=')
            --end;
        if (text[end - 1] == '=')
            --end;
    }
    if (end % 4 == 1)
        return std::nullopt;
    Bytes out;
    out.reserve(end / 4 * 3 + 2);
    uint32_t accumulator = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        const int value = Base64Values[static_cast<uint8_t>(text[i])];
        if (value < 0)
            return std::nullopt;
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(accumulator >> bits));
            accumulator &= (1u << bits) - 1;
        }
    }
    return out;
}

std::optional<Bytes> fromBase64Strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    for (size_t i = 0; i + padding < text.size(); ++i)
        if (Base64Values[static_cast<uint8_t>(text[i])] < 0)
            return std::nullopt;
    return fromBase64(text);
}

} // namespace ostrel::platform::Crypto
