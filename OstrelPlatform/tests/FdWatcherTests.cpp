#include "OstrelPlatform/FdWatcher.h"

#include "OstrelPlatform/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using ostrel::platform::FdWatcher;
using ostrel::platform::SerialQueue;

namespace {

// A count that tests wait on with a deadline.
class Counter {
public:
    void add()
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_value;
        }
        m_wake.notify_all();
    }
    int value()
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    bool waitForAtLeast(int n, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_wake.wait_for(lock, limit, [&] { return m_value >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_value = 0;
};

class Pipe {
public:
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    void write(const std::string& bytes) { ASSERT_EQ(::write(writeEnd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void closeRead()
    {
        if (readEnd >= 0)
            ::close(std::exchange(readEnd, -1));
    }
    void closeWrite()
    {
        if (writeEnd >= 0)
            ::close(std::exchange(writeEnd, -1));
    }
    int readEnd = -1;
    int writeEnd = -1;
};

// Reads at most `limit` bytes; a call that finds nothing to read counts as spurious.
struct Reader {
    int fd;
    size_t limit;
    std::string received;
    int spurious = 0;
    bool sawEnd = false;
    void readOnce()
    {
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, std::min(limit, sizeof buffer));
        if (n > 0)
            received.append(buffer, size_t(n));
        else if (n == 0)
            sawEnd = true;
        else if (errno == EAGAIN)
            ++spurious;
    }
};

} // namespace

TEST(FdWatcher, CallsItsHandlerOnTheQueueUntilTheInputIsRead)
{
    SerialQueue queue("ostrel.test.reader");
    Pipe pipe;
    Reader reader{pipe.readEnd, 4};
    Counter calls;
    std::atomic<int> offQueue = 0;
    FdWatcher watcher(pipe.readEnd, queue, [&] {
        if (!queue.isCurrent())
            ++offQueue;
        reader.readOnce();
        calls.add();
    });
    pipe.write("hello world");          // 11 bytes, 4 a call: three calls
    ASSERT_TRUE(calls.waitForAtLeast(3, 10s));
    watcher.cancel();
    queue.sync([] {});
    EXPECT_EQ(reader.received, "hello world");
    EXPECT_EQ(reader.spurious, 0);
    EXPECT_EQ(offQueue.load(), 0);
}

TEST(FdWatcher, DoesNotCallAgainBeforeTheHandlerReturns)
{
    // The handler sits on unread input for a while: a watcher that kept polling the readable
    // descriptor meanwhile would queue more calls, which then find nothing to read.
    SerialQueue queue("ostrel.test.reader");
    Pipe pipe;
    Reader reader{pipe.readEnd, 64};
    Counter calls;
    FdWatcher watcher(pipe.readEnd, queue, [&] {
        calls.add();
        if (calls.value() == 1) {
            Counter never;
            never.waitForAtLeast(1, 100ms);
        }
        reader.readOnce();
    });
    pipe.write("x");
    ASSERT_TRUE(calls.waitForAtLeast(1, 10s));
    queue.sync([] {});
    pipe.write("y");
    ASSERT_TRUE(calls.waitForAtLeast(2, 10s));
    watcher.cancel();
    queue.sync([] {});
    EXPECT_EQ(reader.received, "xy");
    EXPECT_EQ(reader.spurious, 0);
    EXPECT_EQ(calls.value(), 2);
}

TEST(FdWatcher, CancelWaitsForTheRunningHandler)
{
    SerialQueue queue("ostrel.test.reader");
    Pipe pipe;
    Counter entered, release;
    std::atomic<bool> handlerDone = false;
    FdWatcher watcher(pipe.readEnd, queue, [&] {
        entered.add();
        release.waitForAtLeast(1, 30s);
        handlerDone = true;
    });
    pipe.write("x");
    ASSERT_TRUE(entered.waitForAtLeast(1, 10s));
    Counter cancelReturned;
    bool doneWhenCancelReturned = false;
    std::thread canceller([&] {
        watcher.cancel();
        doneWhenCancelReturned = handlerDone;
        cancelReturned.add();
    });
    // A cancel that does not wait returns within this window while the handler still runs.
    EXPECT_FALSE(cancelReturned.waitForAtLeast(1, 100ms));
    release.add();
    canceller.join();
    EXPECT_TRUE(doneWhenCancelReturned);
}

TEST(FdWatcher, AfterCancelOnlyTheCancelHandlerRunsOnTheQueue)
{
    SerialQueue queue("ostrel.test.reader");
    Pipe pipe;
    Reader reader{pipe.readEnd, 64};
    Counter calls;
    int cancelRuns = 0;
    bool cancelOnQueue = false;
    int callsAtCancel = -1;
    FdWatcher watcher(pipe.readEnd, queue, [&] {
        reader.readOnce();
        calls.add();
    }, [&] {
        ++cancelRuns;
        cancelOnQueue = queue.isCurrent();
        callsAtCancel = calls.value();
    });
    pipe.write("a");
    ASSERT_TRUE(calls.waitForAtLeast(1, 10s));
    watcher.cancel();
    watcher.cancel();                  // a second cancel does nothing
    pipe.write("b");                   // readable again, but nobody is called for it
    queue.sync([] {});
    EXPECT_EQ(reader.received, "a");
    EXPECT_EQ(cancelRuns, 1);
    EXPECT_TRUE(cancelOnQueue);
    EXPECT_EQ(callsAtCancel, 1);
    EXPECT_EQ(calls.value(), 1);
    EXPECT_TRUE(watcher.isCancelled());
}

TEST(FdWatcher, SuspendHoldsInputUntilResume)
{
    SerialQueue queue("ostrel.test.reader");
    Pipe pipe;
    Reader reader{pipe.readEnd, 64};
    Counter calls;
    FdWatcher watcher(pipe.readEnd, queue, [&] {
        reader.readOnce();
        calls.add();
    });
    watcher.suspend();
    pipe.write("held");
    EXPECT_FALSE(calls.waitForAtLeast(1, 100ms));
    watcher.resume();
    ASSERT_TRUE(calls.waitForAtLeast(1, 10s));
    watcher.cancel();
    queue.sync([] {});
    EXPECT_EQ(reader.received, "held");
}

TEST(FdWatcher, HandlerMayCancelItselfAtEndOfInput)
{
    SerialQueue queue("ostrel.test.reader");
    Pipe pipe;
    Reader reader{pipe.readEnd, 64};
    Counter cancelled;
    std::unique_ptr<FdWatcher> watcher;
    queue.sync([&] {
        watcher = std::make_unique<FdWatcher>(pipe.readEnd, queue, [&] {
            reader.readOnce();
            if (reader.sawEnd)
                watcher->cancel();     // on its own queue: must not wait for itself
        }, [&] { cancelled.add(); });
    });
    pipe.write("last words");
    pipe.closeWrite();
    ASSERT_TRUE(cancelled.waitForAtLeast(1, 10s));
    queue.sync([] {});
    EXPECT_EQ(reader.received, "last words");
    EXPECT_EQ(reader.spurious, 0);
    watcher.reset();
}

// A writer that found the pipe full waits for room instead of trying on a timer: its handler
// runs only once the reader has made some.
TEST(FdWatcher, AWritableWatcherRunsOnceThereIsRoom)
{
    SerialQueue queue("ostrel.test.writer");
    Pipe pipe;
    const std::string block(4096, 'x');
    while (::write(pipe.writeEnd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    Counter calls;
    FdWatcher watcher(pipe.writeEnd, queue, FdWatcher::Event::Writable, [&] {
        calls.add();
        watcher.suspend();          // nothing more to write
    });
    EXPECT_FALSE(calls.waitForAtLeast(1, 100ms)) << "a full pipe has no room";
    char sink[65536];
    while (::read(pipe.readEnd, sink, sizeof sink) > 0) {
    }
    ASSERT_TRUE(calls.waitForAtLeast(1, 10s));
    watcher.cancel();
    queue.sync([] {});
    EXPECT_EQ(calls.value(), 1);
}
