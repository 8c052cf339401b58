#include "OstrelPlatform/PollWait.h"

#include "testsupport/Blocked.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include <unistd.h>

using namespace ostrel::platform;
using namespace std::chrono_literals;

namespace {

struct Pipe {
    int read = -1, write = -1;
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        ::close(read);
        ::close(write);
    }
};

} // namespace

TEST(PollWait, EndsAsReadyTimedOutOrCancelled)
{
    Pipe quiet, loud;
    ASSERT_EQ(::write(loud.write, "x", 1), 1);
    CancelSource cancelled;
    cancelled.cancel();
    struct Case {
        const char* name;
        int fd;
        Deadline deadline;
        CancelToken cancel;
        WaitEnd end;
    };
    const Case cases[] = {
        {"ready, no token", loud.read, Clock::now() + 30s, {}, WaitEnd::Ready},
        {"ready at a deadline already passed", loud.read, Clock::now() - 1s, CancelSource().token(), WaitEnd::Ready},
        {"nothing before the deadline", quiet.read, Clock::now() + 20ms, CancelSource().token(), WaitEnd::TimedOut},
        {"a cancel wins over a ready descriptor", loud.read, Clock::now() + 30s, cancelled.token(), WaitEnd::Cancelled},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(waitReady(row.fd, POLLIN, row.deadline, row.cancel), row.end);
    }
}

// Past the few entries kept without allocating, each descriptor still gets its own events.
TEST(PollWait, ReportsWhichOfManyDescriptorsIsReady)
{
    std::array<Pipe, 6> pipes;
    ASSERT_EQ(::write(pipes[4].write, "x", 1), 1);
    std::vector<pollfd> fds;
    for (const auto& pipe : pipes)
        fds.push_back(pollfd{pipe.read, POLLIN, 0});
    PollWait wait(CancelSource().token());
    ASSERT_EQ(wait.poll(fds, Clock::now() + 30s), WaitEnd::Ready);
    for (size_t i = 0; i < fds.size(); ++i)
        EXPECT_EQ(fds[i].revents != 0, i == 4) << i;
}

// A wait with no deadline, already asleep in the kernel, is woken by the cancel itself.
TEST(PollWait, ACancelWakesAWaitThatIsAlreadyAsleep)
{
    Pipe quiet;
    CancelSource source;
    auto waiting = ostrel::testsupport::startBlocked([&] {
        PollWait wait(source.token());
        const WaitEnd first = wait.wait(quiet.read, POLLIN, Deadline::max());
        // The same wait object again: a cancelled token ends every later wait at once.
        return std::pair(first, wait.wait(quiet.read, POLLIN, Deadline::max()));
    });
    source.cancel();
    const bool woken = waiting.wait_for(30s) == std::future_status::ready;
    if (!woken) {
        ASSERT_EQ(::write(quiet.write, "x", 1), 1);   // frees the waiter, so the failure ends the test
    }
    ASSERT_TRUE(woken) << "the cancel did not wake the wait";
    EXPECT_EQ(waiting.get(), std::pair(WaitEnd::Cancelled, WaitEnd::Cancelled));
}

// A pool's waiters share one wake: one cancel ends every one of them, each asleep with no
// deadline of its own.
TEST(PollWait, OneSharedWakeEndsEveryWaiter)
{
    Pipe quiet;
    CancelSource source;
    CancelWake wake(source.token());
    std::vector<std::future<WaitEnd>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(ostrel::testsupport::startBlocked([&] {
            PollWait wait(source.token(), wake.fd());
            return wait.wait(quiet.read, POLLIN, Deadline::max());
        }));
    source.cancel();
    bool woken = true;
    for (auto& one : waiting)
        woken = woken && one.wait_for(30s) == std::future_status::ready;
    if (!woken) {
        ASSERT_EQ(::write(quiet.write, "x", 1), 1);   // frees the waiters, so the failure ends the test
    }
    ASSERT_TRUE(woken) << "the cancel did not wake every wait";
    for (auto& one : waiting)
        EXPECT_EQ(one.get(), WaitEnd::Cancelled);
}
