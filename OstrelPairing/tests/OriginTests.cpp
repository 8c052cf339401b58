#include "OstrelPairing/Beacon.h"
#include "OstrelPairing/Contents.h"
#include "OstrelPairing/TransferDestination.h"
#include "OstrelPairing/TransferOrigin.h"
#include "OstrelPairing/TransferPin.h"

#include "Scripted.h"

#include <gtest/gtest.h>

#include <future>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::pairing {
namespace {

using namespace std::chrono_literals;
using testing::DestinationScript;
using testing::Events;
using testing::handshakeAsDestination;

// The errno of a plain connect to the port on loopback: ECONNREFUSED once nothing listens
// there any more (a client's "unreachable" would also cover a time-out).
int connectErrno(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = result == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

// Keeps every datagram the origin announces.
class CapturingSender final : public DatagramSender {
public:
    void send(ByteView datagram) override { sent.add(Bytes(datagram.begin(), datagram.end())); }
    Events<Bytes> sent;
};

// One offer on loopback with its events recorded.
struct Offer {
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    TransferOptions options = testing::loopbackOptions(clock);
    Bytes json = testing::vaultDocument(70'000);
    std::function<TransferContents()> contents = [this] { return TransferContents{toString(json), 7}; };
    std::shared_ptr<TransferOrigin> origin;
    Events<OriginState> states;
    Events<TransferAudit> audits;
    Events<TransferProgress> progress;
    Events<ApprovalRequest> asks;

    void open()
    {
        origin = TransferOrigin::make([this] { return contents(); }, std::string(" ") + testing::Account + "\n", "Origin PC",
                                      options);
        origin->setOnStateChanged([this](OriginState s) { states.add(s); });
        origin->setOnAudit([this](TransferAudit a) { audits.add(std::move(a)); });
        origin->setOnProgress([this](TransferProgress p) { progress.add(p); });
        origin->setOnApprovalRequested([this](ApprovalRequest r) { asks.add(std::move(r)); });
        origin->start();
    }
    ~Offer()
    {
        if (origin)
            origin->dispose();
    }
    DestinationScript script() const { return {origin->pinText()}; }
    bool ended() const { return origin->outcome().has_value(); }
    void waitForWaitingAgain(size_t sessions)
    {
        ASSERT_TRUE(states.waitFor([&](const auto& v) { return std::count(v.begin(), v.end(), OriginState::waiting) >= long(sessions); }));
    }
};

std::string wrongPinFor(const std::string& pin)
{
    std::string wrong = pin;
    wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
    return wrong;
}

TEST(TransferOrigin, CopiesToARealDestinationAndBothRecordIt)
{
    Offer offer;
    offer.open();
    std::thread allower([&] {
        if (offer.asks.waitFor([](const auto& v) { return !v.empty(); }))
            offer.origin->allow();
    });
    Events<TransferProgress> received;
    const DestinationRequest request{"127.0.0.1", offer.origin->port(), TransferPin::format(offer.origin->pinText()),
                                     testing::Account, "Dest PC", std::nullopt};
    const auto receipt = TransferDestination::receive(request, offer.options, [&](TransferProgress p) { received.add(p); });
    allower.join();
    const TransferOutcome outcome = offer.origin->waitForCompletion();

    EXPECT_EQ(receipt->contents(), offer.json);
    EXPECT_EQ(receipt->itemCount(), 3);   // two hosts and a folder, not the local shell
    EXPECT_EQ(outcome.state, OriginState::done);
    EXPECT_EQ(outcome.error, TransferError::none);
    ASSERT_TRUE(outcome.audit);
    EXPECT_EQ(outcome.audit->outcome, "completed");
    EXPECT_EQ(outcome.audit->peerName, "Dest PC");
    EXPECT_EQ(outcome.audit->peerAddress, "127.0.0.1");
    EXPECT_EQ(outcome.audit->items, 7);   // the sender's own count
    EXPECT_EQ(receipt->audit().role, "destination");
    EXPECT_EQ(receipt->audit().peerName, "Origin PC");
    EXPECT_EQ(receipt->audit().peerAddress, "127.0.0.1");
    EXPECT_EQ(receipt->audit().items, 3);
    EXPECT_EQ(offer.asks.values(), (std::vector<ApprovalRequest>{{"Dest PC", "127.0.0.1"}}));
    using P = TransferProgress;
    using enum TransferPhase;
    EXPECT_EQ(offer.progress.values(),
              (std::vector<P>{{transferring, 0, 70000}, {transferring, 32768, 70000}, {transferring, 65536, 70000},
                              {transferring, 70000, 70000}, {done, 70000, 70000}}));
    EXPECT_EQ(received.values(),
              (std::vector<P>{{connecting, 0, 0}, {securing, 0, 0}, {waitingForAllow, 0, 0}, {transferring, 0, 70000},
                              {transferring, 32768, 70000}, {transferring, 65536, 70000}, {transferring, 70000, 70000},
                              {done, 70000, 70000}}));
    EXPECT_EQ(offer.states.values(), (std::vector<OriginState>{OriginState::authenticating, OriginState::awaitingApproval,
                                                               OriginState::sending, OriginState::done}));
    EXPECT_EQ(offer.origin->remainingMs(), 0);
    receipt->wipe();
    EXPECT_EQ(receipt->contents().size(), offer.json.size());
    EXPECT_TRUE(std::all_of(receipt->contents().begin(), receipt->contents().end(), [](uint8_t b) { return b == 0; }));
}

TEST(TransferOrigin, CountsFailedAttemptsAndLocksAtTheLast)
{
    enum Attempt { WrongPin, OtherAccount };
    const std::pair<std::vector<Attempt>, std::vector<TransferError>> cases[] = {
        {{WrongPin, WrongPin, WrongPin},
         {TransferError::wrongPin, TransferError::wrongPin, TransferError::tooManyAttempts}},
        {{OtherAccount, WrongPin, OtherAccount},
         {TransferError::accountMismatch, TransferError::wrongPin, TransferError::tooManyAttempts}},
    };
    for (const auto& [attempts, bodies] : cases) {
        Offer offer;
        offer.open();
        std::vector<TransferError> seen;
        for (Attempt attempt : attempts) {
            DestinationScript script = offer.script();
            if (attempt == WrongPin)
                script.pin = wrongPinFor(script.pin);
            else
                script.account = "someone-else";
            seen.push_back(handshakeAsDestination(offer.origin->port(), script).refusal.value_or(TransferError::none));
            if (seen.size() < attempts.size())
                offer.waitForWaitingAgain(seen.size());
        }
        EXPECT_EQ(seen, bodies);
        const TransferOutcome outcome = offer.origin->waitForCompletion();
        EXPECT_EQ(outcome.state, OriginState::tooManyAttempts);
        EXPECT_EQ(outcome.error, TransferError::tooManyAttempts);
        const auto audits = offer.audits.values();
        ASSERT_EQ(audits.size(), 3u);
        for (const auto& audit : audits) {
            EXPECT_EQ(audit.outcome, "refused");
            EXPECT_EQ(audit.peerName, "");
            EXPECT_EQ(audit.items, 0);
        }
        EXPECT_EQ(outcome.audit, audits.back());
        // The listener is gone: nothing answers on its port any more.
        EXPECT_EQ(connectErrno(offer.origin->port()), ECONNREFUSED);
    }
}

// Whoever hears that the offer ended may end it, or its process, at once: by then the peer of
// the last attempt already has its answer.
TEST(TransferOrigin, TheLastRefusalIsSentBeforeTheEndIsReported)
{
    Offer offer;
    offer.open();
    Events<TransferError> refusals;
    std::atomic<bool> answeredFirst{false};
    offer.origin->setOnStateChanged([&](OriginState s) {
        offer.states.add(s);
        if (s == OriginState::tooManyAttempts)
            answeredFirst = refusals.waitFor([](const auto& v) { return v.size() == 3; }, 10s);
    });
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
        DestinationScript script = offer.script();
        script.pin = wrongPinFor(script.pin);
        refusals.add(handshakeAsDestination(offer.origin->port(), script).refusal.value_or(TransferError::none));
        if (attempt < 3)
            offer.waitForWaitingAgain(attempt);
    }
    EXPECT_EQ(offer.origin->waitForCompletion().state, OriginState::tooManyAttempts);
    EXPECT_TRUE(answeredFirst);
    EXPECT_EQ(refusals.values().back(), TransferError::tooManyAttempts);
}

TEST(TransferOrigin, AStaleTagIsRefusedAndTheOfferStaysOpen)
{
    Offer earlier;
    earlier.open();
    Offer offer;
    offer.open();
    DestinationScript stale = offer.script();
    stale.tag = earlier.origin->sessionTag();
    EXPECT_EQ(handshakeAsDestination(offer.origin->port(), stale).refusal, TransferError::pinExpired);
    offer.waitForWaitingAgain(1);
    EXPECT_TRUE(offer.audits.values().empty());

    DestinationScript tagged = offer.script();
    tagged.tag = offer.origin->sessionTag();
    const auto good = handshakeAsDestination(offer.origin->port(), tagged);
    ASSERT_TRUE(good.channel);
    ASSERT_TRUE(offer.asks.waitFor([](const auto& v) { return !v.empty(); }));
    EXPECT_EQ(offer.origin->state(), OriginState::awaitingApproval);
}

TEST(TransferOrigin, ASilentDestinationTimesOutAndTheSamePinGoesOn)
{
    Offer offer;
    offer.options.stepTimeout = 0.3;
    offer.open();
    const std::string pin = offer.origin->pinText();
    auto stream = TcpClient::connect("127.0.0.1", offer.origin->port(), true, 5).stream;
    // The origin closes without writing anything: the read ends without an error body.
    try {
        Wire::readBody(*stream, 1024);
        ADD_FAILURE() << "the origin wrote something";
    } catch (const TransferException& e) {
        EXPECT_EQ(e.error(), TransferError::connectionLost);
    }
    offer.waitForWaitingAgain(1);
    EXPECT_EQ(offer.origin->state(), OriginState::waiting);
    EXPECT_EQ(offer.origin->pinText(), pin);
    EXPECT_FALSE(offer.ended());
}

TEST(TransferOrigin, PinLifeRunsOnItsClockAndOnlyWhenTicked)
{
    Offer offer;
    offer.open();
    EXPECT_EQ(offer.origin->remainingMs(), 30'000);
    offer.clock->advance(29'999);
    offer.origin->tick();
    EXPECT_EQ(offer.origin->remainingMs(), 1);
    offer.clock->advance(5'000);
    EXPECT_FALSE(offer.ended());   // no tick, no expiry
    EXPECT_EQ(offer.origin->remainingMs(), 0);
    offer.origin->tick();
    const TransferOutcome outcome = offer.origin->waitForCompletion();
    EXPECT_EQ(outcome.state, OriginState::expired);
    EXPECT_EQ(outcome.error, TransferError::pinExpired);
    EXPECT_EQ(offer.origin->waitForCompletion(), outcome);
    EXPECT_EQ(connectErrno(offer.origin->port()), ECONNREFUSED);
    EXPECT_EQ(offer.origin->pinDisplay().size(), 9u);
    EXPECT_EQ(offer.origin->pinDisplay()[4], ' ');
}

TEST(TransferOrigin, APinThatRunsOutMidHandshakeLetsThatHandshakeFinish)
{
    for (const bool rightPin : {true, false}) {
        SCOPED_TRACE(rightPin);
        Offer offer;
        offer.open();
        DestinationScript script = offer.script();
        if (!rightPin)
            script.pin = wrongPinFor(script.pin);
        script.beforeConfirm = [&] {
            offer.clock->advance(31'000);
            offer.origin->tick();
            EXPECT_FALSE(offer.ended());   // a session is running, so the offer waits for it
        };
        const auto result = handshakeAsDestination(offer.origin->port(), script);
        if (rightPin) {
            // The PIN is used now and the copy goes on to the question.
            EXPECT_TRUE(result.channel);
            ASSERT_TRUE(offer.asks.waitFor([](const auto& v) { return !v.empty(); }));
            EXPECT_FALSE(offer.ended());
        } else {
            EXPECT_EQ(result.refusal, TransferError::wrongPin);
            const TransferOutcome outcome = offer.origin->waitForCompletion();
            EXPECT_EQ(outcome.state, OriginState::expired);
            EXPECT_EQ(outcome.error, TransferError::pinExpired);
            ASSERT_TRUE(outcome.audit);
            EXPECT_EQ(outcome.audit->outcome, "refused");
        }
    }
}

// A destination that got through the handshake, waiting at the question.
struct Asked {
    testing::Handshaken peer;
    explicit Asked(Offer& offer) : peer(handshakeAsDestination(offer.origin->port(), offer.script()))
    {
        EXPECT_TRUE(peer.channel);
        EXPECT_TRUE(offer.asks.waitFor([](const auto& v) { return !v.empty(); }));
    }
    // The next sealed frame's type, or the error it threw.
    std::string next()
    {
        try {
            return "frame " + std::to_string(peer.channel->receive().type);
        } catch (const TransferException& e) {
            return "error " + std::to_string(int(e.error()));
        }
    }
};

const std::string denyFrame = "frame " + std::to_string(Wire::deny);
const std::string lostConnection = "error " + std::to_string(int(TransferError::connectionLost));

TEST(TransferOrigin, TheQuestionEndsDeclinedWhenRefusedUnansweredOrAbandoned)
{
    enum How { Cancelled, Unanswered, DestinationLeft };
    for (const How how : {Cancelled, Unanswered, DestinationLeft}) {
        SCOPED_TRACE(how);
        Offer offer;
        offer.options.approvalTimeout = how == Unanswered ? 0.2 : 60;
        offer.open();
        Asked asked(offer);
        if (how == Cancelled)
            offer.origin->cancel();
        if (how == DestinationLeft)
            asked.peer.stream->close();
        else
            EXPECT_EQ(asked.next(), denyFrame);
        const TransferOutcome outcome = offer.origin->waitForCompletion();
        EXPECT_EQ(outcome.state, OriginState::declined);
        EXPECT_EQ(outcome.error, TransferError::declined);
        ASSERT_TRUE(outcome.audit);
        EXPECT_EQ(outcome.audit->outcome, "declined");
        EXPECT_EQ(outcome.audit->peerName, "Scripted");
        EXPECT_EQ(outcome.audit->items, 0);
        offer.origin->allow();   // too late: changes nothing
        EXPECT_EQ(offer.origin->state(), OriginState::declined);
    }
}

TEST(TransferOrigin, CancelAndDisposeEndTheOfferAsCancelled)
{
    Offer waiting;
    waiting.open();
    waiting.origin->cancel();
    waiting.origin->cancel();
    EXPECT_EQ(waiting.origin->waitForCompletion(), (TransferOutcome{OriginState::cancelled, TransferError::cancelled, {}}));
    EXPECT_EQ(waiting.states.values(), std::vector<OriginState>{OriginState::cancelled});
    EXPECT_EQ(waiting.origin->remainingMs(), 0);
    waiting.origin->start();   // after the end: nothing
    EXPECT_EQ(waiting.states.values(), std::vector<OriginState>{OriginState::cancelled});

    Offer asking;
    asking.open();
    Asked asked(asking);
    asking.origin->dispose();
    EXPECT_EQ(asking.origin->waitForCompletion().state, OriginState::cancelled);
}

TEST(TransferOrigin, ASecondConnectionDuringASessionIsBusy)
{
    Offer offer;
    offer.open();
    auto first = TcpClient::connect("127.0.0.1", offer.origin->port(), true, 5).stream;
    ASSERT_TRUE(offer.states.waitForValue(OriginState::authenticating));
    EXPECT_EQ(handshakeAsDestination(offer.origin->port(), offer.script()).refusal, TransferError::busy);
    // The first one is still being served: its handshake goes through.
    first->close();
    offer.waitForWaitingAgain(1);
    EXPECT_TRUE(handshakeAsDestination(offer.origin->port(), offer.script()).channel);
}

// Allowed, with the contents read as they come; `answer` is what the destination sends back.
struct Received {
    std::vector<size_t> chunkSizes;
    Bytes digest;
    uint32_t endCount = 0;
};

Received readContents(SecureChannel& channel)
{
    Received r;
    EXPECT_EQ(channel.receive().type, Wire::allow);
    const auto meta = ContentsMeta::parse(channel.receive().payload);
    r.digest = meta.sha256;
    for (int64_t i = 0; i < meta.chunkCount; ++i) {
        const auto chunk = channel.receive();
        EXPECT_EQ(chunk.type, Wire::chunk);
        EXPECT_EQ(Wire::readBE32(chunk.payload), uint32_t(i));
        r.chunkSizes.push_back(chunk.payload.size() - 4);
    }
    const auto end = channel.receive();
    EXPECT_EQ(end.type, Wire::end);
    r.endCount = Wire::readBE32(end.payload);
    return r;
}

TEST(TransferOrigin, TheReceiptDecidesTheEnd)
{
    enum Answer { RightDigest, WrongDigest, Cancel, Nothing };
    struct Case {
        Answer answer;
        OriginState state;
        TransferError error;
        const char* outcome;
        int64_t items;
    };
    const Case cases[] = {
        {RightDigest, OriginState::done, TransferError::none, "completed", 7},
        {WrongDigest, OriginState::failed, TransferError::integrity, "failed", 7},
        {Cancel, OriginState::failed, TransferError::cancelled, "failed", 7},
        {Nothing, OriginState::failed, TransferError::timeout, "failed", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome + std::to_string(c.answer));
        Offer offer;
        offer.options.idleTimeout = 0.3;
        offer.open();
        Asked asked(offer);
        offer.origin->allow();
        const Received r = readContents(*asked.peer.channel);
        EXPECT_EQ(r.chunkSizes, (std::vector<size_t>{32768, 32768, 4464}));
        EXPECT_EQ(r.endCount, 3u);
        if (c.answer == RightDigest)
            asked.peer.channel->send(Wire::received, r.digest);
        if (c.answer == WrongDigest)
            asked.peer.channel->send(Wire::received, Bytes(32, 0));
        if (c.answer == Cancel)
            asked.peer.channel->send(Wire::cancel, {});
        const TransferOutcome outcome = offer.origin->waitForCompletion();
        EXPECT_EQ(outcome.state, c.state);
        EXPECT_EQ(outcome.error, c.error);
        ASSERT_TRUE(outcome.audit);
        EXPECT_EQ(outcome.audit->outcome, c.outcome);
        EXPECT_EQ(outcome.audit->items, c.items);
    }
}

TEST(TransferOrigin, ContentsThatCannotBeSentEndTheCopy)
{
    const std::pair<std::function<TransferContents()>, TransferError> cases[] = {
        {[]() -> TransferContents { throw std::runtime_error("no vault open"); }, TransferError::cancelled},
        {[] { return TransferContents{std::string(Wire::maxContents + 1, '{'), 1}; }, TransferError::tooLarge},
    };
    for (const auto& [contents, error] : cases) {
        SCOPED_TRACE(int(error));
        Offer offer;
        offer.contents = contents;
        offer.open();
        Asked asked(offer);
        offer.origin->allow();
        EXPECT_EQ(asked.peer.channel->receive().type, Wire::allow);
        EXPECT_EQ(asked.next(), "error " + std::to_string(int(error)));   // the plain error body
        const TransferOutcome outcome = offer.origin->waitForCompletion();
        EXPECT_EQ(outcome.state, OriginState::failed);
        EXPECT_EQ(outcome.error, error);
        ASSERT_TRUE(outcome.audit);
        EXPECT_EQ(outcome.audit->outcome, "failed");
        EXPECT_EQ(outcome.audit->items, 0);
    }
}

TEST(TransferOrigin, CancelWhileSendingCutsTheCopyWithoutARecord)
{
    Offer offer;
    offer.json = testing::vaultDocument(32u << 20);   // more than the sockets' buffers hold
    offer.open();
    Asked asked(offer);
    offer.origin->allow();
    // The destination reads nothing more, so the origin blocks in a write until it is cut.
    ASSERT_TRUE(offer.progress.waitFor([](const auto& v) { return v.size() >= 2; }));
    offer.origin->cancel();
    const TransferOutcome outcome = offer.origin->waitForCompletion();
    EXPECT_EQ(outcome.state, OriginState::cancelled);
    EXPECT_EQ(outcome.error, TransferError::cancelled);
    EXPECT_FALSE(outcome.audit);
}

// A destination that knows the PIN and then stops reading: the blocked write is given up after
// the step limit, and the copy ends failed with a record, without anyone pressing Cancel.
TEST(TransferOrigin, AStalledDestinationIsGivenUpAfterTheStepLimit)
{
    Offer offer;
    offer.options.stepTimeout = 0.5;
    offer.json = testing::vaultDocument(32u << 20);   // more than the sockets' buffers hold
    offer.open();
    Asked asked(offer);
    offer.origin->allow();
    const TransferOutcome outcome = offer.origin->waitForCompletion();
    EXPECT_EQ(outcome.state, OriginState::failed);
    EXPECT_EQ(outcome.error, TransferError::timeout);
    ASSERT_TRUE(outcome.audit);
    EXPECT_EQ(outcome.audit->outcome, "failed");
    EXPECT_EQ(outcome.audit->items, 0);
}

TEST(TransferOrigin, AnnouncesOnStartThenAboutOnceASecond)
{
    Offer offer;
    auto sender = std::make_shared<CapturingSender>();
    offer.options.announce = true;
    offer.options.beaconSender = sender;
    offer.open();
    offer.origin->start();   // a second start does nothing
    ASSERT_EQ(sender->sent.values().size(), 1u);
    EXPECT_EQ(Beacon::parse(sender->sent.values()[0]),
              (BeaconInfo{"Origin PC", offer.origin->port(), offer.origin->sessionTag()}));
    offer.clock->advance(999);
    offer.origin->tick();
    EXPECT_EQ(sender->sent.values().size(), 1u);
    offer.clock->advance(1);
    offer.origin->tick();
    EXPECT_EQ(sender->sent.values().size(), 2u);
    offer.origin->cancel();
    offer.clock->advance(5000);
    offer.origin->tick();
    EXPECT_EQ(sender->sent.values().size(), 2u);   // no beacons once the PIN is not live

    Offer quiet;
    auto unused = std::make_shared<CapturingSender>();
    quiet.options.beaconSender = unused;   // announce stays off
    quiet.open();
    quiet.clock->advance(2000);
    quiet.origin->tick();
    EXPECT_TRUE(unused->sent.values().empty());
}

TEST(TransferOrigin, TheTimerTicksOnItsOwnWhenAutoTickIsOn)
{
    Offer offer;
    offer.options.autoTick = true;
    offer.options.clock = std::make_shared<SystemMonotonicClock>();
    offer.options.pinLife = 0.3;
    offer.open();
    const TransferOutcome outcome = offer.origin->waitForCompletion();
    EXPECT_EQ(outcome.state, OriginState::expired);
}

} // namespace
} // namespace ostrel::pairing
