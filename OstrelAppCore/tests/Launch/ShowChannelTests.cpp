#include "OstrelAppCore/Launch/ShowChannel.h"

#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/Paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unistd.h>

using namespace ostrel::core;

TEST(ShowChannel, ASecondStartReachesTheRunningCopy)
{
    EXPECT_EQ(ShowChannel::notificationName("instance-dev"), "ostrel.show.instance-dev");
    EXPECT_EQ(ShowChannel::post("instance-dev"), ShowChannel::Answer::nobody);

    std::mutex mutex;
    std::condition_variable changed;
    int shown = 0;
    {
        ShowChannel channel("instance-dev", [&] {
            std::lock_guard lock(mutex);
            ++shown;
            changed.notify_all();
            return true;
        });
        EXPECT_THROW(ShowChannel("instance-dev", [] { return true; }), ostrel::Error);

        // Callers that send nothing hold neither the next caller nor the channel's end.
        const auto silent = ostrel::git::UnixSocket::connect(ShowChannel::socketPath("instance-dev"), 1);
        const auto alsoSilent = ostrel::git::UnixSocket::connect(ShowChannel::socketPath("instance-dev"), 1);
        ASSERT_TRUE(silent && alsoSilent);

        // A stray message is not a show request.
        const auto stray = ostrel::git::UnixSocket::connect(ShowChannel::socketPath("instance-dev"), 1);
        ASSERT_TRUE(stray);
        ostrel::git::UnixSocket::writeAll(*stray, ostrel::asBytes("ostrel.show.instance-other\n"));
        ::close(*stray);

        EXPECT_EQ(ShowChannel::post("instance-dev"), ShowChannel::Answer::shown);
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return shown == 1; }));
        lock.unlock();
        ::close(*silent);
        ::close(*alsoSilent);
    }
    EXPECT_FALSE(std::filesystem::exists(ShowChannel::socketPath("instance-dev")));
    EXPECT_EQ(shown, 1);
}

// A copy that hears the request but does not show its window (its main thread is stuck) is
// told apart from one that showed it.
TEST(ShowChannel, ACopyThatDoesNotShowItsWindowIsSilent)
{
    ShowChannel channel("instance-dev", [] { return false; });
    EXPECT_EQ(ShowChannel::post("instance-dev", std::chrono::seconds(2)), ShowChannel::Answer::silent);
}

TEST(ShowChannel, TheSocketLivesInTheRuntimeFolderWhenThereIsOne)
{
    const std::filesystem::path runtime = std::getenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(ShowChannel::socketPath("instance-dev"), (runtime / "instance-dev.sock").string());
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(ShowChannel::socketPath("instance-dev"),
              (ostrel::platform::Paths::dataFolder() / "instance-dev.sock").string());
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}
