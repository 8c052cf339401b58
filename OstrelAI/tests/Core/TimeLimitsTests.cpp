#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Core/TimeLimits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <thread>

using namespace ostrel::ai;
using ostrel::CancelledError;
using ostrel::platform::CancelSource;

namespace {

// An operation that waits until its token is cancelled, then stops as asked.
struct Blocks {
    std::atomic<bool> ended{false};
    int operator()(const CancelToken& token)
    {
        token.waitFor(std::chrono::hours(1));
        ended = true;
        token.throwIfCancelled();
        return 1;
    }
};

} // namespace

TEST(AiError, KindsAndEquality)
{
    EXPECT_EQ(parseAiErrorKind("limit"), AiErrorKind::Limit);
    for (const char* text : {"Limit", " limit", ""})
        EXPECT_FALSE(parseAiErrorKind(text)) << text;
    EXPECT_NE(AiError("x", AiErrorKind::Bad), AiError("x", AiErrorKind::Auth));
    EXPECT_NE(AiError("x", AiErrorKind::Bad), AiError("X", AiErrorKind::Bad));
    const AiError error("Could not reach the provider: it took too long to answer", AiErrorKind::Unavailable);
    EXPECT_STREQ(error.what(), "Could not reach the provider: it took too long to answer");
    EXPECT_EQ(AiError("m", AiErrorKind::Bad).kindName(), "bad");
}

TEST(WithTimeout, ValueInsideTheLimitIsASuccessEvenWhenEmpty)
{
    EXPECT_EQ(withTimeout(5, {}, [](const CancelToken&) { return 7; }), 7);
    EXPECT_EQ(withTimeout(5, {}, [](const CancelToken&) { return std::optional<int>(); }), std::nullopt);
    bool ran = false;
    withTimeout(5, {}, [&](const CancelToken&) { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(WithTimeout, LimitWinsAndTheOperationIsWaitedFor)
{
    for (const double limit : {0.05, 0.0, -1.0, std::nan("")}) {
        SCOPED_TRACE(limit);
        Blocks op;
        EXPECT_THROW(withTimeout(limit, {}, std::ref(op)), TimedOut);
        EXPECT_TRUE(op.ended);      // not returned before the operation had stopped
    }
}

TEST(WithTimeout, AnOperationThatIgnoresTheLimitStillEndsAsATimeOut)
{
    std::atomic<bool> finished{false};
    const auto op = [&](const CancelToken& token) {
        while (!token.isCancelled())
            std::this_thread::yield();
        finished = true;           // carries on past its cancellation and returns a value
        return 5;
    };
    EXPECT_THROW(withTimeout(0.01, {}, op), TimedOut);
    EXPECT_TRUE(finished);
}

TEST(WithTimeout, OperationErrorsPassUnchanged)
{
    const auto failing = [](const CancelToken&) -> int { throw AiError("own", AiErrorKind::Bad); };
    try {
        withTimeout(5, {}, failing);
        FAIL();
    } catch (const AiError& error) {
        EXPECT_EQ(error, AiError("own", AiErrorKind::Bad));
    }
    // Its own TimedOut (a nested limit) is a time-out of the enclosing call.
    EXPECT_THROW(withTimeout(5, {}, [](const CancelToken&) -> int { throw TimedOut(); }), TimedOut);
    EXPECT_THROW(withTimeout(5, {}, [](const CancelToken& t) { return withTimeout(0, t, Blocks()); }), TimedOut);
}

TEST(WithTimeout, CancelledCallerGetsTheCancellationError)
{
    CancelSource caller;
    std::latch started(1);
    std::thread canceller([&] {
        started.wait();
        caller.cancel();
    });
    Blocks op;
    EXPECT_THROW(withTimeout(3600, caller.token(), [&](const CancelToken& t) {
                     started.count_down();
                     return op(t);
                 }),
                 CancelledError);
    canceller.join();
    EXPECT_TRUE(op.ended);
    // Already cancelled before the call.
    EXPECT_THROW(withTimeout(3600, caller.token(), Blocks()), CancelledError);
}

TEST(MakeStream, DeliversInOrderThenTheEndOrTheError)
{
    auto three = makeStream<int>([](const Emit<int>& emit, const CancelToken&) {
        for (int i = 1; i <= 3; ++i)
            emit(i);
    });
    EXPECT_EQ(three.next(), 1);
    EXPECT_EQ(three.next(), 2);
    EXPECT_EQ(three.next(), 3);
    EXPECT_EQ(three.next(), std::nullopt);

    auto failing = makeStream<int>([](const Emit<int>& emit, const CancelToken&) {
        emit(1);
        emit(2);
        throw AiError("stopped", AiErrorKind::Unavailable);
    });
    EXPECT_EQ(failing.next(), 1);
    EXPECT_EQ(failing.next(), 2);
    EXPECT_THROW(failing.next(), AiError);
    EXPECT_EQ(failing.next(), std::nullopt);
}

TEST(MakeStream, AFastProducerLosesNothing)
{
    constexpr int Count = 100000;
    std::latch produced(1);
    auto stream = makeStream<int>([&](const Emit<int>& emit, const CancelToken&) {
        for (int i = 0; i < Count; ++i)
            emit(i);
        produced.count_down();
    });
    produced.wait();                 // everything is buffered before the first read
    for (int i = 0; i < Count; ++i)
        ASSERT_EQ(stream.next(), i);
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(MakeStream, LettingGoCancelsTheProducer)
{
    std::latch firstSent(1);
    auto stopped = std::make_shared<std::latch>(1);
    auto lateEmitDropped = std::make_shared<std::atomic<bool>>(false);
    {
        auto stream = makeStream<int>([=, &firstSent](const Emit<int>& emit, const CancelToken& token) {
            emit(1);
            firstSent.count_down();
            token.waitFor(std::chrono::hours(1));
            emit(2);                // after the consumer left: dropped unseen
            *lateEmitDropped = token.isCancelled();
            stopped->count_down();
        });
        firstSent.wait();
        EXPECT_EQ(stream.next(), 1);
    }
    stopped->wait();
    EXPECT_TRUE(*lateEmitDropped);
}
