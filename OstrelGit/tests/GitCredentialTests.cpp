#include "OstrelGit/GitCredential.h"

#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/Paths.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::git;
namespace fs = std::filesystem;

namespace {

std::string socketPath(const std::string& name = "git-credential.sock")
{
    return (platform::Paths::privateTemp() / name).string();
}

GitCredentialAnswer answer(std::string user = "octo", std::string password = "tok/en")
{
    return {std::move(user), std::move(password)};
}

bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));   // polling a condition, not a fixed wait
    }
    return condition();
}

} // namespace

TEST(GitCredentialRequest, ParsesGitsInput)
{
    struct Case {
        const char* input;
        GitCredentialRequest expected;
    };
    const Case cases[] = {
        {"protocol=https\nhost=example.com\n\n", {"https", "example.com", "", ""}},
        {"protocol=https\r\nhost=example.com\r\n\r\npath=late\n", {"https", "example.com", "", ""}},
        {"username=a=b\n=skipped\nno equals\nhost=h\n", {"", "h", "", "a=b"}},
        {"host=one\nhost=two\nHost=ignored\npassword=x\npath=o/r.git", {"", "two", "o/r.git", ""}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(GitCredentialRequest::parse(c.input), c.expected);
    }
}

TEST(GitCredentialRequest, WireFormats)
{
    const GitCredentialRequest request{"https", "example.com", "acme/tools.git", "me"};
    EXPECT_EQ(request.json(),
              R"({"Host":"example.com","Path":"acme\/tools.git","Protocol":"https","Username":"me"})");
    EXPECT_EQ(GitCredentialRequest::fromJson(request.json()), request);
    EXPECT_EQ(GitCredentialRequest::fromJson(R"({"Host":"h","Extra":1})"), (GitCredentialRequest{"", "h", "", ""}));
    EXPECT_EQ(GitCredentialRequest::fromJson("[1]"), std::nullopt);
    EXPECT_EQ(GitCredentialRequest::fromJson("not json"), std::nullopt);

    EXPECT_EQ(answer().json(), R"({"Password":"tok/en","Username":"octo"})");
    EXPECT_EQ(GitCredentialAnswer::fromJson(answer().json()), answer());
    EXPECT_EQ(GitCredentialAnswer::fromJson(R"({"Username":"u"})"), std::nullopt);
    EXPECT_EQ(GitCredentialAnswer::fromJson(R"({"Username":"u","Password":5})"), std::nullopt);
    EXPECT_EQ(answer().toGitOutput(), "username=octo\npassword=tok/en\n");
    EXPECT_EQ(answer().description(), "GitCredentialAnswer(octo, ***)");
}

TEST(CredentialRules, ChoosesTheAccount)
{
    const AccountClaim hostA{"A", "example.com", "alice", {"example.com"}};
    const AccountClaim ownerB{"B", "example.com", "bob", {"example.com/acme"}};
    const AccountClaim star{"S", "example.com", "", {"example.com/*"}};
    const AccountClaim loose1{"L1", "Example.com", "Alice", {}};
    const AccountClaim loose2{"L2", "example.com", "bob", {}};
    const AccountClaim elsewhere{"E", "other.org", "", {"example.com/acme"}};
    const AccountClaim lone{"O", "example.com", "", {"example.com/someone"}};
    const AccountClaim messy{"M", "x.org", "", {"  EXAMPLE.com/Acme/ \t"}};
    const AccountClaim ignored{"I", "x.org", "", {"///", " \t ", "*", "example.com/"}};
    auto req = [](std::string path, std::string user = "") {
        return GitCredentialRequest{"https", "EXAMPLE.COM", std::move(path), std::move(user)};
    };
    struct Case {
        const char* what;
        std::vector<AccountClaim> claims;
        GitCredentialRequest request;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"owner rule beats host rule", {hostA, ownerB}, req("acme/tools.git"), "B"},
        {"other owner: host rule", {hostA, ownerB}, req("other/tools.git"), "A"},
        {"no path: host rule", {hostA, ownerB}, req(""), "A"},
        {"star matches any owner", {hostA, star}, req("/anyone/x.git"), "S"},
        {"star needs an owner", {star, loose2}, req(""), std::nullopt},
        {"first owner rule wins", {ownerB, star}, req("acme/x"), "B"},
        {"a rule of another claim's host", {elsewhere}, req("acme/x"), "E"},
        {"rules ignore case, blanks and slashes", {messy}, req("acme/x"), "M"},
        {"deeper rule never matches", {AccountClaim{"D", "h", "", {"example.com/acme/tools"}}}, req("acme/tools"), std::nullopt},
        {"empty, star and host/ rules", {ignored, loose2}, req("acme/x"), "I"},
        {"username decides", {loose1, loose2}, req("", "ALICE"), "L1"},
        {"no username: two accounts, no answer", {loose1, loose2}, req(""), std::nullopt},
        {"unknown username: no answer", {loose1, loose2}, req("", "carol"), std::nullopt},
        {"a lone claim answers by the fallback", {lone}, req("acme/x"), "O"},
        {"another host", {elsewhere}, req(""), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CredentialRules::choose(c.claims, c.request), c.chosen);
    }
}

TEST(GitCredentialBridge, ServesHttpsRequestsOnly)
{
    std::atomic<int> calls = 0;
    const auto server = GitCredentialBridge::serve(socketPath(), [&](const GitCredentialRequest& request, const GitCredentialBridge::Caller&) {
        ++calls;
        return request.host == "example.com" ? std::optional(answer()) : std::nullopt;
    });
    EXPECT_EQ(fs::status(socketPath()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const GitCredentialRequest request{"https", "example.com", "", ""};
    EXPECT_EQ(GitCredentialBridge::ask(request, 3, socketPath()), answer());
    EXPECT_EQ(GitCredentialBridge::ask({"https", "nobody.org", "", ""}, 3, socketPath()), std::nullopt);
    // A token never goes to a plain-http remote; resolve is not even asked.
    EXPECT_EQ(GitCredentialBridge::ask({"http", "example.com", "", ""}, 3, socketPath()), std::nullopt);
    EXPECT_EQ(calls, 2);

    const auto helped = GitCredentialBridge::runHelper("get", "protocol=https\nhost=example.com\n\n", socketPath());
    EXPECT_EQ(helped.exitCode, 0);
    EXPECT_EQ(helped.output, "username=octo\npassword=tok/en\n");
    for (const char* action : {"store", "erase", "", "GET"}) {
        const auto ignored = GitCredentialBridge::runHelper(action, "protocol=https\nhost=example.com\n\n", socketPath());
        EXPECT_EQ(ignored.exitCode, 0);
        EXPECT_EQ(ignored.output, "");
    }
    EXPECT_EQ(calls, 3);

    // Junk and over-long lines get "null", and the server goes on.
    auto raw = [&](const std::string& line) {
        const auto fd = UnixSocket::connect(socketPath(), 3);
        EXPECT_TRUE(fd);
        UnixSocket::writeAll(*fd, asBytes(line));
        const auto reply = UnixSocket::readLine(*fd, 100);
        ::close(*fd);
        return reply;
    };
    EXPECT_EQ(raw("garbage\n"), "null");
    EXPECT_EQ(raw(std::string(70000, 'x') + "\n"), "null");
    // A valid request padded past the 64 KiB line limit is refused unread; the same request
    // padded to just under it is answered, so the limit and not the padding refuses.
    auto padded = [&](size_t length) {
        std::string line = request.json();
        line.insert(line.size() - 1, length - line.size(), ' ');
        return line + "\n";
    };
    const int before = calls;
    EXPECT_EQ(raw(padded(65536)), "null");
    EXPECT_EQ(calls, before);
    EXPECT_EQ(raw(padded(65000)), answer().json());
    EXPECT_EQ(calls, before + 1);
    EXPECT_EQ(GitCredentialBridge::ask(request, 3, socketPath()), answer());

    server->stop();
    server->stop();
    EXPECT_FALSE(fs::exists(socketPath()));
    EXPECT_EQ(GitCredentialBridge::ask(request, 3, socketPath()), std::nullopt);
}

TEST(GitCredentialBridge, NoSocketMeansNoWait)
{
    const auto started = std::chrono::steady_clock::now();
    const auto result = GitCredentialBridge::runHelper("get", "protocol=https\nhost=h\n", socketPath("none.sock"));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// Another process serving the path is left alone; a file left by a crash is replaced.
TEST(GitCredentialBridge, InUseAndStaleSockets)
{
    const std::string path = socketPath();
    testsupport::ChildProcess other({"/usr/bin/socat", "UNIX-LISTEN:" + path + ",fork", "EXEC:/bin/cat"});
    // Until socat answers, not only until its file is there: a socket file nobody listens on yet
    // counts as left by a crash, and would be taken over.
    ASSERT_TRUE(waitUntil([&] {
        const auto probe = UnixSocket::connect(path, 1);
        if (probe)
            ::close(*probe);
        return probe.has_value();
    }));
    try {
        GitCredentialBridge::serve(path, [](const GitCredentialRequest&, const GitCredentialBridge::Caller&) { return std::nullopt; });
        FAIL();
    } catch (const UnixSocket::SocketError& e) {
        EXPECT_EQ(std::string(e.what()), "Another Ostrel is already answering git on " + path + ".");
    }
    EXPECT_TRUE(fs::exists(path));
    const auto echo = UnixSocket::connect(path, 3);
    ASSERT_TRUE(echo);
    UnixSocket::writeAll(*echo, asBytes("still there\n"));
    EXPECT_EQ(UnixSocket::readLine(*echo, 100), "still there");
    ::close(*echo);

    // A crashed server: the socket file stays, nobody accepts. socat's children for the
    // connections above may hold its listening socket a moment longer, and while any does the
    // socket is live: wait until a connect is refused, not only until socat itself has gone.
    ::kill(other.pid(), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !other.isRunning(); }));
    ASSERT_TRUE(waitUntil([&] {
        const auto probe = UnixSocket::connect(path, 1);
        if (probe)
            ::close(*probe);
        return !probe;
    }));
    ASSERT_TRUE(fs::exists(path));
    const auto server = GitCredentialBridge::serve(path, [](const GitCredentialRequest&, const GitCredentialBridge::Caller&) { return answer(); });
    EXPECT_EQ(GitCredentialBridge::ask({"https", "h", "", ""}, 3, path), answer());
}

// A caller that drips its request, or never sends one, held every other caller: one deadline
// bounds a whole request, callers are served side by side, and past a few at once a caller is
// refused at once. A stop ends them all.
TEST(GitCredentialBridge, DrippingCallersHoldNobody)
{
    const auto server = GitCredentialBridge::serve(socketPath(), [](const GitCredentialRequest&, const GitCredentialBridge::Caller&) { return answer(); });
    const GitCredentialRequest request{"https", "example.com", "", ""};
    std::vector<int> dripping;
    for (int i = 0; i < 8; ++i) {
        dripping.push_back(*UnixSocket::connect(socketPath(), 3));
        UnixSocket::writeAll(dripping.back(), asBytes("{"));
    }

    // Every slot taken: one more caller is closed at once rather than kept waiting.
    const auto refused = UnixSocket::connect(socketPath(), 3);
    ASSERT_TRUE(refused);
    UnixSocket::writeAll(*refused, asBytes(request.json() + "\n"));
    pollfd watch{*refused, POLLIN, 0};
    ASSERT_EQ(::poll(&watch, 1, 10000), 1);
    char byte;
    const ssize_t got = ::recv(*refused, &byte, 1, 0);
    // Closed with the request unread, which a Unix socket reports as a reset.
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "answered instead of closed";
    ::close(*refused);

    // One slot free again, git (whose helper gives up after 3 seconds) is answered with seven
    // callers still in the way.
    ::close(dripping.back());
    dripping.pop_back();
    EXPECT_TRUE(waitUntil([&] { return GitCredentialBridge::ask(request, 3, socketPath()) == answer(); }));

    // A dripping caller is let go at its request's deadline with the empty answer.
    UnixSocket::writeAll(dripping.front(), asBytes("\"H"));
    EXPECT_EQ(UnixSocket::readLine(dripping.front(), 100, platform::Clock::now() + std::chrono::seconds(10), {}), "null");

    server->stop();
    EXPECT_FALSE(fs::exists(socketPath()));
    for (const int fd : dripping)
        ::close(fd);
}

// The peer check refuses a client of another user, even with the socket opened to everyone.
TEST(GitCredentialBridge, RefusesOtherUsers)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    testsupport::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    const std::string path = (dir / "git.sock").string();
    const auto server = GitCredentialBridge::serve(path, [](const GitCredentialRequest&, const GitCredentialBridge::Caller&) { return answer(); });
    fs::permissions(path, fs::perms::all);   // for this test only: the peer check must refuse
    const std::string line = GitCredentialRequest{"https", "h", "", ""}.json();
    auto asUser = [&](const std::string& who) {
        return testsupport::runCommand("printf '%s\\n' " + testsupport::shellQuote(line) + " | " + who
                                       + " /usr/bin/socat -t 5 - UNIX-CONNECT:" + path);
    };
    const auto mine = asUser("");
    EXPECT_EQ(mine.output, answer().json() + "\n");
    const auto theirs = asUser("setpriv --reuid=65534 --regid=65534 --clear-groups");
    EXPECT_EQ(theirs.output, "");
}
