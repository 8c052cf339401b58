#include "OstrelPlatform/Channel.h"
#include "OstrelPlatform/CancelToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>

using namespace ostrel::platform;
using ostrel::CancelledError;
using ostrel::Error;
using ostrel::TimeoutError;

TEST(Channel, ValuesInOrderThenTheErrorOnceThenTheEnd)
{
    auto [sender, channel] = Channel<int>::open();
    EXPECT_TRUE(sender.send(1));
    EXPECT_TRUE(sender.send(2));
    sender.fail(std::make_exception_ptr(Error("broken")));
    EXPECT_FALSE(sender.send(3));
    EXPECT_EQ(channel.next(), 1);
    EXPECT_EQ(channel.next(), 2);
    EXPECT_THROW(channel.next(), Error);
    EXPECT_EQ(channel.next(), std::nullopt);
}

TEST(Channel, TerminationRunsOnceForEveryWayTheStreamEnds)
{
    enum class End { Finish, Close, CancelledWait, SenderDropped };
    for (const End end : {End::Finish, End::Close, End::CancelledWait, End::SenderDropped}) {
        SCOPED_TRACE(int(end));
        auto [sender, channel] = Channel<std::string>::open();
        int runs = 0;
        sender.onTermination([&] { ++runs; });
        switch (end) {
        case End::Finish:
            sender.finish();
            EXPECT_EQ(channel.next(), std::nullopt);
            break;
        case End::Close:
            channel.close();
            EXPECT_FALSE(sender.send("late"));
            break;
        case End::CancelledWait: {
            CancelSource cancel;
            cancel.cancel();
            EXPECT_THROW(channel.next(cancel.token()), CancelledError);
            EXPECT_EQ(channel.next(), std::nullopt);
            EXPECT_FALSE(sender.send("late"));
            break;
        }
        case End::SenderDropped: {
            auto gone = std::move(sender);
            { auto drop = std::move(gone); }
            EXPECT_THROW(channel.next(), Error);   // a cut-off stream is not a whole one
            break;
        }
        }
        EXPECT_EQ(runs, 1);
        if (end == End::SenderDropped)
            continue;
        EXPECT_TRUE(sender.isTerminated());
        int late = 0;
        sender.onTermination([&] { ++late; });
        EXPECT_EQ(late, 1);     // set after the end: runs at once
    }
}

TEST(Channel, WaitingValuesComeBeforeACancelledWait)
{
    auto [sender, channel] = Channel<int>::open();
    sender.send(1);
    CancelSource cancel;
    cancel.cancel();
    EXPECT_EQ(channel.next(cancel.token()), 1);
    EXPECT_THROW(channel.next(cancel.token()), CancelledError);
}

TEST(Channel, ConsumerOnAnotherThreadLosesNothing)
{
    auto [sender, channel] = Channel<int>::open();
    constexpr int Count = 200000;
    std::thread producer([&, s = std::move(sender)]() mutable {
        for (int i = 0; i < Count; ++i)
            s.send(i);
        s.finish();
    });
    long long sum = 0;
    int count = 0;
    while (auto value = channel.next()) {
        sum += *value;
        ++count;
    }
    producer.join();
    EXPECT_EQ(count, Count);
    EXPECT_EQ(sum, (long long)Count * (Count - 1) / 2);
}

TEST(Channel, ProducerWaitsForRoomUntilTheConsumerReads)
{
    auto [sender, channel] = Channel<std::string>::open([](const std::string& s) { return s.size(); });
    sender.send(std::string(100, 'x'));
    EXPECT_TRUE(sender.waitForRoom(100));           // at the bound is room enough
    std::atomic<bool> roomed{false};
    std::latch waiting(1);
    std::thread producer([&] {
        sender.send("y");
        waiting.count_down();
        roomed = sender.waitForRoom(50);
    });
    waiting.wait();
    EXPECT_EQ(channel.next()->size(), 100u);        // frees the room the producer waits for
    producer.join();
    EXPECT_TRUE(roomed);
    // A consumer that leaves wakes a waiting producer with false.
    sender.send(std::string(100, 'z'));
    std::thread blocked([&] { roomed = sender.waitForRoom(10); });
    channel.close();
    blocked.join();
    EXPECT_FALSE(roomed);
}

TEST(Channel, AReadThatTimesOutEndsTheStream)
{
    auto [sender, channel] = Channel<int>::open();
    bool terminated = false;
    sender.onTermination([&] { terminated = true; });
    EXPECT_THROW(withTimeoutAwaited(std::chrono::milliseconds(5), {}, [&](const CancelToken& t) { return channel.next(t); }),
                 TimeoutError);
    EXPECT_TRUE(terminated);
    EXPECT_EQ(channel.next(), std::nullopt);
    EXPECT_FALSE(sender.send(1));
}

TEST(Channel, PullingMakesValuesOnTheConsumersThread)
{
    auto holder = std::make_shared<int>(0);
    std::weak_ptr<int> held = holder;
    const auto consumer = std::this_thread::get_id();
    int made = 0;
    auto channel = Channel<int>::pulling([&, holder = std::move(holder)](const CancelToken&) -> std::optional<int> {
        EXPECT_EQ(std::this_thread::get_id(), consumer);
        if (made == 2)
            throw Error("stopped");
        return ++made;
    });
    EXPECT_EQ(channel.next(), 1);
    EXPECT_EQ(channel.next(), 2);
    EXPECT_THROW(channel.next(), Error);
    EXPECT_EQ(channel.next(), std::nullopt);
    EXPECT_TRUE(held.expired());       // what the source held went with its end

    auto endless = Channel<int>::pulling([](const CancelToken&) { return std::optional<int>(7); });
    EXPECT_EQ(endless.next(), 7);
    endless.close();
    EXPECT_EQ(endless.next(), std::nullopt);
}
