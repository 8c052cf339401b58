#include "OstrelPlatform/TaskPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using ostrel::platform::TaskPool;

namespace {

// A gate that blocked tasks wait at until the test opens it.
class Gate {
public:
    void open()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_wake.notify_all();
    }
    bool waitFor(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, limit, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_open = false;
};

} // namespace

TEST(TaskPool, RunCarriesResultsAndExceptionsInItsFuture)
{
    TaskPool pool(2);
    auto value = pool.run([] { return std::string("done"); });
    auto failure = pool.run([]() -> int { throw std::out_of_range("no"); });
    auto owned = pool.run([p = std::make_unique<int>(5)] { return *p; });
    EXPECT_EQ(value.get(), "done");
    EXPECT_THROW(failure.get(), std::out_of_range);
    EXPECT_EQ(owned.get(), 5);
    EXPECT_NE(pool.run([] { return std::this_thread::get_id(); }).get(), std::this_thread::get_id());
}

TEST(TaskPool, NewTaskDoesNotWaitBehindBlockedOnes)
{
    TaskPool pool(8);
    Gate gate;
    std::vector<std::future<bool>> blocked;
    for (int i = 0; i < 5; ++i)
        blocked.push_back(pool.run([&] { return gate.waitFor(30s); }));
    auto quick = pool.run([] { return 1; });
    ASSERT_EQ(quick.wait_for(10s), std::future_status::ready);
    gate.open();
    for (auto& b : blocked)
        EXPECT_TRUE(b.get());
}

TEST(TaskPool, NeverRunsMoreThanItsBound)
{
    TaskPool pool(3);
    std::atomic<int> running = 0, peak = 0;
    std::vector<std::future<void>> all;
    for (int i = 0; i < 40; ++i)
        all.push_back(pool.run([&] {
            const int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            --running;
        }));
    for (auto& f : all)
        f.get();
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 1);
}

TEST(TaskPool, DestructionRunsQueuedTasks)
{
    std::atomic<int> ran = 0;
    Gate gate;
    {
        TaskPool pool(1);
        pool.post([&] { gate.waitFor(10s); });
        for (int i = 0; i < 50; ++i)
            pool.post([&] { ++ran; });
        gate.open();
    }
    EXPECT_EQ(ran.load(), 50);
}
