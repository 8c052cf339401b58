#include "OstrelSessions/Keys/BcryptPbkdf.h"

#include "OstrelPlatform/Crypto.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>

namespace ostrel::sessions {

namespace {

constexpr size_t StateWords = 18 + 4 * 256;

struct Blowfish {
    uint32_t p[18];
    uint32_t s[4][256];
};

// Blowfish's initial state is the hexadecimal fraction of pi. Rather than carry 4 KB of
// constants, it is computed once from Machin's formula pi = 16 atan(1/5) - 4 atan(1/239)
// in fixed point, with guard bits that absorb the truncation of each term.
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

void addArctangent(BIGNUM* sum, BN_ULONG x, BN_ULONG multiplier, int bits)
{
    BnPtr power(BN_new(), BN_free), term(BN_new(), BN_free);
    BN_one(power.get());
    BN_lshift(power.get(), power.get(), bits);
    BN_div_word(power.get(), x);
    for (BN_ULONG k = 0; !BN_is_zero(power.get()); ++k) {
        BN_copy(term.get(), power.get());
        BN_div_word(term.get(), 2 * k + 1);
        BN_mul_word(term.get(), multiplier);
        if (k % 2 == 0)
            BN_add(sum, sum, term.get());
        else
            BN_sub(sum, sum, term.get());
        BN_div_word(power.get(), x * x);
    }
}

const std::array<uint32_t, StateWords>& initialState()
{
    static std::array<uint32_t, StateWords> words{};
    static std::once_flag once;
    std::call_once(once, [] {
        constexpr int FractionBits = StateWords * 32;
        constexpr int Guard = 64;
        constexpr int Bits = FractionBits + Guard;
        BnPtr pi(BN_new(), BN_free);
        BN_zero(pi.get());
        addArctangent(pi.get(), 5, 16, Bits);
        BnPtr second(BN_new(), BN_free);
        BN_zero(second.get());
        addArctangent(second.get(), 239, 4, Bits);
        BN_sub(pi.get(), pi.get(), second.get());
        BN_mask_bits(pi.get(), Bits);           // drop the integer part, 3
        BN_rshift(pi.get(), pi.get(), Guard);
        std::array<uint8_t, StateWords * 4> bytes{};
        BN_bn2binpad(pi.get(), bytes.data(), static_cast<int>(bytes.size()));
        for (size_t i = 0; i < StateWords; ++i)
            words[i] = uint32_t{bytes[4 * i]} << 24 | uint32_t{bytes[4 * i + 1]} << 16
                | uint32_t{bytes[4 * i + 2]} << 8 | bytes[4 * i + 3];
    });
    return words;
}

void initialise(Blowfish& state)
{
    const auto& words = initialState();
    std::copy(words.begin(), words.begin() + 18, state.p);
    std::copy(words.begin() + 18, words.end(), &state.s[0][0]);
}

uint32_t f(const Blowfish& c, uint32_t x)
{
    return ((c.s[0][x >> 24] + c.s[1][(x >> 16) & 0xff]) ^ c.s[2][(x >> 8) & 0xff])
        + c.s[3][x & 0xff];
}

void encipher(const Blowfish& c, uint32_t& left, uint32_t& right)
{
    uint32_t l = left ^ c.p[0];
    uint32_t r = right;
    for (int i = 1; i <= 16; i += 2) {
        r ^= f(c, l) ^ c.p[i];
        l ^= f(c, r) ^ c.p[i + 1];
    }
    left = r ^ c.p[17];
    right = l;
}

// Four bytes as a big-endian word, cycling through the data.
uint32_t streamWord(ByteView data, size_t& position)
{
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
        if (position >= data.size())
            position = 0;
        word = word << 8 | data[position++];
    }
    return word;
}

// The eksblowfish key schedule step; with `data` empty it is the plain Blowfish schedule.
void expand(Blowfish& c, ByteView data, ByteView key)
{
    size_t position = 0;
    for (uint32_t& p : c.p)
        p ^= streamWord(key, position);
    position = 0;
    uint32_t left = 0, right = 0;
    const auto next = [&](uint32_t& a, uint32_t& b) {
        if (!data.empty()) {
            left ^= streamWord(data, position);
            right ^= streamWord(data, position);
        }
        encipher(c, left, right);
        a = left;
        b = right;
    };
    for (size_t i = 0; i < 18; i += 2)
        next(c.p[i], c.p[i + 1]);
    for (auto& box : c.s)
        for (size_t k = 0; k < 256; k += 2)
            next(box[k], box[k + 1]);
}

constexpr size_t HashSize = 32;

std::array<uint8_t, HashSize> bcryptHash(ByteView sha2pass, ByteView sha2salt)
{
    Blowfish state;
    initialise(state);
    expand(state, sha2salt, sha2pass);
    for (int i = 0; i < 64; ++i) {
        expand(state, {}, sha2salt);
        expand(state, {}, sha2pass);
    }
    static constexpr std::string_view Magic = "OxychromaticBlowfishSwatDynamite";
    std::array<uint32_t, 8> data;
    size_t position = 0;
    for (uint32_t& word : data)
        word = streamWord(asBytes(Magic), position);
    for (int i = 0; i < 64; ++i)
        for (size_t j = 0; j < data.size(); j += 2)
            encipher(state, data[j], data[j + 1]);
    std::array<uint8_t, HashSize> out;
    for (size_t i = 0; i < data.size(); ++i)
        for (size_t b = 0; b < 4; ++b)
            out[4 * i + b] = static_cast<uint8_t>(data[i] >> (8 * b));   // little-endian
    sodium_memzero(&state, sizeof state);
    sodium_memzero(data.data(), sizeof data);
    return out;
}

} // namespace

uint32_t blowfishInitialWord(size_t index)
{
    return initialState().at(index);
}

std::optional<Bytes> bcryptPbkdf(ByteView passphrase, ByteView salt, uint32_t rounds,
                                 size_t keyLength, const platform::CancelToken& cancel)
{
    if (rounds < 1 || passphrase.empty() || salt.empty() || keyLength == 0
        || keyLength > HashSize * HashSize)
        return std::nullopt;
    const size_t stride = (keyLength + HashSize - 1) / HashSize;
    const size_t amount = (keyLength + stride - 1) / stride;

    Bytes key(keyLength);
    Bytes sha2pass = platform::Crypto::sha512(passphrase);
    size_t left = keyLength;
    for (uint32_t count = 1; left > 0; ++count) {
        Bytes countSalt(salt.begin(), salt.end());
        for (int shift = 24; shift >= 0; shift -= 8)
            countSalt.push_back(static_cast<uint8_t>(count >> shift));
        Bytes sha2salt = platform::Crypto::sha512(countSalt);
        std::array<uint8_t, HashSize> tmp = bcryptHash(sha2pass, sha2salt);
        std::array<uint8_t, HashSize> out = tmp;
        for (uint32_t round = 1; round < rounds; ++round) {
            if (cancel.isCancelled()) {
                sodium_memzero(tmp.data(), tmp.size());
                sodium_memzero(out.data(), out.size());
                sodium_memzero(sha2pass.data(), sha2pass.size());
                sodium_memzero(key.data(), key.size());
                cancel.throwIfCancelled();
            }
            sha2salt = platform::Crypto::sha512(tmp);
            tmp = bcryptHash(sha2pass, sha2salt);
            for (size_t j = 0; j < HashSize; ++j)
                out[j] ^= tmp[j];
        }
        // Unlike PBKDF2, the output is spread: byte i of block `count` lands at i*stride.
        size_t i = 0;
        for (; i < std::min(amount, left); ++i) {
            const size_t destination = i * stride + (count - 1);
            if (destination >= keyLength)
                break;
            key[destination] = out[i];
        }
        left -= i;
        sodium_memzero(tmp.data(), tmp.size());
        sodium_memzero(out.data(), out.size());
        sodium_memzero(sha2salt.data(), sha2salt.size());
    }
    sodium_memzero(sha2pass.data(), sha2pass.size());
    return key;
}

} // namespace ostrel::sessions
