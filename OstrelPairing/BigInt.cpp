#include "OstrelPairing/BigInt.h"

#include <cstdlib>
#include <memory>
#include <openssl/bn.h>
#include <openssl/crypto.h>

namespace ostrel::pairing {

namespace {

// Arithmetic failures here mean memory ran out; nothing sensible can go on.
void must(int ok)
{
    if (!ok)
        std::abort();
}

struct ContextFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

// One scratch context per thread: making one per operation would cost as much as the smaller
// operations themselves.
BN_CTX* context()
{
    thread_local std::unique_ptr<BN_CTX, ContextFree> ctx(BN_CTX_secure_new());
    if (!ctx)
        std::abort();
    return ctx.get();
}

BIGNUM* fresh()
{
    BIGNUM* value = BN_new();
    if (!value)
        std::abort();
    return value;
}

} // namespace

BigInt::BigInt() : m_value(fresh()) {}

BigInt::BigInt(uint64_t value) : m_value(fresh())
{
    must(BN_set_word(m_value, value));
}

BigInt::~BigInt()
{
    BN_clear_free(m_value);
}

BigInt::BigInt(const BigInt& other) : m_value(BN_dup(other.m_value))
{
    if (!m_value)
        std::abort();
}

BigInt::BigInt(BigInt&& other) noexcept : m_value(other.m_value)
{
    other.m_value = BN_new();   // a moved-from value stays a valid zero
}

BigInt& BigInt::operator=(BigInt other) noexcept
{
    std::swap(m_value, other.m_value);
    return *this;
}

BigInt BigInt::fromBytes(ByteView bigEndian)
{
    BigInt out;
    must(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), out.m_value) != nullptr);
    return out;
}

BigInt BigInt::fromHex(std::string_view hex)
{
    const std::string text(hex);
    BigInt out;
    if (text.empty() || BN_hex2bn(&out.m_value, text.c_str()) != static_cast<int>(text.size()))
        std::abort();   // the constants are ours; a malformed one is a programming error
    return out;
}

Bytes BigInt::minimal() const
{
    if (BN_is_zero(m_value))
        return {0x00};
    Bytes out(static_cast<size_t>(BN_num_bytes(m_value)));
    BN_bn2bin(m_value, out.data());
    return out;
}

Bytes BigInt::fixed(size_t width) const
{
    Bytes out(width);
    must(BN_bn2binpad(m_value, out.data(), static_cast<int>(width)) == static_cast<int>(width));
    return out;
}

std::string BigInt::hexLower() const
{
    if (BN_is_zero(m_value))
        return "0";
    char* text = BN_bn2hex(m_value);
    std::string out(text);
    OPENSSL_free(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

int BigInt::bitWidth() const
{
    return BN_num_bits(m_value);
}

bool BigInt::isZero() const
{
    return BN_is_zero(m_value);
}

void BigInt::markSecret()
{
    BN_set_flags(m_value, BN_FLG_CONSTTIME);
}

bool BigInt::isProbablePrime() const
{
    return BN_check_prime(m_value, context(), nullptr) == 1;
}

BigInt operator+(const BigInt& a, const BigInt& b)
{
    BigInt out;
    must(BN_add(out.m_value, a.m_value, b.m_value));
    return out;
}

BigInt operator-(const BigInt& a, const BigInt& b)
{
    if (BN_cmp(a.m_value, b.m_value) < 0)
        std::abort();
    BigInt out;
    must(BN_sub(out.m_value, a.m_value, b.m_value));
    return out;
}

BigInt operator*(const BigInt& a, const BigInt& b)
{
    BigInt out;
    must(BN_mul(out.m_value, a.m_value, b.m_value, context()));
    return out;
}

BigInt operator%(const BigInt& a, const BigInt& m)
{
    BigInt out;
    must(BN_nnmod(out.m_value, a.m_value, m.m_value, context()));
    return out;
}

std::strong_ordering operator<=>(const BigInt& a, const BigInt& b)
{
    return BN_cmp(a.m_value, b.m_value) <=> 0;
}

Modulus::Modulus(BigInt m) : m_value(std::move(m)), m_mont(BN_MONT_CTX_new())
{
    if (!m_mont || !BN_is_odd(m_value.raw()))
        std::abort();
    must(BN_MONT_CTX_set(m_mont, m_value.raw(), context()));
}

Modulus::~Modulus()
{
    BN_MONT_CTX_free(m_mont);
}

BigInt Modulus::mul(const BigInt& a, const BigInt& b) const
{
    BigInt out;
    must(BN_mod_mul(out.raw(), a.raw(), b.raw(), m_value.raw(), context()));
    return out;
}

BigInt Modulus::pow(const BigInt& base, const BigInt& exponent) const
{
    BigInt out;
    must(BN_mod_exp_mont(out.raw(), base.raw(), exponent.raw(), m_value.raw(), context(), m_mont));
    return out;
}

BigInt Modulus::powSecret(const BigInt& base, const BigInt& exponent) const
{
    BigInt out;
    BigInt reduced = base % m_value;
    must(BN_mod_exp_mont_consttime(out.raw(), reduced.raw(), exponent.raw(), m_value.raw(), context(), m_mont));
    return out;
}

BigInt Modulus::pow2(const BigInt& a, const BigInt& x, const BigInt& b, const BigInt& y) const
{
    BigInt out;
    must(BN_mod_exp2_mont(out.raw(), a.raw(), x.raw(), b.raw(), y.raw(), m_value.raw(), context(), m_mont));
    return out;
}

} // namespace ostrel::pairing
