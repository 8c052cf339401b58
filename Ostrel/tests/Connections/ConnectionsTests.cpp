#include "Ostrel/Connections/Connections.h"
#include "Ostrel/App/WorkspaceLaunch.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelAppCore/tests/WorkspaceFixture.h"
#include "Ostrel/UI/Prompts.h"
#include "Ostrel/Tabs/SessionTab.h"
#include "Ostrel/Tabs/SshRemoteShell.h"

#include "OstrelAppCore/Reports/ErrorReports.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelSessions/Local/LocalShellSession.h"
#include "OstrelSessions/Local/LocalShells.h"
#include "OstrelSessions/Stream/RawTcpSession.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshErrors.h"
#include "OstrelSessions/Ssh/SshSession.h"
#include "OstrelSessions/Stream/TelnetSession.h"

#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>

using namespace ostrel::app;
using ostrel::data::ClientOptions;
using ostrel::data::ClientRow;
using ostrel::data::Guid;
using ostrel::platform::MainQueue;
using ostrel::sessions::SshConnectError;
using ostrel::sessions::SshFailureKind;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class FakeWorkspace : public LaunchWorkspace {
public:
    std::vector<ClientRow> clients;
    std::map<Guid, LaunchSecret> secrets;
    std::vector<std::string> audits;   // "event target detail"
    std::map<std::string, std::string> trusted;   // "host:port type" -> fingerprint
    int secretReads = 0;

    std::optional<ClientRow> client(const Guid& id) const override
    {
        for (const auto& c : clients) {
            if (c.id == id)
                return c;
        }
        return std::nullopt;
    }
    std::optional<LaunchSecret> secret(const ClientRow& client, ostrel::core::SecretRead read) override
    {
        if (read == ostrel::core::SecretRead::Recorded)
            ++secretReads;
        auto it = client.credentialId ? secrets.find(*client.credentialId) : secrets.end();
        if (it == secrets.end())
            return std::nullopt;
        return it->second;
    }
    KeyCheck checkHostKey(const std::string& host, int64_t port, const std::string& type,
                          const std::string& fingerprint) override
    {
        auto it = trusted.find(host + ":" + std::to_string(port) + " " + type);
        if (it == trusted.end())
            return {KeyTrust::Unknown, std::nullopt, std::nullopt};
        if (it->second == fingerprint)
            return {KeyTrust::Trusted, std::nullopt, std::nullopt};
        return {KeyTrust::Changed, it->second, std::nullopt};
    }
    std::vector<std::string> knownKeyTypes(const std::string& host, int64_t port) override
    {
        std::vector<std::string> types;
        const std::string prefix = host + ":" + std::to_string(port) + " ";
        for (const auto& [where, fingerprint] : trusted)
            if (where.starts_with(prefix))
                types.push_back(where.substr(prefix.size()));
        return types;
    }
    void trustHostKey(const std::string& host, int64_t port, const std::string& type,
                      const std::string& fingerprint) override
    {
        trusted[host + ":" + std::to_string(port) + " " + type] = fingerprint;
    }
    void audit(const std::string&, const std::string& event, const std::string& target,
               const ostrel::data::JSONValue& detail) override
    {
        audits.push_back(event + " " + target + " " + detail.text());
    }
};

// Answers alerts for the person, in order, and keeps what each alert showed.
class ScriptedPresenter : public AlertPresenter {
public:
    std::deque<AlertAnswer> answers;
    std::vector<Alert> shown;
    AlertAnswer run(const Alert& alert, const std::shared_ptr<AlertEnding>&) override
    {
        shown.push_back(alert);
        if (answers.empty())
            return {};
        AlertAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

AlertAnswer press(size_t button, std::vector<std::string> texts = {})
{
    return {button, false, std::move(texts)};
}

ClientRow makeClient(std::string name, std::string protocol, ClientOptions options = {})
{
    ClientRow row;
    row.id = Guid::random();
    row.name = std::move(name);
    row.protocol = std::move(protocol);
    row.options = options.json();
    return row;
}

// ssh() blocks, so it runs on a worker while the main queue is served.
std::shared_ptr<ostrel::sessions::SshConnection> connectInBackground(Connections& connections, const ClientRow& client,
                                                                     Questions questions, std::string* error)
{
    auto future = std::async(std::launch::async, [&] { return connections.ssh(client, questions, "files"); });
    EXPECT_TRUE(MainQueue::runUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 60s));
    try {
        return future.get();
    } catch (const std::exception& e) {
        if (error)
            *error = Connections::explain(e);
        return nullptr;
    }
}

std::string clientKey(const ostrel::testsupport::Sshd& sshd)
{
    std::ifstream keyFile(sshd.clientKeyPath(ostrel::testsupport::SshKeyKind::Ed25519));
    return std::string((std::istreambuf_iterator<char>(keyFile)), {});
}

class Launcher : public testing::Test {
protected:
    Launcher()
    {
        Prompts::setPresenter(presenter);
        connections = Connections::create(workspace);
    }
    ~Launcher() override
    {
        connections->closeAll();
        Prompts::setPresenter(nullptr);
    }
    std::shared_ptr<ostrel::sessions::SshConnection> background(const ClientRow& client, Questions questions,
                                                                std::string* error = nullptr)
    {
        return connectInBackground(*connections, client, questions, error);
    }
    // A client of the shared test server that signs in with its Ed25519 key, saved as a secret.
    ClientRow keyClient(std::string name, ClientOptions options = {})
    {
        auto& sshd = ostrel::testsupport::Sshd::shared();
        const Guid credential = Guid::random();
        workspace->secrets[credential] = LaunchSecret{std::nullopt, clientKey(sshd), std::nullopt, std::nullopt};
        options.auth = "key";
        ClientRow row = makeClient(std::move(name), "ssh", options);
        row.host = sshd.host();
        row.port = sshd.port();
        row.username = ostrel::testsupport::sshTestAccount().user;
        row.credentialId = credential;
        return row;
    }

    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    std::shared_ptr<Connections> connections;
};

// A stand-in program that writes its arguments, one a line, to a file and exits.
std::string recordingProgram(const fs::path& folder, const fs::path& out)
{
    const fs::path script = folder / "record-args";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
}

std::vector<std::string> runToEnd(const std::shared_ptr<ostrel::sessions::TerminalSession>& session,
                                  const fs::path& out)
{
    std::atomic<bool> done{false};
    session->output = [](const std::string&) {};
    session->closed = [&](const ostrel::sessions::SessionClosed&) { done = true; };
    session->connect();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Closes an SSH tab and waits until its connection has gone, so no queue of it outlives the test.
void closeAndWait(const std::shared_ptr<SessionTab>& tab)
{
    auto ssh = std::dynamic_pointer_cast<ostrel::sessions::SshSession>(tab->session());
    tab->close();
    ASSERT_NE(ssh, nullptr);
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return ssh->connection()->phase() == ostrel::sessions::SshConnection::Phase::Closed; }, 30s));
}

} // namespace

TEST_F(Launcher, SystemSshArguments)
{
    ClientOptions jumpOptions;
    ClientRow jump = makeClient("jump", "ssh");
    jump.host = "bastion";
    jump.username = "ops";
    jump.port = 22;
    workspace->clients.push_back(jump);

    ClientOptions plain;
    plain.auth = "openssh";
    plain.keepalive = 0;
    ClientRow a = makeClient("a", "ssh", plain);
    a.host = "db";
    a.port = 22;
    a.username = "ana";
    EXPECT_EQ(connections->systemSshArguments(a), (std::vector<std::string>{"--", "ana@db"}));
    a.username = "";
    EXPECT_EQ(connections->systemSshArguments(a), (std::vector<std::string>{"--", "db"}));

    ClientOptions full = plain;
    full.keepalive = 30;
    full.jumpClientId = jump.id;
    ClientRow b = makeClient("b", "ssh", full);
    b.host = "db";
    b.port = 2222;
    b.username = "ana";
    EXPECT_EQ(connections->systemSshArguments(b),
              (std::vector<std::string>{"-p", "2222", "-o", "ServerAliveInterval=30", "-J", "ops@bastion", "--",
                                        "ana@db"}));
    full.jumpClientId = Guid::random();   // gone: nothing is added
    b.options = full.json();
    EXPECT_EQ(connections->systemSshArguments(b).size(), 6u);

    struct Refused {
        const char* name;
        std::string host;
        std::string user;
        std::string jumpHost;
    };
    const Refused refused[] = {
        {"option as host", "-oProxyCommand=touch /tmp/x", "ana", "bastion"},
        {"blank in host", "db other", "ana", "bastion"},
        {"option as user", "db", "-lroot", "bastion"},
        {"control character", "db", "an\x01" "a", "bastion"},
        {"line break", "db\n", "ana", "bastion"},
        {"no-break space", "db\xc2\xa0x", "ana", "bastion"},
        {"option as jump host", "db", "ana", "-oProxyCommand=x"},
        // A ProxyCommand's %h and %r reach a shell.
        {"command after the host", "h;id", "ana", "bastion"},
        {"substitution in the host", "$(id)", "ana", "bastion"},
        {"backquotes in the user", "db", "`id`", "bastion"},
        {"pipe in the jump host", "db", "ana", "b|id"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        workspace->clients[0].host = r.jumpHost;
        ClientOptions o = plain;
        o.jumpClientId = jump.id;
        ClientRow c = makeClient("c", "ssh", o);
        c.host = r.host;
        c.username = r.user;
        try {
            connections->systemSshArguments(c);
            ADD_FAILURE() << "accepted";
        } catch (const SshConnectError& error) {
            EXPECT_EQ(error.kind(), SshFailureKind::Protocol);
        }
    }
    ClientRow none = makeClient("none", "ssh", plain);
    EXPECT_THROW(connections->terminal(none, 80, 24, nullptr), SshConnectError);
}

TEST_F(Launcher, RunsTheSystemSshAndLocalShellsWithTheirArguments)
{
    const fs::path folder = fs::path(std::getenv("HOME")) / "launch";
    fs::create_directories(folder);
    const fs::path out = folder / "args";
    connections->sshProgram = recordingProgram(folder, out);
    ClientOptions openssh;
    openssh.auth = "openssh";
    ClientRow ssh = makeClient("s", "ssh", openssh);
    ssh.host = "db.example";
    ssh.username = "ana";
    EXPECT_EQ(runToEnd(connections->terminal(ssh, 80, 24, nullptr), out),
              (std::vector<std::string>{"-o", "ServerAliveInterval=30", "--", "ana@db.example"}));

    ostrel::sessions::LocalShellProfile first{"first", "First", "/bin/false", {}};
    ostrel::sessions::LocalShellProfile recorder{"rec", "Recorder", recordingProgram(folder, out), {}};
    connections->shells = [&] { return std::vector{first, recorder}; };
    ClientOptions local;
    local.localProfile = "Recorder";
    local.localArgs = "  -l   -i ";
    EXPECT_EQ(runToEnd(connections->terminal(makeClient("l", "local", local), 80, 24, nullptr), out),
              (std::vector<std::string>{"-l", "-i"}));
    connections->shells = [] { return std::vector<ostrel::sessions::LocalShellProfile>{}; };
    try {
        connections->terminal(makeClient("l", "local"), 80, 24, nullptr);
        ADD_FAILURE();
    } catch (const ostrel::sessions::SessionError& e) {
        EXPECT_STREQ(e.what(), "No shell was found on this computer.");
    }
    fs::remove_all(folder);
}

TEST_F(Launcher, StreamAndSerialClients)
{
    ostrel::testsupport::TcpServer server(ostrel::testsupport::TcpServer::echo());
    ClientRow raw = makeClient("r", "raw");
    raw.host = "127.0.0.1";
    raw.port = server.port();
    auto session = connections->terminal(raw, 80, 24, nullptr);
    ASSERT_TRUE(std::dynamic_pointer_cast<ostrel::sessions::RawTcpSession>(session));
    std::mutex mutex;
    std::string echoed;
    session->output = [&](const std::string& t) {
        std::lock_guard lock(mutex);
        echoed += t;
    };
    session->closed = [](const ostrel::sessions::SessionClosed&) {};
    session->connect();
    session->write("ping");
    EXPECT_TRUE(server.waitForConnections(1, 10s));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard lock(mutex);
        if (echoed == "ping")
            break;
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(echoed, "ping");
    }
    session->close();

    struct Refusal {
        ClientRow client;
        std::string message;
    };
    ClientRow telnet = makeClient("t", "telnet");
    ClientRow serial = makeClient("p", "serial");
    ClientRow odd = makeClient("o", "gopher");
    ClientRow hidden = makeClient("h", "raw");
    hidden.host = "ex\u3164ample.com";
    const Refusal refusals[] = {
        {telnet, "This client has no host set."},
        {hidden, "The host name of this client holds invisible or control characters. Edit it and type it again."},
        {serial, "This client has no serial port set. Edit it and choose the port (such as /dev/ttyUSB0)."},
        {odd, "Ostrel doesn't know how to connect with 'gopher'."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.message);
        try {
            connections->terminal(r.client, 80, 24, nullptr);
            ADD_FAILURE();
        } catch (const ostrel::sessions::SessionError& e) {
            EXPECT_EQ(e.what(), r.message);
        }
    }
    telnet.host = "127.0.0.1";
    EXPECT_TRUE(std::dynamic_pointer_cast<ostrel::sessions::TelnetSession>(connections->terminal(telnet, 80, 24, nullptr)));
}

TEST_F(Launcher, SignInMethodsByAuth)
{
    const Guid credential = Guid::random();
    workspace->secrets[credential] = LaunchSecret{"saved", std::nullopt, std::nullopt, "proxy-pw"};
    auto build = [&](const std::string& auth, bool withSecret, Questions questions) {
        ClientOptions options;
        options.auth = auth;
        options.proxyType = "socks5";
        options.proxyHost = " proxy ";
        ClientRow row = makeClient("web", "ssh", options);
        row.host = "db";
        row.username = "ana";
        if (withSecret)
            row.credentialId = credential;
        return connections->sshOptions(row, 80, 24, questions).options;
    };
    auto kinds = [](const ostrel::sessions::SshOptions& options) {
        std::vector<std::string> out;
        for (const auto& auth : options.auth)
            out.push_back(ostrel::sessions::description(auth));
        return out;
    };

    auto saved = build("password", true, Questions::MayAsk);
    EXPECT_EQ(kinds(saved), (std::vector<std::string>{"Password(***)", "KeyboardInteractive"}));
    EXPECT_TRUE(presenter->shown.empty());
    ASSERT_TRUE(saved.proxy);
    EXPECT_EQ(saved.proxy->host, "proxy");
    EXPECT_EQ(saved.proxy->password, "proxy-pw");

    presenter->answers.push_back(press(0, {"typed"}));
    EXPECT_EQ(kinds(build("ask", true, Questions::MayAsk)), (std::vector<std::string>{"Password(***)", "KeyboardInteractive"}));
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].informativeText, "Password for ana@db");

    presenter->answers.push_back(press(0, {""}));
    EXPECT_EQ(kinds(build("password", false, Questions::MayAsk)), (std::vector<std::string>{"KeyboardInteractive"}));
    EXPECT_NE(presenter->shown[1].informativeText.find("No saved credential"), std::string::npos);

    EXPECT_EQ(kinds(build("agent", false, Questions::MayAsk)), (std::vector<std::string>{"Agent", "KeyboardInteractive"}));
    EXPECT_EQ(presenter->shown.size(), 2u);

    presenter->answers.push_back(press(1));
    EXPECT_THROW(build("password", false, Questions::MayAsk), ostrel::CancelledError);

    try {
        build("ask", true, Questions::Never);
        ADD_FAILURE();
    } catch (const SshConnectError& e) {
        EXPECT_EQ(e.kind(), SshFailureKind::AuthenticationFailed);
        EXPECT_STREQ(e.what(), "No saved credential is available for a background connection.");
    }
    EXPECT_EQ(workspace->secretReads, 3);   // every build of a client with a saved secret
}

TEST_F(Launcher, JumpHostsNestAndLoopsEnd)
{
    ClientRow self = makeClient("loop", "ssh");
    ClientOptions options;
    options.jumpClientId = self.id;
    self.options = options.json();
    self.host = "db";
    workspace->clients.push_back(self);
    for (int i = 0; i < 5; ++i) {
        presenter->answers.push_back(press(0, {"ana"}));
        presenter->answers.push_back(press(0, {"pw"}));
    }
    try {
        connections->sshOptions(self, 80, 24, Questions::MayAsk);
        ADD_FAILURE();
    } catch (const SshConnectError& e) {
        EXPECT_STREQ(e.what(), "The jump hosts refer to each other in a loop.");
    }
    // Five levels asked for their username (and password) before the loop was found.
    EXPECT_EQ(presenter->shown.size(), 10u);
    EXPECT_EQ(presenter->shown[0].messageText, "Sign in to loop");

    ClientOptions agent;
    agent.auth = "agent";
    ClientRow second = makeClient("second", "ssh", agent);
    second.host = "inner";
    second.username = "bob";
    ClientOptions firstOptions = agent;
    firstOptions.jumpClientId = second.id;
    ClientRow first = makeClient("first", "ssh", firstOptions);
    first.host = "outer";
    first.username = "ana";
    ClientOptions targetOptions = agent;
    targetOptions.jumpClientId = first.id;
    ClientRow target = makeClient("target", "ssh", targetOptions);
    target.host = "db";
    target.username = "ana";
    workspace->clients = {first, second};
    const auto built = connections->sshOptions(target, 80, 24, Questions::Never);
    ASSERT_TRUE(built.options.jumpHost);
    EXPECT_EQ(built.options.jumpHost->value().host, "outer");
    ASSERT_TRUE(built.options.jumpHost->value().jumpHost);
    EXPECT_EQ(built.options.jumpHost->value().jumpHost->value().host, "inner");
    workspace->clients = {first};
    EXPECT_THROW(connections->sshOptions(target, 80, 24, Questions::Never), SshConnectError);
}

// A client that reached the vault another way than the client sheet (a co-member's vault, a LAN
// copy) may hold a host or user that shows as another: the built-in engine connects to none of
// them, a jump host's included, and asks nothing first.
TEST_F(Launcher, AHostOrUserThatShowsAsAnotherIsNeverConnectedTo)
{
    ClientOptions agent;
    agent.auth = "agent";
    ClientRow jump = makeClient("jump", "ssh", agent);
    jump.host = "bastion";
    jump.username = "ro\u034Fot";
    workspace->clients = {jump};
    ClientOptions viaJump = agent;
    viaJump.jumpClientId = jump.id;
    struct Case {
        const char* name;
        ClientRow client;
        std::string message;
    };
    ClientRow host = makeClient("web", "ssh", agent);
    host.host = "ex\u3164ample.com";
    host.username = "ana";
    ClientRow tagged = host;
    tagged.host = "example.com\U000E0041";
    ClientRow user = host;
    user.host = "example.com";
    user.username = "ro\u034Fot";
    ClientRow zeroWidth = user;
    zeroWidth.username = "ro\u200Bot";
    ClientRow hop = makeClient("db", "ssh", viaJump);
    hop.host = "db";
    hop.username = "ana";
    const std::string hostMessage = "The host name of this client holds invisible or control characters. Edit it and type it again.";
    const std::string userMessage = "The username of this client holds invisible or control characters. Edit it and type it again.";
    const Case cases[] = {
        {"a Hangul filler", host, hostMessage},   {"a tag character", tagged, hostMessage},
        {"a grapheme joiner", user, userMessage}, {"a zero-width space", zeroWidth, userMessage},
        {"the jump host's user", hop, userMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            connections->sshOptions(c.client, 80, 24, Questions::MayAsk);
            ADD_FAILURE();
        } catch (const SshConnectError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(presenter->shown.empty());
}

TEST_F(Launcher, ExplainsAndLogsFailures)
{
    const fs::path log = fs::path(std::getenv("HOME")) / "errors.log";
    ostrel::core::ErrorReports::setLogPath(log);
    EXPECT_EQ(Connections::explain(SshConnectError(SshFailureKind::Network, "refused")),
              "Couldn't reach the server: refused");
    const auto size = fs::file_size(log);
    EXPECT_GT(size, 0u);
    EXPECT_EQ(Connections::explain(ostrel::CancelledError("x")), "Cancelled.");
    EXPECT_EQ(fs::file_size(log), size);
    EXPECT_EQ(Connections::explain(SshConnectError(SshFailureKind::HostKeyRejected, "no")),
              "Not connected: the host key was not trusted.");
    // A failure at a jump host names it and its port.
    EXPECT_EQ(Connections::explain(SshConnectError(SshFailureKind::AuthenticationFailed, "x", "gate.example:2222")),
              "The jump host gate.example:2222 refused the sign-in. Check the username and the password or key of the "
              "jump host.");
    EXPECT_EQ(Connections::explain(SshConnectError(SshFailureKind::Network, "Cannot connect to gate: refused",
                                                   "gate.example:2222")),
              "Couldn't reach the jump host gate.example:2222: Cannot connect to gate: refused");
    EXPECT_EQ(Connections::explain(ostrel::sessions::SessionError("Bad.")), "Bad.");
    ostrel::core::ErrorReports::setLogPath(std::nullopt);
    fs::remove(log);
}

TEST_F(Launcher, BackgroundConnectionAgainstARealServer)
{
    const ClientRow row = keyClient("lab");

    // Without prompts an unknown key is refused.
    std::string error;
    EXPECT_EQ(background(row, Questions::Never, &error), nullptr);
    EXPECT_EQ(error, "Not connected: the host key was not trusted.");
    EXPECT_TRUE(connections->openBackground().empty());

    presenter->answers.push_back(press(0));   // trust the new key
    auto connection = background(row, Questions::MayAsk);
    ASSERT_NE(connection, nullptr);
    ASSERT_EQ(presenter->shown.size(), 1u);
    EXPECT_EQ(presenter->shown[0].messageText, "Unknown host key");
    EXPECT_EQ(workspace->trusted.size(), 1u);
    EXPECT_EQ(background(row, Questions::Never), connection);   // reused, and the key is now known
    EXPECT_EQ(connections->openBackground().size(), 1u);
    ASSERT_FALSE(workspace->audits.empty());
    EXPECT_EQ(workspace->audits.back(), R"(session.connect lab {"purpose":"files","protocol":"ssh"})");
    connections->closeAll();
    EXPECT_TRUE(connections->openBackground().empty());
}

TEST_F(Launcher, KeyboardInteractiveAnswersAndCancel)
{
    auto& sshd = ostrel::testsupport::Sshd::shared();
    if (!sshd.password())
        GTEST_SKIP() << "needs the test account, created only when the tests run as root";
    ClientRow row = makeClient("kbd", "ssh");
    row.host = sshd.host();
    row.port = sshd.port();
    row.username = sshd.user();
    // The host key is trusted already; the password prompt gets an empty answer, so only
    // keyboard-interactive is offered.
    presenter->answers.push_back(press(0, {""}));
    presenter->answers.push_back(press(0));
    presenter->answers.push_back(press(0, {*sshd.password()}));
    auto connection = background(row, Questions::MayAsk);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(presenter->shown.size(), 3u);
    connections->close(row.id);

    presenter->shown.clear();
    presenter->answers.push_back(press(0, {""}));
    presenter->answers.push_back(press(1));   // Cancel at the server's question
    std::string error;
    ASSERT_EQ(background(row, Questions::MayAsk, &error), nullptr);
    EXPECT_EQ(error, "Cancelled.");
}

TEST_F(Launcher, SshTabRunsAShellStartsItsTunnelAndWritesNoSecretAnywhere)
{
    ClientOptions options;
    options.tunnels = {{"dynamic", "127.0.0.1", 0, std::nullopt, 0, true}};
    const ClientRow row = keyClient("lab", options);
    presenter->answers.push_back(press(0));   // trust the host key

    auto tab = SessionTab::create(row.name, row.id, std::nullopt, std::nullopt,
                                  [&](int64_t cols, int64_t rows) { return connections->terminal(row, cols, rows, nullptr); });
    tab->client = row;
    tab->remoteShell = remoteShellOf;
    tab->connect();
    ASSERT_TRUE(MainQueue::runUntil([&] { return !tab->connecting.get(); }, 30s));
    ASSERT_EQ(tab->ended.get(), std::nullopt) << tab->status.get()->text;
    auto remote = remoteShellOf(tab->session());
    ASSERT_NE(remote, nullptr);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !remote->forwards().list().empty(); }, 30s));
    EXPECT_TRUE(remote->forwards().list()[0].isActive);

    std::string seen;
    tab->rawOutput.push_back([&](const std::string& text) { seen += text; });
    tab->view().send("echo marker-$((40+2))\r");
    ASSERT_TRUE(MainQueue::runUntil([&] { return seen.find("marker-42") != std::string::npos; }, 30s));
    closeAndWait(tab);
}

// `yes` on the server: the tab's waiting output stays bounded while the main thread is away,
// and the shell's output flows again once the screen has taken it.
TEST_F(Launcher, SshFloodPausesTheChannelUntilTheScreenCatchesUp)
{
    ClientOptions options;
    options.shellIntegration = false;
    const ClientRow row = keyClient("flood", options);
    presenter->answers.push_back(press(0));
    auto tab = SessionTab::create(row.name, row.id, std::nullopt, std::string("exec yes"),
                                  [&](int64_t cols, int64_t rows) { return connections->terminal(row, cols, rows, nullptr); });
    tab->client = row;
    tab->limitPendingOutput(16 * 1024);
    tab->connect();
    ASSERT_TRUE(MainQueue::runUntil([&] { return !tab->connecting.get(); }, 30s));
    ASSERT_EQ(tab->ended.get(), std::nullopt);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!tab->pending().isPaused() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(tab->pending().isPaused());
    const size_t atPause = tab->pending().size();
    EXPECT_LT(atPause, tab->pending().limit() + 64 * 1024);
    size_t fed = 0;
    tab->rawOutput.push_back([&](const std::string& text) { fed += text.size(); });
    ASSERT_TRUE(MainQueue::runUntil([&] { return fed > 2 * atPause; }, 60s));
    EXPECT_LT(tab->pending().size(), tab->pending().limit() + 64 * 1024);
    closeAndWait(tab);
}

namespace {

// The launcher over a real vault's workspace, so the host-key rules are the vault's own.
class LauncherOverVault : public testing::Test {
protected:
    LauncherOverVault()
    {
        Prompts::setPresenter(presenter);
        connections = Connections::create(std::make_shared<WorkspaceLaunch>(workspace));
    }
    ~LauncherOverVault() override
    {
        connections->closeAll();
        Prompts::setPresenter(nullptr);
    }
    std::shared_ptr<ostrel::sessions::SshConnection> background(const ClientRow& client, Questions questions,
                                                                std::string* error = nullptr)
    {
        return connectInBackground(*connections, client, questions, error);
    }
    ClientRow saved(const ostrel::testsupport::Sshd& sshd)
    {
        ostrel::core::ClientSecret secret;
        secret.privateKey = clientKey(sshd);
        ostrel::core::ClientDraft draft;
        draft.name = "lab";
        draft.protocolName = "ssh";
        draft.host = sshd.host();
        draft.port = sshd.port();
        draft.username = sshd.user();
        draft.options.auth = "key";
        draft.newSecret = std::move(secret);
        return workspace->saveClient(draft);
    }

    ostrel::core::testing::VaultHome home;
    std::shared_ptr<ostrel::core::Workspace> workspace{home.ws.get(), [](ostrel::core::Workspace*) {}};
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    std::shared_ptr<Connections> connections;
};

} // namespace

// A host trusted under Ed25519: a server that also has ECDSA is asked for the trusted type and
// connects without a question; the same address restarted with only ECDSA gets the changed-key
// warning with the trusted fingerprint beside the new one and Cancel as its default.
TEST_F(LauncherOverVault, AHostKnownUnderOneKeyTypeIsNeverNewUnderAnother)
{
    using ostrel::testsupport::SshKeyKind;
    ostrel::testsupport::SshdConfig both;
    both.hostKeys = {SshKeyKind::Ecdsa, SshKeyKind::Ed25519};
    auto first = std::make_unique<ostrel::testsupport::Sshd>(both);
    const int port = first->port();
    const std::string ed25519 = first->hostKeyFingerprint("ssh-ed25519");
    ASSERT_FALSE(ed25519.empty());
    workspace->trustHostKey("127.0.0.1", port, "ssh-ed25519", ed25519);
    const ClientRow row = saved(*first);

    std::string error;
    auto connection = background(row, Questions::Never, &error);
    ASSERT_NE(connection, nullptr) << error << "\n" << first->logTail();
    EXPECT_TRUE(presenter->shown.empty());
    ASSERT_TRUE(connection->acceptedHostKey());
    EXPECT_EQ(connection->acceptedHostKey()->keyType, "ssh-ed25519");
    connections->closeAll();
    connection.reset();
    first.reset();

    ostrel::testsupport::SshdConfig onlyEcdsa;
    onlyEcdsa.hostKeys = {SshKeyKind::Ecdsa};
    onlyEcdsa.port = port;
    ostrel::testsupport::Sshd second(onlyEcdsa);
    const std::string ecdsa = second.hostKeyFingerprint("ecdsa-sha2-nistp256");

    EXPECT_EQ(background(row, Questions::Never, &error), nullptr) << "refused without asking";
    presenter->answers.push_back(press(1));   // Cancel
    EXPECT_EQ(background(row, Questions::MayAsk, &error), nullptr);
    ASSERT_EQ(presenter->shown.size(), 1u);
    const Alert& asked = presenter->shown[0];
    EXPECT_EQ(asked.messageText, "Host key has CHANGED");
    EXPECT_NE(asked.informativeText.find("Was:  SHA256:" + ed25519 + "  (ssh-ed25519)"), std::string::npos)
        << asked.informativeText;
    EXPECT_NE(asked.informativeText.find("Now:  SHA256:" + ecdsa + "  (ecdsa-sha2-nistp256)"), std::string::npos)
        << asked.informativeText;
    EXPECT_EQ(asked.buttons, (std::vector<std::string>{"Replace key and connect", "Cancel"}));
    EXPECT_EQ(asked.deliberate, Deliberate::Yes) << "Cancel is the default";
    EXPECT_EQ(workspace->checkHostKey("127.0.0.1", port, "ecdsa-sha2-nistp256", ecdsa).verdict,
              ostrel::core::HostKeyVerdict::Changed);
}
