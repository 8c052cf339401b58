#include "OstrelPairing/MonotonicClock.h"
#include "OstrelPairing/PipeStream.h"
#include "OstrelPairing/TimeLimits.h"

#include "testsupport/Blocked.h"

#include <gtest/gtest.h>

namespace ostrel::pairing {
namespace {

template <class F> std::string failureOf(F call)
{
    try {
        call();
        return "none";
    } catch (const TransferException& e) {
        return "transfer " + std::to_string(static_cast<int>(e.error())) + " " + e.message();
    } catch (const CancelledError&) {
        return "cancelled";
    }
}

const std::string timedOut = "transfer 102 " + Words::forError(TransferError::timeout);

TEST(TransferTimeLimit, TheOperationsOwnResultOrErrorWinsWhenFirst)
{
    EXPECT_EQ(withTimeout(10, TransferError::timeout, [](platform::CancelToken) { return Bytes{1}; }), Bytes{1});
    auto [a, b] = PipeStream::makePair();
    auto reading = testsupport::startBlocked([&b = b] {
        return failureOf([&] { withTimeout(10, TransferError::timeout, [&](platform::CancelToken t) { return b->read(4, t); }); });
    });
    a->close();   // the read fails before its limit: that failure, not a time-out
    EXPECT_EQ(reading.get(), "transfer 103 " + Words::forError(TransferError::connectionLost));
}

TEST(TransferTimeLimit, ABlockedReadEndsAsATimeOutAndLeavesTheStreamWhole)
{
    auto [a, b] = PipeStream::makePair();
    EXPECT_EQ(failureOf([&b = b] { withTimeout(0.05, TransferError::timeout, [&](platform::CancelToken t) { return b->read(4, t); }); }),
              timedOut);
    // The cancelled read took nothing: the next one gets all four bytes.
    a->write(Bytes{1, 2, 3, 4});
    EXPECT_EQ(withTimeout(10, TransferError::timeout, [&b = b](platform::CancelToken t) { return b->read(4, t); }),
              (Bytes{1, 2, 3, 4}));
    // A limit of zero or less has passed before the read could wait.
    for (double limit : {0.0, -3.0})
        EXPECT_EQ(failureOf([&b = b, limit] { withTimeout(limit, TransferError::timeout, [&](platform::CancelToken t) { return b->read(1, t); }); }),
                  timedOut);
}

TEST(TransferTimeLimit, CancellingTheCallerEndsTheStep)
{
    auto [a, b] = PipeStream::makePair();
    platform::CancelSource caller;
    auto waiting = testsupport::startBlocked([&b = b, &caller] {
        return failureOf([&] { withTimeout(60, TransferError::timeout, [&](platform::CancelToken t) { return b->read(4, t); }, caller.token()); });
    });
    caller.cancel();
    EXPECT_EQ(waiting.get(), "cancelled");
}

TEST(MonotonicClock, NeverGoesBack)
{
    const SystemMonotonicClock clock;
    int64_t last = clock.millis();
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = clock.millis();
        EXPECT_GE(now, last);
        last = now;
    }
}

} // namespace
} // namespace ostrel::pairing
