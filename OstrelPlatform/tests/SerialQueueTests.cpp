#include "OstrelPlatform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <pthread.h>

using namespace std::chrono_literals;
using ostrel::platform::ScheduledTask;
using ostrel::platform::SerialQueue;
using ostrel::platform::threadNameFor;

namespace {

// A flag a test can wait for with a deadline.
class Signal {
public:
    // Notifies under the lock: a waiter that sees the flag may destroy the Signal at once,
    // which must not happen while set() is still inside notify_all().
    void set()
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
        m_wake.notify_all();
    }
    bool waitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, limit, [&] { return m_set; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_set = false;
};

std::string currentThreadName()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

} // namespace

TEST(SerialQueue, RunsTasksInOrderOnItsOwnNamedThread)
{
    SerialQueue queue("ostrel.ssh.connection");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::string name;
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == 0)
                name = currentThreadName();
            EXPECT_TRUE(queue.isCurrent());
        });
    }
    queue.sync([] {});
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_EQ(name, "ssh.connection");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.label(), "ostrel.ssh.connection");
}

TEST(SerialQueue, ThreadNamesFitLinuxLimit)
{
    struct Case { const char* label; const char* name; };
    const Case cases[] = {
        {"ostrel.ssh.connection", "ssh.connection"},
        {"ostrel.session.reader.telnet", "n.reader.telnet"},
        {"short", "short"},
        {"ostrel.", "ostrel."},
        {"exactly15bytes!", "exactly15bytes!"},
        // "é" is two bytes; a cut inside it moves forward to the next character.
        {"xxxxxxxxé1234567890123", "é1234567890123"},
        {"xxxxxxxxé12345678901234", "12345678901234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto name = threadNameFor(c.label);
        EXPECT_EQ(name, c.name);
        EXPECT_LE(name.size(), 15u);
    }
}

TEST(SerialQueue, SyncReturnsWaitsForEarlierTasksAndRethrows)
{
    SerialQueue queue("ostrel.test");
    std::vector<int> order;
    queue.async([&] { order.push_back(1); });
    const int result = queue.sync([&] {
        order.push_back(2);
        return 42;
    });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_THROW(queue.sync([]() -> int { throw std::logic_error("boom"); }), std::logic_error);
    // A move-only task is accepted.
    auto owned = std::make_unique<int>(7);
    EXPECT_EQ(queue.sync([p = std::move(owned)] { return *p; }), 7);
}

TEST(SerialQueue, SyncFromInsideTheQueueRunsInline)
{
    SerialQueue queue("ostrel.test");
    std::vector<int> order;
    auto done = std::make_shared<Signal>();
    queue.async([&] {
        order.push_back(1);
        queue.sync([&] { order.push_back(2); });   // would deadlock if queued behind this task
        order.push_back(3);
        done->set();
    });
    ASSERT_TRUE(done->waitFor(10s));
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, DestructionRunsWhatWasQueuedAndDropsWhatIsNotDue)
{
    std::atomic<int> ran = 0;
    std::atomic<bool> lateRan = false;
    Signal release;
    {
        SerialQueue queue("ostrel.test");
        queue.async([&] { release.waitFor(10s); });   // holds the queue while the rest piles up
        for (int i = 0; i < 100; ++i)
            queue.async([&, i] {
                ++ran;
                if (i == 99)   // tasks queued by a task during shutdown run too
                    queue.async([&] { ++ran; });
            });
        queue.after(1h, [&] { lateRan = true; });
        release.set();
    }
    EXPECT_EQ(ran.load(), 101);
    EXPECT_FALSE(lateRan);
}

TEST(SerialQueue, ReleasedOnItsOwnThreadFinishesWithoutDeadlock)
{
    auto queue = std::make_shared<SerialQueue>("ostrel.test");
    auto finished = std::make_shared<Signal>();
    auto queued = std::make_shared<Signal>();
    auto after = std::make_shared<std::atomic<bool>>(false);
    SerialQueue* raw = queue.get();
    // The release waits until the second task is in: without the gate a loaded machine could
    // run it first, and the second async() would then be called on a destroyed queue.
    raw->async([queue = std::move(queue), queued]() mutable {
        queued->waitFor(10s);
        queue.reset();
    });
    raw->async([after, finished] {   // queued before the release: still runs
        *after = true;
        finished->set();
    });
    queued->set();                   // `raw` is not touched after this
    ASSERT_TRUE(finished->waitFor(10s));
    EXPECT_TRUE(*after);
}

TEST(SerialQueue, DelayedTasksRunByDueTimeAndNotBeforeIt)
{
    SerialQueue queue("ostrel.test");
    std::vector<int> order;
    Signal done;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration firstAt{};
    queue.after(120ms, [&] {
        order.push_back(2);
        done.set();
    });
    queue.after(40ms, [&] {
        firstAt = std::chrono::steady_clock::now() - start;
        order.push_back(1);
    });
    queue.async([&] { order.push_back(0); });
    ASSERT_TRUE(done.waitFor(10s));
    queue.sync([] {});
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_GE(firstAt, 40ms);
}

TEST(SerialQueue, CancelledDelayedTaskNeverRunsAndReleasesItsCaptures)
{
    SerialQueue queue("ostrel.test");
    std::atomic<bool> cancelledRan = false;
    auto held = std::make_shared<int>(1);
    ScheduledTask task = queue.after(30ms, [&, held] { cancelledRan = true; });
    EXPECT_FALSE(task.isCancelled());
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    EXPECT_EQ(held.use_count(), 1);   // the captured copy went with the cancel
    Signal sentinel;
    queue.after(90ms, [&] { sentinel.set(); });   // due after the cancelled one
    ASSERT_TRUE(sentinel.waitFor(10s));
    EXPECT_FALSE(cancelledRan);
    EXPECT_TRUE(ScheduledTask{}.isCancelled());
}

TEST(SerialQueue, RepeatingTaskRunsUntilCancelledFromInside)
{
    SerialQueue queue("ostrel.test");
    int runs = 0;
    Signal stopped;
    ScheduledTask repeating;
    queue.sync([&] {
        repeating = queue.every(5ms, [&] {
            EXPECT_TRUE(queue.isCurrent());
            if (++runs == 3) {
                repeating.cancel();
                stopped.set();
            }
        });
    });
    ASSERT_TRUE(stopped.waitFor(10s));
    Signal later;
    queue.after(50ms, [&] { later.set(); });   // long enough for several more periods
    ASSERT_TRUE(later.waitFor(10s));
    EXPECT_EQ(queue.sync([&] { return runs; }), 3);
}
