#pragma once
// Unsigned big integers for the key exchange, on OpenSSL's BIGNUM. Every value is cleared when
// it goes, since most of them are secret exponents or derived from them. Exponentiation comes
// in two kinds: `powSecret` for a secret exponent (constant time, so a peer on the network
// cannot time it), `pow` and `pow2` for public checks.

#include "OstrelPlatform/Bytes.h"

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct bignum_st;
struct bn_mont_ctx_st;

namespace ostrel::pairing {

class BigInt {
public:
    BigInt();                        // zero
    BigInt(uint64_t value);          // NOLINT: integer literals read naturally
    ~BigInt();
    BigInt(const BigInt& other);
    BigInt(BigInt&& other) noexcept;
    BigInt& operator=(BigInt other) noexcept;

    static BigInt fromBytes(ByteView bigEndian);
    // Lower- or upper-case hexadecimal digits; a fault on anything else.
    static BigInt fromHex(std::string_view hex);

    // Big-endian without leading zero bytes; zero is the single byte 0x00.
    Bytes minimal() const;
    // Left-padded to exactly `width` bytes; a wider value is a fault.
    Bytes fixed(size_t width) const;
    std::string hexLower() const;
    int bitWidth() const;
    bool isZero() const;
    // Marks the value as secret, so the library's division takes its constant-time path.
    void markSecret();
    // A probabilistic primality test, for checking constants.
    bool isProbablePrime() const;

    friend BigInt operator+(const BigInt& a, const BigInt& b);
    // a − b with a ≥ b; a fault otherwise (nothing here is negative).
    friend BigInt operator-(const BigInt& a, const BigInt& b);
    friend BigInt operator*(const BigInt& a, const BigInt& b);
    friend BigInt operator%(const BigInt& a, const BigInt& m);
    friend std::strong_ordering operator<=>(const BigInt& a, const BigInt& b);
    friend bool operator==(const BigInt& a, const BigInt& b) { return (a <=> b) == 0; }

    bignum_st* raw() const { return m_value; }

private:
    bignum_st* m_value;
};

// An odd modulus with its Montgomery form made once, for repeated exponentiation.
class Modulus {
public:
    explicit Modulus(BigInt m);
    ~Modulus();
    Modulus(const Modulus&) = delete;
    Modulus& operator=(const Modulus&) = delete;

    const BigInt& value() const { return m_value; }
    BigInt mul(const BigInt& a, const BigInt& b) const;
    BigInt pow(const BigInt& base, const BigInt& exponent) const;
    BigInt powSecret(const BigInt& base, const BigInt& exponent) const;
    // a^x · b^y, in one pass.
    BigInt pow2(const BigInt& a, const BigInt& x, const BigInt& b, const BigInt& y) const;

private:
    BigInt m_value;
    bn_mont_ctx_st* m_mont;
};

} // namespace ostrel::pairing
