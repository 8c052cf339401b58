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
    EXPECT_FALSE(ShowChannel::post("instance-dev"));          // nobody listens

    std::mutex mutex;
    std::condition_variable changed;
    int shown = 0;
    {
        ShowChannel channel("instance-dev", [&] {
            std::lock_guard lock(mutex);
            ++shown;
            changed.notify_all();
        });
        EXPECT_THROW(ShowChannel("instance-dev", [] {}), ostrel::Error);

        // Callers that send nothing hold neither the next caller nor the channel's end.
        const auto silent = ostrel::git::UnixSocket::connect(ShowChannel::socketPath("instance-dev"), 1);
        const auto alsoSilent = ostrel::git::UnixSocket::connect(ShowChannel::socketPath("instance-dev"), 1);
        ASSERT_TRUE(silent && alsoSilent);

        // A stray message is not a show request.
        const auto stray = ostrel::git::UnixSocket::connect(ShowChannel::socketPath("instance-dev"), 1);
        ASSERT_TRUE(stray);
        ostrel::git::UnixSocket::writeAll(*stray, ostrel::asBytes("ostrel.show.instance-other\n"));
        ::close(*stray);

        EXPECT_TRUE(ShowChannel::post("instance-dev"));
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return shown == 1; }));
        lock.unlock();
        ::close(*silent);
        ::close(*alsoSilent);
    }
    EXPECT_FALSE(std::filesystem::exists(ShowChannel::socketPath("instance-dev")));
    EXPECT_EQ(shown, 1);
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
