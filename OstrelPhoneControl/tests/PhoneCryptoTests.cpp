// The phone channel's keys and sealing: the listed edge cases, and agreement with an
// implementation of the phone's side written apart from this one (testsupport/phone, on
// python3-nacl): keys derived in both roles, frames sealed on each side opened on the other.

#include "OstrelPhoneControl/PhoneCrypto.h"
#include "OstrelSourceDir.h"
#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPhoneControl/PhoneFrame.h"
#include "OstrelPhoneControl/PhoneMessages.h"
#include "OstrelPlatform/Crypto.h"
#include "testsupport/Command.h"

#include "OstrelData/JSONValue.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::phonecontrol;
namespace Crypto = ostrel::platform::Crypto;

namespace {

const Uuid PairId = *PhoneIds::parse("6b1e2a0c-4f3d-4e8a-9c71-2d5f8e0a1b23");

PhoneCryptoError::Code codeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const PhoneCryptoError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no PhoneCryptoError";
    return PhoneCryptoError::tooLong;
}

struct Sides {
    PhoneCrypto::KeyPair phone;
    PhoneCrypto::KeyPair pc;
    PairKeys keys;   // as this computer derives them
};

Sides pairUp()
{
    SystemPhoneRandom random;
    Sides sides{PhoneCrypto::newKeyPair(random), PhoneCrypto::newKeyPair(random), {}};
    sides.keys = PhoneCrypto::derive(PairId, sides.pc.privateKey, sides.phone.publicKey, sides.phone.publicKey,
                                     sides.pc.publicKey);
    return sides;
}

} // namespace

TEST(PhoneCrypto, TheLabelsHaveTheirFixedLengths)
{
    EXPECT_EQ(PhoneCrypto::label.size(), 15u);
    EXPECT_EQ(PhoneCrypto::keysInfo.size(), 20u);
    EXPECT_EQ(PhoneCrypto::confirmLabel.size(), 12u);
    EXPECT_EQ(PhoneCrypto::commitLabel.size(), 21u);
    EXPECT_EQ(PhoneCrypto::numberLabel.size(), 21u);
}

TEST(PhoneCrypto, BothRolesDeriveTheSameKeysAndBadKeysAreRefused)
{
    const Sides sides = pairUp();
    const PairKeys phoneSide = PhoneCrypto::derive(PairId, sides.phone.privateKey, sides.pc.publicKey,
                                                   sides.phone.publicKey, sides.pc.publicKey);
    EXPECT_EQ(phoneSide, sides.keys);
    EXPECT_EQ(sides.keys.confirm.size(), 16u);
    EXPECT_NE(sides.keys.phoneToPc, sides.keys.pcToPhone);
    EXPECT_EQ(PhoneCrypto::publicKey(sides.pc.privateKey), sides.pc.publicKey);

    // Another pair id or swapped roles give other keys.
    EXPECT_NE(PhoneCrypto::derive(*PhoneIds::parse("00000000-0000-4000-8000-000000000000"), sides.pc.privateKey,
                                  sides.phone.publicKey, sides.phone.publicKey, sides.pc.publicKey),
              sides.keys);
    EXPECT_NE(PhoneCrypto::derive(PairId, sides.pc.privateKey, sides.phone.publicKey, sides.pc.publicKey,
                                  sides.phone.publicKey),
              sides.keys);

    Bytes lowOrder(32, 0);
    lowOrder[0] = 1;   // the point of order 1
    struct Case { const char* name; Bytes mine; Bytes peer; };
    const Case cases[] = {
        {"31-byte private key", Bytes(31, 7), sides.phone.publicKey},
        {"33-byte peer key", sides.pc.privateKey, Bytes(33, 7)},
        {"all-zero peer key", sides.pc.privateKey, Bytes(32, 0)},
        {"peer key of order one", sides.pc.privateKey, lowOrder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(codeOf([&] { PhoneCrypto::shared(c.mine, c.peer); }), PhoneCryptoError::badKey);
    }
    EXPECT_EQ(codeOf([] { PhoneCrypto::publicKey(Bytes(31, 7)); }), PhoneCryptoError::badKey);

    // Keys are never made from an all-zero secret (anyone could compute them), nor from one of
    // another length, whatever X25519 gave.
    Bytes oneBit(32, 0);
    oneBit[31] = 0x80;
    for (const Bytes& secret : {Bytes(32, 0), Bytes(31, 7), Bytes()}) {
        SCOPED_TRACE(secret.size());
        EXPECT_EQ(codeOf([&] { PhoneCrypto::fromShared(PairId, secret, sides.phone.publicKey, sides.pc.publicKey); }),
                  PhoneCryptoError::badKey);
    }
    EXPECT_NO_THROW(PhoneCrypto::fromShared(PairId, oneBit, sides.phone.publicKey, sides.pc.publicKey));
}

TEST(PhoneCrypto, NoncesHexAndTheConfirmCode)
{
    EXPECT_EQ(Crypto::hexLower(PhoneCrypto::nonce(1)), "000000000000000000000001");
    EXPECT_EQ(Crypto::hexLower(PhoneCrypto::nonce(uint64_t(1) << 40)), "000000000000010000000000");
    EXPECT_EQ(Crypto::hexLower(PhoneCrypto::associatedData(PairId, PhoneDirection::pcToPhone)),
              "6b1e2a0c4f3d4e8a9c712d5f8e0a1b2302");
    EXPECT_EQ(PhoneCrypto::sixDigits(7), "000007");
    EXPECT_EQ(PhoneCrypto::sixDigits(1'000'007), "000007");
    EXPECT_EQ(PhoneCrypto::sixDigits(UINT64_MAX), "551615");

    EXPECT_EQ(PhoneCrypto::fromHex("0A0b"), (Bytes{10, 11}));
    EXPECT_EQ(PhoneCrypto::fromHex(""), Bytes{});
    EXPECT_FALSE(PhoneCrypto::fromHex("abc"));
    EXPECT_FALSE(PhoneCrypto::fromHex("zz"));
    EXPECT_EQ(PhoneCrypto::hex(Bytes{}), "");
    EXPECT_EQ(PhoneCrypto::hex(Bytes{0, 171}), "00ab");

    const Sides sides = pairUp();
    EXPECT_TRUE(PhoneCrypto::confirmMatches(sides.keys, sides.keys.confirm));
    Bytes longer = sides.keys.confirm;
    longer.push_back(0);
    EXPECT_FALSE(PhoneCrypto::confirmMatches(sides.keys, longer));
    EXPECT_FALSE(PhoneCrypto::confirmMatches(sides.keys, Bytes(sides.keys.confirm.begin(), sides.keys.confirm.end() - 1)));
    Bytes last = sides.keys.confirm;
    last.back() ^= 0x80;
    EXPECT_FALSE(PhoneCrypto::confirmMatches(sides.keys, last));
}

// The number comes from every input, so a relay that changes any one of them changes it; the
// commitment binds the key and the nonce to the pair.
TEST(PhoneCrypto, ThePairingNumberAndTheCommitmentBindEveryInput)
{
    const Sides sides = pairUp();
    const Uuid other = *PhoneIds::parse("6b1e2a0c-4f3d-4e8a-9c71-2d5f8e0a1b24");
    const Bytes phoneNonce(32, 1), pcNonce(32, 2), otherNonce(32, 3);
    const std::string number =
        PhoneCrypto::pairingNumber(PairId, sides.phone.publicKey, sides.pc.publicKey, phoneNonce, pcNonce);
    EXPECT_EQ(number.size(), 6u);
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
    struct Case { const char* name; std::string number; };
    const Case changed[] = {
        {"pair id", PhoneCrypto::pairingNumber(other, sides.phone.publicKey, sides.pc.publicKey, phoneNonce, pcNonce)},
        {"phone key", PhoneCrypto::pairingNumber(PairId, sides.pc.publicKey, sides.pc.publicKey, phoneNonce, pcNonce)},
        {"computer key", PhoneCrypto::pairingNumber(PairId, sides.phone.publicKey, sides.phone.publicKey, phoneNonce, pcNonce)},
        {"phone nonce", PhoneCrypto::pairingNumber(PairId, sides.phone.publicKey, sides.pc.publicKey, otherNonce, pcNonce)},
        {"computer nonce", PhoneCrypto::pairingNumber(PairId, sides.phone.publicKey, sides.pc.publicKey, phoneNonce, otherNonce)},
        {"nonces swapped", PhoneCrypto::pairingNumber(PairId, sides.phone.publicKey, sides.pc.publicKey, pcNonce, phoneNonce)},
    };
    for (const auto& c : changed) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.number, number);
    }
    const Bytes commit = PhoneCrypto::commitment(PairId, sides.pc.publicKey, pcNonce);
    EXPECT_EQ(commit.size(), 32u);
    EXPECT_NE(PhoneCrypto::commitment(other, sides.pc.publicKey, pcNonce), commit);
    EXPECT_NE(PhoneCrypto::commitment(PairId, sides.phone.publicKey, pcNonce), commit);
    EXPECT_NE(PhoneCrypto::commitment(PairId, sides.pc.publicKey, otherNonce), commit);
}

// The worked example of docs/phone-pairing.md, which the phone's builders check against.
TEST(PhoneCrypto, ThePairingExampleOfTheWireDescription)
{
    const Bytes phonePrivate(32, 0x11), pcPrivate(32, 0x22), phoneNonce(32, 0x33), pcNonce(32, 0x44);
    const Bytes phone = PhoneCrypto::publicKey(phonePrivate), pc = PhoneCrypto::publicKey(pcPrivate);
    EXPECT_EQ(Crypto::base64(phone), "e06Qm75//kTEZaIgA31gjuNYl9Me+XLwf3SJLLD3PxM=");
    EXPECT_EQ(Crypto::base64(pc), "D6poTtKIZ7l/Smot7l34zpdOdrcBjj8iocTPJnhXDyA=");
    EXPECT_EQ(PhoneCrypto::hex(PhoneCrypto::commitment(PairId, pc, pcNonce)),
              "22ce00b59ea88c1caaef4d9e18159345f88f8dd7f1d9d55eff650b841911ac8f");
    EXPECT_EQ(PhoneCrypto::pairingNumber(PairId, phone, pc, phoneNonce, pcNonce), "277417");
    EXPECT_EQ(PhoneCrypto::hex(PhoneCrypto::derive(PairId, pcPrivate, phone, phone, pc).confirm),
              "b70681d5b9d6641b5e628bf801549534");
}

TEST(PhoneCrypto, AFrameOpensOnlyForItsKeyDirectionCounterAndPair)
{
    const Sides sides = pairUp();
    const Bytes empty = PhoneCrypto::seal(sides.keys, PairId, PhoneDirection::pcToPhone, 5, Bytes{});
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_EQ(PhoneCrypto::open(sides.keys, PairId, PhoneDirection::pcToPhone, 5, empty), Bytes{});
    EXPECT_FALSE(PhoneCrypto::open(sides.keys, PairId, PhoneDirection::pcToPhone, 5, Bytes(15, 0)));

    const Bytes plaintext(100, 'x');
    const Bytes sealed = PhoneCrypto::seal(sides.keys, PairId, PhoneDirection::pcToPhone, 7, plaintext);
    EXPECT_EQ(sealed.size(), 116u);
    EXPECT_EQ(Crypto::base64(sealed).size(), 156u);
    EXPECT_EQ(PhoneCrypto::open(sides.keys, PairId, PhoneDirection::pcToPhone, 7, sealed), plaintext);
    EXPECT_FALSE(PhoneCrypto::open(sides.keys, PairId, PhoneDirection::phoneToPc, 7, sealed));
    EXPECT_FALSE(PhoneCrypto::open(sides.keys, PairId, PhoneDirection::pcToPhone, 8, sealed));
    EXPECT_FALSE(PhoneCrypto::open(sides.keys, *PhoneIds::parse("6b1e2a0c-4f3d-4e8a-9c71-2d5f8e0a1b24"),
                                   PhoneDirection::pcToPhone, 7, sealed));
    // The same key with the other direction byte does not open either: the direction is bound.
    PairKeys sameKeys = sides.keys;
    sameKeys.phoneToPc = sameKeys.pcToPhone;
    EXPECT_FALSE(PhoneCrypto::open(sameKeys, PairId, PhoneDirection::phoneToPc, 7, sealed));
}

TEST(PhoneFrame, TheReceiversChecksComeInTheirOrder)
{
    const Sides sides = pairUp();
    PhonePair pair;
    pair.pairId = PairId;
    pair.peerPublic = Crypto::base64(sides.phone.publicKey);
    pair.myPrivate = Crypto::base64(sides.pc.privateKey);
    pair.myPublic = Crypto::base64(sides.pc.publicKey);
    const PhoneMessage ping = PhoneMessages::head("ping", "m", PhoneClock::now());
    const std::string fromPhone = PhoneFrame::seal(sides.keys, PairId, PhoneDirection::phoneToPc, 9, ping);
    const std::string fromPc = PhoneFrame::seal(sides.keys, PairId, PhoneDirection::pcToPhone, 9, ping);
    const Uuid other = *PhoneIds::parse("6b1e2a0c-4f3d-4e8a-9c71-2d5f8e0a1b24");
    PhonePair broken = pair;
    broken.myPrivate = "not base64!";

    using C = PhoneFrame::Check;
    struct Case { const char* name; PhonePair pair; RelayMessage row; C check; };
    const Case cases[] = {
        {"opens", pair, {1, PairId, "p2d", 9, fromPhone}, C::opened},
        {"another pair", pair, {1, other, "p2d", 9, fromPhone}, C::otherPairOrDirection},
        {"our own direction", pair, {1, PairId, "d2p", 9, fromPc}, C::otherPairOrDirection},
        {"a negative counter", pair, {1, PairId, "p2d", -1, fromPhone}, C::otherPairOrDirection},
        // The direction check comes before base64.
        {"other direction, not base64", pair, {1, PairId, "x", 9, "*"}, C::otherPairOrDirection},
        {"not base64", pair, {1, PairId, "p2d", 9, "no*base64"}, C::notBase64},
        {"our frame moved to the phone's direction", pair, {1, PairId, "p2d", 9, fromPc}, C::didNotOpen},
        {"another counter", pair, {1, PairId, "p2d", 10, fromPhone}, C::didNotOpen},
        {"stored keys that do not decode", broken, {1, PairId, "p2d", 9, fromPhone}, C::didNotOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = PhoneFrame::open(c.pair, PhoneDirection::phoneToPc, c.row);
        EXPECT_EQ(opened.check, c.check);
        if (c.check == C::opened) {
            EXPECT_EQ(toString(opened.plaintext), toString(PhoneMessages::bytes(ping)));
        }
    }
    PhoneMessage tooLong = ping;
    tooLong.set("pad", data::JSONValue(std::string(8200, 'x')));
    EXPECT_EQ(codeOf([&] { PhoneFrame::seal(sides.keys, PairId, PhoneDirection::pcToPhone, 1, tooLong); }),
              PhoneCryptoError::tooLong);
}

// The phone's side, from testsupport/phone/simulator.py: it derives its keys from its own
// private key and our public key, opens our frame and seals one of its own, and computes the
// commitment and the pairing number from the same keys and nonces.
TEST(PhoneCrypto, ThePhonesOwnImplementationAgrees)
{
    const Sides sides = pairUp();
    const std::string ours = PhoneFrame::seal(sides.keys, PairId, PhoneDirection::pcToPhone, 1'700'000'000'001,
                                              PhoneMessages::unpair("u1", PhoneClock::now()));
    const std::string script = R"py(
import base64, json, sys
sys.path.insert(0, sys.argv[1] + "/testsupport/phone")
from nacl import bindings
import simulator
phone_private, pc_public, ours = (base64.b64decode(a) for a in sys.argv[2:5])
keys = simulator.Keys(sys.argv[5], bindings.crypto_scalarmult(phone_private, pc_public),
                      bindings.crypto_scalarmult_base(phone_private), pc_public)
opened = keys.open(simulator.D2P, 1700000000001, ours)
theirs = keys.seal(simulator.P2D, 42, b'{"id":"p1","t":"ping","v":1}')
phone_nonce, pc_nonce = bytes(range(32)), bytes(range(32, 64))
print(json.dumps({"confirm": keys.confirm.hex(), "opened": opened.decode(),
                  "theirs": base64.b64encode(theirs).decode(),
                  "commit": simulator.commitment(sys.argv[5], pc_public, pc_nonce).hex(),
                  "number": simulator.pairing_number(sys.argv[5], bindings.crypto_scalarmult_base(phone_private),
                                                     pc_public, phone_nonce, pc_nonce)}))
)py";
    const auto result = testsupport::runCommand(
        "/usr/bin/python3 -c " + testsupport::shellQuote(script) + " " + testsupport::shellQuote(OSTREL_SOURCE_DIR) + " "
        + Crypto::base64(sides.phone.privateKey) + " " + Crypto::base64(sides.pc.publicKey) + " " + ours + " "
        + PhoneIds::text(PairId));
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto answer = data::JSONValue::parse(result.output);
    Bytes phoneNonce(32), pcNonce(32);
    for (uint8_t i = 0; i < 32; ++i) {
        phoneNonce[i] = i;
        pcNonce[i] = static_cast<uint8_t>(32 + i);
    }
    EXPECT_EQ(answer.find("commit")->stringValue(),
              PhoneCrypto::hex(PhoneCrypto::commitment(PairId, sides.pc.publicKey, pcNonce)));
    EXPECT_EQ(answer.find("number")->stringValue(),
              PhoneCrypto::pairingNumber(PairId, sides.phone.publicKey, sides.pc.publicKey, phoneNonce, pcNonce));
    EXPECT_EQ(answer.find("confirm")->stringValue(), PhoneCrypto::hex(sides.keys.confirm));
    EXPECT_EQ(answer.find("opened")->stringValue()->find("\"t\":\"unpair\""), 11u);
    const auto theirs = Crypto::fromBase64(*answer.find("theirs")->stringValue());
    ASSERT_TRUE(theirs);
    EXPECT_EQ(PhoneCrypto::open(sides.keys, PairId, PhoneDirection::phoneToPc, 42, *theirs),
              toBytes(R"({"id":"p1","t":"ping","v":1})"));
}
