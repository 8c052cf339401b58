// The refresh schedule on the main queue with a clock the test moves: debounce, coalescing,
// the activation age, cancelling and a schedule released while it waits.

#include "OstrelAppCore/Realtime/RefreshSchedule.h"
#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ostrel;
using namespace ostrel::core;
using namespace std::chrono_literals;
using platform::MainQueue;

namespace {

struct Runs {
    RefreshSchedule::Clock::time_point now = RefreshSchedule::Clock::time_point(1'000'000s);
    int started = 0;
    int overlapping = 0;
    bool inRun = false;
    std::vector<std::function<void()>> open;   // the runs waiting to finish

    std::shared_ptr<RefreshSchedule> schedule()
    {
        return RefreshSchedule::make(
            [this](std::function<void()> done) {
                if (inRun)
                    ++overlapping;
                inRun = true;
                ++started;
                open.push_back([this, done] {
                    inRun = false;
                    done();
                });
            },
            [this] { return now; });
    }
    void finish()
    {
        ASSERT_FALSE(open.empty());
        auto next = open.front();
        open.erase(open.begin());
        next();
        MainQueue::drain();
    }
};

} // namespace

TEST(RefreshSchedule, ABurstOfChangesGivesOneRunAfterItsQuietTime)
{
    Runs runs;
    const auto schedule = runs.schedule();
    schedule->settle = 0.05;
    for (int i = 0; i < 3; ++i)
        schedule->changeArrived();
    ASSERT_TRUE(MainQueue::runUntil([&] { return runs.started == 1; }, 10s));
    runs.finish();
    EXPECT_FALSE(schedule->isRunning());
    // The earlier two waits were replaced, not queued: nothing more comes.
    EXPECT_FALSE(MainQueue::runUntil([&] { return runs.started > 1; }, 200ms));

    // Cancelled before its quiet time is over, a change causes nothing.
    schedule->changeArrived();
    schedule->cancel();
    EXPECT_FALSE(MainQueue::runUntil([&] { return runs.started > 1; }, 200ms));
}

TEST(RefreshSchedule, RequestsDuringARunFoldIntoOneMoreAndRunsNeverOverlap)
{
    Runs runs;
    const auto schedule = runs.schedule();
    schedule->minutePassed();
    MainQueue::drain();
    ASSERT_EQ(runs.started, 1);
    for (int i = 0; i < 3; ++i)
        schedule->minutePassed();
    runs.now += 60s;
    schedule->focused();
    MainQueue::drain();
    EXPECT_EQ(runs.started, 1);
    runs.finish();
    EXPECT_EQ(runs.started, 2);   // one more for all four
    runs.finish();
    EXPECT_EQ(runs.started, 2);
    EXPECT_FALSE(schedule->isRunning());
    EXPECT_EQ(runs.overlapping, 0);
}

TEST(RefreshSchedule, ActivationRefreshesOnlyPastTheAge)
{
    Runs runs;
    const auto schedule = runs.schedule();
    // A new schedule counts as freshly refreshed.
    runs.now += 19s;
    schedule->focused();
    runs.now += 1s;   // exactly the age: not yet
    schedule->focused();
    MainQueue::drain();
    EXPECT_EQ(runs.started, 0);
    runs.now += 1ms;
    schedule->focused();
    MainQueue::drain();
    ASSERT_EQ(runs.started, 1);
    runs.finish();
    // The age counts from when the last run began.
    runs.now += 20s;
    schedule->focused();
    MainQueue::drain();
    EXPECT_EQ(runs.started, 1);
}

TEST(RefreshSchedule, AScheduleReleasedWhileItWaitsDoesNothing)
{
    Runs runs;
    auto schedule = runs.schedule();
    schedule->settle = 0.02;
    schedule->changeArrived();
    schedule.reset();
    EXPECT_FALSE(MainQueue::runUntil([&] { return runs.started > 0; }, 200ms));

    auto kept = runs.schedule();
    for (double bad : {-0.1, std::nan(""), HUGE_VAL}) {
        kept->settle = bad;
        EXPECT_THROW(kept->changeArrived(), std::invalid_argument);
    }
}
