// The control socket between the helper processes and the running application: routing, the
// line rules, peers of another user, hang-ups and replies that never come.
#include "OstrelAppCore/Control/ControlBridge.h"

#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/Process.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/SilentCallers.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::core;
using ostrel::ai::JSON;
using ostrel::ai::JSONObject;

namespace {

struct Served {
    testsupport::TempDir folder{"ostrel-ctl"};
    std::string path = (folder / "control.sock").string();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;       // "tool:name args" or "envelope:name args"
    bool cancelled = false;
    std::optional<platform::CancelToken> left;   // the token of a "leave" call, kept past its end
    int running = 0;
    std::shared_ptr<ControlBridge::Server> server;

    // Handlers still running when the test ends are cancelled by the stop and waited for.
    ~Served()
    {
        server->stop();
        waitFor([&] { return running == 0; });
    }

    explicit Served(bool withEnvelope = true)
    {
        auto record = [this](const std::string& kind) {
            return [this, kind](const std::string& name, const JSONObject& args, const platform::CancelToken& cancel) {
                {
                    std::lock_guard lock(mutex);
                    seen.push_back(kind + ":" + name + " " + JSON(args).text());
                    ++running;
                }
                changed.notify_all();
                if (name == "hold")
                    cancel.waitFor(std::chrono::seconds(30));
                if (name == "leave") {
                    std::lock_guard lock(mutex);
                    left = cancel;
                }
                {
                    std::lock_guard lock(mutex);
                    cancelled = cancelled || cancel.isCancelled();
                    --running;
                    changed.notify_all();   // under the lock: once it is released the test may end
                }
                return ControlBridge::Reply{true, kind + " " + name};
            };
        };
        server = ControlBridge::serve(path, std::nullopt, withEnvelope ? record("envelope") : ControlBridge::Handler(),
                                      record("tool"));
    }

    // Sends raw bytes on a fresh connection, half-closes when asked, and gives the reply line.
    std::optional<std::string> raw(const std::string& bytes, bool halfClose = false)
    {
        const auto fd = git::UnixSocket::connect(path, 3);
        if (!fd)
            return std::nullopt;
        git::UnixSocket::writeAll(*fd, ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        if (halfClose)
            ::shutdown(*fd, SHUT_WR);
        const auto line = ControlBridge::readLine(*fd, ControlBridge::replyLimit);
        ::close(*fd);
        return line;
    }

    bool waitFor(const std::function<bool()>& condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), condition);
    }
};

} // namespace

TEST(ControlBridge, RoutesToolsAndEnvelopesAndRefusesWhatItCannotRead)
{
    Served served;
    struct Case {
        const char* what;
        std::string request;
        bool halfClose;
        std::string reply;
        std::string seen;       // what the handler got; empty: nothing
    };
    const std::string unreadable = R"({"ok":false,"text":"Ostrel couldn't read the request."})";
    const Case cases[] = {
        {"a tool", R"({"tool":"list_clients","args":{"query":"web"}})" "\n", false, R"({"ok":true,"text":"tool list_clients"})",
         R"(tool:list_clients {"query":"web"})"},
        {"an envelope wins over a tool", R"({"tool":"list_clients","envelope":"phone-test","args":{}})" "\n", false,
         R"({"ok":true,"text":"envelope phone-test"})", "envelope:phone-test {}"},
        {"no args", R"({"tool":"list_sessions"})" "\n", false, R"({"ok":true,"text":"tool list_sessions"})", "tool:list_sessions {}"},
        {"args not an object", R"({"tool":"list_tunnels","args":[1,2]})" "\n", false,
         R"({"ok":false,"text":"The arguments must be an object."})", ""},
        {"args as text", R"({"tool":"run_command","args":"{\"command\":\"ls\"}"})" "\n", false,
         R"({"ok":false,"text":"The arguments must be an object."})", ""},
        {"args null", R"({"tool":"list_tunnels","args":null})" "\n", false, R"({"ok":true,"text":"tool list_tunnels"})",
         "tool:list_tunnels {}"},
        {"names of other kinds", R"({"tool":5,"envelope":null})" "\n", false, unreadable, ""},
        {"not JSON", "hello\n", false, unreadable, ""},
        {"no line feed before the close", R"({"tool":"list_clients"})", true, unreadable, ""},
        {"a request past the limit", R"({"tool":")" + std::string(ControlBridge::requestLimit, 'x') + "\"}\n", false, unreadable, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard lock(served.mutex);
            served.seen.clear();
        }
        EXPECT_EQ(served.raw(c.request, c.halfClose), c.reply);
        std::lock_guard lock(served.mutex);
        EXPECT_EQ(served.seen, c.seen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.seen});
    }
}

TEST(ControlBridge, ARequestOfExactlyTheLimitIsRead)
{
    Served served;
    const std::string head = R"({"tool":"list_clients","args":{"pad":")";
    const std::string tail = R"("}})";
    const std::string line = head + std::string(ControlBridge::requestLimit - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(line.size(), ControlBridge::requestLimit);
    EXPECT_EQ(served.raw(line + "\n"), R"({"ok":true,"text":"tool list_clients"})");
}

TEST(ControlBridge, EnvelopesWithoutTheirHandlerAreUnknown)
{
    Served served(false);
    const auto reply = ControlBridge::askEnvelope("phone-test", {}, 5, served.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (ControlBridge::Reply{false, "Ostrel doesn't know that request."}));
}

TEST(ControlBridge, OneServerPerPathAndStopRemovesTheSocket)
{
    Served served;
    try {
        ControlBridge::serve(served.path, std::nullopt, {}, {});
        FAIL() << "a second server started";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()), "Another Ostrel is already answering AI tools on " + served.path + ".");
    }
    struct stat info {};
    ASSERT_EQ(::stat(served.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    served.server->stop();
    EXPECT_FALSE(std::filesystem::exists(served.path));
    served.server->stop();
    EXPECT_FALSE(ControlBridge::ask("list_clients", {}, 1, served.path).has_value());
    // A stale file of a server that is gone does not stop the next one.
    EXPECT_NO_THROW(ControlBridge::serve(served.path, std::nullopt, {}, {}));
}

// A copy that hung while the next one took its socket over (its file removed and made anew)
// must not, when it comes back and stops, take away the socket now answering there.
TEST(ControlBridge, AStopLeavesASocketTakenOverSince)
{
    Served served;
    ASSERT_EQ(::unlink(served.path.c_str()), 0);
    const auto next = ControlBridge::serve(served.path, std::nullopt, {}, [](const std::string&, const JSONObject&, const platform::CancelToken&) {
        return ControlBridge::Reply{true, "the new copy"};
    });
    served.server->stop();
    ASSERT_TRUE(std::filesystem::exists(served.path));
    const auto reply = ControlBridge::ask("list_clients", {}, 5, served.path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, "the new copy");
    next->stop();
    EXPECT_FALSE(std::filesystem::exists(served.path));
}

// Callers that never finish their request held a thread each without end, and a stop did not
// end their wait. A caller that sends nothing is let go at its first byte's deadline, one
// program holds at most half the places (the next of its callers is
// refused at once, by a sentence), another program still gets places, and a stop answers the
// callers still sending.
TEST(ControlBridge, OneProgramHoldsAtMostHalfThePlacesAndAStopAnswersTheRest)
{
    Served served;
    // A caller that sends nothing is let go without a word once its first byte is late.
    const auto quiet = git::UnixSocket::connect(served.path, 3);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(git::UnixSocket::readLine(*quiet, 1000, platform::Clock::now() + std::chrono::seconds(10), {}), std::nullopt);
    char byte;
    EXPECT_EQ(::recv(*quiet, &byte, 1, MSG_DONTWAIT), 0) << "the connection is still open";
    ::close(*quiet);

    std::vector<int> dripping;
    for (int i = 0; i < ControlBridge::MaxPerPeer; ++i) {
        const auto fd = git::UnixSocket::connect(served.path, 3);
        ASSERT_TRUE(fd);
        git::UnixSocket::writeAll(*fd, asBytes("{"));
        dripping.push_back(*fd);
    }
    const std::string request = R"({"tool":"list_clients"})" "\n";
    const auto line = [](std::string_view text) {
        std::string out = ControlBridge::Reply::fail(std::string(text)).line();
        out.pop_back();   // its line feed
        return out;
    };
    EXPECT_EQ(served.raw(request), line(ControlBridge::busyPeer));
    testsupport::SilentCallers other(served.path, ControlBridge::MaxPerPeer, testsupport::SilentCallers::Send::FirstByte);
    EXPECT_TRUE(other.holdingAll()) << other.log();

    // One of them finishes its broken request and is answered.
    ::shutdown(dripping.back(), SHUT_WR);
    EXPECT_EQ(ControlBridge::readLine(dripping.back(), 1000), R"({"ok":false,"text":"Ostrel couldn't read the request."})");
    ::close(dripping.back());
    dripping.pop_back();

    served.server->stop();
    for (const int fd : dripping) {
        EXPECT_EQ(git::UnixSocket::readLine(fd, 1000, platform::Clock::now() + std::chrono::seconds(10), {}),
                  line(ControlBridge::notRunning));
        ::close(fd);
    }
    std::lock_guard lock(served.mutex);
    EXPECT_TRUE(served.seen.empty());
}

// Every place held by callers of two other programs that send nothing, or only a first byte,
// and connect again the moment they are let go: a real caller is still answered each time.
// Those that send nothing are let go at their first byte's deadline and come back.
TEST(ControlBridge, CallersThatHoldPlacesForNothingKeepNoCallerOutHoweverOftenTheyComeBack)
{
    Served served;
    testsupport::SilentCallers silent(served.path, ControlBridge::MaxPerPeer);
    testsupport::SilentCallers dripping(served.path, ControlBridge::MaxPerPeer, testsupport::SilentCallers::Send::FirstByte);
    ASSERT_TRUE(silent.holdingAll()) << silent.log();
    ASSERT_TRUE(dripping.holdingAll()) << dripping.log();
    const size_t madeBefore = silent.made();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const auto reply = ControlBridge::ask("list_clients", {}, 10, served.path);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, (ControlBridge::Reply{true, "tool list_clients"}));
    }
    // Let go at their deadline, they come back; how many rounds fit in the wait depends on the
    // machine's load, so any return counts.
    const auto grew = [&] { return silent.made() > madeBefore; };
    for (const auto until = platform::Clock::now() + std::chrono::seconds(20); !grew() && platform::Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(grew()) << "callers that send nothing were not let go: " << silent.log();
    std::lock_guard lock(served.mutex);
    EXPECT_EQ(served.seen.size(), 20u);
}

// A helper's log is read while the helper writes it: what a wait or a count looks at ends at a
// line's end, so "held 32" half written is never read as "held 3".
TEST(ChildProcessLog, AWaitAndACountSeeOnlyLinesWrittenToTheirEnd)
{
    testsupport::ChildProcess child({"/bin/sh", "-c", "printf 'held 3'; sleep 1; printf '2 made 7\\n'; sleep 30"});
    std::vector<std::string> looked;
    const auto seen = child.waitForLog([&](const std::string& text) {
        looked.push_back(text);
        return text.find("held ") != std::string::npos;
    }, std::chrono::seconds(10));
    ASSERT_TRUE(seen) << child.log();
    EXPECT_EQ(*seen, "held 32 made 7\n");
    for (const std::string& text : looked)
        EXPECT_TRUE(text.empty() || text.ends_with('\n')) << text;
    EXPECT_EQ(child.lines(), "held 32 made 7\n");

    testsupport::ChildProcess half({"/bin/sh", "-c", "printf 'one\\ntw'; sleep 30"});
    ASSERT_TRUE(half.waitForLog([](const std::string& text) { return !text.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(half.lines(), "one\n");
    EXPECT_EQ(half.log(), "one\ntw") << "the whole text, for a failure's message";
}

TEST(ControlBridge, AClientThatHangsUpCancelsItsCall)
{
    Served served;
    const auto fd = git::UnixSocket::connect(served.path, 3);
    ASSERT_TRUE(fd);
    const std::string request = R"({"tool":"hold"})" "\n";
    git::UnixSocket::writeAll(*fd, ByteView(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    ASSERT_TRUE(served.waitFor([&] { return !served.seen.empty(); }));
    ::close(*fd);
    EXPECT_TRUE(served.waitFor([&] { return served.cancelled; }));
}

// What a call left waiting on its behalf (a question in the queue, watching the call's token)
// goes once the call has answered: nobody is left to take its answer.
TEST(ControlBridge, ACallsTokenEndsWithItsReply)
{
    Served served;
    ASSERT_TRUE(served.raw(R"({"tool":"leave"})" "\n").has_value());
    std::lock_guard lock(served.mutex);
    ASSERT_TRUE(served.left.has_value());
    EXPECT_TRUE(served.left->isCancelled());
}

TEST(ControlBridge, ACancelledAskClosesItsConnection)
{
    Served served;
    platform::CancelSource cancel;
    std::thread asking([&] {
        EXPECT_THROW(ControlBridge::ask("hold", {}, 60, served.path, cancel.token()), CancelledError);
    });
    ASSERT_TRUE(served.waitFor([&] { return !served.seen.empty(); }));
    cancel.cancel();
    asking.join();
    EXPECT_TRUE(served.waitFor([&] { return served.cancelled; }));
}

TEST(ControlBridge, NoReplyInTimeOrNothingListeningGivesNone)
{
    Served served;
    const auto started = platform::Clock::now();
    EXPECT_FALSE(ControlBridge::ask("hold", {}, 0.3, served.path).has_value());
    EXPECT_LT(platform::Clock::now() - started, std::chrono::seconds(5));
    testsupport::TempDir empty;
    EXPECT_FALSE(ControlBridge::ask("list_clients", {}, 900, (empty / "none.sock").string()).has_value());
}

// The reply is read only up to its limit, and passing it says so instead of reading as no answer.
TEST(ControlBridge, AReplyPastTheLimitIsRefusedWithASentence)
{
    testsupport::TempDir folder{"ostrel-ctl"};
    const std::string path = (folder / "control.sock").string();
    const size_t frame = std::string_view(R"({"ok":true,"text":""})").size();
    auto server = ControlBridge::serve(path, std::nullopt, {},
                                       [&](const std::string& name, const JSONObject&, const platform::CancelToken&) {
                                           const size_t text = ControlBridge::replyLimit - frame + (name == "over" ? 1 : 0);
                                           return ControlBridge::Reply{true, std::string(text, 'r')};
                                       });
    const auto fits = ControlBridge::ask("fits", {}, 30, path);
    ASSERT_TRUE(fits.has_value());
    EXPECT_TRUE(fits->ok);
    EXPECT_EQ(fits->text.size(), ControlBridge::replyLimit - frame);
    EXPECT_EQ(ControlBridge::ask("over", {}, 30, path), ControlBridge::Reply::fail(std::string(ControlBridge::replyTooLarge)));
    server->stop();
}

TEST(ControlBridge, ReadsReplyLinesLeniently)
{
    EXPECT_EQ(ControlBridge::Reply::parse(R"({"ok":"yes"})"), (ControlBridge::Reply{false, ""}));
    EXPECT_EQ(ControlBridge::Reply::parse(R"({"ok":true,"text":"fine"})"), (ControlBridge::Reply{true, "fine"}));
    EXPECT_FALSE(ControlBridge::Reply::parse("[1]").has_value());
    EXPECT_FALSE(ControlBridge::Reply::parse("nope").has_value());
}

TEST(ControlBridge, TheDefaultPathFollowsItsVariableUnlessEmpty)
{
    const std::string folder = git::UnixSocket::defaultFolder();
    ::setenv("OSTREL_CONTROL_SOCKET", "", 1);
    EXPECT_EQ(ControlBridge::defaultPath(), folder + "/control.sock");
    ::setenv("OSTREL_CONTROL_SOCKET", "/tmp/elsewhere.sock", 1);
    EXPECT_EQ(ControlBridge::defaultPath(), "/tmp/elsewhere.sock");
    ::unsetenv("OSTREL_CONTROL_SOCKET");
}

// The peer check, with a client of another user on a socket whose mode is opened for this test
// only: the connection is closed without a reply and the handler never runs.
TEST(ControlBridge, APeerOfAnotherUserGetsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    const auto& account = testsupport::sshTestAccount();
    const passwd* user = ::getpwnam(account.user.c_str());
    ASSERT_NE(user, nullptr);
    Served served;
    ::chmod(served.folder.path().c_str(), 0755);
    ::chmod(served.path.c_str(), 0666);
    // The server closes the connection at once: the send or the read may see it reset.
    const std::string script =
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "s.connect(sys.argv[1])\n"
        "try:\n"
        "    s.sendall(b'{\"tool\":\"list_clients\"}\\n')\n"
        "    print(repr(s.recv(100)))\n"
        "except (ConnectionResetError, BrokenPipeError):\n"
        "    print(repr(b''))\n";
    const auto result = testsupport::runCommand("setpriv --reuid=" + std::to_string(user->pw_uid) + " --regid="
                                                + std::to_string(user->pw_gid) + " --clear-groups /usr/bin/python3 -c "
                                                + testsupport::shellQuote(script) + " " + testsupport::shellQuote(served.path));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "b''\n");
    std::lock_guard lock(served.mutex);
    EXPECT_TRUE(served.seen.empty());
}
