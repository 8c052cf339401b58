#include "OstrelPairing/Contents.h"
#include "OstrelPairing/PipeStream.h"
#include "OstrelPairing/TransferDestination.h"

#include "Scripted.h"

#include <gtest/gtest.h>

#include <future>

namespace ostrel::pairing {
namespace {

using namespace std::chrono_literals;
using testing::Events;

TEST(TransferDestination, ParseTargetTakesHostAndPort)
{
    using Target = std::optional<std::pair<std::string, int>>;
    const std::pair<std::optional<std::string>, Target> cases[] = {
        {"  host  ", std::pair{"host", 47731}},
        {"host:8080", std::pair{"host", 8080}},
        {"host:+80", std::pair{"host", 80}},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:", std::nullopt},
        {"host: 80", std::nullopt},
        {"host:-1", std::nullopt},
        {":80", std::nullopt},
        {"a:b:c", std::nullopt},
        {"[fe80::1]:80", std::pair{"fe80::1", 80}},
        {"[fe80::1]", std::pair{"fe80::1", 47731}},
        {"fe80::1", std::pair{"fe80::1", 47731}},
        {"[anything at all]", std::pair{"anything at all", 47731}},
        {"[]:80", std::nullopt},
        {"[::1", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[::1]:", std::nullopt},
        {"\u00a0100.64.1.2\t", std::pair{"100.64.1.2", 47731}},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [typed, target] : cases) {
        SCOPED_TRACE(typed.value_or("(absent)"));
        EXPECT_EQ(TransferDestination::parseTarget(typed), target);
    }
}

// A scripted origin over a pipe: a chosen first answer, or a good handshake followed by a
// chosen behaviour. It records what the destination sent.
struct ScriptedOrigin {
    enum class After { Allow, Deny, Silent, SendChunksThenBreak };

    std::string pin = "K7MP2QXZ";
    std::optional<Bytes> firstAnswer;   // sent instead of helloOk
    After after = After::Allow;
    Bytes json = testing::vaultDocument(70'000);

    Bytes hello;
    std::vector<std::pair<uint8_t, Bytes>> sealedFromDestination;
    Bytes digest;

    void serve(const std::shared_ptr<ByteStream>& o)
    {
        try {
            hello = Wire::readBody(*o, Wire::maxFrameBody);
            if (firstAnswer) {
                Wire::writeBody(*o, *firstAnswer);
                return;
            }
            const Bytes helloOk = Handshake::helloOk(Bytes(16, 7), "Scripted Origin");
            Wire::writeBody(*o, helloOk);
            Pake pake(true, pin, nullptr, PakeGroup::nist3072());
            const Bytes d1 = Wire::readBody(*o, Wire::maxFrameBody);
            const Bytes o1 = pake.createRound1();
            Wire::writeBody(*o, o1);
            pake.validateRound1(d1);
            const Bytes o2 = pake.createRound2();
            const Bytes d2 = Wire::readBody(*o, Wire::maxFrameBody);
            pake.validateRound2(d2);
            Wire::writeBody(*o, o2);
            const Bytes t = KeySchedule::transcript({hello, helloOk, d1, o1, d2, o2});
            const auto keys = KeySchedule::keys(pake.keyingMaterial(), t, testing::Account);
            SecureChannel channel(o, keys.originToDestination, keys.destinationToOrigin);
            try {
                channel.receive();   // the destination's confirm; sent back regardless, so a wrong
            } catch (const TransferException&) {   // PIN shows at the destination's own check
            }
            channel.send(Wire::confirm, KeySchedule::confirmPayload(KeySchedule::From::Origin, t));
            if (after == After::Deny)
                channel.send(Wire::deny, {});
            if (after == After::Allow || after == After::SendChunksThenBreak) {
                channel.send(Wire::allow, {});
                const ContentsMeta meta = Contents::meta(json, 3, 32768);
                digest = meta.sha256;
                channel.send(Wire::meta, meta.toPayload());
                for (int64_t i = 0; i < meta.chunkCount; ++i) {
                    const auto from = json.begin() + i * meta.chunkSize;
                    const auto size = std::min<int64_t>(meta.chunkSize, meta.totalLength - i * meta.chunkSize);
                    channel.send(Wire::chunk, Contents::chunkPayload(uint32_t(i), ByteView(&*from, size_t(size))));
                    if (after == After::SendChunksThenBreak && i == 1) {
                        channel.send(Wire::meta, meta.toPayload());   // not a chunk
                        return;
                    }
                }
                channel.send(Wire::end, Contents::endPayload(uint32_t(meta.chunkCount), meta.sha256));
            }
            for (;;) {
                auto frame = channel.receive();
                sealedFromDestination.emplace_back(frame.type, frame.payload);
            }
        } catch (const std::exception&) {
        }
    }
};

DestinationRequest request(const std::string& pin)
{
    return {"unused", 0, pin, testing::Account, "Dest", std::nullopt};
}

TransferOptions quickOptions()
{
    TransferOptions o;
    o.stepTimeout = 5;
    o.approvalTimeout = 5;
    o.idleTimeout = 5;
    return o;
}

// Runs the destination against the script; the error case it ends with, or none.
std::optional<TransferError> runAgainst(ScriptedOrigin& origin, const TransferOptions& options = quickOptions(),
                                        std::shared_ptr<TransferReceipt>* receipt = nullptr)
{
    auto [d, o] = PipeStream::makePair();
    std::thread server([&origin, o = o] { origin.serve(o); });
    std::optional<TransferError> error;
    try {
        auto got = TransferDestination::run(d, "10.0.0.7", request(origin.pin), options);
        if (receipt)
            *receipt = got;
    } catch (const TransferException& e) {
        error = e.error();
    }
    d->close();
    server.join();
    return error;
}

TEST(TransferDestination, ReceivesVerifiesAndAnswersWithTheDigest)
{
    ScriptedOrigin origin;
    std::shared_ptr<TransferReceipt> receipt;
    EXPECT_EQ(runAgainst(origin, quickOptions(), &receipt), std::nullopt);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->contents(), origin.json);
    EXPECT_EQ(receipt->audit().peerName, "Scripted Origin");
    EXPECT_EQ(receipt->audit().peerAddress, "10.0.0.7");
    EXPECT_EQ(receipt->audit().outcome, "completed");
    ASSERT_EQ(origin.sealedFromDestination.size(), 1u);
    EXPECT_EQ(origin.sealedFromDestination[0], (std::pair{Wire::received, origin.digest}));
    // Without a tag, eight zero bytes stand in its place.
    EXPECT_EQ(Bytes(origin.hello.begin() + 2, origin.hello.begin() + 10), Bytes(8, 0));
    receipt->wipe();
    receipt->wipe();
    EXPECT_EQ(receipt->contents(), Bytes(origin.json.size(), 0));
}

TEST(TransferDestination, EndsWithWhatTheOriginSaysOrDoes)
{
    Bytes helloOk = Handshake::helloOk(Bytes(16, 1), "O");
    Bytes newer = helloOk;
    newer[1] = 2;
    Bytes longName = helloOk;
    longName[18] = 65;
    using After = ScriptedOrigin::After;
    struct Case {
        const char* name;
        std::optional<Bytes> firstAnswer;
        After after;
        std::string pin;
        TransferError error;
    };
    const Case cases[] = {
        {"busy", Bytes{0xF0, 0x05}, After::Allow, "K7MP2QXZ", TransferError::busy},
        {"an unknown error body", Bytes{0xF0, 0x63}, After::Allow, "K7MP2QXZ", TransferError::badMessage},
        {"18-byte helloOk", Bytes(helloOk.begin(), helloOk.begin() + 18), After::Allow, "K7MP2QXZ", TransferError::badMessage},
        {"name length 65", longName, After::Allow, "K7MP2QXZ", TransferError::badMessage},
        {"version 2", newer, After::Allow, "K7MP2QXZ", TransferError::versionMismatch},
        {"deny", std::nullopt, After::Deny, "K7MP2QXZ", TransferError::declined},
        {"a meta frame among the chunks", std::nullopt, After::SendChunksThenBreak, "K7MP2QXZ", TransferError::badMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedOrigin origin;
        origin.firstAnswer = c.firstAnswer;
        origin.after = c.after;
        origin.pin = c.pin;
        EXPECT_EQ(runAgainst(origin), c.error);
    }
}

TEST(TransferDestination, AnOriginWithAnotherPinFailsTheConfirmation)
{
    ScriptedOrigin origin;
    origin.pin = "K7MP2QXY";
    auto [d, o] = PipeStream::makePair();
    std::thread server([&origin, o = o] { origin.serve(o); });
    try {
        TransferDestination::run(d, "10.0.0.7", request("K7MP2QXZ"), quickOptions());
        ADD_FAILURE() << "no error";
    } catch (const TransferException& e) {
        // The origin's confirm does not open here: the keys differ.
        EXPECT_EQ(e.error(), TransferError::integrity);
    }
    d->close();
    server.join();
}

TEST(TransferDestination, AnUnansweredQuestionTimesOutThirtySecondsAfterTheOrigins)
{
    ScriptedOrigin origin;
    origin.after = ScriptedOrigin::After::Silent;
    TransferOptions options = quickOptions();
    options.approvalTimeout = -29.8;   // so the destination waits 0.2 s
    EXPECT_EQ(runAgainst(origin, options), TransferError::timeout);
}

TEST(TransferDestination, ABadPinStopsBeforeAnythingHappens)
{
    Events<TransferProgress> progress;
    try {
        TransferDestination::receive({"127.0.0.1", 1, "ABCD EFGO", testing::Account, "Dest", std::nullopt}, quickOptions(),
                                     [&](TransferProgress p) { progress.add(p); });
        ADD_FAILURE() << "no error";
    } catch (const TransferException& e) {
        EXPECT_EQ(e.error(), TransferError::badPinFormat);
        EXPECT_EQ(e.message(), "The PIN is 8 letters and numbers, shown on the other computer.");
    }
    EXPECT_TRUE(progress.values().empty());
}

TEST(TransferDestination, CancellingSendsASealedCancelOnlyOnceTheChannelExists)
{
    for (const bool atQuestion : {false, true}) {
        SCOPED_TRACE(atQuestion);
        auto [d, o] = PipeStream::makePair();
        ScriptedOrigin origin;
        origin.after = ScriptedOrigin::After::Silent;
        std::promise<void> helloRead;
        std::thread server([&, o = o] {
            if (atQuestion) {
                origin.serve(o);
            } else {
                origin.hello = Wire::readBody(*o, Wire::maxFrameBody);   // then never answers
                helloRead.set_value();
                try {
                    for (;;)
                        origin.sealedFromDestination.emplace_back(0, Wire::readBody(*o, Wire::maxFrameBody));
                } catch (const std::exception&) {
                }
            }
        });
        Events<TransferProgress> progress;
        platform::CancelSource cancel;
        auto running = std::async(std::launch::async, [&, d = d] {
            try {
                TransferDestination::run(d, "10.0.0.7", request(origin.pin), quickOptions(),
                                         [&](TransferProgress p) { progress.add(p); }, cancel.token());
                return TransferError::none;
            } catch (const TransferException& e) {
                return e.error();
            }
        });
        if (atQuestion)
            ASSERT_TRUE(progress.waitFor([](const auto& v) { return !v.empty() && v.back().phase == TransferPhase::waitingForAllow; }));
        else
            helloRead.get_future().wait();   // the destination now waits for the helloOk
        cancel.cancel();
        EXPECT_EQ(running.get(), TransferError::cancelled);
        d->close();
        server.join();
        if (atQuestion) {
            EXPECT_EQ(origin.sealedFromDestination, (std::vector<std::pair<uint8_t, Bytes>>{{Wire::cancel, {}}}));
        } else {
            EXPECT_TRUE(origin.sealedFromDestination.empty());
        }
    }
}

} // namespace
} // namespace ostrel::pairing
