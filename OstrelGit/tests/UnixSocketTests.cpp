#include "OstrelGit/UnixSocket.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/Paths.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <utility>
#include <fstream>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrel::git;
namespace fs = std::filesystem;

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair()
    {
        ::close(a);
        if (b >= 0)
            ::close(b);
    }
    void send(std::string_view text) { EXPECT_TRUE(UnixSocket::writeAll(a, ostrel::asBytes(text))); }
    void closeWriter() { ::close(a); a = ::dup(b); }   // keep `a` valid for the destructor
};

std::string pathOfLength(const fs::path& folder, size_t bytes)
{
    std::string path = (folder / "").string();
    path += std::string(bytes - path.size() - 2, 'x') + "\u00e9";   // ends in a two-byte letter
    return path;
}

} // namespace

TEST(UnixSocket, PathLimitCountsBytes)
{
    ostrel::testsupport::TempDir dir;
    EXPECT_NO_THROW(UnixSocket::address(pathOfLength(dir.path(), UnixSocket::MaxPathBytes)));
    const std::string tooLong = pathOfLength(dir.path(), UnixSocket::MaxPathBytes + 1);
    try {
        UnixSocket::address(tooLong);
        FAIL();
    } catch (const UnixSocket::SocketError& e) {
        EXPECT_EQ(std::string(e.what()), "The socket path is too long for Linux (108 bytes, the limit is 107): " + tooLong);
    }
    EXPECT_EQ(UnixSocket::connect(tooLong, 1), std::nullopt);
}

TEST(UnixSocket, ListenMakesPrivateFilesAndReplacesOnlyStaleOnes)
{
    const fs::path path = ostrel::platform::Paths::privateTemp() / "new/inner/test.sock";
    const int server = UnixSocket::listen(path.string(), "busy");
    EXPECT_EQ(ostrel::platform::Files::modeOf(path.parent_path()), 0700u);
    EXPECT_EQ(ostrel::platform::Files::modeOf(path), 0600u);

    // A live server is left alone.
    try {
        UnixSocket::listen(path.string(), "Another copy is serving.");
        FAIL();
    } catch (const UnixSocket::SocketError& e) {
        EXPECT_STREQ(e.what(), "Another copy is serving.");
    }
    EXPECT_TRUE(fs::exists(path));
    ::close(::accept(server, nullptr, nullptr));   // the probe's connection

    const auto client = UnixSocket::connect(path.string(), 1);
    ASSERT_TRUE(client);
    const int accepted = ::accept(server, nullptr, nullptr);
    EXPECT_TRUE(UnixSocket::peerIsMe(accepted));
    EXPECT_TRUE(UnixSocket::writeAll(*client, ostrel::asBytes("ping\npong\n")));
    EXPECT_EQ(UnixSocket::readLine(accepted, 100), "ping");
    EXPECT_EQ(UnixSocket::readLine(accepted, 100), "pong");
    ::close(accepted);
    ::close(*client);

    // A crashed server's file: nobody accepts, so it is replaced.
    ::close(server);
    const int again = UnixSocket::listen(path.string(), "busy");
    EXPECT_GE(again, 0);
    EXPECT_TRUE(UnixSocket::connect(path.string(), 1));
    ::close(again);
    EXPECT_EQ(UnixSocket::connect((path.parent_path() / "nobody.sock").string(), 1), std::nullopt);
}

// Whatever else sits at the path (a file a person keeps there, a link) is never removed.
TEST(UnixSocket, ListenLeavesAFileThatIsNoSocketAlone)
{
    const fs::path path = ostrel::platform::Paths::privateTemp() / "plain/control.sock";
    fs::create_directories(path.parent_path());
    ostrel::platform::Files::writeAtomic(path, std::string_view("keep me"));
    try {
        UnixSocket::listen(path.string(), "busy");
        FAIL();
    } catch (const UnixSocket::SocketError& e) {
        EXPECT_EQ(std::string(e.what()), "There is a file at " + path.string() + " that isn't a socket, so Ostrel left it alone.");
    }
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(UnixSocket, ReadLineLimitsAndEnds)
{
    struct Case { const char* sent; bool closeAfter; long limit; std::optional<std::string> line; };
    const Case cases[] = {
        {"abcd\n", false, 5, "abcd"},
        {"abcde\n", false, 5, std::nullopt},
        {"ab\r\n", false, 5, "ab\r"},
        {"ab", true, 5, "ab"},
        {"", true, 5, std::nullopt},
        {"x\n", false, 0, std::nullopt},
        {"a\xff\n", false, 9, "a\ufffd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Pair pair;
        pair.send(c.sent);
        if (c.closeAfter)
            pair.closeWriter();
        EXPECT_EQ(UnixSocket::readLine(pair.b, c.limit), c.line);
    }
}

// A server's reads: one deadline for the whole request, however the peer spaces its bytes, and
// a cancel that ends the wait at once.
TEST(UnixSocket, DeadlineReadsEndAtTheDeadlineOrTheCancel)
{
    using namespace std::chrono_literals;
    const auto soon = [] { return ostrel::platform::Clock::now() + 200ms; };
    {
        Pair pair;
        pair.send("abc\ndropped");
        EXPECT_EQ(UnixSocket::readLine(pair.b, 3, soon(), {}), "abc");
    }
    {
        Pair pair;
        pair.send("abcd\n");
        EXPECT_EQ(UnixSocket::readLine(pair.b, 3, soon(), {}), std::nullopt) << "past the limit";
    }
    {
        Pair pair;
        pair.send("cut off");
        pair.closeWriter();
        EXPECT_EQ(UnixSocket::readLine(pair.b, 10, soon(), {}), std::nullopt) << "no line feed before the end";
    }
    {
        // A byte now and then: the deadline still ends the read.
        Pair pair;
        std::atomic<bool> dripping = true;
        std::thread drip([&] {
            while (dripping) {
                pair.send("x");
                std::this_thread::sleep_for(20ms);   // the peer's pace, not a wait before a check
            }
        });
        EXPECT_EQ(UnixSocket::readLine(pair.b, 1000, soon(), {}), std::nullopt);
        EXPECT_EQ(UnixSocket::readExactly(pair.b, 1000, soon(), {}), std::nullopt);
        dripping = false;
        drip.join();
    }
    {
        Pair pair;
        ostrel::platform::CancelSource cancel;
        cancel.cancel();
        EXPECT_THROW(UnixSocket::readLine(pair.b, 10, ostrel::platform::Deadline::max(), cancel.token()),
                     ostrel::CancelledError);
        EXPECT_THROW(UnixSocket::readExactly(pair.b, 4, ostrel::platform::Deadline::max(), cancel.token()),
                     ostrel::CancelledError);
        pair.send("abcd");
        EXPECT_EQ(UnixSocket::readExactly(pair.b, 4, soon(), {}), ostrel::toBytes("abcd"));
    }
}

TEST(UnixSocket, ExactReadsWritesAndTimeouts)
{
    Pair pair;
    EXPECT_EQ(UnixSocket::readExactly(pair.b, 0), ostrel::Bytes{});
    pair.send("abc");
    pair.closeWriter();
    EXPECT_EQ(UnixSocket::readExactly(pair.b, 4), std::nullopt);
    EXPECT_TRUE(UnixSocket::writeAll(-1, {}));

    Pair other;
    UnixSocket::setTimeouts(other.b, 2.5);
    timeval value{};
    socklen_t length = sizeof value;
    ::getsockopt(other.b, SOL_SOCKET, SO_SNDTIMEO, &value, &length);
    EXPECT_EQ(value.tv_sec, 2);
    EXPECT_EQ(value.tv_usec, 500000);
    ::getsockopt(other.b, SOL_SOCKET, SO_RCVTIMEO, &value, &length);
    EXPECT_EQ(value.tv_sec, 2);
    EXPECT_EQ(value.tv_usec, 500000);

    // A write to a peer that has gone fails instead of killing the process.
    ::close(other.a);
    other.a = ::dup(other.b);
    Pair gone;
    ::close(gone.b);
    gone.b = -1;
    EXPECT_FALSE(UnixSocket::writeAll(gone.a, ostrel::asBytes(std::string(1 << 20, 'x'))));
}

// Only a stale socket is replaced; a file of any other kind stays, and the process-wide
// file-creation mask is never touched (another thread may be creating files meanwhile).
TEST(UnixSocket, ListenLeavesOtherFilesAndTheUmaskAlone)
{
    const fs::path folder = ostrel::platform::Paths::privateTemp() / "kinds";
    fs::create_directories(folder);
    const fs::path regular = folder / "note.sock";
    { std::ofstream(regular) << "keep me"; }
    EXPECT_THROW(UnixSocket::listen(regular.string(), "busy"), UnixSocket::SocketError);
    EXPECT_TRUE(fs::is_regular_file(regular));

    const mode_t before = ::umask(0022);
    const int fd = UnixSocket::listen((folder / "s.sock").string(), "busy");
    const mode_t during = ::umask(before);
    EXPECT_EQ(during, 0022u);
    EXPECT_EQ(ostrel::platform::Files::modeOf(folder / "s.sock"), 0600u);
    ::close(fd);
}

// A question asked for a caller goes when the caller does: the watch's token is cancelled once
// the peer hangs up (or the server's own token is), while what the peer still sends meanwhile
// stays unread for the connection's reader.
TEST(UnixSocket, AHangUpWatchSeesTheEndButLeavesTheBytes)
{
    using namespace std::chrono_literals;
    {
        Pair pair;
        const UnixSocket::HangUpWatch watch(pair.b, {});
        pair.send("next request\n");
        EXPECT_FALSE(watch.token().waitFor(300ms)) << "bytes from the peer counted as its end";
        EXPECT_EQ(UnixSocket::readLine(pair.b, 100), "next request");
        ::close(std::exchange(pair.a, ::dup(pair.b)));   // the peer hangs up
        EXPECT_TRUE(watch.token().waitFor(10s));
    }
    {
        Pair pair;
        ostrel::platform::CancelSource stopping;
        const UnixSocket::HangUpWatch watch(pair.b, stopping.token());
        stopping.cancel();
        EXPECT_TRUE(watch.token().isCancelled());
    }
}

// The peer's executable as the kernel tells it, and its parent's.
TEST(UnixSocket, APeerIsNamedByItsExecutable)
{
    Pair pair;
    const UnixSocket::Peer peer(pair.b);
    ASSERT_TRUE(peer.pid());
    EXPECT_EQ(peer.executable(), fs::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(peer.parentExecutable(), fs::read_symlink("/proc/" + std::to_string(::getppid()) + "/exe").string());
}
