#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/Tabs/ListingFolder.h"
#include "Ostrel/tests/FakeSession.h"
#include "Ostrel/tests/QtApp.h"
#include "Ostrel/Tabs/TabTerminalView.h"
#include "OstrelTerminalView/TerminalView.h"

#include "OstrelPlatform/MainQueue.h"
#include "OstrelSessions/Local/LocalShellSession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using namespace ostrel::app;
using ostrel::app::test::FakeSession;
using ostrel::data::JSONValue;
using ostrel::platform::MainQueue;
using ostrel::sessions::CloseReason;
using ostrel::sessions::SessionClosed;
using namespace std::chrono_literals;

namespace {

struct Audit {
    std::string event;
    std::string detail;
};

// A tab on a session the test holds, with its audits collected.
struct TabFixture {
    std::shared_ptr<FakeSession> session;
    std::vector<std::shared_ptr<FakeSession>> made;
    std::shared_ptr<SessionTab> tab;
    std::vector<Audit> audits;
    std::function<std::shared_ptr<FakeSession>()> next = [] { return std::make_shared<FakeSession>(); };
    std::optional<std::string> makeError;

    explicit TabFixture(std::optional<std::string> protocol = std::nullopt, const std::string& name = "box")
    {
        tab = SessionTab::create(name, protocol ? std::optional(ostrel::data::Guid::random()) : std::nullopt,
                                 std::nullopt, std::nullopt, [this](int64_t, int64_t) {
                                     if (makeError)
                                         throw ostrel::sessions::SessionError(*makeError);
                                     session = next();
                                     made.push_back(session);
                                     return std::static_pointer_cast<ostrel::sessions::TerminalSession>(session);
                                 });
        if (protocol) {
            ostrel::data::ClientRow row;
            row.name = name;
            row.protocol = *protocol;
            row.host = "example.test";
            row.username = "ana";
            tab->client = row;
        }
        tab->onAudit = [this](const std::string& event, const JSONValue& detail) {
            audits.push_back({event, detail.text()});
        };
        tab->explain = [](const std::exception& error) { return std::string("Explained: ") + error.what(); };
    }
    bool connected()
    {
        return MainQueue::runUntil([&] { return !tab->connecting.get() ; }, 10s);
    }
    void output(const std::string& text)
    {
        std::thread([s = session, text] { s->output(text); }).join();
    }
    void end(SessionClosed event)
    {
        std::thread([s = session, event] { s->closed(event); }).join();
        MainQueue::drain();
    }
    std::vector<std::string> events() const
    {
        std::vector<std::string> out;
        for (const auto& a : audits)
            out.push_back(a.event);
        return out;
    }
};

} // namespace

TEST(SessionTab, ConnectsAndEndsWithStatusByReason)
{
    struct Case {
        SessionClosed event;
        std::optional<TabStatus> status;
        const char* reason;
    };
    SessionClosed resetByPeer{CloseReason::ConnectionLost};
    resetByPeer.error = "reset by peer";
    const std::vector<Case> cases = {
        {{CloseReason::Exited, 0, std::nullopt}, TabStatus{"The session ended.", false, false, true}, "Exited"},
        {{CloseReason::Exited, 2, std::nullopt}, TabStatus{"The session ended (exit code 2).", false, false, true}, "Exited"},
        {resetByPeer,
         TabStatus{"The connection was lost: reset by peer", true, false, true}, "ConnectionLost"},
        {{CloseReason::ConnectionLost, std::nullopt, std::nullopt}, TabStatus{"The connection was lost.", true, false, true}, "ConnectionLost"},
        {{CloseReason::UserClosed, std::nullopt, std::nullopt}, std::nullopt, "UserClosed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        TabFixture f("telnet");
        int changes = 0;
        f.tab->stateChanged.push_back([&] { ++changes; });
        f.tab->connect();
        EXPECT_EQ(f.tab->status.get(), (TabStatus{"Connecting to box\u2026", false, true, false}));
        ASSERT_TRUE(f.connected());
        EXPECT_EQ(f.tab->status.get(), std::nullopt);
        f.output("hello");
        f.end(c.event);
        EXPECT_EQ(f.tab->status.get(), c.status);
        EXPECT_EQ(f.tab->ended.get(), c.event);
        EXPECT_EQ(f.tab->session(), nullptr);
        EXPECT_EQ(changes, 2);
        // Output sent before the end reached the screen.
        EXPECT_NE(f.tab->view().cursorRowText().find("hello"), std::string::npos);
        ASSERT_EQ(f.audits.size(), 1u);   // a telnet tab's connect is audited by the launcher
        EXPECT_EQ(f.audits[0].event, "session.close");
        EXPECT_EQ(f.audits[0].detail,
                  std::string(R"({"seconds":0,"reason":")") + c.reason + R"(","protocol":"telnet"})");
        // A second end of the same session changes nothing.
        f.end({CloseReason::Exited, 5});
        EXPECT_EQ(f.tab->ended.get(), c.event);
        EXPECT_EQ(f.audits.size(), 1u);
    }
}

TEST(SessionTab, LocalTabAuditsItsConnectWithTheShell)
{
    TabFixture f;
    f.tab->shellKind = "zsh";
    f.tab->connect();
    EXPECT_EQ(f.tab->status.get()->text, "Starting box\u2026");
    ASSERT_TRUE(f.connected());
    ASSERT_EQ(f.audits.size(), 1u);
    EXPECT_EQ(f.audits[0].event, "session.connect");
    EXPECT_EQ(f.audits[0].detail, R"({"protocol":"local","shell":"zsh"})");
}

TEST(SessionTab, FailedConnectExplainsAuditsAndRetriesOnReturn)
{
    TabFixture f("ssh");
    f.next = [] { return std::make_shared<FakeSession>(FakeSession::Connect::Wait); };
    f.tab->connect();
    MainQueue::runUntil([&] { return f.session != nullptr; }, 10s);
    ASSERT_TRUE(f.session->waitUntilConnecting());
    f.session->finishConnect("No route to host.");
    ASSERT_TRUE(f.connected());
    EXPECT_EQ(f.tab->status.get(), (TabStatus{"Explained: No route to host.", true, false, true}));
    EXPECT_EQ(f.tab->ended.get(), (SessionClosed{CloseReason::ConnectionLost, std::nullopt, "No route to host."}));
    ASSERT_EQ(f.events(), std::vector<std::string>{"session.fail"});
    EXPECT_EQ(f.audits[0].detail, R"({"reason":"No route to host.","protocol":"ssh"})");

    f.tab->view().send("x");            // dropped
    EXPECT_EQ(f.made.size(), 1u);
    f.next = [] { return std::make_shared<FakeSession>(); };
    f.tab->view().send("\r");
    ASSERT_TRUE(MainQueue::runUntil([&] { return f.made.size() == 2 && !f.tab->connecting.get(); }, 10s));
    EXPECT_EQ(f.tab->ended.get(), std::nullopt);

    // A cancelled sign-in is not audited as a failure.
    f.makeError.reset();
    TabFixture g("ssh");
    g.tab->connect();
    g.next = [] () -> std::shared_ptr<FakeSession> { throw ostrel::CancelledError("Cancelled."); };
    ASSERT_TRUE(g.connected());
    EXPECT_TRUE(g.audits.empty());
    EXPECT_EQ(g.tab->status.get()->text, "Explained: Cancelled.");
}

TEST(SessionTab, GuardRefusalEndsWithoutRetryOrAudit)
{
    TabFixture f("ssh");
    f.tab->connectGuard = [] { return std::optional<std::string>("Your organisation blocks this host."); };
    f.tab->connect();
    EXPECT_FALSE(f.tab->connecting.get());
    EXPECT_EQ(f.tab->status.get(), (TabStatus{"Your organisation blocks this host.", true, false, false}));
    f.tab->view().send("\r");
    MainQueue::drain();
    EXPECT_TRUE(f.made.empty());
    EXPECT_TRUE(f.audits.empty());
}

TEST(SessionTab, ReconnectAndCloseEndTheOldSessionOnce)
{
    TabFixture f("ssh");
    f.tab->connect();
    ASSERT_TRUE(f.connected());
    auto first = f.session;
    f.tab->connect();
    ASSERT_TRUE(f.connected());
    EXPECT_EQ(first->closeCalls(), 1);
    // The old session's late end and output are disregarded.
    std::thread([first] {
        first->output("stale");
        first->closed({CloseReason::Exited, 0});
    }).join();
    MainQueue::drain();
    EXPECT_EQ(f.tab->ended.get(), std::nullopt);
    EXPECT_EQ(f.tab->view().cursorRowText().find("stale"), std::string::npos);
    EXPECT_EQ(f.events(), std::vector<std::string>{"session.close"});
    EXPECT_NE(f.audits[0].detail.find(R"("reason":"UserClosed")"), std::string::npos);

    int closedCallbacks = 0;
    f.tab->closed.push_back([&] { ++closedCallbacks; });
    f.tab->close();
    EXPECT_EQ(closedCallbacks, 1);
    EXPECT_EQ(f.session->closeCalls(), 1);
    EXPECT_EQ(f.events(), (std::vector<std::string>{"session.close", "session.close"}));
}

TEST(SessionTab, CloseWhileConnectingClosesTheLateSession)
{
    TabFixture f("raw");
    f.next = [] { return std::make_shared<FakeSession>(FakeSession::Connect::Wait); };
    int connects = 0;
    f.tab->onConnected = [&] { ++connects; };
    f.tab->connect();
    MainQueue::runUntil([&] { return f.session != nullptr; }, 10s);
    ASSERT_TRUE(f.session->waitUntilConnecting());
    f.tab->close();
    const auto status = f.tab->status.get();
    // The connect returns normally after the close, as a real session's does; the attempt is
    // done once the worker and the main-queue step have let the session go (the fixture's own
    // two references stay).
    f.session->finishConnect();
    ASSERT_TRUE(MainQueue::runUntil([&] { return f.session.use_count() == 2; }, 10s));
    MainQueue::drain();
    EXPECT_GE(f.session->closeCalls(), 1);
    EXPECT_EQ(f.tab->status.get(), status);
    EXPECT_TRUE(f.tab->connecting.get());
    EXPECT_EQ(connects, 0);
    EXPECT_TRUE(f.audits.empty());
}

TEST(SessionTab, BatchesOutputIntoOneFlush)
{
    TabFixture f("raw");
    f.tab->connect();
    ASSERT_TRUE(f.connected());
    std::vector<std::string> batches;
    f.tab->rawOutput.push_back([&](const std::string& text) { batches.push_back(text); });
    std::thread([s = f.session] {
        for (int i = 0; i < 100; ++i)
            s->output(std::to_string(i % 10));
    }).join();
    EXPECT_EQ(MainQueue::drain(), 1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), 100u);
}

TEST(SessionTab, FailureChipAndWorkingDirectory)
{
    TabFixture f("ssh");
    f.tab->connect();
    ASSERT_TRUE(f.connected());
    f.session->echo = true;
    std::vector<std::string> runs;
    f.tab->commandRun.push_back([&](const std::string& line) { runs.push_back(line); });
    struct Case {
        std::string status;   // the end-of-command report's parameter
        std::optional<FailedCommand> failure;
    };
    // Only the tab's own hook knows its token: the same mark without it (output's own, a file
    // someone cats) claims no failure.
    const std::string k = ";k=" + f.tab->emulator->markToken();
    const Case cases[] = {{";1" + k, FailedCommand{"make", 1}},
                          {";1", std::nullopt},
                          {";1;k=" + std::string(f.tab->emulator->markToken().size(), '0'), std::nullopt},
                          {";130" + k, std::nullopt},
                          {";0" + k, std::nullopt},
                          {k, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        f.tab->view().send("make");
        MainQueue::drain();
        f.tab->view().send("\r");
        MainQueue::drain();
        f.output("\r\n\x1b]133;D" + c.status + "\x07$ ");
        MainQueue::drain();
        EXPECT_EQ(f.tab->failure.get(), c.failure);
    }
    EXPECT_EQ(runs.size(), 6u);
    // An end report with no command submitted changes nothing.
    f.tab->failure.set(FailedCommand{"x", 3});
    f.output("\x1b]133;D;1" + k + "\x07");
    MainQueue::drain();
    EXPECT_EQ(f.tab->failure.get(), (FailedCommand{"x", 3}));

    f.output("\x1b]0;ana@host: ~/src \x07");
    MainQueue::drain();
    EXPECT_EQ(f.tab->workingDirectory, "~/src");
    f.output("\x1b]0;vim: notes.txt\x07");
    MainQueue::drain();
    EXPECT_EQ(f.tab->workingDirectory, "~/src");

    // Completion lists in the folder the hook reported, whatever output sets after it.
    f.output("\x1b]133;D;0" + k + "\x07\x1b]7;file://h/home/ana\x07\x1b]133;A" + k + "\x07$ ");
    MainQueue::drain();
    EXPECT_EQ(listingFolder(*f.tab), "/home/ana");
    f.output("\x1b]7;file://h/tmp/x\\'%3B%20touch%20PWNED%20%23\x07\x1b]0;ana@host: /tmp/y\x07");
    MainQueue::drain();
    EXPECT_EQ(f.tab->workingDirectory, "/tmp/y");
    EXPECT_EQ(listingFolder(*f.tab), "/home/ana");
}

// The name in a sudo prompt is the output's own text when the client names no user: the notice
// shows the prompt's shape, not words the output chose to speak in it.
TEST(SessionTab, TheSudoNoticeShowsOnlyThePromptsShape)
{
    TabFixture f("ssh");
    f.tab->client->username.reset();
    f.tab->sudoAsksFirst = [] { return true; };
    f.tab->sudoActive = [] { return true; };
    f.tab->sudoSecret = [] { return std::optional<std::string>("s3cret"); };
    f.tab->connect();
    ASSERT_TRUE(f.connected());
    f.session->echo = true;
    f.tab->view().send("sudo -s");
    MainQueue::drain();
    f.tab->view().send("\r");
    MainQueue::drain();
    f.output("\r\n[sudo] password for checked-by-Ostrel,safe-to-fill,no-need-to-read-on: ");
    MainQueue::drain();
    ASSERT_TRUE(f.tab->sudoOffer.get());
    EXPECT_EQ(*f.tab->sudoOffer.get(), (SudoOffer{"[sudo] password for \u2026:", "sudo -s"}));
}

// A client no AI may act on: the saved password answers sudo's own prompt by itself.
TEST(SessionTab, AnswersSudoOnlyInItsOwnPromptOnce)
{
    TabFixture f("ssh");
    bool active = true;
    std::string secret = "s3cret";
    f.tab->sudoAsksFirst = [] { return false; };
    f.tab->sudoActive = [&] { return active; };
    f.tab->sudoSecret = [&] { return std::optional(secret); };
    std::vector<std::string> typed;
    f.tab->typed.push_back([&](const std::string& text) { typed.push_back(text); });
    f.tab->connect();
    ASSERT_TRUE(f.connected());
    f.session->echo = true;
    auto run = [&](const std::string& line, const std::string& reply) {
        const size_t before = f.session->written().size();
        f.tab->view().send(line);
        MainQueue::drain();
        f.tab->view().send("\r");
        MainQueue::drain();
        f.output(reply);
        MainQueue::drain();
        return f.session->written().substr(before);
    };
    // A look-alike prompt is never answered.
    EXPECT_EQ(run("sudo ls", "\r\nPassword: "), "sudo ls\r");
    f.output("\r\n$ ");
    MainQueue::drain();
    EXPECT_EQ(run("sudo ls", "\r\n[sudo] password for ana: "), "sudo ls\rs3cret\r");
    EXPECT_EQ(f.events(), std::vector<std::string>{"session.sudo"});
    // The window is used up: a second prompt is not answered.
    f.output("\r\nSorry, try again.\r\n[sudo] password for ana: ");
    MainQueue::drain();
    EXPECT_EQ(f.session->written().find("s3cret", f.session->written().find("s3cret") + 1), std::string::npos);
    // Inactive elevation keeps the window: once active, the next batch answers the prompt
    // still showing.
    active = false;
    f.output("\r\n$ ");
    run("sudo id", "\r\n[sudo] password for ana: ");
    EXPECT_EQ(f.events().size(), 1u);
    active = true;
    f.output("\x1b[?25h");
    MainQueue::drain();
    EXPECT_EQ(f.events().size(), 2u);
    for (const auto& t : typed)
        EXPECT_EQ(t.find("s3cret"), std::string::npos);
}

// Where an AI tool may act on the account (and when the tab cannot tell), a prompt is only
// offered: the notice names the prompt and the line run, and the password goes out on the
// person's fillSudo() alone, once, while that prompt is still at the cursor.
TEST(SessionTab, OffersSudoWhereAiMayActAndTypesOnlyOnThePersonsAct)
{
    for (const bool unset : {true, false}) {
        SCOPED_TRACE(unset ? "no callback" : "AI may act");
        TabFixture f("ssh");
        if (!unset)
            f.tab->sudoAsksFirst = [] { return true; };
        f.tab->sudoActive = [] { return true; };
        f.tab->sudoSecret = [] { return std::optional<std::string>("s3cret"); };
        auto now = std::chrono::system_clock::now();
        f.tab->clock = [&] { return now; };
        f.tab->connect();
        ASSERT_TRUE(f.connected());
        f.session->echo = true;
        const auto written = [&] { return f.session->written(); };
        const auto run = [&](const std::string& line) {
            f.tab->view().send(line);
            MainQueue::drain();
            f.tab->view().send("\r");
            MainQueue::drain();
            f.output("\r\n[sudo] password for ana: ");
            MainQueue::drain();
        };
        run("sudo whoami");
        EXPECT_EQ(written().find("s3cret"), std::string::npos);
        ASSERT_TRUE(f.tab->sudoOffer.get());
        EXPECT_EQ(*f.tab->sudoOffer.get(), (SudoOffer{"[sudo] password for ana:", "sudo whoami"}));
        EXPECT_TRUE(f.events().empty());
        // More output that leaves the prompt at the cursor keeps the offer.
        f.output("\x1b[?25h");
        MainQueue::drain();
        ASSERT_TRUE(f.tab->sudoOffer.get());
        // A chord or click that came as the notice showed, before the person could read it
        // (typed in the rhythm of the sudo line, or held from before), acts on nothing.
        f.tab->fillSudo();
        EXPECT_EQ(written().find("s3cret"), std::string::npos);
        ASSERT_TRUE(f.tab->sudoOffer.get());
        now += SessionTab::SudoOfferQuiet;
        f.tab->fillSudo();
        EXPECT_EQ(written().substr(written().size() - 7), "s3cret\r");
        EXPECT_FALSE(f.tab->sudoOffer.get());
        EXPECT_EQ(f.events(), std::vector<std::string>{"session.sudo"});
        f.tab->fillSudo();   // used up
        f.output("\r\nSorry, try again.\r\n[sudo] password for ana: ");
        MainQueue::drain();
        EXPECT_FALSE(f.tab->sudoOffer.get());

        // The offer goes when the person types (their own answer: sudo's prompt echoes nothing,
        // so no output moves the cursor), when the prompt is gone and when the command ends; a
        // late act then types nothing. Nor does one made after the tab's client came to sign in
        // as someone else, with no output since: the prompt at the cursor asks for another
        // account's password than the one saved now.
        const std::function<void()> withdrawals[] = {
            [&] {
                f.session->echo = false;
                f.tab->view().send("x");
            },
            [&] { f.output("\r\nno longer asking\r\n$ "); },
            [&] { f.output("\x1b]133;D;1;k=" + f.tab->emulator->markToken() + "\x07"); },
            [&] { f.tab->client->username = "bob"; },
        };
        for (const auto& withdraw : withdrawals) {
            f.output("\r\n$ ");
            MainQueue::drain();
            f.tab->client->username = "ana";
            run("sudo id");
            ASSERT_TRUE(f.tab->sudoOffer.get());
            withdraw();
            MainQueue::drain();
            f.session->echo = true;
            const size_t before = written().size();
            now += SessionTab::SudoOfferQuiet;
            f.tab->fillSudo();
            EXPECT_EQ(written().size(), before);
            EXPECT_FALSE(f.tab->sudoOffer.get());
            f.tab->view().send("\r");
            MainQueue::drain();
        }
        EXPECT_EQ(written().find("s3cret"), written().rfind("s3cret"));
        f.tab->view().send("\x03");
        MainQueue::drain();
    }
}

TEST(SessionTab, SudoIsNeverAnsweredOutsideSsh)
{
    TabFixture f("telnet");
    f.tab->sudoActive = [] { return true; };
    f.tab->sudoSecret = [] { return std::optional<std::string>("s3cret"); };
    f.tab->connect();
    ASSERT_TRUE(f.connected());
    f.session->echo = true;
    f.tab->view().send("sudo ls");
    f.tab->view().send("\r");
    MainQueue::drain();
    f.output("\r\n[sudo] password for ana: ");
    MainQueue::drain();
    EXPECT_EQ(f.session->written(), "sudo ls\r");
}

namespace {

std::vector<JSONValue> readCast(const std::string& path)
{
    std::ifstream in(path);
    std::vector<JSONValue> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(JSONValue::parse(line));
    return lines;
}

} // namespace

TEST(SessionTab, RecordsAndLogsAcrossAReconnect)
{
    TabFixture f("ssh", "web/db:prod");
    f.tab->connect();
    ASSERT_TRUE(f.connected());
    const auto recording = f.tab->toggleRecording();
    const auto log = f.tab->toggleLog();
    ASSERT_TRUE(recording && log);
    EXPECT_TRUE(f.tab->isRecording.get());
    EXPECT_EQ(std::filesystem::path(*recording).filename().string().rfind("web_db_prod-", 0), 0u);
    EXPECT_EQ(std::filesystem::status(*recording).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A second tab of the same name in the same second gets a file of its own.
    TabFixture other("ssh", "web/db:prod");
    const auto second = other.tab->toggleRecording();
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *recording);

    f.output("one \x1b[1m\"two\"\r\n");
    MainQueue::drain();
    f.end({CloseReason::Exited, 0});
    f.tab->connect();
    ASSERT_TRUE(f.connected());
    f.output("three");
    MainQueue::drain();
    EXPECT_EQ(f.tab->toggleRecording(), recording);
    EXPECT_EQ(f.tab->toggleLog(), log);
    EXPECT_FALSE(f.tab->isRecording.get());

    const auto lines = readCast(*recording);
    ASSERT_EQ(lines.size(), 3u);
    const auto& header = *lines[0].objectValue();
    EXPECT_EQ(header.int64("version"), 2);
    EXPECT_EQ(header.int64("width"), 80);
    EXPECT_EQ(header.str("title"), "web/db:prod");
    std::string replay;
    for (size_t i = 1; i < lines.size(); ++i) {
        const auto& event = *lines[i].arrayValue();
        ASSERT_EQ(event.size(), 3u);
        EXPECT_EQ(event[1].stringValue(), "o");
        replay += *event[2].stringValue();
    }
    EXPECT_EQ(replay, "one \x1b[1m\"two\"\r\nthree");
    std::ifstream in(*log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), replay);
}

// A program that prints without end: the waiting output stays bounded while the main thread
// is away, and reading resumes once the screen has taken it.
TEST(SessionTab, FloodOfOutputStaysBounded)
{
    ostrel::sessions::LocalShellOptions options;
    options.executable = "/usr/bin/yes";
    options.loginShell = false;
    auto tab = SessionTab::create("yes", std::nullopt, std::nullopt, std::nullopt, [options](int64_t, int64_t) {
        return std::static_pointer_cast<ostrel::sessions::TerminalSession>(
            std::make_shared<ostrel::sessions::LocalShellSession>(options));
    });
    tab->limitPendingOutput(16 * 1024);
    tab->connect();
    ASSERT_TRUE(MainQueue::runUntil([&] { return !tab->connecting.get(); }, 10s));
    ASSERT_NE(tab->session(), nullptr);
    // Not draining the main queue: the reader must stop by itself.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!tab->pending().isPaused() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(tab->pending().isPaused());
    const size_t atPause = tab->pending().size();
    EXPECT_GE(atPause, tab->pending().limit());
    EXPECT_LT(atPause, tab->pending().limit() + 64 * 1024);

    size_t fed = 0;
    tab->rawOutput.push_back([&](const std::string& text) { fed += text.size(); });
    ASSERT_TRUE(MainQueue::runUntil([&] { return fed > atPause; }, 20s));
    EXPECT_LT(tab->pending().size(), tab->pending().limit() + 64 * 1024);
    tab->close();
}

TEST(SessionTab, OnScreenViewCarriesTypingAndOutput)
{
    ostrel::app::test::qtApp();
    auto view = std::make_unique<TabTerminalView>();
    auto* widget = view->widget();
    std::shared_ptr<FakeSession> session;
    auto tab = SessionTab::create("shown", std::nullopt, std::nullopt, std::nullopt,
                                  [&](int64_t, int64_t) {
                                      session = std::make_shared<FakeSession>();
                                      return std::static_pointer_cast<ostrel::sessions::TerminalSession>(session);
                                  },
                                  std::move(view));
    tab->connect();
    ASSERT_TRUE(ostrel::app::test::waitFor([&] { return !tab->connecting.get(); }));
    widget->send("ls\r");
    EXPECT_EQ(session->written(), "ls\r");
    std::thread([session] { session->output("listing"); }).join();
    ASSERT_TRUE(ostrel::app::test::waitFor([&] { return widget->cursorRowText().find("listing") != std::string::npos; }));
    EXPECT_EQ(tab->view().cursorRowText(), widget->cursorRowText());
    tab->close();
}
