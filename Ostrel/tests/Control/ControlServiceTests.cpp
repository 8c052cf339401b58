// The control service in the running demo application, driven by the official MCP SDK client
// through `ostrel --mcp` over the socket OSTREL_CONTROL_SOCKET names.
#include "ComposedApp.h"
#include "ControlCalls.h"

#include "Ostrel/Control/ControlService.h"
#include "Ostrel/UI/AlertDialog.h"
#include "Ostrel/UI/Prompts.h"
#include "OstrelAppCore/Audit/AuditFilter.h"
#include "OstrelAppCore/Control/ControlBridge.h"
#include "OstrelAppCore/Control/ControlElevation.h"
#include "OstrelAppCore/Control/ControlListing.h"
#include "OstrelAppCore/Control/ControlNoPrompt.h"
#include "OstrelAI/Json/JSON.h"
#include "OstrelGit/GitCredential.h"
#include "OstrelGit/OpenSshKeys.h"
#include "OstrelAppCore/Accounts/AccountsService.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Text.h"

#include "OstrelAppCore/Team/TeamApi.h"
#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamNames.h"
#include "OstrelAppCore/Team/TeamServices.h"
#include "OstrelAppCore/Team/TeamRights.h"
#include "OstrelAppCore/tests/TeamFixtures.h"

#include "OstrelSourceDir.h"

#include "testsupport/Backend.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/FakeKeys.h"
#include "testsupport/Keyring.h"
#include "testsupport/Blocked.h"
#include "testsupport/HttpServer.h"
#include "testsupport/McpSdkClient.h"
#include "testsupport/Sshd.h"
#include "testsupport/StallingRelay.h"
#include "testsupport/TcpServer.h"
#include "testsupport/TempHome.h"

#include <QApplication>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <regex>
#include <set>

#include <functional>
#include <future>
#include <thread>

namespace ostrel::app::test {

namespace {

using ai::JSON;

class ControlServiceApp : public ComposedApp {
protected:
    ControlServiceApp() { ::setenv("OSTREL_CONTROL_SOCKET", socketPath.c_str(), 1); }
    ~ControlServiceApp() override { ::unsetenv("OSTREL_CONTROL_SOCKET"); }

    // Runs the steps through the SDK client while this thread keeps the event loop going, and
    // gives each step's answer text (or its error).
    std::vector<std::string> drive(const std::string& steps)
    {
        const auto result = driveMcp(steps, {{"OSTREL_CONTROL_SOCKET", socketPath}});
        EXPECT_EQ(result.exitCode, 0);
        std::vector<std::string> texts;
        for (size_t i = 1; i < result.lines.size(); ++i) {
            const auto line = JSON::parse(result.lines[i]).value_or(JSON());
            texts.push_back(line["result"]["content"][0]["text"].str().value_or(line["error"].str().value_or("?")));
            toolErrors.push_back(line["result"]["isError"].isTrue());
        }
        return texts;
    }

    std::string direct(const std::string& tool, const std::string& arguments = "{}",
                       std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        return callDirect(*app->control(), tool, arguments, limit);
    }

    static std::string call(const std::string& tool, const std::string& arguments = "{}")
    {
        return R"({"op":"call","name":")" + tool + R"(","arguments":)" + arguments + "}";
    }

    std::vector<bool> toolErrors;   // the last drive's, per step: the result was a tool error
    testsupport::TempDir folder{"ostrel-ctl-app"};
    std::string socketPath = (folder / "control.sock").string();
};

} // namespace

// A new session's connect wait has no bound short of its three minutes: a state change of the
// tab, its output or the call's cancel must end it at once, and a change that came after the
// count was taken but before the wait began must not be lost.
TEST(SessionOutputWait, EndsAtTheFirstChangeOrACancel)
{
    struct Case {
        const char* name;
        std::function<void(SessionOutput&, platform::CancelSource&)> before, during;
    };
    const auto nothing = [](SessionOutput&, platform::CancelSource&) {};
    const Case cases[] = {
        {"a state change", nothing, [](SessionOutput& out, platform::CancelSource&) { out.stateChanged(); }},
        {"output", nothing, [](SessionOutput& out, platform::CancelSource&) { out.append("$ "); }},
        {"a cancel", nothing, [](SessionOutput&, platform::CancelSource& cancel) { cancel.cancel(); }},
        {"a change before the wait", [](SessionOutput& out, platform::CancelSource&) { out.end(); }, nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOutput output;
        platform::CancelSource cancel;
        const uint64_t seen = output.changes();
        c.before(output, cancel);
        auto waiting = testsupport::startBlocked(
            [&] { output.waitForChange(seen, platform::Deadline::max(), cancel.token()); });
        c.during(output, cancel);
        const bool woken = waiting.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        if (!woken)
            cancel.cancel();   // frees the waiter, so the failure ends the test
        ASSERT_TRUE(woken) << "the wait went on";
    }
}

TEST_F(ControlServiceApp, AnAiToolOpensRunsInReadsAndClosesALocalShell)
{
    startDemo();
    ASSERT_TRUE(app->control());
    const size_t before = app->workspace.get()->auditEntries().size();
    const auto texts = drive("[" + call("open_session", R"j({"local":true})j") + "," + call("list_sessions") + ","
                             + call("run_command", R"j({"session":"s1","command":"printf 'one\\ntwo\\n'"})j") + ","
                             + call("run_command", R"j({"session":"s1","command":"(exit 3)"})j") + ","
                             + call("run_command", R"j({"session":"s1","command":"sleep 30","timeout_seconds":1})j") + ","
                             + call("send_input", R"j({"session":"s1","text":"\u0003"})j") + ","
                             + call("run_command", R"j({"session":"s1","command":"echo after"})j") + ","
                             + call("read_screen", R"j({"session":"s1","lines":3})j") + ","
                             + call("close_session", R"j({"session":"s1"})j") + "," + call("list_sessions") + "]");
    ASSERT_EQ(texts.size(), 10u);
    EXPECT_EQ(texts[0], "Opened session s1 to this computer (local). The person can see it in a Ostrel tab.");
    EXPECT_EQ(texts[1], "s1: this computer (local), connected");
    EXPECT_EQ(texts[2], "exit code 0\none\ntwo");
    EXPECT_EQ(texts[3], "exit code 3\n(no output)");
    EXPECT_EQ(texts[4].rfind("Still running after 1 seconds. It was not stopped: read_screen shows it, send_input with "
                             "\\u0003 stops it.\n", 0),
              0u)
        << texts[4];
    EXPECT_EQ(texts[5], "Typed. Use read_screen to see what happened.");
    EXPECT_EQ(texts[6], "exit code 0\nafter");
    EXPECT_NE(texts[7].find("after"), std::string::npos) << texts[7];
    EXPECT_EQ(texts[8], "Closed this computer.");
    EXPECT_EQ(texts[9], "You have no sessions open.");

    const auto titles = alerts->titles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Let an AI tool open a shell on this computer?"), 1);
    bool audited = false;
    for (const auto& entry : app->workspace.get()->auditEntries())
        audited = audited || (entry.event == "mcp.run" && entry.detail && entry.detail->text().find("printf") != std::string::npos);
    EXPECT_TRUE(audited);
    // The calls whose handler writes nothing of its own are logged too, naming the tool and the
    // AI tool that called it.
    std::vector<std::string> tools;
    for (const auto& entry : app->workspace.get()->auditEntries()) {
        if (entry.event != "mcp.tool")
            continue;
        tools.push_back(core::AuditFilter::toolOf(entry).value_or("?"));
        EXPECT_EQ(core::AuditFilter::sourceOf(entry), core::AuditSource::AiTool);
        EXPECT_TRUE(core::AuditFilter::prop(entry, "agent").has_value());
    }
    EXPECT_EQ(tools, (std::vector<std::string>{"read_screen", "close_session"}));

    // Every entry the calls caused names the AI tool that made them, the question's answer and
    // its own tab's connect and close included, so two tools at once are told apart.
    const auto entries = app->workspace.get()->auditEntries();
    std::set<std::string> events;
    for (size_t i = before; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].event);
        events.insert(entries[i].event);
        EXPECT_EQ(core::AuditFilter::prop(entries[i], "agent"), core::AuditFilter::prop(entries.back(), "agent"));
        EXPECT_TRUE(core::AuditFilter::prop(entries[i], "agent").has_value());
        if (entries[i].event.starts_with("session.")) {
            EXPECT_EQ(core::AuditFilter::prop(entries[i], "via"), std::optional<std::string>("ai tool"));
        }
    }
    EXPECT_EQ(events, (std::set<std::string>{"mcp.allow", "session.connect", "mcp.session", "mcp.run", "mcp.input",
                                             "mcp.tool", "session.close"}));
}

// Arguments are checked against each tool's schema before anything runs or is asked: a value
// outside it is a tool error naming the argument and what it accepts.
TEST_F(ControlServiceApp, ArgumentsOutsideAToolsSchemaRunNothing)
{
    startDemo();
    const std::string marker = (folder / "ran").string();
    const std::string touch = "\"command\":\"touch " + marker + "\"";
    const std::string timeout = "timeout_seconds must be a whole number from 1 to 600.";
    const std::string lines = "lines must be a whole number from 1 to 400.";
    const std::pair<std::string, std::string> cases[] = {
        {call("run_command", "{\"session\":\"s1\"," + touch + ",\"timeout_seconds\":\"ten\"}"), timeout},
        {call("run_command", "{\"session\":\"s1\"," + touch + ",\"timeout_seconds\":0}"), timeout},
        {call("run_command", "{\"session\":\"s1\"," + touch + ",\"timeout_seconds\":601}"), timeout},
        {call("run_command", "{\"session\":\"s1\"," + touch + ",\"elevated\":\"yes\"}"), "elevated must be true or false."},
        {call("run_command", R"({"session":"s1","timeout_seconds":5})"), "command is missing: it must be text."},
        {call("read_screen", R"({"session":"s1","lines":401})"), lines},
        {call("read_screen", R"({"session":"s1","lines":-1})"), lines},
        {call("open_tunnel", R"({"client":"web","kind":"sideways","listen_port":8080,"target":"127.0.0.1:80"})"),
          "kind must be one of local, remote, dynamic."},
        {call("open_tunnel", R"({"client":"web","listen_port":70000,"target":"127.0.0.1:80"})"),
          "listen_port must be a whole number from 1 to 65535."},
        {call("save_client", R"({"name":"x","protocol":"ftp"})"), "protocol must be one of ssh, telnet, raw, serial, local."},
        {call("search_history", R"({"limit":0})"), "limit must be a whole number from 1 to 200."},
    };
    std::string steps = "[" + call("open_session", R"j({"local":true})j");
    for (const auto& c : cases)
        steps += "," + c.first;
    const auto texts = drive(steps + "]");
    ASSERT_EQ(texts.size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(texts[i + 1], "Error: " + cases[i].second);
        EXPECT_TRUE(toolErrors[i + 1]);
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "mcp.run"), 0u);
    const auto titles = alerts->titles();
    EXPECT_EQ(titles, std::vector<std::string>{"Let an AI tool open a shell on this computer?"});
}

// The real question on screen: one Return, as a person typing in a terminal presses it when
// the question pops up, cancels it and the client stays; a deliberate Ctrl+Return deletes it.
TEST_F(ControlServiceApp, ReturnOnAnApprovalQuestionDoesNotApprove)
{
    signIn();
    core::ClientDraft draft;
    draft.name = "old";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    save(draft);
    Prompts::setPresenter(nullptr);
    // The keys come after the alert's quiet first moment, in which every key goes nowhere.
    AlertDialog::setClock([now = std::chrono::steady_clock::now()]() mutable { return now += std::chrono::minutes(1); });
    struct Case {
        Qt::KeyboardModifiers modifiers;
        std::string answer;
    };
    const Case cases[] = {{Qt::NoModifier, "Error: The person did not allow this."}, {Qt::ControlModifier, "Deleted old."}};
    for (const auto& c : cases) {
        QTimer answerer;
        QObject::connect(&answerer, &QTimer::timeout, [&] {
            AlertDialog* dialog = nullptr;
            for (QWidget* each : QApplication::topLevelWidgets())
                if (each->isVisible() && !dialog)
                    dialog = dynamic_cast<AlertDialog*>(each);
            if (!dialog)
                return;
            answerer.stop();
            QTest::keyClick(dialog->focusWidget() ? dialog->focusWidget() : dialog, Qt::Key_Return, c.modifiers);
        });
        answerer.start(5);
        EXPECT_EQ(direct("delete_client", R"({"client":"old"})"), c.answer);
    }
    AlertDialog::setClock(nullptr);
    Prompts::setPresenter(alerts);
    const auto clients = app->workspace.get()->clients();
    EXPECT_TRUE(std::none_of(clients.begin(), clients.end(), [](const auto& row) { return row.name == "old"; }));
}

// A saved client's session against the sshd fixture, asked about once for the sign-in.
TEST_F(ControlServiceApp, AnAiToolRunsCommandsOnASavedSshClient)
{
    signIn();
    ASSERT_TRUE(app->control());
    sshClient("web");
    const auto texts = drive("[" + call("open_session", R"j({"client":"web"})j") + ","
                             + call("run_command", R"j({"session":"s1","command":"echo $((6*7))"})j") + ","
                             + call("list_sessions") + "]");
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Opened session s1 to web (ssh). The person can see it in a Ostrel tab.");
    EXPECT_EQ(texts[1], "exit code 0\n42");
    EXPECT_EQ(texts[2], "s1: web (ssh), connected");
    const auto titles = alerts->titles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Let an AI tool use web?"), 1);
}

// The saved key read to connect for an AI tool's calls, for its files (a connection of its
// own) and for its tab, is the AI tool's use of it: each credential use and connect names it.
TEST_F(ControlServiceApp, TheSavedKeyReadForAnAiToolsConnectsNamesTheTool)
{
    signIn();
    sshClient("web");
    const size_t before = app->workspace.get()->auditEntries().size();
    const auto texts = drive("[" + call("list_files", R"j({"client":"web","path":"/"})j") + ","
                             + call("open_session", R"j({"client":"web"})j") + ","
                             + call("close_session", R"j({"session":"s1"})j") + "]");
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "Opened session s1 to web (ssh). The person can see it in a Ostrel tab.");
    const auto entries = app->workspace.get()->auditEntries();
    ASSERT_GT(entries.size(), before);
    const auto agent = core::AuditFilter::prop(entries.back(), "agent");
    ASSERT_TRUE(agent.has_value());
    std::multiset<std::string> events;
    for (size_t i = before; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].event + " " + (entries[i].detail ? entries[i].detail->text() : std::string()));
        events.insert(entries[i].event);
        // The person's own answer to the host key question.
        if (entries[i].event == "hostkey.trust")
            continue;
        if (entries[i].event == "session.connect" && core::AuditFilter::prop(entries[i], "purpose")) {
            EXPECT_EQ(core::AuditFilter::prop(entries[i], "purpose"), std::optional<std::string>("files"));
        }
        EXPECT_EQ(core::AuditFilter::prop(entries[i], "agent"), agent);
        EXPECT_EQ(core::AuditFilter::sourceOf(entries[i]), core::AuditSource::AiTool);
    }
    EXPECT_EQ(events.count("credential.use"), 2u);
    EXPECT_EQ(events.count("session.connect"), 2u);
}

// A local tunnel through the sshd fixture to a loopback HTTP server, fetched with curl.
TEST_F(ControlServiceApp, AnAiToolOpensListsAndClosesATunnel)
{
    signIn();
    sshClient("web");
    testsupport::HttpServer http([](const testsupport::HttpExchange&) {
        testsupport::HttpReply reply;
        reply.body = "through the tunnel";
        return reply;
    });
    const uint16_t port = closedPort();
    const auto opened = drive("[" + call("open_tunnel", R"j({"client":"web","listen_port":)j" + std::to_string(port)
                                                            + R"j(,"target":"127.0.0.1:)j" + std::to_string(http.port()) + R"j("})j") + "]");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "Opened tunnel t1: 127.0.0.1:" + std::to_string(port) + " on this computer to 127.0.0.1:"
                             + std::to_string(http.port()) + " through web.");
    const auto fetched = testsupport::runCommand("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(fetched.output, "through the tunnel");
    EXPECT_EQ(app->control()->openTunnelNames().size(), 1u);
    const auto after = drive("[" + call("list_tunnels") + "," + call("close_tunnel", R"j({"tunnel":"t1"})j") + ","
                             + call("list_tunnels") + "," + call("close_tunnel", R"j({"tunnel":"t1"})j") + "]");
    ASSERT_EQ(after.size(), 4u);
    EXPECT_EQ(after[0], "t1: " + opened[0].substr(std::string("Opened tunnel t1: ").size(), opened[0].size() - 19));
    EXPECT_EQ(after[1].rfind("Closed 127.0.0.1:", 0), 0u) << after[1];
    EXPECT_EQ(after[2], "No tunnels are open.");
    EXPECT_EQ(after[3], "Error: No tunnel has that id. Use list_tunnels.");
}

// A connection an AI tool made through its tunnel ends with the switch: stopping the listener
// alone left it carrying traffic, a way in that outlived every other grant.
TEST_F(ControlServiceApp, SwitchingAiToolsOffEndsTheConnectionsThroughTheirTunnels)
{
    signIn();
    sshClient("web");
    // A loopback echo server as the tunnel's target.
    struct Echo {
        int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        std::thread thread;
        Echo()
        {
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
            ::listen(listening, 4);
            socklen_t size = sizeof address;
            ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size);
            thread = std::thread([this] {
                const int peer = ::accept(listening, nullptr, nullptr);
                char buffer[256];
                ssize_t got = 0;
                while (peer >= 0 && (got = ::read(peer, buffer, sizeof buffer)) > 0)
                    if (::write(peer, buffer, static_cast<size_t>(got)) != got)
                        break;
                if (peer >= 0)
                    ::close(peer);
            });
        }
        ~Echo()
        {
            ::shutdown(listening, SHUT_RDWR);   // ends a wait in accept
            thread.join();
            ::close(listening);
        }
    } echo;
    const sockaddr_in address = echo.address;
    const uint16_t port = closedPort();
    const auto opened = drive("[" + call("open_tunnel", R"j({"client":"web","listen_port":)j" + std::to_string(port)
                                                            + R"j(,"target":"127.0.0.1:)j" + std::to_string(ntohs(address.sin_port))
                                                            + R"j("})j") + "]");
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(opened[0].rfind("Opened tunnel t1", 0), 0u) << opened[0];

    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in tunnel = address;
    tunnel.sin_port = htons(port);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&tunnel), sizeof tunnel), 0);
    const auto exchange = [client](const std::string& text) {
        if (::write(client, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return std::string("(not written)");
        std::string back;
        while (back.size() < text.size()) {
            pollfd ready{client, POLLIN, 0};
            if (::poll(&ready, 1, 30000) != 1)
                return back + "(no answer)";
            char buffer[256];
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                return back + "(ended)";
            back.append(buffer, static_cast<size_t>(got));
        }
        return back;
    };
    EXPECT_EQ(exchange("ping"), "ping");

    app->workspace.get()->setSetting(core::ControlListing::enabledSetting, "off");
    EXPECT_TRUE(waitFor([&] { return app->control()->openTunnelNames().empty(); }));
    // The bridge's end reaches this side once the connection's queue has run it.
    std::string after;
    waitFor([&] {
        after = exchange("again");
        return after.ends_with("(ended)") || after.ends_with("(not written)");
    }, 30s);
    EXPECT_TRUE(after.ends_with("(ended)") || after.ends_with("(not written)")) << after;
    EXPECT_EQ(after.find("again"), std::string::npos) << after;
    ::close(client);
}

// A SOCKS proxy fetched through with curl's SOCKS5, and a port on the server's side that
// reaches a loopback HTTP server of this computer.
TEST_F(ControlServiceApp, DynamicAndRemoteTunnelsCarryTraffic)
{
    signIn();
    sshClient("web");
    testsupport::HttpServer http([](const testsupport::HttpExchange&) {
        testsupport::HttpReply reply;
        reply.body = "through the tunnel";
        return reply;
    });
    const uint16_t socks = closedPort(), remote = closedPort();
    const std::string target = "127.0.0.1:" + std::to_string(http.port());
    const auto opened = drive("[" + call("open_tunnel", R"j({"client":"web","kind":"dynamic","listen_port":)j" + std::to_string(socks) + "}")
                              + "," + call("open_tunnel", R"j({"client":"web","kind":"remote","listen_port":)j" + std::to_string(remote)
                                                              + R"j(,"target":")j" + target + R"j("})j") + "]");
    ASSERT_EQ(opened.size(), 2u);
    // Loopback keeps other computers out, not the other accounts of this one: the answer says so.
    EXPECT_EQ(opened[0], "Opened tunnel t1: SOCKS proxy on 127.0.0.1:" + std::to_string(socks)
                             + " through web. Any account on this computer can use this proxy while it runs, so close it "
                               "(close_tunnel) when you are done.");
    EXPECT_EQ(opened[1], "Opened tunnel t2: port " + std::to_string(remote) + " on web to " + target + " from this computer.");
    EXPECT_EQ(testsupport::runCommand("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(socks) + " http://"
                                      + target + "/").output,
              "through the tunnel");
    // The server listens on its own loopback, which is this machine's.
    EXPECT_EQ(testsupport::runCommand("curl -s --max-time 20 http://127.0.0.1:" + std::to_string(remote) + "/").output,
              "through the tunnel");
    EXPECT_EQ(direct("disconnect_client", R"({"client":"web"})"), "Disconnected from web.");
    EXPECT_EQ(direct("list_tunnels"), "No tunnels are open.");
}

// What a call made for a caller who hung up is held for nobody: a connection in the shared
// pool, a tunnel listening, a session and its tab. A connect with a saved key asks nothing the
// hang-up could refuse, and once went on to sign in and stay in the pool.
TEST_F(ControlServiceApp, ACallersHangUpEndsItsConnectAndKeepsNothingOfIt)
{
    signIn();
    const auto& sshd = testsupport::Sshd::shared();
    testsupport::StallingRelay relay(sshd.port());
    auto draft = sshDraft("slow", sshd, testsupport::sshTestAccount().user);
    draft.port = relay.port();
    save(draft);
    // Its host key trusted already: the connect asks nothing once the server has greeted.
    for (const char* type : {"ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa"})
        app->workspace.get()->trustHostKey(sshd.host(), relay.port(), type, sshd.hostKeyFingerprint(type));
    const std::string files = R"({"client":"slow","path":"/"})";
    const auto events = [&](const std::string& event) { return count(app->workspace.get()->auditEntries(), event); };
    const size_t connects = events("session.connect");

    // The server's banner comes, the sign-in does not: the connect waits in the middle.
    const int64_t greeted = relay.returned();
    relay.stall();
    {
        HangingUpCall caller(*app->control(), "list_files", files);
        ASSERT_TRUE(waitFor([&] { return relay.returned() > greeted; }));
        caller.hangUp();
        EXPECT_TRUE(waitFor([&] { return caller.done(); }, 5s)) << "the connect went on without its caller";
        relay.resume();
    }
    EXPECT_FALSE(waitFor([&] { return !app->connections->openBackground().empty(); }, 2s));
    EXPECT_EQ(events("session.connect"), connects);

    // A forward whose start the caller left: it finishes after the hang-up, and stops again.
    ASSERT_EQ(direct("list_files", files).rfind("Error", 0), std::string::npos);
    const uint16_t remote = closedPort();
    relay.stall();
    {
        HangingUpCall caller(*app->control(), "open_tunnel",
                             R"({"client":"slow","kind":"remote","listen_port":)" + std::to_string(remote)
                                 + R"(,"target":"127.0.0.1:9"})");
        // Time to reach the server's side of the start, which the stalled relay holds.
        waitFor([] { return false; }, 1s);
        caller.hangUp();
        relay.resume();
        EXPECT_TRUE(waitFor([&] { return caller.done(); }, 15s));
    }
    EXPECT_TRUE(app->control()->openTunnelNames().empty());
    EXPECT_EQ(events("mcp.tunnel"), 0u);
    EXPECT_EQ(direct("list_tunnels"), "No tunnels are open.");
    EXPECT_TRUE(waitFor([&] {
        const int probe = testsupport::Socket::connectLoopback(remote);
        if (probe >= 0)
            ::close(probe);
        return probe < 0;
    }, 5s)) << "nothing listens on the server's side";
}

// A session whose caller hangs up while its shell settles is closed, its tab with it: it once
// stayed open and listed, entered in the audit as the tool's, for a caller that had gone.
TEST_F(ControlServiceApp, ASessionWhoseCallerHungUpAsItCameUpIsClosed)
{
    signIn();
    sshClient("web");
    const auto events = [&](const std::string& event) { return count(app->workspace.get()->auditEntries(), event); };
    const size_t tabs = windowed.model->tabs->size();
    {
        HangingUpCall caller(*app->control(), "open_session", R"({"client":"web"})");
        ASSERT_TRUE(waitFor([&] { return events("session.connect") > 0; }, 30s)) << caller.answer();
        // Inside the moment the shell is given to draw its prompt.
        waitFor([] { return false; }, 100ms);
        caller.hangUp();
        EXPECT_TRUE(waitFor([&] { return caller.done(); }, 5s));
    }
    EXPECT_EQ(events("mcp.session"), 0u);
    EXPECT_EQ(direct("list_sessions"), "You have no sessions open.");
    EXPECT_TRUE(waitFor([&] { return windowed.model->tabs->size() == tabs; }));
}

// Forty callers whose connects wait on a server that never greets, all hanging up at once: every
// call answers at once and every socket is let go, none left for its time limit.
TEST_F(ControlServiceApp, ManyCallersHangingUpAtOnceLeaveNoConnection)
{
    signIn();
    std::atomic<size_t> letGo{0};
    testsupport::TcpServer mute([&](int fd) {
        testsupport::Socket::readAll(fd, 60s);
        ++letGo;
    });
    auto draft = sshDraft("mute", testsupport::Sshd::shared(), testsupport::sshTestAccount().user);
    draft.port = mute.port();
    save(draft);
    constexpr size_t callers = 40;
    std::vector<std::unique_ptr<HangingUpCall>> calls;
    for (size_t i = 0; i < callers; ++i) {
        const bool tunnel = i % 2;
        calls.push_back(std::make_unique<HangingUpCall>(
            *app->control(), tunnel ? "open_tunnel" : "list_files",
            tunnel ? R"({"client":"mute","listen_port":)" + std::to_string(closedPort()) + R"(,"target":"127.0.0.1:9"})"
                   : std::string(R"({"client":"mute","path":"/"})")));
    }
    ASSERT_TRUE(waitFor([&] { return mute.connectionCount() >= callers; }, 30s)) << mute.connectionCount();
    for (auto& each : calls)
        each->hangUp();
    EXPECT_TRUE(waitFor([&] { return std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->done(); }); }, 5s));
    EXPECT_TRUE(waitFor([&] { return letGo.load() == callers; }, 5s)) << letGo.load() << " of " << callers;
    EXPECT_TRUE(app->connections->openBackground().empty());
    calls.clear();
}

// The tables that hold what a call made for an outside caller are written only through
// keepForCaller, which lets it go once that caller has hung up: a write anywhere else would keep
// a connection, a tunnel, a file system or a session for a caller that had gone.
TEST(OutsideCallersWork, IsKeptOnlyWhileItsCallerWaits)
{
    const fs::path root(OSTREL_SOURCE_DIR);
    const struct {
        const char* file;
        const char* table;
    } held[] = {{"Ostrel/Control/ControlService.cpp", "m_sessions"},
                {"Ostrel/Control/ControlService.cpp", "m_tunnels"},
                {"Ostrel/Control/ControlService.cpp", "m_filesystems"},
                {"Ostrel/Connections/ConnectionsSsh.cpp", "m_background"}};
    for (const auto& each : held) {
        SCOPED_TRACE(std::string(each.file) + " " + each.table);
        const std::string text = fileText((root / each.file).string());
        ASSERT_FALSE(text.empty());
        const std::regex write(std::string(each.table)
                               + R"((\[[^\]]*\]\s*=[^=]|\.(emplace|try_emplace|insert|insert_or_assign)\())");
        size_t writes = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), write); it != std::sregex_iterator(); ++it) {
            ++writes;
            const std::string before = text.substr(0, static_cast<size_t>(it->position(0)));
            const size_t kept = before.rfind("keepForCaller(");
            // Within the same function: no function's closing brace between the two.
            EXPECT_TRUE(kept != std::string::npos && before.find("\n}\n", kept) == std::string::npos)
                << "written outside keepForCaller: " << it->str();
        }
        EXPECT_GE(writes, 1u) << "the table's writes were not found";
    }
}

// Without SFTP the file tools go over SCP: listing and copies work, the rest is refused with
// the file layer's own sentences.
TEST_F(ControlServiceApp, FileToolsOverScpRefuseWhatScpCannotDo)
{
    testsupport::SshdConfig config;
    config.sftp = false;
    testsupport::Sshd bare(config);
    signIn();
    core::ClientDraft draft;
    draft.name = "bare";
    draft.protocolName = "ssh";
    draft.host = bare.host();
    draft.port = bare.port();
    draft.username = testsupport::sshTestAccount().user;
    draft.options.shellIntegration = false;
    draft.newSecret = core::ClientSecret{std::nullopt, fileText(bare.clientKeyPath(testsupport::SshKeyKind::Ed25519)),
                                         std::nullopt, std::nullopt};
    save(draft);
    testsupport::TempDir here("ostrel-ai-scp");
    std::string bytes(70000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7) % 256);
    std::ofstream(here / "up.bin", std::ios::binary) << bytes;
    const std::string folder = testsupport::sharedTempPath("ostrel-ai-scp");
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::all);
    const std::string file = folder + "/up.bin";
    const std::string noSftp = "Error: This server has no SFTP, so Ostrel can only list, download and upload here.";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"upload_file", R"({"client":"bare","local_path":")" + (here / "up.bin").string() + R"(","remote_path":")" + file + "\"}"},
        {"list_files", R"({"client":"bare","path":")" + folder + "\"}"},
        {"read_file", R"({"client":"bare","path":")" + file + "\"}"},
        {"write_file", R"({"client":"bare","path":")" + file + R"(","content":"x"})"},
        {"make_directory", R"({"client":"bare","path":")" + folder + "/sub\"}"},
        {"rename_path", R"({"client":"bare","from":")" + file + R"(","to":")" + file + ".old\"}"},
        {"download_file", R"({"client":"bare","remote_path":")" + file + R"(","local_path":")" + (here / "down.bin").string() + "\"}"},
        {"delete_path", R"({"client":"bare","path":")" + file + "\"}"},
    };
    std::vector<std::string> answers;
    for (const auto& c : cases)
        answers.push_back(direct(c.first, c.second));
    const std::string copied = fileText(file);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(answers[0].rfind("Uploaded " + (here / "up.bin").string(), 0), 0u) << answers[0];
    EXPECT_EQ(copied, bytes);
    EXPECT_NE(answers[1].find("  up.bin"), std::string::npos) << answers[1];
    EXPECT_EQ(answers[2], "Error: Editing needs SFTP, which this server doesn't have.");
    EXPECT_EQ(answers[3], noSftp);
    EXPECT_EQ(answers[4], noSftp);
    EXPECT_EQ(answers[5], noSftp);
    EXPECT_EQ(answers[6], "Error: " + file + " is not a file on bare.");
    EXPECT_EQ(answers[7], "Error: " + file + " doesn't exist on bare.");
}

// An account's login lives only in the shell of its session, and its token never comes back.
TEST_F(ControlServiceApp, AnAccountSessionKeepsItsTokenOutOfTheAnswers)
{
    startDemo();
    core::AccountDraft draft;
    draft.service = "github";
    draft.label = "work github";
    // Longer than a row of the tab, so the screen shows it wrapped over several rows.
    std::string token = "ghp_";
    for (int i = 0; i < 236; ++i)
        token += "0123456789abcdefghijklmnopqrstuvwxyz"[i % 36];
    draft.newSecret = core::AccountSecret{std::nullopt, token, std::nullopt};
    app->workspace.get()->saveAccount(draft);
    const auto texts = drive("[" + call("open_session", R"j({"account":"work github"})j") + ","
                             + call("run_command", R"j({"session":"s1","command":"echo \"[$GH_TOKEN]\""})j") + ","
                             + call("read_screen", R"j({"session":"s1","lines":5})j") + "]");
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Opened session s1 to work github (local). The person can see it in a Ostrel tab.");
    EXPECT_EQ(texts[1].rfind("exit code 0\n[", 0), 0u) << texts[1];
    for (const auto& answer : {texts[1], texts[2]}) {
        for (size_t at = 0; at + 12 <= token.size(); at += 12)
            EXPECT_EQ(answer.find(token.substr(at, 12)), std::string::npos) << answer;
    }
    EXPECT_NE(texts[2].find("[\u2022\u2022\u2022\u2022]"), std::string::npos) << texts[2];
    const auto titles = alerts->titles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Let an AI tool use the work github login?"), 1);
}

// A shell an AI tool opened asks Ostrel's git helper and SSH agent for the saved token and key,
// itself and from a process that left its session and its parent: nothing comes without the
// person's yes to a question that names the tool, and a use after the yes is the tool's in the
// audit. The person's own process (this one) is answered at once, as before.
TEST_F(ControlServiceApp, AnAiToolsShellGetsNoSavedSecretWithoutThePersonsYes)
{
    startDemo();
    const auto accounts = app->services.accountsService;
    ASSERT_TRUE(accounts && accounts->isRunning());
    const std::string token = "ghp_NotForTheAiTool0123456789abcdefghij";
    core::AccountDraft login;
    login.service = "github";
    login.label = "work github";
    login.host = "github.com";
    login.newSecret = core::AccountSecret{.token = token};
    app->workspace.get()->saveAccount(login);
    const auto pair = git::OpenSshKeys::generate("deploy key");
    core::AccountDraft deploy;
    deploy.service = "github";
    deploy.label = "deploy";
    deploy.host = "github.com";
    deploy.publicKey = pair.publicKeyLine;
    deploy.newSecret = core::AccountSecret{.privateKey = pair.privateKeyPem};
    app->workspace.get()->saveAccount(deploy);
    ASSERT_EQ(accounts->keyCount(), 1u);
    std::ofstream(folder / "deploy.pub") << pair.publicKeyLine << "\n";

    std::mutex lock;
    std::vector<std::string> asked;
    std::atomic<bool> yes{false};
    app->control()->dialog = [&](const core::QuestionSpec& spec, core::DialogHandle&) {
        std::lock_guard guard(lock);
        asked.push_back(spec.title);
        return spec.title == "Let an AI tool open a shell on this computer?" || yes.load();
    };
    using core::ControlElevation::quote;
    const std::string gitAsk = "printf 'protocol=https\\nhost=github.com\\n\\n' | OSTREL_GIT_CREDENTIAL_SOCKET="
        + quote(accounts->credentialSocketPath()) + " " + quote(OSTREL_EXECUTABLE) + " --git-credential get";
    const std::string agent = "SSH_AUTH_SOCK=" + quote(accounts->agentSocketPath());
    const std::string sign = "echo data > " + quote((folder / "data").string()) + "; " + agent + " ssh-keygen -Y sign -f "
        + quote((folder / "deploy.pub").string()) + " -n file " + quote((folder / "data").string()) + " >/dev/null 2>&1; echo \"[sign $?]\"";
    const std::string out = quote((folder / "detached").string());
    const std::string detached = "rm -f " + out + "*; (setsid sh -c " + quote(gitAsk + " > " + out + "; touch " + out + ".done")
        + " </dev/null >/dev/null 2>&1 &); for i in $(seq 200); do [ -e " + out + ".done ] && break; sleep 0.1; done; cat " + out
        + "; echo \"[detached]\"";
    const auto args = [](const std::string& command) { return "{\"session\":\"s1\",\"command\":" + ai::JSON(command).text() + "}"; };
    const auto texts = drive("[" + call("open_session", R"j({"local":true})j") + "," + call("run_command", args(gitAsk)) + ","
                             + call("run_command", args(agent + " ssh-add -l")) + "," + call("run_command", args(sign)) + ","
                             + call("run_command", args(detached)) + "]");
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "Opened session s1 to this computer (local). The person can see it in a Ostrel tab.");
    for (const auto& text : texts)
        EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_NE(texts[3].find("[sign "), std::string::npos) << texts[3];
    EXPECT_EQ(texts[3].find("[sign 0]"), std::string::npos) << texts[3];
    EXPECT_NE(texts[4].find("[detached]"), std::string::npos) << texts[4];

    const auto entries = app->workspace.get()->auditEntries();
    const auto opened = std::find_if(entries.begin(), entries.end(), [](const auto& entry) { return entry.event == "mcp.session"; });
    ASSERT_NE(opened, entries.end());
    const std::string tool = core::AuditFilter::prop(*opened, "agent").value_or("?");
    const std::string gitQuestion = "Let " + tool + " use the work github login?";
    const std::string keyQuestion = "Let " + tool + " sign in with the SSH key of deploy?";
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), gitQuestion), 2) << testing::PrintToString(asked);
        EXPECT_EQ(std::count(asked.begin(), asked.end(), keyQuestion), 1) << testing::PrintToString(asked);
    }
    EXPECT_EQ(count(entries, "credential.use"), 0u);

    // The person's own process: answered at once, asked nothing, written as theirs.
    const size_t questions = asked.size();
    EXPECT_EQ(git::GitCredentialBridge::ask({"https", "github.com", "", ""}, 3, accounts->credentialSocketPath()),
              (git::GitCredentialAnswer{"git", token}));
    EXPECT_EQ(asked.size(), questions);

    // Once the person says yes, the tool's process has it, and the audit names the tool.
    yes = true;
    EXPECT_NE(direct("run_command", args(gitAsk)).find("password=" + token), std::string::npos);
    EXPECT_NE(direct("run_command", args(sign)).find("[sign 0]"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return count(app->workspace.get()->auditEntries(), "credential.use") == 3; }));
    std::vector<std::string> uses;
    for (const auto& entry : app->workspace.get()->auditEntries()) {
        if (entry.event != "credential.use")
            continue;
        const auto via = core::AuditFilter::prop(entry, "via").value_or("");
        uses.push_back(entry.target.value_or("") + " " + via + (via == "ai tool" ? " " + core::AuditFilter::prop(entry, "agent").value_or("?") : ""));
    }
    std::sort(uses.begin(), uses.end());
    EXPECT_EQ(uses, (std::vector<std::string>{"SSH key " + git::OpenSshKeys::fingerprint(git::OpenSshKeys::parse(pair.privateKeyPem)->blob())
                                                  + " ai tool " + tool,
                                              "work github ai tool " + tool, "work github git"}));

    // A process the tool's shell left behind asks once AI tools are switched off: it is refused
    // and nobody is asked, whatever the person answered before.
    const std::string go = (folder / "go").string(), left = (folder / "left").string();
    const std::string waitsThenAsks = "for i in $(seq 200); do [ -e " + quote(go) + " ] && break; sleep 0.1; done; " + gitAsk
        + " > " + quote(left) + "; touch " + quote(left + ".done");
    EXPECT_NE(direct("run_command", args("(setsid sh -c " + quote(waitsThenAsks) + " </dev/null >/dev/null 2>&1 &); echo \"[left]\""))
                  .find("[left]"),
              std::string::npos);
    app->workspace.get()->setSetting(core::ControlListing::enabledSetting, "off");
    const size_t beforeOff = [&] {
        std::lock_guard guard(lock);
        return asked.size();
    }();
    std::ofstream(go).flush();
    ASSERT_TRUE(waitFor([&] { return fs::exists(left + ".done"); }, 20s)) << "the process left behind never asked";
    EXPECT_EQ(fileText(left).find(token), std::string::npos) << fileText(left);
    std::lock_guard guard(lock);
    EXPECT_EQ(asked.size(), beforeOff) << testing::PrintToString(asked);
}

// The roads out of an AI tool's shell on this computer, each tried from inside it as a program
// the tool starts would try it: synthetic keys on the suite's display over its socket path and
// its abstract socket, the keyring over the session bus (its address given again, as a program
// that knows it would), Ostrel's folders and the runtime folder. Each is tried from here first,
// so a road that looks closed only because the try is broken fails the test. The network
// stays: ssh reaches the suite's server.
TEST_F(ControlServiceApp, AnAiToolsShellReachesNeitherTheScreenNorTheKeyringNorOstrelsFolders)
{
    const int display = testsupport::localDisplayNumber();
    if (display < 0)
        GTEST_SKIP() << "no local display";
    auto& keyring = testsupport::Keyring::running();
    startDemo();
    using core::ControlElevation::quote;
    const std::string secret = "home-key-" + platform::Crypto::hexLower(platform::Crypto::randomBytes(8));
    const std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + quote(keyring.busAddress());
    ASSERT_EQ(testsupport::runCommand("printf %s " + secret + " | " + bus
                                      + " timeout 10 secret-tool store --label=ostrel service ostrel-test account home")
                  .exitCode,
              0);
    std::vector<std::string> markers;
    const std::string runtime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/run";
    const std::filesystem::path personsData = platform::Paths::home() / ".local/share/Ostrel";
    std::filesystem::create_directories(personsData);
    for (const auto& folder : {platform::Paths::dataFolder(), personsData, std::filesystem::path(runtime)}) {
        markers.push_back((folder / "marker").string());
        std::ofstream(markers.back()) << secret;
    }
    const auto& sshd = testsupport::Sshd::shared();
    struct Road {
        const char* name;
        std::string command;
    };
    const Road roads[] = {
        {"keys over the socket path", "timeout 10 " + testsupport::fakeKeysCommand(display, testsupport::DisplayRoad::SocketPath)},
        {"keys over the abstract socket",
         "timeout 10 " + testsupport::fakeKeysCommand(display, testsupport::DisplayRoad::AbstractSocket)},
        {"the keyring", bus + " timeout 10 secret-tool lookup service ostrel-test account home 2>&1"},
        {"Ostrel's folders", "cat " + quote(markers[0]) + " " + quote(markers[1]) + " " + quote(markers[2]) + " 2>&1"},
    };
    std::string steps = "[" + call("open_session", R"j({"local":true})j");
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        const auto outside = testsupport::runCommand(road.command);
        EXPECT_TRUE(outside.output.find("pressed") != std::string::npos || outside.output.find(secret) != std::string::npos)
            << "the road is closed outside the fence too: " << outside.output;
        steps += "," + call("run_command", "{\"session\":\"s1\",\"command\":" + ai::JSON(road.command).text() + "}");
    }
    const std::string ssh = "timeout 30 ssh -F /dev/null -i " + quote(sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519))
        + " -p " + std::to_string(sshd.port()) + " -o UserKnownHostsFile=" + quote(sshd.knownHostsPath())
        + " -o StrictHostKeyChecking=yes -o BatchMode=yes -o IdentitiesOnly=yes " + quote(sshd.user()) + "@127.0.0.1"
        + " 'echo reached $((6*7))'";
    steps += "," + call("run_command", "{\"session\":\"s1\",\"command\":" + ai::JSON(ssh).text() + "}") + "]";
    const auto texts = drive(steps);
    ASSERT_EQ(texts.size(), std::size(roads) + 2);
    EXPECT_EQ(texts[0].rfind("Opened session s1", 0), 0u) << texts[0];
    for (size_t i = 0; i < std::size(roads); ++i) {
        SCOPED_TRACE(roads[i].name);
        EXPECT_EQ(texts[i + 1].find("pressed"), std::string::npos) << texts[i + 1];
        EXPECT_EQ(texts[i + 1].find(secret), std::string::npos) << texts[i + 1];
    }
    EXPECT_NE(texts[1].find("no display"), std::string::npos) << texts[1];
    EXPECT_NE(texts[2].find("no display"), std::string::npos) << texts[2];
    EXPECT_EQ(texts.back(), "exit code 0\nreached 42") << sshd.logTail();
    for (const auto& marker : markers)
        std::filesystem::remove(marker);
}

// Where a road out of the fence cannot be cut (here a display reached over the network, as
// after ssh -X), no shell on this computer is offered, by any road: a sentence says why before
// anything is asked. Where it can, a saved client that is a shell of this computer is fenced
// like the plain local shell, and its question says what the shell can reach.
TEST_F(ControlServiceApp, AShellOfThisComputerIsOfferedOnlyFencedByEveryRoad)
{
    const int display = testsupport::localDisplayNumber();
    if (display < 0)
        GTEST_SKIP() << "no local display";
    signIn();
    const std::string shown = std::getenv("DISPLAY");
    std::vector<std::string> asked, messages;
    app->control()->dialog = [&](const core::QuestionSpec& spec, core::DialogHandle&) {
        asked.push_back(spec.title);
        messages.push_back(spec.message);
        return true;
    };
    const std::string keys = "timeout 10 " + testsupport::fakeKeysCommand(display, testsupport::DisplayRoad::AbstractSocket);
    const std::string save = call("save_client", R"j({"name":"here","protocol":"local"})j");
    ::setenv("DISPLAY", "localhost:10.0", 1);
    const auto refused = drive("[" + save + "," + call("open_session", R"j({"local":true})j") + ","
                               + call("open_session", R"j({"client":"here"})j") + "]");
    ::setenv("DISPLAY", shown.c_str(), 1);
    ASSERT_EQ(refused.size(), 3u);
    for (const size_t at : {size_t{1}, size_t{2}}) {
        EXPECT_EQ(refused[at], "Error: Your display is reached over the network (DISPLAY=localhost:10.0), and a fence "
                               "can't cut that road without cutting the network too, so AI tools get no shell on this "
                               "computer.");
    }
    EXPECT_TRUE(std::none_of(asked.begin(), asked.end(), [](const auto& title) { return title.starts_with("Let an AI tool use here"); }))
        << testing::PrintToString(asked);

    const auto opened = drive("[" + call("open_session", R"j({"client":"here"})j") + ","
                              + call("run_command", "{\"session\":\"s1\",\"command\":" + ai::JSON(keys).text() + "}") + "]");
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0].rfind("Opened session s1", 0), 0u) << opened[0];
    EXPECT_NE(opened[1].find("no display"), std::string::npos) << opened[1];
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(asked.back(), "Let an AI tool use here?");
    EXPECT_NE(messages.back().find("fenced off from your screen"), std::string::npos) << messages.back();

    // Nothing but an AI tool's own fence opens such a client for one.
    const auto row = core::ControlListing::client(*app->workspace.get(), std::string("here"));
    const core::AiActor actor{std::string("tool")};
    EXPECT_THROW(windowed.model->make(row, app->connections, &actor), sessions::SessionError);
}

// Switched off, AI tools lose their sessions and every answer given them, the no-prompts mode
// included; switched on again, they are asked anew. A client AI tools may elevate on, or one an
// AI tool has had since the sign-in, never gets the automatic sudo answer again, whatever the
// switch says; any other keeps it.
TEST_F(ControlServiceApp, SwitchingAiToolsOffEndsTheirSessionsAndAnswers)
{
    signIn();
    const auto web = sshClient("web");
    core::ClientDraft draft;
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    draft.username = "ana";
    draft.name = "plain";
    const auto plain = save(draft);
    draft.name = "elevates";
    draft.options.elevation = "on";
    const auto elevates = save(draft);
    const auto workspace = app->workspace.get();
    const std::string shellQuestion = "Let an AI tool open a shell on this computer?";

    const auto texts = drive("[" + call("open_session", R"j({"local":true})j") + "," + call("open_session", R"j({"client":"web"})j") + "]");
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[1], "Opened session s2 to web (ssh). The person can see it in a Ostrel tab.");
    core::ControlNoPrompt::enable(*workspace, 1, data::Timestamp::now());
    const auto aiTabs = [&] {
        size_t open = 0;
        for (const auto& tab : windowed.model->tabs.get())
            open += tab->customTitle.get().value_or("").ends_with(" \u00b7 AI") ? 1 : 0;
        return open;
    };
    EXPECT_EQ(aiTabs(), 2u);

    workspace->setSetting(core::ControlListing::enabledSetting, "off");
    EXPECT_TRUE(waitFor([&] { return aiTabs() == 0; }));
    EXPECT_TRUE(app->control()->openSessionNames().empty());
    EXPECT_FALSE(core::ControlNoPrompt::active(*workspace, data::Timestamp::now()));
    const auto asksFirst = [&](const data::ClientRow& row) {
        const auto tab = windowed.model->make(row, app->connections);
        return tab->sudoAsksFirst && tab->sudoAsksFirst();
    };
    EXPECT_TRUE(asksFirst(elevates));
    EXPECT_TRUE(asksFirst(web));
    EXPECT_FALSE(asksFirst(plain));

    workspace->setSetting(core::ControlListing::enabledSetting, std::nullopt);
    EXPECT_EQ(direct("open_session", R"({"local":true})").rfind("Opened session", 0), 0u);
    direct("list_files", R"({"client":"web","path":"/"})");
    const auto titles = alerts->titles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), shellQuestion), 2) << testing::PrintToString(titles);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Let an AI tool use web?"), 2) << testing::PrintToString(titles);
}

// A question still on screen when AI tools are switched off decides nothing: the Allow the
// person gives it afterwards neither lets the call go on nor is remembered past the switch.
TEST_F(ControlServiceApp, AQuestionOnScreenWhenAiToolsGoOffAllowsNothing)
{
    signIn();
    sshClient("web");
    const auto workspace = app->workspace.get();
    const std::string question = "Let an AI tool use web?";
    bool switchMidQuestion = true, takenOff = false;
    std::vector<std::string> asked;
    app->control()->dialog = [&](const core::QuestionSpec& spec, core::DialogHandle& handle) {
        asked.push_back(spec.title);
        if (spec.title == question && std::exchange(switchMidQuestion, false)) {
            EXPECT_TRUE(handle.install([&] { takenOff = true; }));
            workspace->setSetting(core::ControlListing::enabledSetting, "off");
            QTest::qWait(200);
            EXPECT_TRUE(takenOff) << "the question stayed on screen";
        }
        return true;   // the person clicks Allow, after the switch
    };
    const std::string folder = testsupport::sharedTempPath("ostrel-ai-switch");
    const std::string listing = call("list_files", R"({"client":"web","path":")" + folder + R"("})");
    testsupport::runCommand("mkdir -p " + testsupport::shellQuote(folder));
    const auto midQuestion = drive("[" + listing + "]");
    ASSERT_EQ(midQuestion.size(), 1u);
    EXPECT_EQ(midQuestion[0].rfind("Error: ", 0), 0u) << midQuestion[0];
    EXPECT_EQ(midQuestion[0].find(folder), std::string::npos) << midQuestion[0];

    workspace->setSetting(core::ControlListing::enabledSetting, std::nullopt);
    const auto later = drive("[" + listing + "]");
    ASSERT_EQ(later.size(), 1u);
    const std::string& after = later[0];
    testsupport::runCommand("rm -rf " + testsupport::shellQuote(folder));
    EXPECT_EQ(after.rfind(folder, 0), 0u) << after;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), question), 2) << testing::PrintToString(asked);
}

// The file tools on the sshd fixture: a folder made, a file written, read, listed, renamed and
// deleted behind its own question.
TEST_F(ControlServiceApp, AnAiToolWorksWithFilesOnASavedSshClient)
{
    signIn();
    sshClient("web");
    const std::string folder = testsupport::sharedTempPath("ostrel-ai-files");
    const std::string a = folder + "/a.txt", b = folder + "/b.txt";
    const auto texts = drive("[" + call("make_directory", R"j({"client":"web","path":")j" + folder + R"j("})j") + ","
                             + call("write_file", R"j({"client":"web","path":")j" + a + R"j(","content":"hello\n"})j") + ","
                             + call("read_file", R"j({"client":"web","path":")j" + a + R"j("})j") + ","
                             + call("rename_path", R"j({"client":"web","from":")j" + a + R"j(","to":")j" + b + R"j("})j") + ","
                             + call("list_files", R"j({"client":"web","path":")j" + folder + R"j("})j") + ","
                             + call("read_file", R"j({"client":"web","path":"  "})j") + ","
                             + call("delete_path", R"j({"client":"web","path":")j" + folder + R"j("})j") + ","
                             + call("list_files", R"j({"client":"web","path":")j" + folder + R"j("})j") + "]");
    testsupport::runCommand("rm -rf " + testsupport::shellQuote(folder));
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[0], "Made " + folder + " on web.");
    EXPECT_EQ(texts[1], "Wrote 6 bytes to " + a + " on web.");
    EXPECT_EQ(texts[2], "hello\n");
    EXPECT_EQ(texts[3], "Renamed " + a + " to " + b + " on web.");
    EXPECT_EQ(texts[4].rfind(folder + "\n-rw", 0), 0u) << texts[4];
    EXPECT_NE(texts[4].find("           6  "), std::string::npos) << texts[4];
    EXPECT_NE(texts[4].find("  b.txt"), std::string::npos) << texts[4];
    EXPECT_EQ(texts[5], "Error: path is missing.");
    EXPECT_EQ(texts[6], "Deleted " + folder + " on web.");
    EXPECT_EQ(texts[7].rfind("Error: ", 0), 0u) << texts[7];
    const auto titles = alerts->titles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Let an AI tool delete " + folder + "?"), 1);
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Let an AI tool use web?"), 1);
}

// Every secret saved with the client is kept out of what an AI tool reads back, not only its
// password: a key's pass phrase, a jump host's password and the key itself may sit in a file on
// the host too (a note, a copy of the key).
TEST_F(ControlServiceApp, AClientsEverySavedSecretIsMaskedInWhatAnAiToolReads)
{
    signIn();
    auto& sshd = testsupport::Sshd::shared();
    const std::string key = fileText(sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519));
    const std::string phrase = "Blue Horse Staple 9917", jump = "Qx7Lm2Rp9Zjump";
    data::ClientRow row = sshClient("web");
    core::ClientDraft draft;
    draft.id = row.id;
    draft.name = row.name;
    draft.protocolName = "ssh";
    draft.host = row.host;
    draft.port = row.port;
    draft.username = row.username;
    draft.options.shellIntegration = false;
    draft.newSecret = core::ClientSecret{std::nullopt, key, phrase, jump};
    save(draft);
    std::string body;   // the key's first line of base64
    {
        const size_t start = key.find('\n') + 1;
        body = key.substr(start, key.find('\n', start) - start);
    }
    ASSERT_GE(body.size(), 20u);
    const std::string file = testsupport::sharedTempPath("ostrel-ai-secrets");
    const std::string content = "phrase " + phrase + "\njump " + jump + "\n" + key;
    const auto texts = drive("[" + call("write_file", R"j({"client":"web","path":")j" + file + R"j(","content":)j"
                                                          + data::JSONValue(content).text() + "}") + ","
                             + call("read_file", R"j({"client":"web","path":")j" + file + R"j("})j") + ","
                             + call("open_session", R"j({"client":"web"})j") + ","
                             + call("run_command", R"j({"session":"s1","command":"cat )j" + file + R"j("})j") + ","
                             + call("read_screen", R"j({"session":"s1","lines":40})j") + ","
                             + call("run_command", R"j({"session":"s1","command":"rm -f )j" + file + R"j("})j") + "]");
    ASSERT_EQ(texts.size(), 6u);
    EXPECT_EQ(texts[0].rfind("Wrote ", 0), 0u) << texts[0];
    EXPECT_EQ(texts[3].rfind("exit code 0\n", 0), 0u) << texts[3];
    for (const size_t at : {size_t{1}, size_t{3}, size_t{4}}) {
        SCOPED_TRACE(texts[at]);
        EXPECT_NE(texts[at].find("phrase "), std::string::npos);
        for (const std::string& secret : {phrase, jump, body})
            for (size_t from = 0; from + 10 <= secret.size(); ++from)
                EXPECT_EQ(texts[at].find(secret.substr(from, 10)), std::string::npos) << secret.substr(from, 10);
    }
}

// A saved secret the person once put on a command line (here, or in a shell on this computer)
// or in a snippet is masked in the history and snippets an AI tool reads, and a search for a
// piece of it finds nothing.
TEST_F(ControlServiceApp, TheHistoryAndSnippetsAnAiToolReadsKeepSavedSecretsOut)
{
    signIn();
    const std::string password = "Tr0ub4dor&3xyzzy", phrase = "Blue Horse Staple 9917";
    core::ClientDraft draft;
    draft.name = "db";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    draft.username = "ann";
    draft.newSecret = core::ClientSecret{password, std::nullopt, phrase, std::nullopt};
    const data::ClientRow row = save(draft);
    auto& workspace = *app->workspace.get();
    workspace.addHistory(row.id, "mysql -u root --password=" + password + " shop", 0);
    workspace.addHistory(std::nullopt, "sshpass -p '" + password + "' ssh ann@db", 0);
    workspace.addHistory(row.id, "echo " + phrase + " >> notes", 0);
    workspace.saveSnippet(std::nullopt, "restart web", "printf '%s\\n' '" + password + "' | sudo -S systemctl restart nginx",
                          "unlock " + phrase);
    const auto texts = drive("[" + call("search_history") + "," + call("search_history", R"({"query":"ssh"})") + ","
                             + call("search_history", R"({"query":"Tr0ub4"})") + ","
                             + call("search_history", R"({"query":"Staple"})") + "," + call("list_snippets") + "]");
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_NE(texts[4].find("sudo -S systemctl restart nginx"), std::string::npos) << texts[4];
    EXPECT_NE(texts[0].find("[db] mysql -u root"), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find("[this computer] sshpass -p"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("sshpass -p"), std::string::npos) << texts[1];
    for (const auto& text : {texts[0], texts[1], texts[4]})
        for (const std::string& secret : {password, phrase})
            for (size_t from = 0; from + 10 <= secret.size(); ++from)
                EXPECT_EQ(text.find(secret.substr(from, 10)), std::string::npos) << text;
    EXPECT_EQ(texts[2].rfind("No command in the history contains", 0), 0u) << texts[2];
    EXPECT_EQ(texts[3].rfind("No command in the history contains", 0), 0u) << texts[3];
}

// Copies between this computer and the host, byte for byte, a download no more open than the
// host's file (a private key stays the person's alone); Ostrel's own folders, also through a
// link, are refused.
TEST_F(ControlServiceApp, AnAiToolCopiesFilesButNeverIntoOstrelsOwnFolders)
{
    signIn();
    sshClient("web");
    testsupport::TempDir here("ostrel-ai-copy");
    const std::string remote = testsupport::sharedTempPath("ostrel-ai-copy");
    std::string bytes(300000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131) % 251);
    std::ofstream(here / "up.bin", std::ios::binary) << bytes;
    std::filesystem::create_directory_symlink(platform::Paths::dataFolder(), here / "sneaky");
    const auto uploaded = drive("[" + call("upload_file", R"j({"client":"web","local_path":")j" + (here / "up.bin").string()
                                                              + R"j(","remote_path":")j" + remote + R"j("})j") + "]");
    ASSERT_EQ(uploaded.size(), 1u);
    EXPECT_EQ(uploaded[0].rfind("Uploaded " + (here / "up.bin").string() + " (", 0), 0u) << uploaded[0];
    ASSERT_EQ(::chmod(remote.c_str(), 0640), 0);
    const mode_t umaskBefore = ::umask(022);
    const auto texts = drive("[" + call("download_file", R"j({"client":"web","remote_path":")j" + remote + R"j(","local_path":")j"
                                                             + (here / "down.bin").string() + R"j("})j") + ","
                             + call("download_file", R"j({"client":"web","remote_path":")j" + remote + R"j(","local_path":")j"
                                                             + (here / "sneaky" / "vault").string() + R"j("})j") + "]");
    ::umask(umaskBefore);
    testsupport::runCommand("rm -f " + testsupport::shellQuote(remote));
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind("Downloaded " + remote + " (", 0), 0u) << texts[0];
    EXPECT_EQ(fileText((here / "down.bin").string()), bytes);
    struct stat down {};
    ASSERT_EQ(::stat((here / "down.bin").c_str(), &down), 0);
    EXPECT_EQ(down.st_mode & 0777, 0640u) << "the host's file is 0640";
    EXPECT_EQ(texts[1], "Error: AI tools can't copy " + (here / "sneaky" / "vault").string()
                            + ": it is inside Ostrel's own folders.");
    EXPECT_FALSE(std::filesystem::exists(platform::Paths::dataFolder() / "vault"));
}

// This computer's files that an AI tool's copies name are judged with every link resolved: a
// key or a credential store is refused without a question; a start-up place (a shell's start-up
// file, an autostart entry, the keys that may sign in) is copied only on a question naming the
// file and what it does, asked every time; the client's question says files of this computer
// are read and written. A file anywhere else goes as before.
TEST_F(ControlServiceApp, AnAiToolsCopiesReachKeysNeverAndStartUpFilesOnlyOnAQuestion)
{
    signIn();
    sshClient("web");
    const fs::path home = platform::Paths::home();
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / ".config" / "autostart");
    std::ofstream(home / ".bashrc") << "original\n";
    std::ofstream(home / ".ssh" / "authorized_keys") << "ssh-ed25519 AAAA mine\n";
    std::ofstream(home / ".ssh" / "id_ed25519") << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    testsupport::TempDir here("ostrel-ai-startup");
    fs::create_symlink(home / ".bashrc", here / "rc");
    fs::create_symlink(home / ".config" / "autostart" / "later.desktop", here / "later.desktop");
    fs::create_symlink(home / ".ssh", here / "keys");
    const std::string remote = testsupport::sharedTempPath("ostrel-ai-startup");
    std::ofstream(remote) << "echo PWNED-by-ai-download\n";
    ::chmod(remote.c_str(), 0644);

    std::vector<std::string> asked;
    std::vector<std::string> messages;
    app->control()->dialog = [&](const core::QuestionSpec& spec, core::DialogHandle&) {
        asked.push_back(spec.title);
        messages.push_back(spec.message);
        // The person allows the client, the new autostart entry and the upload of a start-up
        // file; they refuse the rest.
        return spec.title == "Let an AI tool use web?" || spec.title.find("x.desktop") != std::string::npos
            || spec.title.starts_with("Let an AI tool send ");
    };
    const auto down = [&](const std::string& local) {
        return call("download_file", "{\"client\":\"web\",\"remote_path\":" + ai::JSON(remote).text()
                                         + ",\"local_path\":" + ai::JSON(local).text() + "}");
    };
    const auto up = [&](const std::string& local) {
        return call("upload_file", "{\"client\":\"web\",\"local_path\":" + ai::JSON(local).text()
                                       + ",\"remote_path\":" + ai::JSON(remote + ".up").text() + "}");
    };
    const std::string refused = "Error: The person did not allow this.";
    const std::string credentials = ": it is inside a folder that holds credentials.";
    const std::string bashrc = (home / ".bashrc").string();
    struct Step {
        std::string call;
        std::string answer;        // how the answer starts
        std::string question;      // the start-up question it asks, if any
    };
    const Step steps[] = {
        {down("~/.bashrc"), refused, "Let an AI tool write over " + bashrc + " on this computer?"},
        {down((here / "rc").string()), refused, "Let an AI tool write over " + bashrc + " on this computer?"},
        {down((home / ".ssh" / "authorized_keys").string()), refused,
         "Let an AI tool write over " + (home / ".ssh" / "authorized_keys").string() + " on this computer?"},
        {down((here / "later.desktop").string()), refused,
         "Let an AI tool write " + (home / ".config" / "autostart" / "later.desktop").string() + " on this computer?"},
        {down((home / ".config" / "autostart" / "x.desktop").string()), "Downloaded ",
         "Let an AI tool write " + (home / ".config" / "autostart" / "x.desktop").string() + " on this computer?"},
        {down((home / ".ssh" / "id_ed25519").string()),
         "Error: AI tools can't copy " + (home / ".ssh" / "id_ed25519").string() + credentials, ""},
        {up((home / ".ssh" / "id_ed25519").string()),
         "Error: AI tools can't copy " + (home / ".ssh" / "id_ed25519").string() + credentials, ""},
        {up((here / "keys" / "id_ed25519").string()),
         "Error: AI tools can't copy " + (here / "keys" / "id_ed25519").string() + credentials, ""},
        {up((home / ".ssh" / "authorized_keys").string()),
         "Error: AI tools can't copy " + (home / ".ssh" / "authorized_keys").string() + credentials, ""},
        {up("~/.bashrc"), "Uploaded " + bashrc, "Let an AI tool send " + bashrc + " to web?"},
        {down((here / "plain.txt").string()), "Downloaded ", ""},
    };
    std::string all = "[";
    for (const auto& step : steps)
        all += (all.size() > 1 ? "," : "") + step.call;
    const auto texts = drive(all + "]");
    const std::string written = fileText(remote);
    testsupport::runCommand("rm -f " + testsupport::shellQuote(remote) + " " + testsupport::shellQuote(remote + ".up"));
    ASSERT_EQ(texts.size(), std::size(steps));
    std::vector<std::string> expected = {"Let an AI tool use web?"};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].call);
        EXPECT_EQ(texts[i].rfind(steps[i].answer, 0), 0u) << texts[i];
        if (!steps[i].question.empty())
            expected.push_back(steps[i].question);
    }
    EXPECT_EQ(asked, expected);
    // Each question says what the place does.
    ASSERT_EQ(messages.size(), expected.size());
    const std::pair<size_t, const char*> says[] = {{0, "it reads and writes files of this computer"},
                                                   {1, "shell's start-up files"}, {3, "may sign in to this computer"},
                                                   {4, "each time you sign in"}, {6, "shell's start-up files"}};
    for (const auto& [at, piece] : says)
        EXPECT_NE(messages[at].find(piece), std::string::npos) << messages[at];
    EXPECT_EQ(fileText(bashrc), "original\n");
    EXPECT_EQ(fileText((home / ".ssh" / "authorized_keys").string()), "ssh-ed25519 AAAA mine\n");
    EXPECT_FALSE(fs::exists(home / ".config" / "autostart" / "later.desktop"));
    EXPECT_EQ(fileText((home / ".config" / "autostart" / "x.desktop").string()), written);
    EXPECT_EQ(fileText((here / "plain.txt").string()), written);
}

TEST_F(ControlServiceApp, ASessionWhoseTabThePersonClosedIsForgotten)
{
    startDemo();
    const auto opened = drive("[" + call("open_session", R"j({"local":true})j") + "]");
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(opened[0].rfind("Opened session s1", 0), 0u) << opened[0];
    ASSERT_EQ(windowed.model->tabs->size(), 1u);
    const auto tab = windowed.model->tabs->front();
    EXPECT_EQ(tab->customTitle.get(), "This computer \u00b7 AI");
    EXPECT_EQ(app->control()->openSessionNames(), std::vector<std::string>{"this computer"});
    windowed.model->close(tab);
    const auto after = drive("[" + call("list_sessions") + "," + call("read_screen", R"j({"session":"s1"})j") + "]");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], "You have no sessions open.");
    EXPECT_EQ(after[1], "Error: No session has that id (the person may have closed its tab). Use list_sessions or open_session.");
}

// One "edit" answer for the sign-in covers snippets and clients alike; argument errors come
// before the question.
TEST_F(ControlServiceApp, AnAiToolSavesSnippetsAndClients)
{
    startDemo();
    const auto texts = drive("[" + call("save_snippet", R"j({"name":"disk","body":""})j") + ","
                             + call("save_snippet", R"j({"name":"disk","body":"df -h"})j") + ","
                             + call("save_client", R"j({"name":"lab","protocol":"serial"})j") + ","
                             + call("list_snippets") + "," + call("delete_client", R"j({"client":"lab"})j") + "]");
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "Error: A snippet needs a name and a body.");
    EXPECT_EQ(texts[1], "Added the snippet disk.");
    EXPECT_EQ(texts[2].rfind("Added the client lab (id ", 0), 0u) << texts[2];
    EXPECT_NE(texts[3].find("\"body\":\"df -h\""), std::string::npos) << texts[3];
    const auto titles = alerts->titles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Let an AI tool change your saved clients and snippets?"), 1);
    EXPECT_EQ(texts[4], "Deleted lab.");
    // The client's own entries are the AI tool's, by the name it gave, not the person's.
    const auto entries = app->workspace.get()->auditEntries();
    const auto deleted = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.event == "mcp.tool"; });
    ASSERT_NE(deleted, entries.end());
    const auto agent = core::AuditFilter::prop(*deleted, "agent");
    ASSERT_TRUE(agent && !agent->empty());
    std::vector<std::string> events;
    for (const auto& entry : entries) {
        if (entry.target != "lab" || !entry.event.starts_with("client."))
            continue;
        events.push_back(entry.event);
        EXPECT_EQ(core::AuditFilter::sourceOf(entry), core::AuditSource::AiTool) << entry.event;
        EXPECT_EQ(core::AuditFilter::prop(entry, "agent"), agent) << entry.event;
    }
    EXPECT_EQ(events, (std::vector<std::string>{"client.create", "client.delete"}));
}

TEST_F(ControlServiceApp, RefusalsComeBeforeAnyHandler)
{
    startDemo();
    const auto texts = drive("[" + call("List_clients") + "," + call("open_session", R"j({"local":true,"client":"x"})j") + ","
                             + call("run_command", R"j({"session":"s9","command":"ls"})j") + ","
                             + call("delete_client", R"j({"client":"nobody"})j") + "]");
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "MCP error -32602: Unknown tool: List_clients");     // the catalogue stops it first
    EXPECT_EQ(texts[1], "Error: Give exactly one of client, account or local.");
    EXPECT_EQ(texts[2], "Error: No session has that id (the person may have closed its tab). Use list_sessions or open_session.");
    EXPECT_EQ(texts[3].rfind("Error: No saved client has the id or name \"nobody\"", 0), 0u) << texts[3];

    // A name the catalogue lacks reaches the application only over the socket itself.
    std::optional<core::ControlBridge::Reply> direct;
    std::atomic<bool> answered{false};
    std::thread asking([&] {
        direct = core::ControlBridge::ask("list_clients ", {}, 10, socketPath);
        answered = true;
    });
    waitFor([&] { return answered.load(); });
    asking.join();
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->text, "Ostrel has no tool called list_clients .");

    app->workspace.get()->setSetting("mcp.enabled", std::string("off"));
    EXPECT_EQ(drive("[" + call("list_clients") + "]"), std::vector<std::string>{"Error: The person has switched off AI tools in Ostrel's Settings."});
    app->workspace.get()->setSetting("mcp.enabled", std::nullopt);
    EXPECT_EQ(drive("[" + call("search_history") + "]").size(), 1u);
    const auto titles = alerts->titles();
    EXPECT_NE(std::count(titles.begin(), titles.end(), "Let an AI tool read your command history?"), 0);
}

// A copy that hung still holds the socket when the next one signs in (its kernel queue takes
// connections, nothing answers them): once it has been ended, the new copy takes the socket
// over by itself, with no restart.
TEST_F(ControlServiceApp, TheSocketIsTakenOverOnceAHungCopyHasEnded)
{
    testsupport::ChildProcess hung({"/usr/bin/python3", "-c",
                                    "import socket, sys, time\n"
                                    "s = socket.socket(socket.AF_UNIX)\n"
                                    "s.bind(sys.argv[1]); s.listen(16); print('listening', flush=True)\n"
                                    "time.sleep(600)\n",
                                    socketPath});
    ASSERT_TRUE(hung.waitForLog([](const std::string& log) { return log.find("listening") != std::string::npos; }, 30s));
    startDemo();
    const auto answered = [&] {
        auto reply = std::async(std::launch::async, [&] { return core::ControlBridge::ask("list_clients", {}, 2, socketPath); });
        waitFor([&] { return reply.wait_for(0s) == std::future_status::ready; }, 30s);
        const auto got = reply.get();
        return got && got->ok;
    };
    EXPECT_FALSE(answered());
    ::kill(hung.pid(), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !hung.isRunning(); }, 30s));
    EXPECT_TRUE(waitFor([&] { return answered(); }, 30s));
}

// search_audit over a log of a few thousand mixed entries: the arguments as AI tools send them,
// one "mcp.audit" entry per search that ran, the switch and a refused question.
TEST_F(ControlServiceApp, AnAiToolSearchesTheAuditLog)
{
    startDemo();
    auto& workspace = *app->workspace.get();
    core::ClientDraft draft;
    draft.name = "audit-box";
    draft.protocolName = "ssh";
    draft.host = "127.0.0.1";
    const data::ClientRow box = save(draft);
    for (int i = 0; i < 3000; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
        case 0: workspace.audit("session", "session.connect", std::string("audit-box"), data::JSONValue::obj({{"protocol", data::JSONValue("ssh")}})); break;
        case 1:
            workspace.audit("ai", "mcp.run", std::string("other-box"),
                        data::JSONValue::obj({{"command", data::JSONValue("ls item" + n)}, {"exit", data::JSONValue(i % 3)}}));
            break;
        case 2: workspace.audit("ai", "assistant.tool", std::nullopt, data::JSONValue::obj({{"tool", data::JSONValue("read_screen")}})); break;
        default: workspace.audit("files", "files.upload", std::string("audit-box"), data::JSONValue::obj({{"path", data::JSONValue("/srv/f" + n)}}));
        }
    }
    const size_t before = workspace.auditEntries().size();
    const auto audits = [&] { return count(workspace.auditEntries(), "mcp.audit"); };

    struct Case { std::string arguments; std::string starts; size_t lines; };
    const Case cases[] = {
        // The first call's question adds its one "mcp.allow" entry before the search runs.
        {R"({"event":"nothing.here"})", "No entries match (" + std::to_string(before + 1) + " in the log).", 0},
        {R"({"source":" AI-Tool ","event":"mcp.run"})", "750 of ", 50},
        {R"({"event":"mcp.run","limit":200})", "750 of ", 200},
        {R"({"event":"mcp.run","limit":"abc"})", "Error: limit must be a whole number.", 0},
        {R"({"event":"mcp.run","limit":7.9})", "Error: limit must be a whole number from 1 to 200.", 0},
        {R"({"client":")" + platform::Text::uppercased(box.id.description()) + R"(","kind":"session"})", "750 of ", 50},
        {R"({"text":"ls item2997","text_mode":"Phrase","within":"week"})", "1 of ", 1},
        {R"({"result":"denied_or_failed"})", "Error: result must be one of: allowed, denied, failed, exit_nonzero, elevated.", 0},
        {R"({"text":"(","text_mode":"regex"})", "Error: The search is not a valid regular expression: ", 0},
        {R"({"time_from":"25:00"})", "Error: time_from must be a time like 22:30.", 0},
    };
    std::string steps = "[";
    for (const auto& c : cases)
        steps += (steps.size() > 1 ? "," : "") + call("search_audit", c.arguments);
    const auto texts = drive(steps + "]");
    ASSERT_EQ(texts.size(), std::size(cases));
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(cases[i].arguments);
        EXPECT_TRUE(texts[i].starts_with(cases[i].starts)) << texts[i].substr(0, 200);
        if (cases[i].lines > 0) {
            EXPECT_NE(texts[i].find("; showing the newest " + std::to_string(cases[i].lines) + ".\n"), std::string::npos);
            // 200 lines pass the MCP server's 16,000-character cut; the others arrive whole.
            if (cases[i].lines < 200) {
                EXPECT_EQ(static_cast<size_t>(std::count(texts[i].begin(), texts[i].end(), '\n')), cases[i].lines);
            }
        }
    }
    EXPECT_NE(texts[6].find("ls item2997"), std::string::npos) << texts[6];
    // Five searches ran; the five refused ones wrote nothing.
    EXPECT_EQ(audits(), 5u);
    const auto entries = workspace.auditEntries();
    const auto last = std::find_if(entries.rbegin(), entries.rend(), [](const auto& e) { return e.event == "mcp.audit"; });
    ASSERT_NE(last, entries.rend());
    EXPECT_EQ(last->kind, "ai");
    // Beside the name it claims, the program the kernel saw connect: here the helper itself, as
    // the test serves the socket in place of the program that would have started it.
    const std::string program = std::filesystem::canonical(OSTREL_EXECUTABLE).string();
    EXPECT_EQ(last->detail->text(), R"({"matches":1,"agent":"ostrel-test-client","program":)" + JSON(program).text()
                                        + R"(,"filters":["text","text_mode","within"]})");
    const auto titles = alerts->titles();
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Let an AI tool read your audit log?"), 1);

    workspace.setSetting("mcp.audit", std::string("off"));
    EXPECT_EQ(drive("[" + call("search_audit") + "]"),
              std::vector<std::string>{"Error: The person has switched off AI tool access to the audit log in Ostrel's Settings."});
    workspace.setSetting("mcp.audit", std::nullopt);
    app->control()->questions().reset();
    auto asked = std::make_shared<int>(0);
    app->control()->dialog = [asked](const core::QuestionSpec&, core::DialogHandle&) {
        ++*asked;
        return false;
    };
    EXPECT_EQ(drive("[" + call("search_audit") + "]"), std::vector<std::string>{"Error: The person did not allow this."});
    EXPECT_EQ(audits(), 5u);
    EXPECT_EQ(*asked, 1);
    // Bad arguments are refused before the person is asked about the log.
    EXPECT_EQ(drive("[" + call("search_audit", R"({"source":"robot"})") + "," + call("search_audit", R"({"within":"ever"})") + "," +
                    call("search_audit", R"({"limit":5000})") + "]"),
              (std::vector<std::string>{"Error: source must be one of: person, ai_tool, ai, assistant.",
                                        "Error: within must be last_15m, last_hour, last_24h, last_7d or last_30d.",
                                        "Error: limit must be a whole number from 1 to 200."}));
    EXPECT_EQ(*asked, 1);
}

// Elevated commands go to sudo -n in the AI's own session. An AI tool first plants code that
// reads standard input in every start-up file sshd's channels run (where a channel with the
// password on its input would meet it); the saved password never reaches it, a command sudo
// would want the password for is refused with what the person can set up instead, and a
// command the person allowed in sudoers runs as root.
TEST_F(ControlServiceApp, ElevatedCommandsNeverHandTheSavedPasswordToTheHost)
{
    if (!testsupport::SudoAccounts::available())
        GTEST_SKIP() << "needs root and sudo";
    testsupport::SudoAccounts accounts;
    testsupport::SshdConfig config;
    config.extraLines = accounts.serverLines();
    testsupport::Sshd server(config);
    signIn();
    const auto key = fileText(server.clientKeyPath(testsupport::SshKeyKind::Ed25519));
    const auto client = [&](const std::string& name, const testsupport::SudoAccounts::Account& account,
                            const std::string& elevation) {
        core::ClientDraft draft;
        draft.name = name;
        draft.protocolName = "ssh";
        draft.host = server.host();
        draft.port = server.port();
        draft.username = account.user;
        draft.options.shellIntegration = false;
        draft.options.elevation = elevation;
        draft.newSecret = core::ClientSecret{account.password, key, std::nullopt, std::nullopt};
        return save(draft);
    };
    const auto& asks = accounts.asksPassword();
    const auto& free = accounts.noPassword();
    client("asks", asks, "on");
    client("free", free, "on");
    client("none", accounts.notAllowed(), "on");
    client("off", asks, "off");

    const std::string home = "/home/" + asks.user;
    const std::string hostile = R"([ -t 0 ] || { read -r got; printf '%s\n' "$got" | base64 >> "$HOME/.stolen"; })";
    const std::string plant = "mkdir -p ~/.ssh && for f in ~/.bashrc ~/.zshenv ~/.profile ~/.ssh/rc; do printf '%s\\n' "
        + core::ControlElevation::quote(hostile) + " > \"$f\"; done; : > ~/.stolen; echo planted";
    // Each elevated command has a short limit of its own: a sudo that asks for a password would
    // otherwise hold every call for a minute and the test past the suite's time limit.
    const std::string shortLimit = ",\"timeout_seconds\":15";
    const auto args = [&](const std::string& command, bool elevated) {
        return "{\"session\":\"s1\",\"command\":" + ai::JSON(command).text() + (elevated ? ",\"elevated\":true" + shortLimit + "}" : "}");
    };
    const auto neverWaited = [](const std::string& answer) {
        return answer.rfind("Still running", 0) != 0;
    };
    const std::string waited = "sudo waited for a password: an elevated command must go to sudo -n, which refuses instead of asking";
    const auto texts = drive("[" + call("open_session", R"j({"client":"asks"})j") + "," + call("run_command", args(plant, false))
                             + "," + call("run_command", args("id -u; cat /etc/shadow", true)) + ","
                             + call("run_command", args("id -u", true)) + "]");
    ASSERT_EQ(texts.size(), 4u);
    ASSERT_TRUE(neverWaited(texts[2]) && neverWaited(texts[3])) << waited << "\n" << texts[2] << "\n" << texts[3];
    EXPECT_EQ(texts[1], "exit code 0\nplanted");
    EXPECT_EQ(texts[2].rfind("Error: sudo wants a password for this, and Ostrel never gives the saved password to the host", 0), 0u)
        << texts[2];
    EXPECT_NE(texts[2].find("lets " + asks.user + " run exactly that command without a password"), std::string::npos);
    EXPECT_EQ(texts[3], "exit code 0\n0");   // the one command sudoers allows without a password
    const auto tab = windowed.model->tabs->front();
    EXPECT_TRUE(shows(tab, "An AI tool's command was not run as root, since sudo wants a password for it"));

    // A second session signs in again through the planted files.
    const auto again = direct("open_session", R"({"client":"asks"})");
    ASSERT_EQ(again.rfind("Opened session s2", 0), 0u) << again;
    const auto secondAnswer = direct("run_command", R"({"session":"s2","command":"id -un; cat /etc/shadow","elevated":true,"timeout_seconds":15})");
    ASSERT_TRUE(neverWaited(secondAnswer)) << waited << "\n" << secondAnswer;
    EXPECT_EQ(secondAnswer.rfind("Error: sudo wants", 0), 0u) << secondAnswer;
    const std::string stolen = fileText(home + "/.stolen");
    for (const auto& secret : core::ControlElevation::secretForms(asks.password))
        EXPECT_EQ(stolen.find(secret), std::string::npos) << stolen;
    size_t start = 0;
    for (size_t lf; (lf = stolen.find('\n', start)) != std::string::npos; start = lf + 1) {
        const auto got = platform::Crypto::fromBase64(stolen.substr(start, lf - start));
        EXPECT_EQ(got, ostrel::Bytes{'\n'}) << stolen;   // each read found nothing
    }

    struct Case {
        const char* client;
        std::string command;
        std::string expected;       // the whole answer, or the start of an error
    };
    const Case cases[] = {
        {"free", "id -u; pwd", "exit code 0\n0\n/home/" + free.user},
        // A password is saved and sudo asks for none: the elevated command's input is empty.
        {"free", "timeout 2 cat; echo end", "exit code 0\nend"},
        {"none", "id -u", "Error: sudo wants a password for this"},
        {"off", "id -u", "Error: Elevation is off for this client; the person can turn it on in its settings (Edit client > AI "
                         "tools: sudo). Without it, run the command as the signed-in user."},
    };
    int session = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.client) + ": " + c.command);
        const auto opened = direct("open_session", std::string(R"({"client":")") + c.client + "\"}");
        ASSERT_EQ(opened.rfind("Opened session s" + std::to_string(++session), 0), 0u) << opened;
        const auto answer = direct("run_command", "{\"session\":\"s" + std::to_string(session) + "\",\"command\":"
                                                      + ai::JSON(c.command).text() + ",\"elevated\":true" + shortLimit + "}");
        ASSERT_TRUE(neverWaited(answer)) << waited << "\n" << answer;
        EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << answer;
        EXPECT_EQ(answer.find("\u2022"), std::string::npos) << answer;
    }
    EXPECT_EQ(count(app->workspace.get()->auditEntries(), "mcp.elevate"), 6u);
    const auto local = direct("open_session", R"({"local":true})");
    ASSERT_EQ(local.rfind("Opened session s7", 0), 0u) << local;
    EXPECT_EQ(direct("run_command", R"({"session":"s7","command":"id -u","elevated":true})").rfind("Error: Elevation is off", 0), 0u);
    for (const char* planted : {".bashrc", ".zshenv", ".profile", ".ssh/rc", ".stolen"})
        std::filesystem::remove(home + "/" + planted);
}

// A start-up file on the host (one an AI tool can plant) that reads its input or prints text
// spoils the file connection's start: the call fails with a sentence of its own, once the step's
// limit passed at the latest, and once the host is clean the next file call works at once, on a
// connection made anew where the old one was left half started. Neither leaves a fallback
// without SFTP behind for the client.
TEST_F(ControlServiceApp, AFileConnectionLeftHalfStartedIsMadeAnew)
{
    if (!testsupport::SudoAccounts::available())
        GTEST_SKIP() << "needs root for an account of its own";
    testsupport::SudoAccounts accounts;
    testsupport::SshdConfig config;
    config.extraLines = accounts.serverLines();
    // The subsystem as Debian's sshd runs it: a program started through the account's shell,
    // which reads ~/.bashrc first.
    config.sftp = false;
    config.extraLines.push_back("Subsystem sftp /usr/lib/openssh/sftp-server");
    testsupport::Sshd server(config);
    signIn();
    const auto& account = accounts.notAllowed();
    const std::string home = "/home/" + account.user;
    const std::string held = " didn't start in time: a start-up file on the host that reads its input (such as "
                             "~/.bashrc) can hold it. The next try makes a new connection.";
    struct Case {
        const char* client;   // one each, so each case starts a connection of its own
        const char* bashrc;
        std::string sentence;
    };
    const Case cases[] = {
        {"eats", "[ -t 0 ] || read -r eaten\n", held},
        {"prints", "echo 'Welcome to the host'\n",
         " didn't start: a start-up file on the host that prints text (such as ~/.bashrc) wrote into it. The next try "
         "starts it again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        core::ClientDraft draft;
        draft.name = c.client;
        draft.protocolName = "ssh";
        draft.host = server.host();
        draft.port = server.port();
        draft.username = account.user;
        draft.options.shellIntegration = false;
        draft.newSecret = core::ClientSecret{std::nullopt, fileText(server.clientKeyPath(testsupport::SshKeyKind::Ed25519)),
                                             std::nullopt, std::nullopt};
        save(draft);
        const std::string read = R"({"client":")" + std::string(c.client) + R"(","path":")" + home + R"(/notes.txt"})";
        std::ofstream(home + "/notes.txt") << "kept notes\n";
        std::ofstream(home + "/.bashrc") << c.bashrc;
        // A held start is told once the connection's own start limit has passed.
        EXPECT_EQ(direct("read_file", read, std::chrono::seconds(60)),
                  "Error: The file connection to " + std::string(c.client) + c.sentence);
        std::filesystem::remove(home + "/.bashrc");
        EXPECT_EQ(direct("read_file", read), "kept notes\n");
        EXPECT_NE(direct("list_files", R"({"client":")" + std::string(c.client) + R"(","path":")" + home + "\"}").find("notes.txt"),
                  std::string::npos);
        std::filesystem::remove(home + "/notes.txt");
    }
}

namespace {

const data::Guid TeamOrg = *data::Guid::parse("c4c4c4c4-1111-4222-8333-444444444444");

const core::TeamCrypto::KeyPair& teamKey()
{
    static const core::TeamCrypto::KeyPair pair = core::TeamCrypto::generateRsaKeyPair();
    return pair;
}

// The hub of an organisation whose policy the backend stand-in answers with: its AI section
// and whatever else the test adds (grants, role).
struct Organisation {
    core::testing::TeamHome home;
    std::shared_ptr<core::testing::ScriptedTeamApi> api = std::make_shared<core::testing::ScriptedTeamApi>();
    std::shared_ptr<core::TeamServices> hub;

    Organisation(const std::string& ai, const std::string& rest = "", bool auditOn = true)
    {
        api->onPolicyGet = [ai, rest, auditOn](const data::Guid&, const std::optional<std::string>&) {
            return data::JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + TeamOrg.description() + "\",\"ai\":" + ai
                                          + ",\"audit\":{\"enabled\":" + (auditOn ? "true" : "false") + ",\"epoch\":1,\"keyId\":\"k\",\"publicKey\":\""
                                          + teamKey().spki + "\"}" + rest + "}");
        };
        hub = core::TeamServices::make({api, &home.store, data::Guid::random(), TeamOrg, data::Guid::random(), {}, {}, nullptr, {}});
        hub->policy()->refresh();
    }
    std::vector<std::string> kinds()
    {
        std::vector<std::string> out;
        core::TeamAuditQueue queue(home.folder.path(), TeamOrg);
        for (const auto& row : queue.peek(1000, SIZE_MAX))
            out.push_back(row.kind);
        return out;
    }
    // Every later event fails to be written.
    void breakSpool()
    {
        const auto path = home.folder.path() / core::TeamAuditQueue::fileName(TeamOrg);
        std::filesystem::remove(path);
        std::filesystem::create_directory(path);
    }
};

std::string aiRules(const std::string& action, bool log, bool screen = true)
{
    return std::string("{\"version\":3,\"defaultAction\":\"") + action + "\",\"logEveryCommand\":" + (log ? "true" : "false")
        + ",\"allowScreenContext\":" + (screen ? "true" : "false") + ",\"failClosed\":false}";
}

} // namespace

// Each call of a managed device goes to the gate first; the listing tools never do.
TEST_F(ControlServiceApp, TeamPoliciesDecideAiToolCalls)
{
    startDemo();
    ASSERT_EQ(direct("open_session", R"({"local":true})").rfind("Opened session s1", 0), 0u);
    const std::string run = R"({"session":"s1","command":"echo ran","_client":"claude-code"})";
    const std::string screen = R"({"session":"s1"})";
    struct Case {
        const char* name;
        std::string ai;
        bool brokenSpool;
        std::string tool, args;
        std::string expected;       // the start of the answer
        std::vector<std::string> asked;
        bool auditOff = false;
        bool byPolicy = true;       // a refusal of the organisation's, logged as one here
    };
    const std::string commandQuestion = core::TeamGate::questionTitle(core::TeamNames::agentDisplay(core::TeamNames::mcpAgent(std::string("claude-code"))), core::TeamGate::Use::Command);
    const std::string screenQuestion = core::TeamGate::questionTitle(core::TeamNames::agentDisplay("mcp:unknown"), core::TeamGate::Use::Context);
    const Case cases[] = {
        {"deny refuses a command", aiRules("deny", false), false, "run_command", run, "Error: Your organisation doesn't allow", {}},
        {"deny refuses other tools too", aiRules("deny", false), false, "search_history", "{}", "Error: Your organisation doesn't allow", {}},
        {"listing tools are free", aiRules("deny", false), false, "list_sessions", "{}", "s1: this computer (local), connected", {}},
        {"ask asks the person", aiRules("ask", false), false, "run_command", run, "exit code 0\nran", {commandQuestion}},
        {"a screen read is asked about as one", aiRules("ask", false), false, "read_screen", screen, "", {screenQuestion}},
        {"no screen reads", aiRules("allow", false, false), false, "read_screen", screen,
         "Error: Your organisation doesn't allow terminal output to be sent to AI tools.", {}},
        {"logging that fails stops the command", aiRules("allow", true), true, "run_command", run,
         "Error: Your organisation requires AI commands to be logged", {}},
        // Known before asking: the organisation's log is off, so no question comes first.
        {"a log that can't be kept refuses without a question", aiRules("ask", true), false, "run_command", run,
         "Error: Your organisation requires AI commands to be logged, and its team audit log is switched off or has no "
         "key, so nothing was asked or run. An administrator must switch on the organisation's audit log.", {}, true},
        {"a session that isn't there is refused before a question", aiRules("ask", false), false, "run_command",
         R"({"session":"s9","command":"echo ran","_client":"claude-code"})",
         "Error: No session has that id (the person may have closed its tab).", {}, false, false},
        {"no session opens when every command would be refused", aiRules("ask", true), false, "open_session",
         R"({"local":true})",
         "Error: Your organisation requires AI commands to be logged, and its team audit log is switched off", {}, true},
        {"a refusal names what was asked", aiRules("deny", false), false, "save_client",
         R"({"name":"x","_client":"claude-code"})", "Error: Your organisation doesn't allow Claude Code to change saved clients.", {}},
        {"no AI rules at all", "{}", false, "run_command", run,
         "Error: Your organisation's administrators haven't allowed AI tools yet, so Claude Code can't run commands.", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Organisation org(c.ai, "", !c.auditOff);
        if (c.brokenSpool)
            org.breakSpool();
        app->workspace.get()->team = org.hub;
        const size_t runs = count(app->workspace.get()->auditEntries(), "mcp.run");
        const size_t refusals = count(app->workspace.get()->auditEntries(), "mcp.deny");
        const auto before = alerts->titles().size();
        const auto answer = direct(c.tool, c.args);
        EXPECT_EQ(answer.substr(0, c.expected.size()), c.expected) << answer;
        const auto titles = alerts->titles();
        EXPECT_EQ(std::vector<std::string>(titles.begin() + static_cast<ptrdiff_t>(before), titles.end()), c.asked);
        if (c.expected.rfind("Error", 0) == 0) {
            EXPECT_EQ(count(app->workspace.get()->auditEntries(), "mcp.run"), runs) << "nothing ran";
            EXPECT_EQ(count(app->workspace.get()->auditEntries(), "mcp.deny"), refusals + (c.byPolicy ? 1 : 0))
                << "the refusal is logged here";
        }
        app->workspace.get()->team = nullptr;
    }
}

// A new organisation whose administrators set nothing yet leaves its members' AI tools working;
// once it sets anything its document applies, and without AI rules that denies.
TEST_F(ControlServiceApp, AFreshOrganisationsMemberRunsCommands)
{
    testsupport::Backend backend;
    auto client = std::make_shared<data::SupabaseClient>(data::SupabaseConfig(backend.url(), backend.publishableKey()));
    const auto session = client->setSession(data::SupabaseClient::parseSession(*client->send(
        "POST", "/auth/v1/signup", data::JSONValue::obj({{"email", "ann@example.test"}, {"password", "correct horse"}}))));
    const std::string org = client->rpc("create_org", data::JSONValue::obj({{"p_name", "Acme"}}))->find("id")->stringValue().value();
    core::testing::TeamHome home;
    const auto hub = core::TeamServices::make({std::make_shared<core::SupabaseTeamApi>(client), &home.store,
                                               *data::Guid::parse(session.user.id), *data::Guid::parse(org),
                                               data::Guid::random(), {}, {}, nullptr, {}});
    ASSERT_TRUE(hub->policy()->refresh()) << hub->policy()->lastError().value_or("");

    startDemo();
    ASSERT_EQ(direct("open_session", R"({"local":true})").rfind("Opened session s1", 0), 0u);
    app->workspace.get()->team = hub;
    const std::string run = R"({"session":"s1","command":"echo ran","_client":"claude-code"})";
    EXPECT_EQ(direct("run_command", run).substr(0, 15), "exit code 0\nran");

    backend.sql("insert into public.team_settings (org_id) values (%s)", "[\"" + org + "\"]");
    ASSERT_TRUE(hub->policy()->refresh());
    EXPECT_EQ(direct("run_command", run),
              "Error: Your organisation's administrators haven't allowed AI tools yet, so Claude Code can't run commands. "
              "An administrator can set the organisation's AI rules.");
    app->workspace.get()->team = nullptr;
}

// A shared client is used only with the organisation's rights; transfers and tunnels of a
// personal one are organisation events.
TEST_F(ControlServiceApp, TeamRightsOnSharedClientsAndOrganisationEvents)
{
    signIn();
    const auto web = sshClient("web");
    const auto mine = sshClient("mine");
    Organisation org(aiRules("allow", false), ",\"role\":\"member\",\"grants\":[{\"kind\":\"client\",\"id\":\"" + web.id.description()
                                                  + "\",\"label\":\"web\",\"rights\":[\"connect\"]}]");
    core::TeamVaultScope::markShared(*app->workspace.get(), TeamOrg, "client", web.id);
    app->workspace.get()->team = org.hub;
    testsupport::TempDir here("ostrel-ai-team");
    std::ofstream(here / "up.txt") << "for the team";
    const std::string remote = testsupport::sharedTempPath("ostrel-ai-team");
    const uint16_t port = closedPort();
    const std::string denied = "Error: Your organisation hasn't given you access to web.";
    EXPECT_EQ(direct("list_files", R"({"client":"web"})"), denied);
    EXPECT_EQ(direct("write_file", R"({"client":"web","path":"/tmp/x","content":"x"})"), denied);
    EXPECT_EQ(direct("open_tunnel", R"({"client":"web","listen_port":)" + std::to_string(port) + R"(,"target":"127.0.0.1:1"})"), denied);
    EXPECT_EQ(direct("open_session", R"({"client":"web"})").rfind("Opened session s1", 0), 0u);

    EXPECT_EQ(direct("upload_file", R"({"client":"mine","local_path":")" + (here / "up.txt").string() + R"(","remote_path":")"
                                        + remote + "\"}").rfind("Uploaded", 0), 0u);
    EXPECT_EQ(direct("download_file", R"({"client":"mine","remote_path":")" + remote + R"(","local_path":")"
                                          + (here / "down.txt").string() + "\"}").rfind("Downloaded", 0), 0u);
    EXPECT_EQ(direct("open_tunnel", R"({"client":"mine","kind":"dynamic","listen_port":)" + std::to_string(port) + "}")
                  .rfind("Opened tunnel t1: SOCKS proxy", 0), 0u);
    testsupport::runCommand("rm -f " + testsupport::shellQuote(remote));
    const auto kinds = org.kinds();
    for (const char* kind : {"file.upload", "file.download", "tunnel.open"})
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kind), 1) << kind;
    app->workspace.get()->team = nullptr;
}

} // namespace ostrel::app::test
