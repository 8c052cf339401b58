#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using ostrel::platform::MainQueue;

TEST(MainQueue, CallRunsOnMainThreadAndReturnsItsResult)
{
    std::atomic<bool> finished = false;
    int result = 0;
    std::thread worker([&] {
        result = MainQueue::call([] { return MainQueue::isMainThread() ? 42 : -1; });
        finished = true;
    });
    EXPECT_TRUE(MainQueue::runUntil([&] { return finished.load(); }, std::chrono::seconds(10)));
    worker.join();
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(MainQueue::isMainThread());
}

TEST(MainQueue, CallRethrowsOnTheWorker)
{
    std::atomic<bool> threw = false;
    std::thread worker([&] {
        try {
            MainQueue::call([]() -> int { throw std::logic_error("no"); });
        } catch (const std::logic_error&) {
            threw = true;
        }
    });
    MainQueue::runUntil([&] { return threw.load(); }, std::chrono::seconds(10));
    worker.join();
    EXPECT_TRUE(threw);
}

TEST(MainQueue, PostsRunInOrderWhenDrained)
{
    std::vector<int> order;
    for (int i = 0; i < 5; ++i)
        MainQueue::post([&order, i] { order.push_back(i); });
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(MainQueue::drain(), 5);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainQueue, EveryPostsToTheMainThreadUntilCancelled)
{
    int runs = 0;
    bool onMain = true;
    auto timer = MainQueue::every(std::chrono::milliseconds(5), [&] {
        ++runs;
        onMain = onMain && MainQueue::isMainThread();
    });
    EXPECT_TRUE(MainQueue::runUntil([&] { return runs >= 3; }, std::chrono::seconds(10)));
    timer.cancel();
    EXPECT_TRUE(timer.isCancelled());
    MainQueue::drain();   // what was posted before the cancel
    EXPECT_TRUE(onMain);
}

// A task that queues the next one for ever (a flood of output, each flush bringing the next)
// used to keep the wait inside its first drain: neither `done` nor the deadline was looked at.
TEST(MainQueue, AWaitEndsWhileTasksKeepQueueingMore)
{
    std::atomic<int> runs{0};
    std::atomic<bool> stop{false};
    std::function<void()> again = [&] {
        ++runs;
        if (!stop)
            MainQueue::post(again);
    };
    MainQueue::post(again);
    EXPECT_TRUE(MainQueue::runUntil([&] { return runs > 1000; }, std::chrono::seconds(10)));
    EXPECT_FALSE(MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(50)));
    stop = true;
    MainQueue::drain();
}
