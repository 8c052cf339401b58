#include "OstrelAppCore/Guide/NativeFraming.h"

#include "OstrelPlatform/Alarms.h"
#include "testsupport/Blocked.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrel::core;
using ostrel::ai::JSON;
using ostrel::ai::JSONObject;
using Failure = NativeFraming::Failure;
namespace platform = ostrel::platform;
namespace testsupport = ostrel::testsupport;

namespace {

// Both ends of a pipe or a socket pair, closed on destruction.
struct Channel {
    int read = -1;
    int write = -1;
    Channel(int r, int w) : read(r), write(w) {}
    Channel(Channel&& other) noexcept : read(std::exchange(other.read, -1)), write(std::exchange(other.write, -1)) {}
    Channel(const Channel&) = delete;
    static Channel pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        return {fds[0], fds[1]};
    }
    static Channel sockets()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        return {fds[0], fds[1]};
    }
    void send(const std::vector<uint8_t>& bytes) const
    {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(write, bytes.data() + done, bytes.size() - done);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    }
    void closeWriter()
    {
        ::close(write);
        write = -1;
    }
    ~Channel()
    {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
};

std::vector<uint8_t> header(uint32_t length)
{
    return {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
}

JSONObject messageOfLength(size_t textLength)
{
    // {"a":"…"} is eight bytes around the text.
    return JSONObject{{"a", JSON(std::string(textLength - 8, 'x'))}};
}

} // namespace

TEST(NativeFraming, EachWayAReadEnds)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        Failure failure;
    };
    std::vector<uint8_t> shortBody = header(10);
    shortBody.insert(shortBody.end(), 6, 'x');
    const std::vector<Case> cases = {
        {"nothing", {}, Failure::Closed},
        {"half a header", {0x02, 0x00}, Failure::Truncated},
        {"empty frame", header(0), Failure::Empty},
        {"short body", shortBody, Failure::Truncated},
    };
    for (const auto& c : cases) {
        for (auto make : {&Channel::pipe, &Channel::sockets}) {
            Channel channel = make();
            channel.send(c.input);
            channel.closeWriter();
            FdSource source(channel.read, {});
            const auto frame = NativeFraming::read(source, NativeFraming::maxIncoming);
            EXPECT_EQ(frame.failure, c.failure) << c.name;
            EXPECT_FALSE(frame.bytes) << c.name;
        }
    }
}

TEST(NativeFraming, ReadsUpToTheLimitAndLeavesALargerBodyUnread)
{
    for (const uint32_t length : {uint32_t(NativeFraming::maxIncoming), uint32_t(NativeFraming::maxIncoming + 1)}) {
        Channel channel = Channel::sockets();
        std::vector<uint8_t> frame = header(length);
        frame.push_back('{');
        frame.insert(frame.end(), length - 2, ' ');
        frame.push_back('}');
        frame.push_back('!');   // the next frame's first byte
        // The writer closes its end once it has sent the frame, and the reads give up after a
        // deadline, so a reader that ignored the limit fails here instead of waiting for ever.
        std::thread writer([&] {
            channel.send(frame);
            channel.closeWriter();
        });
        platform::CancelSource giveUp;
        const auto alarm = platform::Alarms::shared().at(std::chrono::steady_clock::now() + std::chrono::seconds(60),
                                                         [&giveUp] { giveUp.cancel(); });
        FdSource source(channel.read, giveUp.token());
        const auto read = NativeFraming::read(source, NativeFraming::maxIncoming);
        if (length <= NativeFraming::maxIncoming) {
            ASSERT_EQ(read.failure, Failure::None);
            EXPECT_EQ(read.bytes->size(), length);
            EXPECT_EQ(source.readBytes(1), std::vector<uint8_t>{'!'});
        } else {
            EXPECT_EQ(read.failure, Failure::TooLarge);
            EXPECT_EQ(source.readBytes(1), std::vector<uint8_t>{'{'});
            std::vector<uint8_t> rest = source.readBytes(length);   // drain so the writer ends
            EXPECT_EQ(rest.size(), length);
            EXPECT_EQ(rest.empty() ? 0 : rest.back(), '!');
        }
        writer.join();
        platform::Alarms::shared().cancel(alarm);
    }

    Channel empty = Channel::pipe();
    empty.send({0, 0, 0, 0, 'n', 'x'});
    FdSource source(empty.read, {});
    EXPECT_EQ(NativeFraming::read(source, 100).failure, Failure::Empty);
    EXPECT_EQ(source.readBytes(2), (std::vector<uint8_t>{'n', 'x'}));
    EXPECT_TRUE(source.readBytes(0).empty());
}

// The reads wait with no limit of their own, so only the stop's wake can end them.
TEST(NativeFraming, AStopEndsTheWaitOnQuietInput)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> sent;
        Failure failure;
    };
    const Case cases[] = {
        {"quiet input", {}, Failure::Closed},
        // What had come is kept, and no more is waited for.
        {"halfway through a header", {0x05}, Failure::Truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Channel channel = Channel::sockets();
        channel.send(c.sent);
        platform::CancelSource stop;
        FdSource source(channel.read, stop.token());
        auto reading = testsupport::startBlocked([&] { return NativeFraming::read(source, 100).failure; });
        stop.cancel();
        const bool woken = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!woken)
            channel.closeWriter();   // ends the read, so the failure ends the test
        ASSERT_TRUE(woken) << "the stop did not wake the read";
        EXPECT_EQ(reading.get(), c.failure);
    }
    // Stopped before the read: nothing is read, even what is there.
    Channel loud = Channel::pipe();
    loud.send(header(1));
    platform::CancelSource stopped;
    stopped.cancel();
    FdSource source(loud.read, stopped.token());
    EXPECT_EQ(NativeFraming::read(source, 100).failure, Failure::Closed);
}

TEST(NativeFraming, PacksWholeFramesAndRefusesOversizedOnes)
{
    const auto packed = NativeFraming::pack(messageOfLength(300));
    ASSERT_EQ(packed.size(), 304u);
    EXPECT_EQ(std::vector<uint8_t>(packed.begin(), packed.begin() + 4), (std::vector<uint8_t>{0x2C, 0x01, 0x00, 0x00}));
    EXPECT_EQ(NativeFraming::pack(messageOfLength(NativeFraming::maxOutgoing)).size(), NativeFraming::maxOutgoing + 4);
    EXPECT_THROW(NativeFraming::pack(messageOfLength(NativeFraming::maxOutgoing + 1)), NativeFraming::TooLarge);

    Channel channel = Channel::sockets();
    EXPECT_FALSE(NativeFraming::write(channel.write, messageOfLength(NativeFraming::maxOutgoing + 1)));
    const JSONObject hello{{"type", JSON("hello")}, {"v", JSON(1)}};
    ASSERT_TRUE(NativeFraming::write(channel.write, hello));
    FdSource source(channel.read, {});
    const auto frame = NativeFraming::read(source, NativeFraming::maxIncoming);
    ASSERT_EQ(frame.failure, Failure::None);
    EXPECT_EQ(std::string(frame.bytes->begin(), frame.bytes->end()), "{\"type\":\"hello\",\"v\":1}");
}

TEST(NativeFraming, AWriteToAReaderThatHasGoneFails)
{
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (auto make : {&Channel::pipe, &Channel::sockets}) {
        Channel channel = make();
        ::close(channel.read);
        channel.read = -1;
        EXPECT_FALSE(NativeFraming::write(channel.write, messageOfLength(100)));
    }
    std::signal(SIGPIPE, previous);
}
