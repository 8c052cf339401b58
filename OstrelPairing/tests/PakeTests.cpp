#include "OstrelPairing/KeySchedule.h"
#include "OstrelPairing/Pake.h"
#include "OstrelPairing/PipeStream.h"
#include "OstrelPairing/SecureChannel.h"
#include "OstrelPairing/Wire.h"
#include "OstrelData/JSONValue.h"
#include "OstrelPlatform/Crypto.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace ostrel::pairing {
namespace {

using platform::Crypto::fromHex;
using platform::Crypto::hexLower;

template <class F> std::optional<TransferException> failureOf(F call)
{
    try {
        call();
    } catch (const TransferException& e) {
        return e;
    }
    return std::nullopt;
}

const PakeGroup& group()
{
    return PakeGroup::nist3072();
}

std::deque<BigInt> numbers(std::initializer_list<const char*> hex)
{
    std::deque<BigInt> out;
    for (const char* h : hex)
        out.push_back(BigInt::fromHex(h));
    return out;
}

// Five draws per side: x1, x2, the two round-1 proofs' v, the round-2 proof's v.
std::deque<BigInt> originNumbers()
{
    return numbers({"1f2e3d4c5b6a79880123456789abcdef0123456789abcdef0123456789abcdef", "5",
                    "a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9",
                    "0", "cfa0478a54717b08ce64805b76e5b14249a77a4838469df7f7dc987efccfb11c"});
}

std::deque<BigInt> destinationNumbers()
{
    return numbers({"2", "badc0ffee0ddf00d", "3", "deadbeef", "123456789"});
}

// Both sides' rounds in the wire order, in one thread.
struct Exchange {
    Bytes d1, o1, d2, o2, dk, ok;
};

Exchange exchange(std::string_view originPin, std::string_view destinationPin)
{
    Pake origin(true, originPin, std::make_shared<FixedPakeRandom>(originNumbers()), group());
    Pake destination(false, destinationPin, std::make_shared<FixedPakeRandom>(destinationNumbers()), group());
    Exchange e;
    e.d1 = destination.createRound1();
    e.o1 = origin.createRound1();
    destination.validateRound1(e.o1);
    e.d2 = destination.createRound2();
    origin.validateRound1(e.d1);
    e.o2 = origin.createRound2();
    origin.validateRound2(e.d2);
    destination.validateRound2(e.o2);
    e.dk = destination.keyingMaterial();
    e.ok = origin.keyingMaterial();
    return e;
}

TEST(PakeGroup, IsNistsPrimeOrderGroup)
{
    const PakeGroup& g = group();
    EXPECT_EQ(g.p.bitWidth(), 3072);
    EXPECT_EQ(g.q.bitWidth(), 256);
    EXPECT_TRUE(g.p.hexLower().starts_with("90066455b5cfc38f"));
    EXPECT_EQ(g.q.hexLower(), "cfa0478a54717b08ce64805b76e5b14249a77a4838469df7f7dc987efccfb11d");
    EXPECT_TRUE(g.g.hexLower().starts_with("5e5cba992e0a680d"));
    EXPECT_TRUE(g.p.isProbablePrime());
    EXPECT_TRUE(g.q.isProbablePrime());
    EXPECT_TRUE(((g.p - BigInt(1)) % g.q).isZero());
    EXPECT_EQ(g.pMod->pow(g.g, g.q), BigInt(1));
    EXPECT_NE(g.g, BigInt(1));
}

TEST(Pake, SamePinAgreesAndAPinOneCharacterApartDoesNot)
{
    const Exchange same = exchange("ABCDEFGH", "ABCDEFGH");
    EXPECT_EQ(same.dk.size(), 384u);
    EXPECT_EQ(same.dk, same.ok);
    EXPECT_EQ(same.d1.size(), Pake::round1Length);
    EXPECT_EQ(same.o2.size(), Pake::round2Length);

    // Every round check passes; only the keys differ.
    const Exchange apart = exchange("ABCDEFGH", "ABCDEFGJ");
    EXPECT_NE(apart.dk, apart.ok);

    // The system source gives different exchanges that still agree.
    Pake a(true, "ZZZZ2222", nullptr, group());
    Pake b(false, "ZZZZ2222", nullptr, group());
    const Bytes b1 = b.createRound1();
    b.validateRound1(a.createRound1());
    a.validateRound1(b1);
    const Bytes b2 = b.createRound2();
    b.validateRound2(a.createRound2());
    a.validateRound2(b2);
    EXPECT_EQ(a.keyingMaterial(), b.keyingMaterial());
    EXPECT_NE(b1, same.d1);
}

// A round-1 message whose proofs are made over chosen values, so single checks can be broken.
Bytes forgedRound1(const BigInt& gx3, const BigInt& gx4, const BigInt& r3)
{
    const PakeGroup& g = group();
    auto proof = [&](const BigInt& gx) {
        const BigInt v(7);
        const BigInt gv = g.pMod->pow(g.g, v);
        return std::pair{gv, Pake::challenge(g, g.g, gv, gx, Pake::destinationId)};
    };
    Bytes m{Wire::pake1};
    for (const Bytes& part : {gx3.fixed(384), gx4.fixed(384), proof(gx3).first.fixed(384), r3.fixed(32),
                              proof(gx4).first.fixed(384), BigInt(0).fixed(32)})
        m.insert(m.end(), part.begin(), part.end());
    return m;
}

TEST(Pake, RoundOneRefusals)
{
    const Bytes good = exchange("ABCDEFGH", "ABCDEFGH").d1;
    Bytes wrongType = good;
    wrongType[0] = Wire::pake2;
    Bytes oneBitOff = good;
    oneBitOff[200] ^= 0x01;
    const PakeGroup& g = group();
    struct Case {
        const char* name;
        Bytes message;
        TransferError error;
    };
    const Case cases[] = {
        {"1600 bytes", Bytes(good.begin(), good.end() - 1), TransferError::badMessage},
        {"1602 bytes", [&] { Bytes m = good; m.push_back(0); return m; }(), TransferError::badMessage},
        {"first byte 0x11", wrongType, TransferError::badMessage},
        {"a flipped bit", oneBitOff, TransferError::wrongPin},
        {"gx4 = 1", forgedRound1(g.pMod->pow(g.g, BigInt(3)), BigInt(1), BigInt(0)), TransferError::wrongPin},
        {"gx3 = 0", forgedRound1(BigInt(0), g.g, BigInt(0)), TransferError::wrongPin},
        {"gx3 = p", forgedRound1(g.p, g.g, BigInt(0)), TransferError::wrongPin},
        {"r3 = q", forgedRound1(g.g, g.g, g.q), TransferError::wrongPin},
        {"gx3 outside the subgroup", forgedRound1(g.p - BigInt(1), g.g, BigInt(0)), TransferError::wrongPin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pake origin(true, "ABCDEFGH", nullptr, group());
        origin.createRound1();
        const auto failure = failureOf([&] { origin.validateRound1(c.message); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error(), c.error);
        if (c.error == TransferError::wrongPin) {
            EXPECT_EQ(failure->message(), "The key exchange didn't check out.");
        }
    }
}

TEST(Pake, CallsOutOfOrderAreBadMessages)
{
    const Exchange e = exchange("ABCDEFGH", "ABCDEFGH");
    auto fresh = [] { return std::make_unique<Pake>(true, "ABCDEFGH", nullptr, group()); };
    const std::pair<const char*, std::function<void(Pake&)>> cases[] = {
        {"round 1 twice", [](Pake& p) { p.createRound1(); p.createRound1(); }},
        {"validate before making round 1", [&](Pake& p) { p.validateRound1(e.d1); }},
        {"round 2 before validating round 1", [](Pake& p) { p.createRound1(); p.createRound2(); }},
        {"validate round 1 twice", [&](Pake& p) { p.createRound1(); p.validateRound1(e.d1); p.validateRound1(e.d1); }},
        {"validate round 2 before making it", [&](Pake& p) { p.createRound1(); p.validateRound1(e.d1); p.validateRound2(e.d2); }},
        {"keys before round 2", [&](Pake& p) { p.createRound1(); p.validateRound1(e.d1); p.createRound2(); p.keyingMaterial(); }},
        {"round 2 of the wrong length",
         [&](Pake& p) { p.createRound1(); p.validateRound1(e.d1); p.createRound2(); p.validateRound2(Bytes(800, 0x11)); }},
    };
    for (const auto& [name, steps] : cases) {
        SCOPED_TRACE(name);
        auto pake = fresh();
        const auto failure = failureOf([&] { steps(*pake); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->error(), TransferError::badMessage);
    }
}

TEST(Pake, TamperedRoundTwoFailsTheCheck)
{
    const Exchange e = exchange("ABCDEFGH", "ABCDEFGH");
    Pake origin(true, "ABCDEFGH", std::make_shared<FixedPakeRandom>(originNumbers()), group());
    origin.createRound1();
    origin.validateRound1(e.d1);
    origin.createRound2();
    Bytes tampered = e.d2;
    tampered[800] ^= 0x01;
    const auto failure = failureOf([&] { origin.validateRound2(tampered); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error(), TransferError::wrongPin);
}

TEST(Pake, RandomSources)
{
    FixedPakeRandom empty({});
    EXPECT_EQ(empty.number(BigInt(100), true), BigInt(1));
    SystemPakeRandom system;
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(system.number(BigInt(2), false), BigInt(1));
        EXPECT_LT(system.number(group().q, true), group().q);
    }
    EXPECT_EQ(Pake::minimal(BigInt(0)), Bytes{0x00});
    EXPECT_EQ(Pake::fixed(BigInt(0x0102), 4), (Bytes{0, 0, 1, 2}));
}

TEST(KeySchedule, KeysFollowTheAccountAndTheTranscriptOrder)
{
    const Exchange e = exchange("ABCDEFGH", "ABCDEFGH");
    const Bytes hello(60, 1), helloOk(20, 2);
    const Bytes t = KeySchedule::transcript({hello, helloOk, e.d1, e.o1, e.d2, e.o2});
    const Bytes swapped = KeySchedule::transcript({hello, helloOk, e.o1, e.d1, e.d2, e.o2});
    const auto keys = KeySchedule::keys(e.dk, t, "Account-42");
    EXPECT_EQ(KeySchedule::keys(e.dk, t, "  account-42\n").originToDestination, keys.originToDestination);
    EXPECT_NE(KeySchedule::keys(e.dk, swapped, "Account-42").destinationToOrigin, keys.destinationToOrigin);
    EXPECT_NE(KeySchedule::keys(e.dk, t, "account-43").destinationToOrigin, keys.destinationToOrigin);
    EXPECT_NE(keys.destinationToOrigin, keys.originToDestination);
    EXPECT_NE(KeySchedule::confirmPayload(KeySchedule::From::Destination, t), KeySchedule::confirmPayload(KeySchedule::From::Origin, t));
}

// Steps 1 to 9 of a session from both ends over a pipe pair, without the sides' own limits and
// records: shows the pieces fit, and where a wrong PIN surfaces.
struct HandshakeResult {
    std::optional<TransferError> originError;
    std::optional<TransferError> destinationError;
};

HandshakeResult runHandshake(const std::string& originPin, const std::string& destinationPin)
{
    auto [o, d] = PipeStream::makePair();
    const std::string account = "7f7c1e42-0000-4000-8000-00000000abcd";
    auto originSide = std::async(std::launch::async, [o = o, &originPin, &account]() -> std::optional<TransferError> {
        try {
            const Bytes hello = Wire::readBody(*o, Wire::maxFrameBody);
            const auto parsed = Handshake::parseHello(hello);
            if (!Wire::constantTimeEquals(parsed.accountTag, Wire::accountTag(account, parsed.destinationNonce)))
                return TransferError::accountMismatch;
            const Bytes helloOk = Handshake::helloOk(Bytes(16, 9), "Origin");
            Wire::writeBody(*o, helloOk);
            Pake pake(true, originPin, nullptr, group());
            const Bytes d1 = Wire::readBody(*o, Wire::maxFrameBody);
            const Bytes o1 = pake.createRound1();
            Wire::writeBody(*o, o1);
            pake.validateRound1(d1);
            const Bytes o2 = pake.createRound2();
            const Bytes d2 = Wire::readBody(*o, Wire::maxFrameBody);
            pake.validateRound2(d2);
            Wire::writeBody(*o, o2);
            Bytes k = pake.keyingMaterial();
            const Bytes t = KeySchedule::transcript({hello, helloOk, d1, o1, d2, o2});
            const auto keys = KeySchedule::keys(k, t, account);
            SecureChannel channel(o, keys.originToDestination, keys.destinationToOrigin);
            const auto confirm = channel.receive();
            if (confirm.type != Wire::confirm || !Wire::constantTimeEquals(confirm.payload, KeySchedule::confirmPayload(KeySchedule::From::Destination, t))) {
                Wire::writeBody(*o, Wire::errBody(TransferError::wrongPin));
                return TransferError::wrongPin;
            }
            channel.send(Wire::confirm, KeySchedule::confirmPayload(KeySchedule::From::Origin, t));
            return std::nullopt;
        } catch (const TransferException& e) {
            if (e.error() == TransferError::integrity)
                Wire::writeBody(*o, Wire::errBody(TransferError::wrongPin));
            return e.error();
        }
    });
    std::optional<TransferError> destinationError;
    try {
        const Bytes hello = Handshake::hello(std::nullopt, Bytes(16, 3), account, "Destination");
        Wire::writeBody(*d, hello);
        const Bytes helloOk = Wire::readBody(*d, Wire::maxFrameBody);
        Handshake::parseHelloOk(helloOk);
        Pake pake(false, destinationPin, nullptr, group());
        const Bytes d1 = pake.createRound1();
        Wire::writeBody(*d, d1);
        const Bytes o1 = Wire::readBody(*d, Wire::maxFrameBody);
        pake.validateRound1(o1);
        const Bytes d2 = pake.createRound2();
        Wire::writeBody(*d, d2);
        const Bytes o2 = Wire::readBody(*d, Wire::maxFrameBody);
        pake.validateRound2(o2);
        const Bytes t = KeySchedule::transcript({hello, helloOk, d1, o1, d2, o2});
        const auto keys = KeySchedule::keys(pake.keyingMaterial(), t, account);
        SecureChannel channel(d, keys.destinationToOrigin, keys.originToDestination);
        channel.send(Wire::confirm, KeySchedule::confirmPayload(KeySchedule::From::Destination, t));
        const auto confirm = channel.receive();
        if (confirm.type != Wire::confirm || confirm.payload != KeySchedule::confirmPayload(KeySchedule::From::Origin, t))
            destinationError = TransferError::wrongPin;
    } catch (const TransferException& e) {
        destinationError = e.error();
    }
    return {originSide.get(), destinationError};
}

TEST(Pake, ExchangeOverAPipeConfirmsOnlyTheSamePin)
{
    const HandshakeResult same = runHandshake("K7MP2QXZ", "K7MP2QXZ");
    EXPECT_EQ(same.originError, std::nullopt);
    EXPECT_EQ(same.destinationError, std::nullopt);
    // The origin's confirm read does not open; the destination reads the origin's refusal.
    const HandshakeResult apart = runHandshake("K7MP2QXZ", "K7MP2QXY");
    EXPECT_EQ(apart.originError, TransferError::integrity);
    EXPECT_EQ(apart.destinationError, TransferError::wrongPin);
}

// The oracle recomputes everything from the same inputs with Python's own integers and PyNaCl.
TEST(Pake, AnIndependentComputationAgreesOnEveryValue)
{
    if (!std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "Debian's python3 with python3-nacl is not installed";
    const std::string account = "  Account-Upper\n";
    const Bytes dNonce = *fromHex("00112233445566778899aabbccddeeff");
    const Bytes oNonce = *fromHex("ffeeddccbbaa99887766554433221100");
    const Bytes tag = *fromHex("0102030405060708");
    const std::string dName = std::string(62, 'd') + "\u20ac";   // cut at 62 bytes
    const std::string oName = "Studio";

    const Bytes hello = Handshake::hello(tag, dNonce, account, dName);
    const Bytes helloOk = Handshake::helloOk(oNonce, oName);
    const Exchange e = exchange("ABCDEFGH", "ABCDEFGH");
    const Bytes t = KeySchedule::transcript({hello, helloOk, e.d1, e.o1, e.d2, e.o2});
    const auto keys = KeySchedule::keys(e.dk, t, account);
    const Bytes sealed = SecureChannel::seal(keys.originToDestination, 0x0102030405, Wire::chunk, Bytes{0, 0, 0, 1, 42, 43});
    const std::vector<Bytes> digests = {Bytes(32, 0x80), Bytes(32, 0xFF), Bytes(32, 0x7F), Bytes(32, 0x00),
                                        platform::Crypto::sha256(asBytes("challenge"))};

    auto hexList = [](const std::deque<BigInt>& values) {
        data::JSONValue::Array out;
        for (const BigInt& v : values)
            out.emplace_back(v.hexLower());
        return data::JSONValue(out);
    };
    data::JSONValue::Array digestHex;
    for (const Bytes& d : digests)
        digestHex.emplace_back(hexLower(d));
    const data::JSONValue inputs = data::JSONValue::obj({
        {"p", group().p.hexLower()}, {"q", group().q.hexLower()}, {"g", group().g.hexLower()},
        {"origin", data::JSONValue::obj({{"pin", "ABCDEFGH"}, {"numbers", hexList(originNumbers())}})},
        {"destination", data::JSONValue::obj({{"pin", "ABCDEFGH"}, {"numbers", hexList(destinationNumbers())}})},
        {"account", account}, {"destinationNonce", hexLower(dNonce)}, {"originNonce", hexLower(oNonce)},
        {"tag", hexLower(tag)}, {"destinationName", dName}, {"originName", oName},
        {"digests", data::JSONValue(digestHex)},
        {"frame", data::JSONValue::obj({{"key", hexLower(keys.originToDestination)}, {"counter", int64_t(0x0102030405)},
                                        {"body", hexLower(sealed)}})},
    });
    testsupport::TempDir dir;
    std::ofstream(dir / "inputs.json") << inputs.text();
    const auto run = testsupport::runCommand("/usr/bin/python3 " + testsupport::shellQuote(OSTREL_PAIRING_TESTS "/pake_oracle.py")
                                             + " " + testsupport::shellQuote((dir / "inputs.json").string()));
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const data::JSONValue out = data::JSONValue::parse(run.output);
    auto field = [&](const char* key) { return out.find(key)->stringValue().value_or(""); };

    EXPECT_EQ(field("hello"), hexLower(hello));
    EXPECT_EQ(field("helloOk"), hexLower(helloOk));
    EXPECT_EQ(field("destinationRound1"), hexLower(e.d1));
    EXPECT_EQ(field("originRound1"), hexLower(e.o1));
    EXPECT_EQ(field("destinationRound2"), hexLower(e.d2));
    EXPECT_EQ(field("originRound2"), hexLower(e.o2));
    EXPECT_EQ(field("destinationK"), hexLower(e.dk));
    EXPECT_EQ(field("originK"), hexLower(e.ok));
    EXPECT_EQ(field("transcript"), hexLower(t));
    EXPECT_EQ(field("d2o"), hexLower(keys.destinationToOrigin));
    EXPECT_EQ(field("o2d"), hexLower(keys.originToDestination));
    EXPECT_EQ(field("confirmD"), hexLower(KeySchedule::confirmPayload(KeySchedule::From::Destination, t)));
    EXPECT_EQ(field("confirmO"), hexLower(KeySchedule::confirmPayload(KeySchedule::From::Origin, t)));
    EXPECT_EQ(out.find("openedType")->intValue(), Wire::chunk);
    EXPECT_EQ(field("openedPayload"), "000000012a2b");
    const auto* reduced = out.find("reduced")->arrayValue();
    ASSERT_EQ(reduced->size(), digests.size());
    for (size_t i = 0; i < digests.size(); ++i)
        EXPECT_EQ((*reduced)[i].stringValue(), Pake::reduceDigest(digests[i], group().q).hexLower()) << i;
}

} // namespace
} // namespace ostrel::pairing
