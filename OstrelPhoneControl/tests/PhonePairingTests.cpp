// Pairing against a relay that rewrites every row: a man in the middle that puts its own keys
// at both ends and grinds them until the two screens show the same number.

#include "OstrelPhoneControl/PhoneErrors.h"
#include "OstrelPhoneControl/PhoneLink.h"

#include "PhoneFixtures.h"
#include "testsupport/HostileAnswers.h"

#include <gtest/gtest.h>

using namespace phonetest;
using namespace std::chrono_literals;

namespace {

const Uuid ThisComputer = *PhoneIds::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
namespace Crypto = platform::Crypto;

// The honest phone of the exchange: it asks, keeps the commitment it reads, gives its key and
// nonce, and shows a number only for a reveal that opens that commitment.
struct HonestPhone {
    SystemPhoneRandom random;
    PhoneCrypto::KeyPair keys = PhoneCrypto::newKeyPair(random);
    Bytes nonce = random.bytes(PhoneCrypto::nonceSize);
    Uuid requestId = Uuid::random();
    std::string commitSeen;
    std::optional<std::string> number;   // none: the reveal did not open the commitment

    PairRequest request(PhoneTime expires) const
    {
        PairRequest row{requestId, ThisComputer, Uuid::random(), "Ann's phone", "", "", std::nullopt, std::nullopt,
                        "pending", expires};
        row.pairingVersion = 2;
        return row;
    }
    void committed(const std::string& commit) { commitSeen = commit; }
    void offered(const Bytes& pcPub, const Bytes& pcNonce)
    {
        if (PhoneCrypto::hex(PhoneCrypto::commitment(requestId, pcPub, pcNonce)) == commitSeen)
            number = PhoneCrypto::pairingNumber(requestId, keys.publicKey, pcPub, nonce, pcNonce);
    }
};

// The relay between them, which rewrites every row it passes on. Towards this computer it
// gives its own key and nonce (M2) for the phone's; towards the phone it either passes this
// computer's commitment on or writes one of its own (M1). Once this computer has revealed its
// key and nonce, and so fixed the number on its screen, the relay tries nonces towards the
// phone until the phone's number equals it, and writes that as the reveal the phone reads; or,
// playing by the rules, reveals what it committed to.
class GrindingRelay final : public PhoneRelay {
public:
    enum class Play { passCommitmentOnAndGrind, ownCommitmentAndGrind, ownCommitmentKept };

    GrindingRelay(HonestPhone& phone, PhoneTime expires, Play play) : m_phone(phone), m_play(play)
    {
        m_toPc = phone.request(expires);
    }

    void send(const Uuid&, PhoneDirection, uint64_t, const std::string&) override {}
    std::vector<RelayMessage> receive(const Uuid&, PhoneDirection, int64_t) override { return {}; }
    void deleteMessage(int64_t) override {}
    std::vector<PairRequest> pairRequests(const Uuid&) override { return {m_toPc}; }
    bool commit(const Uuid&, const std::string& pcCommit) override
    {
        m_phone.committed(m_play == Play::passCommitmentOnAndGrind
                              ? pcCommit
                              : PhoneCrypto::hex(PhoneCrypto::commitment(m_toPc.id, m_m1.publicKey, m_n1)));
        // What the phone gave goes nowhere; this computer reads the relay's own key and nonce.
        m_toPc.status = "keyed";
        m_toPc.pcCommit = pcCommit;
        m_toPc.phonePub = Crypto::base64(m_m2.publicKey);
        m_toPc.phoneNonce = Crypto::base64(m_n2);
        return true;
    }
    bool offer(const Uuid&, const std::string& pcPub, const std::string& pcNonce) override
    {
        m_toPc.status = "offered";
        const Bytes pc = *Crypto::fromBase64(pcPub), pcN = *Crypto::fromBase64(pcNonce);
        pcNumber = PhoneCrypto::pairingNumber(m_toPc.id, m_m2.publicKey, pc, m_n2, pcN);
        if (m_play == Play::ownCommitmentKept) {
            m_phone.offered(m_m1.publicKey, m_n1);
            return true;
        }
        Bytes nonce = m_n1;
        for (tries = 1; tries <= 20'000'000; ++tries) {
            for (size_t i = 0; i < 4; ++i)
                nonce[i] = static_cast<uint8_t>(tries >> (8 * i));
            if (PhoneCrypto::pairingNumber(m_toPc.id, m_phone.keys.publicKey, m_m1.publicKey, m_phone.nonce, nonce)
                == pcNumber) {
                ground = true;
                break;
            }
        }
        m_phone.offered(m_m1.publicKey, nonce);
        return true;
    }
    void answerRequest(const Uuid&, const std::string&, const std::optional<std::string>&) override {}
    void addPair(const Uuid&, const Uuid&, const Uuid&, const std::string&, const std::string&) override {}
    void revokePair(const Uuid&) override {}
    std::vector<PairRow> pairs(const Uuid&) override { return {}; }

    std::string pcNumber;
    bool ground = false;   // found a reveal that gives the phone this computer's number
    int64_t tries = 0;

private:
    HonestPhone& m_phone;
    const Play m_play;
    SystemPhoneRandom m_random;
    PhoneCrypto::KeyPair m_m1 = PhoneCrypto::newKeyPair(m_random), m_m2 = PhoneCrypto::newKeyPair(m_random);
    Bytes m_n1 = m_random.bytes(PhoneCrypto::nonceSize), m_n2 = m_random.bytes(PhoneCrypto::nonceSize);
    PairRequest m_toPc;
};

} // namespace

TEST(PhonePairingRelay, AManInTheMiddleNeverGetsMatchingNumbers)
{
    using Play = GrindingRelay::Play;
    for (const Play play : {Play::passCommitmentOnAndGrind, Play::ownCommitmentAndGrind, Play::ownCommitmentKept,
                            Play::ownCommitmentKept, Play::ownCommitmentKept}) {
        SCOPED_TRACE(static_cast<int>(play));
        TestClock clock;
        HonestPhone phone;
        const auto relay = std::make_shared<GrindingRelay>(phone, clock.now() + 5min, play);
        const auto registry = std::make_shared<PairRegistry>(std::make_shared<MemorySettings>(), ThisComputer);
        const auto link = std::make_shared<PhoneLink>(relay, registry, ThisComputer, "Desk", [&] { return clock.now(); },
                                                      [](const std::string&) {}, std::make_shared<SystemPhoneRandom>());
        std::optional<PairingOffer> shown;
        link->setPairingRequested([&](const PairingOffer& offer) { shown = offer; });
        const auto window = link->openPairingWindow();
        link->pollOnce();   // the commitment
        EXPECT_FALSE(shown);
        link->pollOnce();   // the reveal
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->sas, relay->pcNumber);
        EXPECT_EQ(shown->sas.size(), 6u);
        if (play != Play::ownCommitmentKept) {
            // The relay could make the numbers match; the phone's check of the commitment is
            // what stops it.
            EXPECT_TRUE(relay->ground) << relay->tries;
            EXPECT_FALSE(phone.number) << "the phone took a reveal its commitment does not open";
        }
        // The person allows only when both screens show the same number.
        const bool same = phone.number == shown->sas;
        EXPECT_FALSE(same) << "both screens show " << shown->sas;
        if (same) {
            ASSERT_TRUE(link->allowPairing(phone.requestId));
            EXPECT_EQ(registry->find(phone.requestId)->peerPublic, Crypto::base64(phone.keys.publicKey))
                << "this computer paired with the relay's key";
        }
    }
}

// A relay that answers every read with eight fresh requests whose name and details are as long
// as its answer may bear (a quarter of a megabyte each: one letter under 131,072 accents),
// the phone's key given on each at once. What this computer keeps of them while the pairing
// window stays open, and what the sheet is handed to draw, is bounded by what is shown.
class LongNamesRelay final : public PhoneRelay {
public:
    void send(const Uuid&, PhoneDirection, uint64_t, const std::string&) override {}
    std::vector<RelayMessage> receive(const Uuid&, PhoneDirection, int64_t) override { return {}; }
    void deleteMessage(int64_t) override {}
    std::vector<PairRequest> pairRequests(const Uuid&) override
    {
        std::string accents;
        for (int i = 0; i < 1 << 17; ++i)
            accents += "\xcc\x81";   // U+0301, which joins the letter before it
        std::vector<PairRequest> rows;
        for (auto& [id, commit] : m_committed) {
            PairRequest keyed{id, ThisComputer, Uuid::random(), "P" + accents, "i" + accents, "", std::nullopt,
                              std::nullopt, "keyed", m_expires};
            keyed.pairingVersion = 2;
            keyed.pcCommit = commit;
            keyed.phonePub = Crypto::base64(m_phone.publicKey);
            keyed.phoneNonce = Crypto::base64(m_nonce);
            rows.push_back(std::move(keyed));
        }
        m_committed.clear();
        while (rows.size() < PhoneRelay::requestLimit) {
            PairRequest pending{Uuid::random(), ThisComputer, Uuid::random(), "P" + accents, "i" + accents, "",
                                std::nullopt, std::nullopt, "pending", m_expires};
            pending.pairingVersion = 2;
            rows.push_back(std::move(pending));
        }
        return rows;
    }
    bool commit(const Uuid& id, const std::string& pcCommit) override
    {
        m_committed.emplace_back(id, pcCommit);
        return true;
    }
    bool offer(const Uuid&, const std::string&, const std::string&) override { return true; }
    void answerRequest(const Uuid&, const std::string&, const std::optional<std::string>&) override {}
    void addPair(const Uuid&, const Uuid&, const Uuid&, const std::string&, const std::string&) override {}
    void revokePair(const Uuid&) override {}
    std::vector<PairRow> pairs(const Uuid&) override { return {}; }

    explicit LongNamesRelay(PhoneTime expires) : m_expires(expires) {}

private:
    PhoneTime m_expires;
    SystemPhoneRandom m_random;
    PhoneCrypto::KeyPair m_phone = PhoneCrypto::newKeyPair(m_random);
    Bytes m_nonce = m_random.bytes(PhoneCrypto::nonceSize);
    std::vector<std::pair<Uuid, std::string>> m_committed;
};

TEST(PhonePairingRelay, RequestsOfAnyLengthKeepNoMoreThanTheSheetShows)
{
    TestClock clock;
    const auto relay = std::make_shared<LongNamesRelay>(clock.now() + 5min);
    const auto registry = std::make_shared<PairRegistry>(std::make_shared<MemorySettings>(), ThisComputer);
    const auto link = std::make_shared<PhoneLink>(relay, registry, ThisComputer, "Desk", [&] { return clock.now(); },
                                                  [](const std::string&) {}, std::make_shared<SystemPhoneRandom>());
    size_t shown = 0, longest = 0;
    link->setPairingRequested([&](const PairingOffer& offer) {
        ++shown;
        longest = std::max({longest, offer.phoneName.size(), offer.phoneInfo.size()});
    });
    const auto window = link->openPairingWindow();
    const testsupport::PeakMemory peak;
    for (int round = 0; round < 40; ++round)
        link->pollOnce();
    EXPECT_GT(shown, 100u);
    EXPECT_LE(longest, 4096u) << "a name of one letter and its accents reaches the sheet whole";
    // Each round reads some 4 MB; the 320 requests' texts, kept whole, would be 160 MB.
    EXPECT_LT(peak.riseBytes(), uint64_t{64} << 20);
}
