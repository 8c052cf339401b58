#include "OstrelPlatform/CancelToken.h"

#include "OstrelPlatform/Error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using ostrel::CancelledError;
using ostrel::TimeoutError;
using ostrel::platform::CancelSource;
using ostrel::platform::CancelToken;
using ostrel::platform::withTimeout;

TEST(CancelToken, WaitEndsOnCancelFromAnotherThread)
{
    CancelSource source;
    const auto token = source.token();
    EXPECT_FALSE(token.waitFor(1ms));
    std::thread canceller([&] { source.cancel(); });
    EXPECT_TRUE(token.waitFor(30s));
    canceller.join();
    EXPECT_THROW(token.throwIfCancelled(), CancelledError);
    EXPECT_NO_THROW(CancelToken{}.throwIfCancelled());
}

// The moment of a cancel is the cancel's own, however late a step first asks, for a source's
// tokens and their copies, a bare stop_token's, and the token a time limit hands its operation.
TEST(CancelToken, KnowsWhenItWasCancelledWhoeverAsksLater)
{
    using ostrel::platform::Clock;
    CancelSource source;
    const CancelToken token = source.token();
    EXPECT_EQ(token.cancelledAt(), std::nullopt);
    EXPECT_EQ(CancelToken{}.cancelledAt(), std::nullopt);
    std::stop_source bare;
    const CancelToken fromBare(bare.get_token());
    EXPECT_EQ(fromBare.cancelledAt(), std::nullopt);

    const auto before = Clock::now();
    source.cancel();
    bare.request_stop();
    const auto after = Clock::now();
    std::this_thread::sleep_for(200ms);
    const CancelToken copy = token;
    const CancelToken lateToken = source.token();
    for (const CancelToken* each : {&token, &copy, &lateToken, &fromBare}) {
        ASSERT_TRUE(each->cancelledAt().has_value());
        EXPECT_GE(*each->cancelledAt(), before);
        EXPECT_LE(*each->cancelledAt(), after);
    }
    source.cancel();    // a second cancel does not move the moment
    EXPECT_LE(*token.cancelledAt(), after);

    CancelSource outer;
    std::optional<Clock::time_point> seen;
    Clock::time_point cancelled;
    std::thread canceller([&] {
        std::this_thread::sleep_for(20ms);
        cancelled = Clock::now();
        outer.cancel();
    });
    EXPECT_THROW(ostrel::platform::withTimeoutAwaited(5s, outer.token(),
                                                      [&](const CancelToken& inner) {
                                                          inner.waitFor(5s);
                                                          std::this_thread::sleep_for(200ms);
                                                          seen = inner.cancelledAt();
                                                      }),
                 CancelledError);
    canceller.join();
    ASSERT_TRUE(seen.has_value());
    EXPECT_LT(*seen - cancelled, 100ms);
}

TEST(WithTimeout, ReturnsTheResultOrRethrows)
{
    EXPECT_EQ(withTimeout(10s, [](CancelToken) { return 7; }), 7);
    EXPECT_THROW(withTimeout(10s, [](CancelToken) -> int { throw std::domain_error("bad"); }),
                 std::domain_error);
    EXPECT_NO_THROW(withTimeout(10s, [p = std::make_unique<int>(1)](CancelToken) { (void)*p; }));
}

TEST(WithTimeout, TimeOutCancelsTheOperationsToken)
{
    // The operation reports, through state it shares, that its own token was cancelled.
    auto sawCancel = std::make_shared<std::promise<bool>>();
    auto seen = sawCancel->get_future();
    try {
        withTimeout(50ms, [sawCancel](CancelToken token) {
            sawCancel->set_value(token.waitFor(30s));
        }, "The host did not answer in time.");
        FAIL() << "no time-out";
    } catch (const TimeoutError& error) {
        EXPECT_STREQ(error.what(), "The host did not answer in time.");
    }
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
}

TEST(WithTimeout, OuterCancellationEndsTheWaitAndCancelsTheOperation)
{
    CancelSource outer;
    auto started = std::make_shared<std::promise<void>>();
    auto sawCancel = std::make_shared<std::promise<bool>>();
    auto seen = sawCancel->get_future();
    std::thread canceller([&, begun = started->get_future()]() mutable {
        begun.wait();
        outer.cancel();
    });
    EXPECT_THROW(withTimeout(1h, outer.token(), [started, sawCancel](CancelToken token) {
        started->set_value();
        sawCancel->set_value(token.waitFor(30s));
    }), CancelledError);
    canceller.join();
    ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
    // Already cancelled: the operation is not started at all.
    std::atomic<bool> ran = false;
    EXPECT_THROW(withTimeout(1h, outer.token(), [&](CancelToken) { ran = true; }), CancelledError);
    EXPECT_FALSE(ran);
}

using ostrel::platform::withTimeoutAwaited;

TEST(WithTimeoutAwaited, TheFirstToEndDecides)
{
    EXPECT_EQ(withTimeoutAwaited(10s, {}, [](CancelToken) { return 7; }), 7);
    EXPECT_THROW(withTimeoutAwaited(10s, {}, [](CancelToken) -> int { throw std::domain_error("bad"); }),
                 std::domain_error);
    // A value-less result is a success, never a time-out.
    EXPECT_NO_THROW(withTimeoutAwaited(10s, {}, [](CancelToken) {}));
    EXPECT_EQ(withTimeoutAwaited(10s, {}, [](CancelToken) { return std::optional<int>(); }), std::nullopt);
    // A nested limit that passes is a time-out of this call too.
    EXPECT_THROW(withTimeoutAwaited(10s, {}, [](CancelToken) -> int { throw TimeoutError("inner"); }), TimeoutError);
}

TEST(WithTimeoutAwaited, TimeOutWaitsForTheCancelledOperation)
{
    std::atomic<bool> ended = false;
    try {
        withTimeoutAwaited(50ms, {}, [&](CancelToken token) {
            EXPECT_TRUE(token.waitFor(30s));
            ended = true;
        }, "The host did not answer in time.");
        FAIL() << "no time-out";
    } catch (const TimeoutError& error) {
        EXPECT_STREQ(error.what(), "The host did not answer in time.");
    }
    EXPECT_TRUE(ended);   // awaited: it had finished before the call returned
}

TEST(WithTimeoutAwaited, ALimitOfZeroOrLessHasPassedAlready)
{
    for (const auto limit : {std::chrono::steady_clock::duration::zero(), -std::chrono::steady_clock::duration(1s)}) {
        EXPECT_THROW(withTimeoutAwaited(limit, {}, [](CancelToken token) { token.throwIfCancelled(); }), TimeoutError);
    }
}

TEST(WithTimeoutAwaited, CancellationEndsItAndAnOperationIgnoringItIsWaitedOut)
{
    CancelSource outer;
    std::thread canceller;
    std::atomic<bool> ended = false;
    EXPECT_THROW(withTimeoutAwaited(1h, outer.token(), [&](CancelToken token) {
        canceller = std::thread([&] { outer.cancel(); });
        EXPECT_TRUE(token.waitFor(30s));
        ended = true;
    }), CancelledError);
    canceller.join();
    EXPECT_TRUE(ended);
    EXPECT_THROW(withTimeoutAwaited(1h, outer.token(), [](CancelToken token) { token.throwIfCancelled(); }),
                 CancelledError);

    // The limit passes while the operation ignores its token: the call ends when it does, with
    // the time-out. A helper lets it end only once its token was cancelled.
    std::thread late;
    EXPECT_THROW(withTimeoutAwaited(20ms, {}, [&](CancelToken token) {
        std::promise<void> release;
        auto released = release.get_future();
        late = std::thread([token, release = std::move(release)]() mutable {
            token.waitFor(30s);
            release.set_value();
        });
        released.wait();
    }), TimeoutError);
    late.join();
}
