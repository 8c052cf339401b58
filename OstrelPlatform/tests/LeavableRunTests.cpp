#include "OstrelPlatform/LeavableRun.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace ostrel;
using namespace ostrel::platform;
using namespace std::chrono_literals;

// A cancelled caller returns while its work still runs; a second run starts only once the
// first has ended, so abandoned runs never pile up.
TEST(LeavableRun, ACancelLeavesTheWorkAndTheNextRunWaitsForItsEnd)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> firstStarted;
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    const auto counted = [&](auto body) {
        const int now = ++running;
        for (int seen = mostAtOnce; seen < now && !mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        body();
        --running;
    };

    CancelSource first;
    auto firstCall = std::async(std::launch::async, [&] {
        runLeavable([&, released] { counted([&] { firstStarted.set_value(); released.wait(); }); }, first.token(),
                    "left");
    });
    firstStarted.get_future().wait();
    first.cancel();
    try {
        firstCall.get();
        ADD_FAILURE() << "the cancelled caller waited for the work";
    } catch (const CancelledError& error) {
        EXPECT_STREQ(error.what(), "left");
    }

    std::promise<void> secondStarted;
    auto secondStartedFuture = secondStarted.get_future();
    std::atomic<bool> secondRan{false};
    auto secondCall = std::async(std::launch::async, [&] {
        runLeavable([&] { counted([&] { secondRan = true; secondStarted.set_value(); }); }, CancelToken(), "left");
    });
    // The second run must not start while the first still runs; it starts once that ends.
    EXPECT_EQ(secondStartedFuture.wait_for(300ms), std::future_status::timeout);
    release.set_value();
    secondCall.get();
    EXPECT_TRUE(secondRan);
    EXPECT_EQ(mostAtOnce, 1);

    // What the work throws reaches the caller.
    EXPECT_THROW(runLeavable([] { throw Error("failed"); }, CancelToken(), "left"), Error);
}

// A caller waiting behind an abandoned run can leave that wait too, and its work never runs.
TEST(LeavableRun, ACallerWaitingForItsTurnCanLeave)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    CancelSource first;
    auto firstCall = std::async(std::launch::async, [&] {
        runLeavable([&started, released] { started.set_value(); released.wait(); }, first.token(), "left");
    });
    started.get_future().wait();
    first.cancel();
    EXPECT_THROW(firstCall.get(), CancelledError);

    CancelSource second;
    std::atomic<bool> ran{false};
    auto secondCall = std::async(std::launch::async, [&] { runLeavable([&] { ran = true; }, second.token(), "left"); });
    second.cancel();
    EXPECT_THROW(secondCall.get(), CancelledError);
    release.set_value();
    runLeavable([] {}, CancelToken(), "left");      // the gate is free again once the first ends
    EXPECT_FALSE(ran);
}
