// The install watcher over a real job store that the test fills as an install would.
#include "OstrelAppCore/Control/InstallWatcher.h"

#include <gtest/gtest.h>

using namespace ostrel;
using namespace ostrel::core;
using Kind = InstallWatcher::Kind;
using Poll = InstallWatcher::Poll;

namespace {

InstallWatcher watching(const ai::CliInstallJobs& jobs)
{
    return InstallWatcher(4, [&jobs] { return jobs.current("claude"); });
}

const Poll Starting{Kind::Working, "Starting the download\u2026"};
const Poll Done{Kind::Finished, ""};

} // namespace

TEST(InstallWatcher, AJobThatNeverShowsUpEndsAfterTheQuietPolls)
{
    ai::CliInstallJobs jobs;
    auto watcher = watching(jobs);
    EXPECT_EQ(watcher.poll(), Starting);
    EXPECT_EQ(watcher.poll(), Starting);
    EXPECT_EQ(watcher.poll(), Starting);
    EXPECT_EQ(watcher.poll(), Done);
}

TEST(InstallWatcher, FollowsTheJobUntilItGoes)
{
    ai::CliInstallJobs jobs;
    auto watcher = watching(jobs);
    EXPECT_EQ(watcher.poll(), Starting);
    EXPECT_EQ(watcher.poll(), Starting);
    ASSERT_TRUE(jobs.start("claude", 52'428'800));
    jobs.update("claude", "downloading", 12'582'912);
    EXPECT_EQ(watcher.poll(), (Poll{Kind::Working, "Downloading\u2026 24%  (12 of 50 MB)"}));
    jobs.update("claude", "checking", 52'428'800);
    EXPECT_EQ(watcher.poll(), (Poll{Kind::Working, "Checking the program\u2026"}));
    jobs.update("claude", "unpacking", 52'428'800);
    EXPECT_EQ(watcher.poll(), (Poll{Kind::Working, "Unpacking\u2026"}));
    // Seen once, then gone: finished at once, whatever the quiet count held.
    jobs.finish("claude");
    EXPECT_EQ(watcher.poll(), Done);
}

TEST(InstallWatcher, FailuresAndStrangeStates)
{
    ai::CliInstallJobs jobs;
    auto watcher = watching(jobs);
    jobs.start("claude", 10);
    jobs.fail("claude", "The download was cut off.");
    EXPECT_EQ(watcher.poll(), (Poll{Kind::Failed, "The download was cut off."}));

    ai::CliInstallJob job{"failed", 0, 0, std::nullopt};
    EXPECT_EQ(InstallWatcher(4, [&] { return job; }).poll(), (Poll{Kind::Failed, "The install didn't finish."}));
    job = {"moving", 0, 0, std::nullopt};
    EXPECT_EQ(InstallWatcher(4, [&] { return job; }).poll(), Done);
}

TEST(InstallWatcher, DescribeTheDownload)
{
    struct Case {
        ai::CliInstallJob job;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"downloading", 3 << 20, 2 << 20, {}}, "Downloading\u2026 100%  (3 of 2 MB)"},
        {{"downloading", 5, 0, {}}, "Downloading\u2026"},
        {{"downloading", 0, -1, {}}, "Downloading\u2026"},
        {{"downloading", 1, 3, {}}, "Downloading\u2026 33%  (0 of 0 MB)"},
        {{"moving", 0, 0, {}}, "moving"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(InstallWatcher::describe(c.job), c.text);
}
