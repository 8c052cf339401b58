// The pairing sheet's model over a service whose relay stores nothing: the windows it keeps
// open on the link, the requests it puts on screen and the answers it passes on.

#include "Ostrel/Phone/PairPhoneDialog.h"
#include "Ostrel/Phone/PairingModel.h"
#include "OstrelAppCore/Phone/PhoneControlService.h"
#include "OstrelAppCore/Phone/PreviewRelay.h"

#include "OstrelAppCore/tests/PhoneFixtures.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <map>

namespace ostrel::app::test {

namespace {

struct Pairing {
    std::shared_ptr<core::testing::MemoryPhoneStore> store = std::make_shared<core::testing::MemoryPhoneStore>();
    testsupport::TempDir logs;
    std::shared_ptr<core::PhoneControlService> service;
    PairingModel model;

    Pairing()
    {
        service = core::PhoneControlService::make(
            core::testing::phoneServiceOptions(store, std::make_shared<core::PreviewRelay>(), logs.path(), 10000));
    }
    ~Pairing()
    {
        model.close();
        service->stop();
        service->link().awaitStopped();
    }
};

phonecontrol::PairingOffer offer(const std::string& name)
{
    return {data::Guid::random(), data::Guid::random(), name, "", "004217", {}};
}

} // namespace

// Whoever holds the person's session can write requests faster than anyone answers them: at
// most maxWaiting wait behind the one on screen, one more is refused by its phone's name, and
// an answer covers the waiting requests of its own relay round, which came with it.
TEST(PairingModel, TheQueueIsBoundedAndOneAnswerCoversItsRound)
{
    Pairing p;
    auto now = std::chrono::steady_clock::time_point{};
    p.model.clock = [&] { return now; };
    p.model.open(*p.service);
    std::vector<std::pair<std::string, bool>> decided;
    const auto offerOf = [](const std::string& name, uint64_t round) {
        auto shown = offer(name);
        shown.round = round;
        return shown;
    };
    const auto put = [&](const std::string& name, uint64_t round) {
        p.model.offered(offerOf(name, round), [&, name](bool allow) { decided.emplace_back(name, allow); });
    };
    put("shown", 1);
    for (size_t i = 0; i < PairingModel::maxWaiting; ++i)
        put("waiting " + std::to_string(i), i < 3 ? 1 : 2 + i % 2);
    EXPECT_TRUE(decided.empty());
    put("Pixel of the person", 9);
    ASSERT_EQ(decided.size(), 1u);
    EXPECT_EQ(decided.back(), std::make_pair(std::string("Pixel of the person"), false));
    EXPECT_TRUE(p.model.failed.get());
    EXPECT_NE(p.model.status.get().find("from Pixel of the person was turned away"), std::string::npos)
        << p.model.status.get();
    EXPECT_EQ(p.model.offer.get()->phoneName, "shown");

    // Denied, the request on screen takes the three of its round with it.
    decided.clear();
    p.model.answer(false);
    EXPECT_EQ(decided, (std::vector<std::pair<std::string, bool>>{
                           {"shown", false}, {"waiting 0", false}, {"waiting 1", false}, {"waiting 2", false}}));
    ASSERT_TRUE(p.model.offer.get());
    EXPECT_EQ(p.model.offer.get()->phoneName, "waiting 3");
    // Allowed once it has been on screen a moment: the rest of its round is refused, the
    // other round's requests stay.
    decided.clear();
    now += PairingModel::allowPause;
    p.model.answer(true);
    EXPECT_EQ(decided, (std::vector<std::pair<std::string, bool>>{
                           {"waiting 3", true}, {"waiting 5", false}, {"waiting 7", false}}));
    ASSERT_TRUE(p.model.offer.get());
    EXPECT_EQ(p.model.offer.get()->phoneName, "waiting 4");
    // Denied, that one takes the other of its round; requests of no known round are answered
    // one by one.
    decided.clear();
    p.model.answer(false);
    EXPECT_EQ(decided, (std::vector<std::pair<std::string, bool>>{{"waiting 4", false}, {"waiting 6", false}}));
    EXPECT_FALSE(p.model.offer.get());
    p.model.offered(offerOf("alone a", 0), [&](bool allow) { decided.emplace_back("alone a", allow); });
    p.model.offered(offerOf("alone b", 0), [&](bool allow) { decided.emplace_back("alone b", allow); });
    decided.clear();
    p.model.answer(false);
    EXPECT_EQ(decided, (std::vector<std::pair<std::string, bool>>{{"alone a", false}}));
    ASSERT_TRUE(p.model.offer.get());
    EXPECT_EQ(p.model.offer.get()->phoneName, "alone b");
}

TEST(PairingModel, WindowsRequestsAndAnswers)
{
    Pairing p;
    auto now = std::chrono::steady_clock::time_point{};
    p.model.clock = [&] { return now; };
    // Opening switches phone control on; opening again keeps one window.
    p.model.open(*p.service);
    EXPECT_EQ(p.store->values["phone.enabled"], "on");
    p.model.open(*p.service);
    EXPECT_EQ(p.service->link().pairingWindowCount(), 1);

    // An answer with nothing on screen changes the line and calls nothing.
    p.model.answer(true);
    EXPECT_EQ(p.model.status.get(), PairingModel::pairingText);

    using Decisions = std::vector<std::pair<std::string, bool>>;
    Decisions decided;
    const auto decide = [&](const std::string& name) { return [&, name](bool allow) { decided.emplace_back(name, allow); }; };
    // A request that comes while one is on screen waits its turn; it never pushes the first
    // one away.
    p.model.offered(offer("first"), decide("first"));
    p.model.offered(offer("second"), decide("second"));
    EXPECT_TRUE(decided.empty());
    EXPECT_EQ(p.model.offer.get()->phoneName, "first");
    p.model.answer(false);
    EXPECT_EQ(decided, (Decisions{{"first", false}}));
    EXPECT_EQ(p.model.offer.get()->phoneName, "second");
    p.model.answer(false);
    EXPECT_EQ(p.model.status.get(), PairingModel::waitingText);
    EXPECT_FALSE(p.model.offer.get());
    EXPECT_EQ(decided, (Decisions{{"first", false}, {"second", false}}));

    // A request refused without asking puts its sentence on the status line as an error.
    p.model.refused(phonecontrol::PhoneLink::olderPhoneText);
    EXPECT_TRUE(p.model.failed.get());
    EXPECT_EQ(p.model.status.get(), phonecontrol::PhoneLink::olderPhoneText);

    p.model.offered(offer("third"), decide("third"));
    now += PairingModel::allowPause;
    p.model.answer(true);
    p.model.finished(false);
    EXPECT_TRUE(p.model.failed.get());
    EXPECT_EQ(p.model.status.get(), PairingModel::failedText);
    EXPECT_EQ(p.service->link().pairingWindowCount(), 1);   // the window stays for another try

    // The outcome of an allowed request leaves the one that came up after it on screen.
    p.model.offered(offer("fourth"), decide("fourth"));
    p.model.offered(offer("fifth"), decide("fifth"));
    now += PairingModel::allowPause;
    p.model.answer(true);
    p.model.finished(false);
    EXPECT_EQ(p.model.offer.get()->phoneName, "fifth");

    // Closing with a request on screen and one waiting refuses both and closes the window; a
    // second close only clears what is on screen.
    p.model.offered(offer("sixth"), decide("sixth"));
    p.model.close();
    EXPECT_EQ(decided, (Decisions{{"first", false}, {"second", false}, {"third", true}, {"fourth", true},
                                  {"fifth", false}, {"sixth", false}}));
    EXPECT_EQ(p.service->link().pairingWindowCount(), 0);
    p.model.close();
    EXPECT_EQ(decided.size(), 6u);
    EXPECT_EQ(p.model.status.get(), PairingModel::failedText);   // left as it was
}

// Allow takes a request only once it has been on screen a moment, so a click or a key meant for
// what was there before (the second click of a double click on the request just allowed, or
// Return for the waiting sheet's Close) never allows one the person has not compared; Cancel is
// taken at once.
TEST(PairingModel, AllowTakesOnlyARequestThatHasBeenOnScreenAMoment)
{
    using namespace std::chrono_literals;
    Pairing p;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    p.model.clock = [&] { return now; };
    p.model.open(*p.service);
    using Decisions = std::vector<std::pair<std::string, bool>>;
    Decisions decided;
    const auto decide = [&](const std::string& name) { return [&, name](bool allow) { decided.emplace_back(name, allow); }; };
    EXPECT_EQ(p.model.untilAllowed(), 0ms);

    p.model.offered(offer("phone"), decide("phone"));
    p.model.offered(offer("planted"), decide("planted"));
    EXPECT_EQ(p.model.untilAllowed(), PairingModel::allowPause);
    now += 300ms;
    p.model.answer(true);
    EXPECT_TRUE(decided.empty());
    EXPECT_EQ(p.model.offer.get()->phoneName, "phone");
    EXPECT_EQ(p.model.untilAllowed(), 700ms);
    now += 700ms;
    EXPECT_EQ(p.model.untilAllowed(), 0ms);
    p.model.answer(true);
    EXPECT_EQ(decided, (Decisions{{"phone", true}}));
    // The one that came up in its place takes no Allow yet, however soon the second click.
    EXPECT_EQ(p.model.offer.get()->phoneName, "planted");
    now += 80ms;
    p.model.answer(true);
    EXPECT_EQ(decided, (Decisions{{"phone", true}}));
    EXPECT_EQ(p.model.offer.get()->phoneName, "planted");
    p.model.answer(false);
    EXPECT_EQ(decided, (Decisions{{"phone", true}, {"planted", false}}));
    EXPECT_FALSE(p.model.offer.get());
}

TEST(PairingModel, TheRequestsFirstLine)
{
    EXPECT_EQ(PairPhoneDialog::wants("Pixel", " \t "), "Phone Pixel wants to control this computer.");
    EXPECT_EQ(PairPhoneDialog::wants("Pixel", "Google Pixel 9"), "Phone Pixel (Google Pixel 9) wants to control this computer.");
}

} // namespace ostrel::app::test
