#pragma once
// The PIN-keyed key exchange: two rounds of J-PAKE with Schnorr proofs over a fixed 3072-bit
// prime-order group. A wrong PIN passes every check here and shows only as keys that differ,
// which the sealed key confirmation catches. One Pake per session and side, used in order:
// createRound1, validateRound1, createRound2, validateRound2, keyingMaterial; the two sides'
// wire order differs, the order per object does not.

#include "OstrelPairing/BigInt.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::pairing {

struct PakeGroup {
    BigInt p, q, g;
    std::shared_ptr<const Modulus> pMod;   // p's Montgomery form, made once

    // NIST's example DSA domain parameters for L = 3072, N = 256.
    static const PakeGroup& nist3072();
    PakeGroup(BigInt p, BigInt q, BigInt g);
    bool operator==(const PakeGroup& other) const { return p == other.p && q == other.q && g == other.g; }
};

class PakeRandomSource {
public:
    virtual ~PakeRandomSource() = default;
    // Uniform in [0, n) with allowZero, else in [1, n).
    virtual BigInt number(const BigInt& below, bool allowZero) = 0;
};

// Draws ceil(bits / 8) bytes and draws again until the value fits (no masking: about one draw
// in five is rejected for the 256-bit q).
class SystemPakeRandom final : public PakeRandomSource {
public:
    BigInt number(const BigInt& below, bool allowZero) override;
};

// Hands out its numbers in order, ignoring the bound; 1 once they are used up. For
// reproducible runs in tests; nothing in the application selects it.
class FixedPakeRandom final : public PakeRandomSource {
public:
    explicit FixedPakeRandom(std::deque<BigInt> numbers) : m_numbers(std::move(numbers)) {}
    BigInt number(const BigInt& below, bool allowZero) override;

private:
    std::deque<BigInt> m_numbers;
};

class Pake {
public:
    static constexpr std::string_view originId = "ostrel-origin";
    static constexpr std::string_view destinationId = "ostrel-destination";
    static constexpr size_t round1Length = 1 + 4 * 384 + 2 * 32;   // 1,601
    static constexpr size_t round2Length = 1 + 2 * 384 + 32;       // 801
    static_assert(round1Length == 1601);

    // A null source means the system's. The PIN is used exactly as given.
    Pake(bool origin, std::string_view pin, std::shared_ptr<PakeRandomSource> random, const PakeGroup& group);

    // badMessage out of order or for a wrong length or type; wrongPin with
    // Words::keyExchangeFailed for a check that fails.
    Bytes createRound1();
    void validateRound1(ByteView message);
    Bytes createRound2();
    void validateRound2(ByteView message);
    // 384 bytes, the same on both sides when both used the same PIN.
    Bytes keyingMaterial();

    // Big-endian bytes left-padded to `width`; minimal bytes (zero is one 0x00 byte).
    static Bytes fixed(const BigInt& x, size_t width) { return x.fixed(width); }
    static Bytes minimal(const BigInt& x) { return x.minimal(); }
    // SHA-256 over the three values' lengths and minimal bytes and the identity, reduced mod q.
    static BigInt challenge(const PakeGroup& group, const BigInt& g, const BigInt& gv, const BigInt& gx,
                            std::string_view id);
    // A 32-byte digest as a challenge: with its top bit set it is read as a negative two's
    // complement number, (h − 2^256) mod q.
    static BigInt reduceDigest(ByteView digest, const BigInt& q);

private:
    struct Proof {
        BigInt gv, r;
    };
    Proof prove(const BigInt& base, const BigInt& x, const BigInt& gx);
    bool verifies(const BigInt& base, const BigInt& gx, const BigInt& gv, const BigInt& r) const;
    // gx in [1, p − 1], r < q, gx of order q, and the proof verifies.
    bool checkElement(const BigInt& base, const BigInt& gx, const BigInt& gv, const BigInt& r) const;

    const PakeGroup& m_group;
    const std::string m_myId;
    const std::string m_theirId;
    BigInt m_s;
    std::shared_ptr<PakeRandomSource> m_random;
    BigInt m_x1, m_x2;
    BigInt m_gx1, m_gx2;
    std::optional<BigInt> m_gx3, m_gx4;
    std::optional<BigInt> m_x2s;
    std::optional<BigInt> m_b;
    bool m_made1 = false, m_got1 = false, m_made2 = false, m_got2 = false;
};

} // namespace ostrel::pairing
