#include "OstrelSessions/Keys/SteppedKdf.h"

#include "OstrelSessions/Keys/PrivateKeyReader.h"

#include "OstrelPlatform/Error.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace ostrel::sessions::SteppedKdf {

namespace {

// Between two looks at the cancel: some milliseconds of the slowest step.
constexpr uint64_t StepsPerLook = 1024;

[[noreturn]] void unusable()
{
    ERR_clear_error();
    throw PrivateKeyReadError(PrivateKeyReadError::Reason::Unsupported,
                              "The passphrase couldn't be processed on this computer.");
}

class Hmac {
public:
    Hmac(const EVP_MD* digest, ByteView key)
        : m_mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free), m_context(nullptr, EVP_MAC_CTX_free)
    {
        static const uint8_t none = 0;
        if (!m_mac || !(m_context.reset(EVP_MAC_CTX_new(m_mac.get())), m_context))
            unusable();
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(digest)), 0),
            OSSL_PARAM_construct_end()};
        if (EVP_MAC_init(m_context.get(), key.empty() ? &none : key.data(), key.size(), params) != 1)
            unusable();
        m_size = static_cast<size_t>(EVP_MD_get_size(digest));
    }
    size_t size() const { return m_size; }
    // The MAC of a then b, into out (size() bytes); out may be a or b.
    void compute(ByteView a, ByteView b, uint8_t* out)
    {
        size_t written = 0;
        if (EVP_MAC_init(m_context.get(), nullptr, 0, nullptr) != 1 || EVP_MAC_update(m_context.get(), a.data(), a.size()) != 1
            || (!b.empty() && EVP_MAC_update(m_context.get(), b.data(), b.size()) != 1)
            || EVP_MAC_final(m_context.get(), out, &written, m_size) != 1 || written != m_size)
            unusable();
    }

private:
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> m_mac;
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> m_context;
    size_t m_size = 0;
};

class Hash {
public:
    explicit Hash(const EVP_MD* digest) : m_digest(digest), m_context(EVP_MD_CTX_new(), EVP_MD_CTX_free)
    {
        if (!m_context || EVP_MD_get_size(digest) <= 0)
            unusable();
    }
    size_t size() const { return static_cast<size_t>(EVP_MD_get_size(m_digest)); }
    size_t blockSize() const { return static_cast<size_t>(EVP_MD_get_block_size(m_digest)); }
    void compute(ByteView a, ByteView b, uint8_t* out)
    {
        unsigned int written = 0;
        if (EVP_DigestInit_ex(m_context.get(), m_digest, nullptr) != 1
            || EVP_DigestUpdate(m_context.get(), a.data(), a.size()) != 1
            || (!b.empty() && EVP_DigestUpdate(m_context.get(), b.data(), b.size()) != 1)
            || EVP_DigestFinal_ex(m_context.get(), out, &written) != 1)
            unusable();
    }

private:
    const EVP_MD* m_digest;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_context;
};

struct Wiped {
    Bytes bytes;
    explicit Wiped(size_t size) : bytes(size) {}
    ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};

// ---- scrypt's mixing (RFC 7914), on little-endian words

uint32_t rotate(uint32_t value, int by) { return (value << by) | (value >> (32 - by)); }

void salsa208(uint32_t* block)
{
    uint32_t x[16];
    std::memcpy(x, block, sizeof x);
    for (int round = 0; round < 8; round += 2) {
        x[4] ^= rotate(x[0] + x[12], 7);   x[8] ^= rotate(x[4] + x[0], 9);
        x[12] ^= rotate(x[8] + x[4], 13);  x[0] ^= rotate(x[12] + x[8], 18);
        x[9] ^= rotate(x[5] + x[1], 7);    x[13] ^= rotate(x[9] + x[5], 9);
        x[1] ^= rotate(x[13] + x[9], 13);  x[5] ^= rotate(x[1] + x[13], 18);
        x[14] ^= rotate(x[10] + x[6], 7);  x[2] ^= rotate(x[14] + x[10], 9);
        x[6] ^= rotate(x[2] + x[14], 13);  x[10] ^= rotate(x[6] + x[2], 18);
        x[3] ^= rotate(x[15] + x[11], 7);  x[7] ^= rotate(x[3] + x[15], 9);
        x[11] ^= rotate(x[7] + x[3], 13);  x[15] ^= rotate(x[11] + x[7], 18);
        x[1] ^= rotate(x[0] + x[3], 7);    x[2] ^= rotate(x[1] + x[0], 9);
        x[3] ^= rotate(x[2] + x[1], 13);   x[0] ^= rotate(x[3] + x[2], 18);
        x[6] ^= rotate(x[5] + x[4], 7);    x[7] ^= rotate(x[6] + x[5], 9);
        x[4] ^= rotate(x[7] + x[6], 13);   x[5] ^= rotate(x[4] + x[7], 18);
        x[11] ^= rotate(x[10] + x[9], 7);  x[8] ^= rotate(x[11] + x[10], 9);
        x[9] ^= rotate(x[8] + x[11], 13);  x[10] ^= rotate(x[9] + x[8], 18);
        x[12] ^= rotate(x[15] + x[14], 7); x[13] ^= rotate(x[12] + x[15], 9);
        x[14] ^= rotate(x[13] + x[12], 13); x[15] ^= rotate(x[14] + x[13], 18);
    }
    for (int i = 0; i < 16; ++i)
        block[i] += x[i];
}

// B becomes BlockMix(B); `mixed` is scratch of the same 32 r words.
void blockMix(uint32_t* b, uint32_t* mixed, size_t r)
{
    uint32_t x[16];
    std::memcpy(x, b + (2 * r - 1) * 16, sizeof x);
    for (size_t i = 0; i < 2 * r; ++i) {
        for (int k = 0; k < 16; ++k)
            x[k] ^= b[i * 16 + k];
        salsa208(x);
        // Even blocks to the first half, odd ones to the second.
        std::memcpy(mixed + ((i % 2) * r + i / 2) * 16, x, sizeof x);
    }
    std::memcpy(b, mixed, 32 * r * sizeof(uint32_t));
    sodium_memzero(x, sizeof x);
}

void roMix(uint8_t* block, uint64_t n, size_t r, std::vector<uint32_t>& v, std::vector<uint32_t>& x,
           std::vector<uint32_t>& scratch, const Stop& stop)
{
    const size_t words = 32 * r;
    for (size_t i = 0; i < words; ++i)
        x[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 | uint32_t{block[4 * i + 2]} << 16
            | uint32_t{block[4 * i + 3]} << 24;
    for (uint64_t i = 0; i < n; ++i) {
        if (i % StepsPerLook == 0)
            stop.check();
        std::memcpy(v.data() + i * words, x.data(), words * sizeof(uint32_t));
        blockMix(x.data(), scratch.data(), r);
    }
    for (uint64_t i = 0; i < n; ++i) {
        if (i % StepsPerLook == 0)
            stop.check();
        const uint64_t j = x[(2 * r - 1) * 16] & (n - 1);
        const uint32_t* from = v.data() + j * words;
        for (size_t k = 0; k < words; ++k)
            x[k] ^= from[k];
        blockMix(x.data(), scratch.data(), r);
    }
    for (size_t i = 0; i < words; ++i)
        for (int byte = 0; byte < 4; ++byte)
            block[4 * i + byte] = static_cast<uint8_t>(x[i] >> (8 * byte));
}

// The passphrase as PKCS#12 reads it: UTF-16 big-endian with two zero bytes after; text that
// isn't UTF-8 gives each byte as one character, as OpenSSL does.
Bytes bmpString(ByteView utf8)
{
    Bytes out;
    bool valid = true;
    for (size_t i = 0; i < utf8.size() && valid;) {
        const uint8_t lead = utf8[i];
        size_t extra = 0;
        uint32_t code = lead;
        if (lead >= 0x80) {
            extra = (lead & 0xe0) == 0xc0 ? 1 : (lead & 0xf0) == 0xe0 ? 2 : (lead & 0xf8) == 0xf0 ? 3 : 0;
            valid = extra > 0;
            code = lead & (0x7f >> (extra + 1));
        }
        if (!valid || utf8.size() - i <= extra) {
            valid = false;
            break;
        }
        for (size_t k = 1; k <= extra; ++k) {
            valid = valid && (utf8[i + k] & 0xc0) == 0x80;
            code = code << 6 | (utf8[i + k] & 0x3f);
        }
        const auto put = [&](uint32_t unit) {
            out.push_back(static_cast<uint8_t>(unit >> 8));
            out.push_back(static_cast<uint8_t>(unit));
        };
        if (code >= 0x10000) {
            put(0xd800 | ((code - 0x10000) >> 10));
            put(0xdc00 | ((code - 0x10000) & 0x3ff));
        } else {
            put(code);
        }
        i += extra + 1;
    }
    if (!valid) {
        sodium_memzero(out.data(), out.size());
        out.clear();
        for (const uint8_t byte : utf8) {
            out.push_back(0);
            out.push_back(byte);
        }
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

} // namespace

void Stop::check() const
{
    if (cancel.isCancelled())
        throw CancelledError(cancelledSentence);
}

Bytes pbkdf2(const EVP_MD* digest, ByteView passphrase, ByteView salt, uint64_t iterations, size_t length,
             const Stop& stop)
{
    Hmac hmac(digest, passphrase);
    const size_t size = hmac.size();
    Bytes out(length);
    Wiped u(size), sum(size);
    for (uint32_t index = 1, done = 0; done < length; ++index) {
        const uint8_t counter[4] = {uint8_t(index >> 24), uint8_t(index >> 16), uint8_t(index >> 8), uint8_t(index)};
        hmac.compute(salt, ByteView(counter, 4), u.bytes.data());
        sum.bytes = u.bytes;
        for (uint64_t i = 1; i < iterations; ++i) {
            if (i % StepsPerLook == 0)
                stop.check();
            hmac.compute(u.bytes, {}, u.bytes.data());
            for (size_t k = 0; k < size; ++k)
                sum.bytes[k] ^= u.bytes[k];
        }
        const size_t take = std::min(size, length - done);
        std::copy_n(sum.bytes.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += static_cast<uint32_t>(take);
    }
    return out;
}

Bytes scrypt(ByteView passphrase, ByteView salt, uint64_t n, uint64_t r, uint64_t p, size_t length, const Stop& stop)
{
    if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0)
        throw PrivateKeyReadError("The key is damaged, or it is not a private key.");
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr), EVP_MD_free);
    if (!sha256)
        unusable();
    const size_t lane = static_cast<size_t>(128 * r);
    Bytes blocks = pbkdf2(sha256.get(), passphrase, salt, 1, static_cast<size_t>(p) * lane, stop);
    std::vector<uint32_t> v(static_cast<size_t>(n) * 32 * r), x(32 * r), scratch(32 * r);
    try {
        for (uint64_t i = 0; i < p; ++i)
            roMix(blocks.data() + i * lane, n, static_cast<size_t>(r), v, x, scratch, stop);
    } catch (...) {
        sodium_memzero(v.data(), v.size() * sizeof(uint32_t));
        sodium_memzero(blocks.data(), blocks.size());
        throw;
    }
    sodium_memzero(v.data(), v.size() * sizeof(uint32_t));
    sodium_memzero(x.data(), x.size() * sizeof(uint32_t));
    sodium_memzero(scratch.data(), scratch.size() * sizeof(uint32_t));
    Bytes out = pbkdf2(sha256.get(), passphrase, blocks, 1, length, stop);
    sodium_memzero(blocks.data(), blocks.size());
    return out;
}

Bytes pkcs12(const EVP_MD* digest, ByteView passphrase, ByteView salt, uint8_t id, uint64_t iterations,
             size_t length, const Stop& stop)
{
    Hash hash(digest);
    const size_t u = hash.size(), v = hash.blockSize();
    const Bytes password = bmpString(passphrase);
    const auto repeated = [v](ByteView from) {
        Bytes out(from.empty() ? 0 : v * ((from.size() + v - 1) / v));
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = from[i % from.size()];
        return out;
    };
    const Bytes diversifier(v, id);
    Wiped input(0), a(u), b(v);
    input.bytes = repeated(salt);
    Bytes fromPassword = repeated(password);
    input.bytes.insert(input.bytes.end(), fromPassword.begin(), fromPassword.end());
    sodium_memzero(fromPassword.data(), fromPassword.size());
    sodium_memzero(const_cast<uint8_t*>(password.data()), password.size());
    Bytes out(length);
    for (size_t done = 0;;) {
        hash.compute(diversifier, input.bytes, a.bytes.data());
        for (uint64_t i = 1; i < iterations; ++i) {
            if (i % StepsPerLook == 0)
                stop.check();
            hash.compute(a.bytes, {}, a.bytes.data());
        }
        const size_t take = std::min(u, length - done);
        std::copy_n(a.bytes.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
        if (done == length)
            return out;
        for (size_t i = 0; i < v; ++i)
            b.bytes[i] = a.bytes[i % u];
        // Each v-byte block of the input becomes itself + B + 1, modulo 2^(8v).
        for (size_t block = 0; block < input.bytes.size(); block += v) {
            unsigned carry = 1;
            for (size_t k = v; k-- > 0;) {
                carry += input.bytes[block + k] + b.bytes[k];
                input.bytes[block + k] = static_cast<uint8_t>(carry);
                carry >>= 8;
            }
        }
    }
}

Bytes pbkdf1(const EVP_MD* digest, ByteView passphrase, ByteView salt, uint64_t iterations, size_t length,
             const Stop& stop)
{
    Hash hash(digest);
    if (length > hash.size())
        unusable();
    Wiped t(hash.size());
    hash.compute(passphrase, salt, t.bytes.data());
    for (uint64_t i = 1; i < iterations; ++i) {
        if (i % StepsPerLook == 0)
            stop.check();
        hash.compute(t.bytes, {}, t.bytes.data());
    }
    return Bytes(t.bytes.begin(), t.bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

} // namespace ostrel::sessions::SteppedKdf
