// PKCE values and the loopback listener that catches the browser's return, driven over real
// sockets on 127.0.0.1. The listener's own default ports may be held by another program on
// this machine, so tests choose their ports themselves (0: the system's pick) and read back
// the port the listener got; only the tests named "DefaultPorts" touch 47821-47823.

#include "OstrelData/OAuthLoopback.h"
#include "OstrelData/SupabaseError.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>
#include <vector>

using namespace ostrel;
using namespace ostrel::data;
using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 that holds its port for the test.
struct HeldPort {
    int fd = -1;
    uint16_t port = 0;

    explicit HeldPort(uint16_t wanted = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wanted);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldPort()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool held() const { return fd >= 0; }
};

// A connection to `port` on 127.0.0.1, or -1.
int connectLoopback(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` as a browser would and gives the whole answer (the listener closes).
std::string visit(uint16_t port, const std::string& request, bool closeWriting = false)
{
    const int fd = connectLoopback(port);
    if (fd < 0)
        return "";
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (closeWriting)
        ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    return answer;
}

// Ends a wait still running when a test stops early, so its future does not hold the test up.
struct CancelOnExit {
    platform::CancelSource& cancel;
    ~CancelOnExit() { cancel.cancel(); }
};

std::shared_ptr<OAuthLoopback> anyPort()
{
    return OAuthLoopback::start(std::vector<uint16_t>{0});
}

} // namespace

TEST(Pkce, MakesVerifiersAndTheirS256Challenges)
{
    // RFC 7636, Appendix B.
    EXPECT_EQ(Pkce::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const std::regex alphabet("[A-Za-z0-9_-]+");
    const std::string first = Pkce::newVerifier();
    EXPECT_EQ(first.size(), 64u);
    EXPECT_TRUE(std::regex_match(first, alphabet));
    EXPECT_NE(first, Pkce::newVerifier());
    const std::string challenge = Pkce::challenge(first);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_TRUE(std::regex_match(challenge, alphabet));
}

TEST(OAuthLoopback, ParsesTheResultOfARequestLine)
{
    struct Case { const char* name; std::string line; std::optional<OAuthResult> result; };
    const Case cases[] = {
        {"code on any path", "GET /anything?code=abc HTTP/1.1", OAuthResult{"abc", std::nullopt, std::nullopt}},
        {"error with both space forms", "GET /?error=access_denied&error_description=Not+allowed%20here HTTP/1.1",
         OAuthResult{std::nullopt, "access_denied", "Not allowed here"}},
        {"later code wins", "GET /?code=1&code=2 HTTP/1.1", OAuthResult{"2", std::nullopt, std::nullopt}},
        {"bare word code", "GET /?code HTTP/1.1", OAuthResult{"", std::nullopt, std::nullopt}},
        {"empty pieces dropped", "GET /?&&code=x&& HTTP/1.1", OAuthResult{"x", std::nullopt, std::nullopt}},
        {"bad escape kept with spaces", "GET /?code=a%zz+b HTTP/1.1", OAuthResult{"a%zz b", std::nullopt, std::nullopt}},
        {"escape that is not UTF-8", "GET /?code=%FF HTTP/1.1", OAuthResult{"%FF", std::nullopt, std::nullopt}},
        {"names compared exactly", "GET /?Code=x HTTP/1.1", std::nullopt},
        {"only a description", "GET /?error_description=x HTTP/1.1", std::nullopt},
        {"the state beside the code", "GET /?state=s%2F1&code=c HTTP/1.1", OAuthResult{"c", std::nullopt, std::nullopt, "s/1"}},
        {"only a state", "GET /?state=s HTTP/1.1", std::nullopt},
        {"no query", "GET /favicon.ico HTTP/1.1", std::nullopt},
        {"empty query", "GET /? HTTP/1.1", std::nullopt},
        {"another method", "POST /?code=abc HTTP/1.1", std::nullopt},
        {"one part", "GET", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OAuthLoopback::parse(c.line), c.result);
    }
}

TEST(OAuthLoopback, TakesTheFirstPortItCanBind)
{
    HeldPort taken;
    HeldPort alsoTaken;
    ASSERT_TRUE(taken.held() && alsoTaken.held());
    const auto listener = OAuthLoopback::start(std::vector<uint16_t>{taken.port, alsoTaken.port, 0});
    EXPECT_NE(listener->port(), taken.port);
    EXPECT_NE(listener->port(), 0);
    EXPECT_EQ(listener->redirectUri(),
              "http://127.0.0.1:" + std::to_string(listener->port()) + "/?state=" + listener->state());
    EXPECT_EQ(listener->state().size(), 43u);
    EXPECT_NE(listener->state(), OAuthLoopback::start(std::vector<uint16_t>{0})->state());

    for (const auto& ports : {std::vector<uint16_t>{taken.port, alsoTaken.port}, std::vector<uint16_t>{}}) {
        try {
            OAuthLoopback::start(ports);
            ADD_FAILURE() << "started";
        } catch (const SupabaseError& e) {
            EXPECT_EQ(e.message(), OAuthLoopback::portProblem);
            EXPECT_EQ(e.status(), 0);
            EXPECT_EQ(e.code(), "port");
        }
    }
}

TEST(OAuthLoopback, DefaultPortsAreTriedInOrderAndAllTakenIsTheError)
{
    // Whatever of the three another program holds is taken all the same.
    std::vector<std::unique_ptr<HeldPort>> held;
    for (const uint16_t port : OAuthLoopback::defaultPorts)
        held.push_back(std::make_unique<HeldPort>(port));
    EXPECT_THROW(OAuthLoopback::start(), SupabaseError);
    const bool firstWasOurs = held[0]->held();
    held[0].reset();
    if (firstWasOurs) {
        EXPECT_EQ(OAuthLoopback::start()->port(), 47821);
    }
}

TEST(OAuthLoopback, AnswersUntilARequestCarriesAResult)
{
    const auto listener = anyPort();
    auto waited = std::async(std::launch::async, [&] { return listener->wait(20s); });
    const uint16_t port = listener->port();

    const std::string icon = visit(port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(icon.starts_with("HTTP/1.1 404 Not Found\r\n")) << icon;
    EXPECT_NE(icon.find("<title>Not found</title>"), std::string::npos);
    EXPECT_TRUE(visit(port, "POST /?code=abc HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404"));
    // A connection that sends nothing is answered as an empty line.
    EXPECT_TRUE(visit(port, "", true).starts_with("HTTP/1.1 404"));
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);

    // A result without this listener's state, or with another, ends nothing.
    EXPECT_TRUE(visit(port, "GET /?error=access_denied HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(visit(port, "GET /?code=x&state=" + listener->state() + "x HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 404"));
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);

    listener->setSuccessPage("Password reset", "Go back to Ostrel.");
    const std::string state = listener->state();
    const std::string done = visit(port, "GET /cb?code=s3cr3t%3Cb%3E&state=" + state + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(waited.get(), (OAuthResult{"s3cr3t<b>", std::nullopt, std::nullopt, state}));
    EXPECT_TRUE(done.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ")) << done;
    EXPECT_NE(done.find("Cache-Control: no-store\r\nConnection: close\r\n\r\n<!doctype html>"), std::string::npos);
    EXPECT_NE(done.find("<title>Password reset</title>"), std::string::npos);
    EXPECT_NE(done.find("<p>Go back to Ostrel.</p>"), std::string::npos);
    // Nothing of the request reaches the page.
    EXPECT_EQ(done.find("s3cr3t"), std::string::npos);
    const size_t bodyAt = done.find("\r\n\r\n") + 4;
    EXPECT_NE(done.find("Content-Length: " + std::to_string(done.size() - bodyAt) + "\r\n"), std::string::npos);

    // The listener serves a next wait in turn; an error is a result with its own page.
    auto again = std::async(std::launch::async, [&] { return listener->wait(20s); });
    const std::string refused = visit(port, "GET /?error=access_denied&state=" + state + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(again.get().error, "access_denied");
    EXPECT_NE(refused.find("<h1 style=\"color:#2DE0C2;font-weight:600\">That didn't finish</h1>"), std::string::npos);
}

TEST(OAuthLoopback, ALongRequestIsReadFromItsFirst8192Bytes)
{
    const auto listener = anyPort();
    auto waited = std::async(std::launch::async, [&] { return listener->wait(20s); });
    const std::string code(9000, 'a');
    const std::string start = "GET /?state=" + listener->state() + "&code=";
    visit(listener->port(), start + code);
    const auto result = waited.get();
    ASSERT_TRUE(result.code);
    EXPECT_EQ(result.code->size(), 8192u - start.size());
}

// Another local account may connect to the port: one dripping a byte at a time, one that never
// stops sending and one that sends nothing hold neither the sign-in nor its Cancel.
TEST(OAuthLoopback, CallersThatDripOrFloodHoldNothing)
{
    const auto listener = anyPort();
    const uint16_t port = listener->port();
    const auto connectTo = [&] {
        const int fd = connectLoopback(port);
        EXPECT_GE(fd, 0) << "could not connect to the listener";
        return fd;
    };
    platform::CancelSource cancel;
    auto waited = std::async(std::launch::async, [&] { return listener->wait(60s, cancel.token()); });
    const int silent = connectTo();
    const int dripping = connectTo();
    ::send(dripping, "G", 1, MSG_NOSIGNAL);
    std::atomic<bool> flooding = true;
    const int floodFd = connectTo();
    std::thread flood([&] {
        const std::string chunk(4096, 'x');
        while (flooding && ::send(floodFd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    });
    // The browser's return is answered while the others are still connected.
    const std::string done = visit(port, "GET /?code=c&state=" + listener->state() + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(done.starts_with("HTTP/1.1 200 OK")) << done;
    EXPECT_EQ(waited.get().code, "c");

    auto again = std::async(std::launch::async, [&] { return listener->wait(60s, cancel.token()); });
    ::send(dripping, "E", 1, MSG_NOSIGNAL);
    cancel.cancel();
    EXPECT_EQ(again.wait_for(10s), std::future_status::ready) << "the flood kept the cancel from being seen";
    flooding = false;
    EXPECT_THROW(again.get(), CancelledError);
    // A listener that no longer reads leaves the flood's send blocked on a full socket.
    ::shutdown(floodFd, SHUT_RDWR);
    flood.join();
    ::close(floodFd);
    ::close(silent);
    ::close(dripping);
}

// Another local account may hold open as many connections as it likes that never send a whole
// request line; the browser's return still gets a slot and ends the wait, while the listener
// never holds more callers than its bound: the oldest of those are let go as newcomers arrive.
TEST(OAuthLoopback, SilentCallersCannotHoldTheSlotsFromTheBrowser)
{
    const auto listener = anyPort();
    const uint16_t port = listener->port();
    const auto connectTo = [&] {
        const int fd = connectLoopback(port);
        EXPECT_GE(fd, 0) << "could not connect to the listener";
        return fd;
    };
    platform::CancelSource cancel;
    auto waited = std::async(std::launch::async, [&] { return listener->wait(60s, cancel.token()); });
    // Each sends a byte and no more, so only a newcomer, not its first byte's deadline, can
    // take its slot within the time this takes.
    const size_t holders = OAuthLoopback::maxCallers + 12;
    std::vector<int> silent;
    for (size_t i = 0; i < holders; ++i) {
        silent.push_back(connectTo());
        ::send(silent.back(), "G", 1, MSG_NOSIGNAL);
    }
    // A request without the state is answered only once every connection before it was taken.
    const std::string other = visit(port, "GET /?code=not-ours HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(other.starts_with("HTTP/1.1 404")) << other;
    size_t letGo = 0;
    for (const int fd : silent) {
        pollfd watch{fd, POLLIN, 0};
        char byte = 0;
        if (::poll(&watch, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0)
            ++letGo;
    }
    EXPECT_GE(letGo, holders + 1 - OAuthLoopback::maxCallers) << "the listener held more callers than its bound";

    const std::string done = visit(port, "GET /?code=c&state=" + listener->state() + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(done.starts_with("HTTP/1.1 200 OK")) << done;
    EXPECT_EQ(waited.get().code, "c");
    for (const int fd : silent)
        ::close(fd);
}

// Another local account fills every slot with requests of its own that carry a wrong state,
// and holds them open, while the browser has connected but not yet sent all of its line (as a
// browser that opened its connection ahead does): the refused callers go, the browser stays.
TEST(OAuthLoopback, RefusedCallersCannotPushOutABrowserStillSendingItsLine)
{
    const auto listener = anyPort();
    const uint16_t port = listener->port();
    platform::CancelSource cancel;
    auto waited = std::async(std::launch::async, [&] { return listener->wait(60s, cancel.token()); });
    const CancelOnExit ending{cancel};
    const int browser = connectLoopback(port);
    ASSERT_GE(browser, 0);
    ::send(browser, "GET /", 5, MSG_NOSIGNAL);
    const std::string wrong = "GET /?code=theirs&state=guessed HTTP/1.1\r\n\r\n";
    std::vector<int> holders;
    for (size_t i = 0; i < 4 * OAuthLoopback::maxCallers; ++i) {
        holders.push_back(connectLoopback(port));
        ASSERT_GE(holders.back(), 0);
        ::send(holders.back(), wrong.data(), wrong.size(), MSG_NOSIGNAL);
        // Each is answered before the next comes, so every one of them has taken a slot.
        pollfd watch{holders.back(), POLLIN, 0};
        ASSERT_EQ(::poll(&watch, 1, 10000), 1) << "a caller with a wrong state was not answered";
    }
    const std::string rest = "?code=c&state=" + listener->state() + " HTTP/1.1\r\n\r\n";
    ::send(browser, rest.data(), rest.size(), MSG_NOSIGNAL);
    ASSERT_EQ(waited.wait_for(20s), std::future_status::ready) << "the browser's return was dropped";
    EXPECT_EQ(waited.get().code, "c");
    std::string answer(64, '\0');
    timeval limit{10, 0};
    ::setsockopt(browser, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    answer.resize(static_cast<size_t>(std::max<ssize_t>(0, ::recv(browser, answer.data(), answer.size(), 0))));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    ::close(browser);
    for (const int fd : holders)
        ::close(fd);
}

// A caller that sends nothing holds its slot for one second, not for the whole request's time:
// of a caller that sent a byte and one connected after it that sent none, the silent one is let
// go first.
TEST(OAuthLoopback, ACallerThatSendsNothingIsLetGoAtItsFirstByteDeadline)
{
    const auto listener = anyPort();
    platform::CancelSource cancel;
    auto waited = std::async(std::launch::async, [&] { return listener->wait(60s, cancel.token()); });
    const int dripping = connectLoopback(listener->port());
    ASSERT_GE(dripping, 0);
    ::send(dripping, "G", 1, MSG_NOSIGNAL);
    const int silent = connectLoopback(listener->port());
    ASSERT_GE(silent, 0);
    pollfd watch[2] = {{silent, POLLIN, 0}, {dripping, POLLIN, 0}};
    ASSERT_GT(::poll(watch, 2, 20000), 0) << "neither caller was let go";
    EXPECT_NE(watch[0].revents, 0) << "the silent caller kept its slot past its first byte's deadline";
    EXPECT_EQ(watch[1].revents, 0) << "the caller that sent a byte was let go first";
    cancel.cancel();
    EXPECT_THROW(waited.get(), CancelledError);
    ::close(silent);
    ::close(dripping);
}

TEST(OAuthLoopback, DeadlineStopAndCancelEndTheWait)
{
    const auto listener = anyPort();
    try {
        listener->wait(0ms);
        ADD_FAILURE() << "the wait outlived its deadline";
    } catch (const TimeoutError& error) {
        EXPECT_STREQ(error.what(), "The sign-in timed out.");
    }

    platform::CancelSource cancel;
    auto cancelled = std::async(std::launch::async, [&] { return listener->wait(60s, cancel.token()); });
    cancel.cancel();
    EXPECT_THROW(cancelled.get(), CancelledError);

    auto stopped = std::async(std::launch::async, [&] { return listener->wait(60s); });
    listener->stop();
    listener->stop();
    EXPECT_THROW(stopped.get(), CancelledError);
    EXPECT_THROW(listener->wait(60s), CancelledError);
    // The port is free again once stopped.
    EXPECT_NO_THROW(OAuthLoopback::start(std::vector<uint16_t>{listener->port()}));
}
