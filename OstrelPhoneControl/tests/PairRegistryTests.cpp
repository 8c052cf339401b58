// The paired phones in the vault setting "phone.pairs": the stored form with its defaults and
// the members it keeps, the counters, and the pairs of other computers that travel with the
// vault and are left alone.

#include "OstrelPhoneControl/PairRegistry.h"
#include "OstrelPhoneControl/PhoneErrors.h"

#include "PhoneFixtures.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace phonetest;
using data::JSONValue;

namespace {

const Uuid ThisComputer = *PhoneIds::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid OtherComputer = *PhoneIds::parse("7d444840-9dc0-11d1-b245-5ffdce74fad2");
const std::string P1 = "6b1e2a0c-4f3d-4e8a-9c71-2d5f8e0a1b23";
const std::string P2 = "6b1e2a0c-4f3d-4e8a-9c71-2d5f8e0a1b24";

struct Registry {
    std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
    PairRegistry registry{settings, ThisComputer};

    std::string stored() { return settings->get("phone.pairs").value_or("(none)"); }
};

PhoneLinkError::Code linkCode(const std::function<void()>& call)
{
    try {
        call();
    } catch (const PhoneLinkError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no PhoneLinkError";
    return PhoneLinkError::tooManyWaiting;
}

PhonePair pairOf(const std::string& id, const std::string& name = "Pixel")
{
    PhonePair pair;
    pair.pairId = *PhoneIds::parse(id);
    pair.peerName = name;
    return pair;
}

} // namespace

TEST(PairRegistry, StoredObjectsReadWithTheirDefaultsAndKeepWhatTheyDoNotKnow)
{
    Registry r;
    r.settings->put("phone.pairs", R"([{"pairId":")" + P1 + R"(","lastIn":"5","nextOut":9,"peerName":"Pixel",)"
                                       R"("x-note":{"a":[1,2]},"askAllowed":true},)"
                                       R"({"pairId":"not a uuid","peerName":"Lost"},)"
                                       R"(null,)"
                                       R"({"pairId":")" + P2 + R"(","enabled":false,"peerDeviceId":"no uuid"}])");
    const auto pairs = r.registry.all();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].lastIn, -1);   // a string is no counter
    EXPECT_EQ(pairs[0].nextOut, 9);
    EXPECT_TRUE(pairs[0].enabled);
    EXPECT_TRUE(pairs[0].askAllowed);
    EXPECT_FALSE(pairs[0].askConfirmed);
    EXPECT_EQ(pairs[0].peerDeviceId, Uuid{});
    EXPECT_EQ(pairs[0].peerInfo, "");
    EXPECT_FALSE(pairs[0].lastSeen);
    EXPECT_FALSE(pairs[1].enabled);
    EXPECT_EQ(r.registry.enabled().size(), 1u);

    // A save writes the readable pairs, sorted and compact, then what did not read, as it was.
    r.registry.setEnabled(pairs[1].pairId, true);
    EXPECT_EQ(r.stored(),
              R"([{"askAllowed":true,"askConfirmed":false,"created":"","enabled":true,"lastIn":-1,"myPrivate":"",)"
              R"("myPublic":"","nextOut":9,"pairId":")" + P1 + R"(","peerDeviceId":"00000000-0000-0000-0000-000000000000",)"
              R"("peerInfo":"","peerName":"Pixel","peerPublic":"","x-note":{"a":[1,2]}},)"
              R"({"askAllowed":false,"askConfirmed":false,"created":"","enabled":true,"lastIn":-1,"myPrivate":"",)"
              R"("myPublic":"","nextOut":0,"pairId":")" + P2 + R"(","peerDeviceId":"00000000-0000-0000-0000-000000000000",)"
              R"("peerInfo":"","peerName":"","peerPublic":""},)"
              R"({"pairId":"not a uuid","peerName":"Lost"},null])");

    for (const char* unreadable : {"", "not json", "{\"pairId\":1}", "[1,"}) {
        Registry fresh;
        fresh.settings->put("phone.pairs", unreadable);
        EXPECT_TRUE(fresh.registry.all().empty()) << unreadable;
    }
}

TEST(PairRegistry, AddingRemovingAndTheEmptyList)
{
    Registry r;
    EXPECT_TRUE(r.registry.all().empty());
    EXPECT_EQ(linkCode([&] { r.registry.takeOut(*PhoneIds::parse(P1), PhoneClock::now()); }), PhoneLinkError::notPaired);

    r.registry.add(pairOf(P1, "first"));
    r.registry.add(pairOf(P2, "second"));
    r.registry.add(pairOf(P1, "first again"));
    auto pairs = r.registry.all();
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].peerName, "second");
    EXPECT_EQ(pairs[1].peerName, "first again");
    EXPECT_EQ(pairs[1].pcDeviceId, ThisComputer);   // recorded when the pair is made
    EXPECT_EQ(r.registry.find(*PhoneIds::parse(P1))->peerName, "first again");

    const int writes = r.settings->writes();
    EXPECT_FALSE(r.registry.remove(*PhoneIds::parse("00000000-0000-4000-8000-000000000000")));
    EXPECT_EQ(r.settings->writes(), writes);
    EXPECT_TRUE(r.registry.remove(*PhoneIds::parse(P1)));
    EXPECT_TRUE(r.registry.remove(*PhoneIds::parse(P2)));
    EXPECT_EQ(r.stored(), "(none)");

    // Changes from elsewhere are seen after reload.
    r.settings->put("phone.pairs", R"([{"pairId":")" + P2 + R"("}])");
    EXPECT_TRUE(r.registry.all().empty());
    r.registry.reload();
    EXPECT_EQ(r.registry.all().size(), 1u);
    r.registry.setAsk(*PhoneIds::parse(P2), true, std::nullopt);
    EXPECT_TRUE(r.registry.all()[0].askAllowed);
    EXPECT_FALSE(r.registry.all()[0].askConfirmed);
}

TEST(PairRegistry, CountersRiseAndAreSavedBeforeTheyAreUsed)
{
    Registry r;
    r.registry.add(pairOf(P1));
    const Uuid id = *PhoneIds::parse(P1);
    const PhoneTime now = PhoneTime(std::chrono::milliseconds(1'700'000'000'000)) + std::chrono::microseconds(300);
    EXPECT_EQ(r.registry.takeOut(id, now), 1'700'000'000'000u);
    EXPECT_EQ(r.registry.takeOut(id, now + std::chrono::microseconds(100)), 1'700'000'000'001u);
    EXPECT_EQ(r.registry.takeOut(id, now - std::chrono::hours(1)), 1'700'000'000'002u);
    EXPECT_EQ(r.registry.takeOut(id, now + std::chrono::seconds(1)), 1'700'000'001'000u);
    PairRegistry reread(r.settings, ThisComputer);
    EXPECT_EQ(reread.find(id)->nextOut, 1'700'000'001'001);

    struct Case { uint64_t counter; bool accepted; };
    const Case cases[] = {{10, true}, {10, false}, {9, false}, {11, true}, {uint64_t(1) << 63, false},
                          {(uint64_t(1) << 63) - 1, true}};
    Registry fresh;
    fresh.registry.add(pairOf(P1));
    for (const auto& c : cases)
        EXPECT_EQ(fresh.registry.accept(id, c.counter, now), c.accepted) << c.counter;
    EXPECT_EQ(fresh.registry.find(id)->lastIn, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(fresh.registry.find(id)->lastSeen, "2023-11-14T22:13:20.000Z");
    EXPECT_FALSE(fresh.registry.accept(*PhoneIds::parse(P2), 99, now));

    // The last counter there is cannot be followed.
    Registry full;
    PhonePair last = pairOf(P1);
    last.nextOut = std::numeric_limits<int64_t>::max();
    full.registry.add(last);
    EXPECT_EQ(linkCode([&] { full.registry.takeOut(id, now); }), PhoneLinkError::countersUsedUp);
}

TEST(PairRegistry, CountersTakenFromManyThreadsAtOnceAreUniqueAndRisePerThread)
{
    Registry r;
    r.registry.add(pairOf(P1));
    const Uuid id = *PhoneIds::parse(P1);
    constexpr int Threads = 8, Each = 150;
    std::vector<std::vector<uint64_t>> taken(Threads);
    std::vector<std::thread> workers;
    const PhoneTime now = PhoneClock::now();
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < Each; ++i)
                taken[t].push_back(r.registry.takeOut(id, now));
        });
    for (auto& w : workers)
        w.join();
    std::set<uint64_t> all;
    for (const auto& list : taken) {
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), size_t(Threads * Each));
    EXPECT_EQ(r.registry.find(id)->nextOut, static_cast<int64_t>(*all.rbegin() + 1));
}

TEST(PairRegistry, PairsOfAnotherComputerAreNeitherListedNorAdvancedAndStayAsTheyWere)
{
    Registry r;
    const std::string theirs = R"({"pairId":")" + P2 + R"(","pcDeviceId":")" + PhoneIds::text(OtherComputer)
                               + R"(","nextOut":5,"peerName":"Theirs"})";
    const std::string odd = R"({"pairId":")" + P1 + R"(","pcDeviceId":"somewhere"})";
    r.settings->put("phone.pairs", "[" + theirs + "," + odd + R"(,{"pairId":")" + P1 + R"(","peerName":"Old"}])");
    const auto pairs = r.registry.all();
    ASSERT_EQ(pairs.size(), 1u);   // the one without the member counts as ours
    EXPECT_EQ(pairs[0].peerName, "Old");
    EXPECT_FALSE(r.registry.find(*PhoneIds::parse(P2)));
    EXPECT_EQ(linkCode([&] { r.registry.takeOut(*PhoneIds::parse(P2), PhoneClock::now()); }), PhoneLinkError::notPaired);
    EXPECT_FALSE(r.registry.accept(*PhoneIds::parse(P2), 99, PhoneClock::now()));
    EXPECT_FALSE(r.registry.remove(*PhoneIds::parse(P2)));

    r.registry.takeOut(*PhoneIds::parse(P1), PhoneClock::now());
    const std::string stored = r.stored();
    EXPECT_NE(stored.find(JSONValue::parse(theirs).sortedText()), std::string::npos) << stored;
    EXPECT_NE(stored.find(JSONValue::parse(odd).sortedText()), std::string::npos) << stored;
    // Removing our last pair keeps theirs.
    EXPECT_TRUE(r.registry.remove(*PhoneIds::parse(P1)));
    EXPECT_EQ(JSONValue::parse(r.stored()).arrayValue()->size(), 2u);

    // The same vault on the other computer sees only that computer's pair.
    PairRegistry other(r.settings, OtherComputer);
    ASSERT_EQ(other.all().size(), 1u);
    EXPECT_EQ(other.all()[0].peerName, "Theirs");
}

TEST(PairRegistry, KeysDeriveFromTheStoredKeysOrFailAsBadKey)
{
    FarPhone far = FarPhone::make("Pixel", P1);
    EXPECT_EQ(far.pair.keys(), far.keys);
    PhonePair broken = far.pair;
    broken.peerPublic = "%%%";
    try {
        broken.keys();
        ADD_FAILURE() << "keys derived";
    } catch (const PhoneCryptoError& error) {
        EXPECT_EQ(error.code(), PhoneCryptoError::badKey);
    }
    broken.peerPublic = platform::Crypto::base64(Bytes(31, 1));
    EXPECT_THROW(broken.keys(), PhoneCryptoError);
}
