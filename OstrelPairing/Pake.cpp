#include "OstrelPairing/Pake.h"

#include "OstrelPairing/SecureRandom.h"
#include "OstrelPairing/TransferError.h"
#include "OstrelPairing/Wire.h"
#include "OstrelPlatform/Crypto.h"

#include <sodium.h>

namespace ostrel::pairing {

namespace {

constexpr const char* NistP =
    "90066455b5cfc38f9caa4a48b4281f292c260feef01fd61037e56258a7795a1c7ad46076982ce6bb956936c6ab4dcfe05e6784586940ca54"
    "4b9b2140e1eb523f009d20a7e7880e4e5bfa690f1b9004a27811cd9904af70420eefd6ea11ef7da129f58835ff56b89faa637bc9ac2efaab"
    "903402229f491d8d3485261cd068699b6ba58a1ddbbef6db51e8fe34e8a78e542d7ba351c21ea8d8f1d29f5d5d15939487e27f4416b0ca63"
    "2c59efd1b1eb66511a5a0fbf615b766c5862d0bd8a3fe7a0e0da0fb2fe1fcb19e8f9996a8ea0fccde538175238fc8b0ee6f29af7f642773e"
    "be8cd5402415a01451a840476b2fceb0e388d30d4b376c37fe401c2a2c2f941dad179c540c1c8ce030d460c4d983be9ab0b20f69144c1ae1"
    "3f9383ea1c08504fb0bf321503efe43488310dd8dc77ec5b8349b8bfe97c2c560ea878de87c11e3d597f1fea742d73eec7f37be43949ef1a"
    "0d15c3f3e3fc0a8335617055ac91328ec22b50fc15b941d3d1624cd88bc25f3e941fddc6200689581bfec416b4b2cb73";
constexpr const char* NistQ = "cfa0478a54717b08ce64805b76e5b14249a77a4838469df7f7dc987efccfb11d";
constexpr const char* NistG =
    "5e5cba992e0a680d885eb903aea78e4a45a469103d448ede3b7accc54d521e37f84a4bdd5b06b0970cc2d2bbb715f7b82846f9a0c393914c"
    "792e6a923e2117ab805276a975aadb5261d91673ea9aaffeecbfa6183dfcb5d3b7332aa19275afa1f8ec0b60fb6f66cc23ae4870791d5982"
    "aad1aa9485fd8f4a60126feb2cf05db8a7f0f09b3397f3937f2e90b9e5b9c9b6efef642bc48351c46fb171b9bfa9ef17a961ce96c7e7a7cc"
    "3d3d03dfad1078ba21da425198f07d2481622bce45969d9c4d6063d72ab7a0f08b2f49a7cc6af335e08c4720e31476b67299e231f8bd90b3"
    "9ac3ae3be0c6b6cacef8289a2e2873d58e51e029cafbd55e6841489ab66b5b4b9ba6e2f784660896aff387d92844ccb8b69475496de19da2"
    "e58259b090489ac8e62363cdf82cfd8ef2a427abcd65750b506f56dde3b988567a88126b914d7828e2b63a6d7ed0747ec59e0e0a23ce7d8a"
    "74c1d2c2a7afb6a29799620f00e11c33787f7ded3b30e1a22d09f1fbda1abbbfbf25cae05a13f812e34563f99410e73b";

[[noreturn]] void outOfOrder()
{
    throw TransferException(TransferError::badMessage);
}

[[noreturn]] void checkFailed()
{
    throw TransferException(TransferError::wrongPin, std::string(Words::keyExchangeFailed));
}

BigInt readInt(ByteView message, size_t offset, size_t width)
{
    return BigInt::fromBytes(message.subspan(offset, width));
}

void appendLengthAndBytes(Bytes& out, ByteView bytes)
{
    const Bytes length = Wire::be32(static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), length.begin(), length.end());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void append(Bytes& out, const Bytes& bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

PakeGroup::PakeGroup(BigInt p_, BigInt q_, BigInt g_)
    : p(std::move(p_)), q(std::move(q_)), g(std::move(g_)), pMod(std::make_shared<Modulus>(p))
{
}

const PakeGroup& PakeGroup::nist3072()
{
    static const PakeGroup group(BigInt::fromHex(NistP), BigInt::fromHex(NistQ), BigInt::fromHex(NistG));
    return group;
}

BigInt SystemPakeRandom::number(const BigInt& below, bool allowZero)
{
    const size_t width = static_cast<size_t>((below.bitWidth() + 7) / 8);
    for (;;) {
        Bytes bytes = SecureRandom::bytes(width);
        BigInt x = BigInt::fromBytes(bytes);
        SecureRandom::wipe(bytes);
        if (x < below && (allowZero || !x.isZero()))
            return x;
    }
}

BigInt FixedPakeRandom::number(const BigInt&, bool)
{
    if (m_numbers.empty())
        return 1;
    BigInt x = std::move(m_numbers.front());
    m_numbers.pop_front();
    return x;
}

Pake::Pake(bool origin, std::string_view pin, std::shared_ptr<PakeRandomSource> random, const PakeGroup& group)
    : m_group(group), m_myId(origin ? originId : destinationId), m_theirId(origin ? destinationId : originId),
      m_s(BigInt::fromBytes(asBytes(pin)) % group.q),
      m_random(random ? std::move(random) : std::make_shared<SystemPakeRandom>())
{
    m_s.markSecret();
}

BigInt Pake::reduceDigest(ByteView digest, const BigInt& q)
{
    const BigInt h = BigInt::fromBytes(digest);
    if (digest.empty() || (digest[0] & 0x80) == 0)
        return h % q;
    Bytes twoTo256(33, 0);
    twoTo256[0] = 1;
    const BigInt wrap = BigInt::fromBytes(twoTo256) % q;
    return ((h % q) + q - wrap) % q;
}

BigInt Pake::challenge(const PakeGroup& group, const BigInt& g, const BigInt& gv, const BigInt& gx, std::string_view id)
{
    Bytes input;
    appendLengthAndBytes(input, g.minimal());
    appendLengthAndBytes(input, gv.minimal());
    appendLengthAndBytes(input, gx.minimal());
    appendLengthAndBytes(input, asBytes(id));
    return reduceDigest(platform::Crypto::sha256(input), group.q);
}

Pake::Proof Pake::prove(const BigInt& base, const BigInt& x, const BigInt& gx)
{
    BigInt v = m_random->number(m_group.q, true);
    v.markSecret();
    BigInt gv = m_group.pMod->powSecret(base, v);
    const BigInt c = challenge(m_group, base, gv, gx, m_myId);
    BigInt xc = (x * c) % m_group.q;
    xc.markSecret();
    BigInt r = (v + m_group.q - xc) % m_group.q;
    return {std::move(gv), std::move(r)};
}

bool Pake::verifies(const BigInt& base, const BigInt& gx, const BigInt& gv, const BigInt& r) const
{
    const BigInt c = challenge(m_group, base, gv, gx, m_theirId);
    return m_group.pMod->pow2(base, r, gx, c) == gv;
}

bool Pake::checkElement(const BigInt& base, const BigInt& gx, const BigInt& gv, const BigInt& r) const
{
    const BigInt one(1);
    return gx >= one && gx <= m_group.p - one && r < m_group.q && m_group.pMod->pow(gx, m_group.q) == one
        && verifies(base, gx, gv, r);
}

Bytes Pake::createRound1()
{
    if (m_made1)
        outOfOrder();
    m_x1 = m_random->number(m_group.q, true);
    m_x2 = m_random->number(m_group.q, false);
    m_x1.markSecret();
    m_x2.markSecret();
    m_gx1 = m_group.pMod->powSecret(m_group.g, m_x1);
    m_gx2 = m_group.pMod->powSecret(m_group.g, m_x2);
    const Proof p1 = prove(m_group.g, m_x1, m_gx1);
    const Proof p2 = prove(m_group.g, m_x2, m_gx2);
    Bytes out{Wire::pake1};
    out.reserve(round1Length);
    append(out, m_gx1.fixed(Wire::pBytes));
    append(out, m_gx2.fixed(Wire::pBytes));
    append(out, p1.gv.fixed(Wire::pBytes));
    append(out, p1.r.fixed(Wire::qBytes));
    append(out, p2.gv.fixed(Wire::pBytes));
    append(out, p2.r.fixed(Wire::qBytes));
    m_made1 = true;
    return out;
}

void Pake::validateRound1(ByteView m)
{
    if (m.size() != round1Length || m[0] != Wire::pake1 || !m_made1 || m_got1)
        outOfOrder();
    const BigInt gx3 = readInt(m, 1, Wire::pBytes);
    const BigInt gx4 = readInt(m, 385, Wire::pBytes);
    const BigInt gv3 = readInt(m, 769, Wire::pBytes);
    const BigInt r3 = readInt(m, 1153, Wire::qBytes);
    const BigInt gv4 = readInt(m, 1185, Wire::pBytes);
    const BigInt r4 = readInt(m, 1569, Wire::qBytes);
    if (!checkElement(m_group.g, gx3, gv3, r3) || !checkElement(m_group.g, gx4, gv4, r4) || gx4 == BigInt(1))
        checkFailed();
    m_gx3 = gx3;
    m_gx4 = gx4;
    m_got1 = true;
}

Bytes Pake::createRound2()
{
    if (!m_made1 || !m_got1 || m_made2 || !m_gx3 || !m_gx4)
        outOfOrder();
    const BigInt base = m_group.pMod->mul(m_group.pMod->mul(m_gx1, *m_gx3), *m_gx4);
    if (base == BigInt(1))
        checkFailed();
    BigInt x2s = (m_x2 * m_s) % m_group.q;
    x2s.markSecret();
    const BigInt a = m_group.pMod->powSecret(base, x2s);
    const Proof proof = prove(base, x2s, a);
    m_x2s = std::move(x2s);
    Bytes out{Wire::pake2};
    out.reserve(round2Length);
    append(out, a.fixed(Wire::pBytes));
    append(out, proof.gv.fixed(Wire::pBytes));
    append(out, proof.r.fixed(Wire::qBytes));
    m_made2 = true;
    return out;
}

void Pake::validateRound2(ByteView m)
{
    if (m.size() != round2Length || m[0] != Wire::pake2 || !m_made2 || m_got2 || !m_gx3)
        outOfOrder();
    const BigInt b = readInt(m, 1, Wire::pBytes);
    const BigInt gv = readInt(m, 385, Wire::pBytes);
    const BigInt r = readInt(m, 769, Wire::qBytes);
    const BigInt base = m_group.pMod->mul(m_group.pMod->mul(m_gx1, m_gx2), *m_gx3);
    if (base == BigInt(1) || !checkElement(base, b, gv, r))
        checkFailed();
    m_b = b;
    m_got2 = true;
}

Bytes Pake::keyingMaterial()
{
    if (!m_got2 || !m_b || !m_gx4 || !m_x2s)
        outOfOrder();
    BigInt inverse = m_group.q - *m_x2s;
    inverse.markSecret();
    const BigInt divisor = m_group.pMod->powSecret(*m_gx4, inverse);
    const BigInt k = m_group.pMod->powSecret(m_group.pMod->mul(*m_b, divisor), m_x2);
    return k.fixed(Wire::pBytes);
}

} // namespace ostrel::pairing
