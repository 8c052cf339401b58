// SshConnection against a real OpenSSH server on loopback (testsupport::Sshd).

#include "OstrelSessions/Ssh/SshConnection.h"

#include "testsupport/Command.h"
#include "testsupport/Dropbear.h"
#include "testsupport/OddSshServer.h"
#include "testsupport/StallingRelay.h"
#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"
#include "testsupport/TempHome.h"
#include "testsupport/Waits.h"

#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

// libssh2 and libcrypto are built without frame pointers, so only a full unwind reaches the
// libssh2 frames that scripts/lsan.supp names for that library's own leaks. Read only by the
// sanitizer build.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

namespace ostrel::sessions {
namespace {

using testsupport::Sshd;
using testsupport::SshKeyKind;
using namespace std::chrono_literals;

HostKeyVerifier acceptingVerifier(std::shared_ptr<std::vector<HostKeyInfo>> seen = nullptr)
{
    return [seen](const HostKeyInfo& info, std::function<void(bool)> done) {
        if (seen)
            seen->push_back(info);
        done(true);
    };
}

SshOptions optionsFor(const testsupport::SshServer& sshd, std::vector<SshAuth> auth)
{
    SshOptions options(sshd.host(), sshd.user());
    options.port = sshd.port();
    options.auth = std::move(auth);
    options.hostKeyVerifier = acceptingVerifier();
    options.connectTimeout = 10;
    options.promptTimeout = 30;
    return options;
}

PrivateKeyAuth keyFile(const std::string& path, std::optional<std::string> passphrase = std::nullopt)
{
    SshPrivateKey key;
    key.keyPath = path;
    key.passphrase = std::move(passphrase);
    return {key};
}

std::shared_ptr<SshConnection> connected(const Sshd& sshd)
{
    auto connection =
        SshConnection::create(optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))}));
    connection->connect();
    return connection;
}

std::string connectError(SshOptions options)
{
    auto connection = SshConnection::create(std::move(options));
    try {
        connection->connect();
    } catch (const std::exception& error) {
        EXPECT_FALSE(connection->isConnected());
        return error.what();
    }
    return "connected";
}

// The end of a remote command that runs until the connection that started it ends. sshd
// leaves a command without a terminal running when its channel or connection goes, and a
// fixed sleep could outlast the suite.
const std::string UntilTheConnectionEnds = "while kill -0 $PPID 2>/dev/null; do sleep 0.1; done";

// A folder the test account can write to, so a remote command can say it has started.
struct StartMarker {
    testsupport::TempDir dir{"ostrel-marker"};
    StartMarker() { std::filesystem::permissions(dir.path(), std::filesystem::perms::all); }
    std::string path() const { return (dir.path() / "started").string(); }
    // A command that says it has started, then runs until its connection ends.
    std::string command() const { return "touch " + path() + "; " + UntilTheConnectionEnds; }
    bool waitForIt() const
    {
        return platform::MainQueue::runUntil([&] { return std::filesystem::exists(path()); }, 20s);
    }
};

#define SKIP_WITHOUT_ACCOUNT(sshd)                                                                 \
    if (!(sshd).password())                                                                        \
    GTEST_SKIP() << "password sign-in needs the test account, which only root can create"

TEST(SshConnection, ShowsTheHostKeyThatSshKeygenPrints)
{
    // libssh2 1.10 cannot check an RSA host key with SHA-2, which is all this sshd offers for
    // one, so RSA stays beside the others on the shared server.
    for (SshKeyKind kind : {SshKeyKind::Ed25519, SshKeyKind::Ecdsa}) {
        testsupport::SshdConfig config;
        config.hostKeys = {kind};
        Sshd sshd(config);
        auto seen = std::make_shared<std::vector<HostKeyInfo>>();
        auto options = optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))});
        options.hostKeyVerifier = acceptingVerifier(seen);
        auto connection = SshConnection::create(options);
        connection->connect();
        ASSERT_EQ(seen->size(), 1u);
        const HostKeyInfo& info = seen->front();
        SCOPED_TRACE(info.keyType);
        EXPECT_EQ(info.host, "127.0.0.1");
        EXPECT_EQ(info.port, sshd.port());
        EXPECT_FALSE(info.fingerprintSha256.empty());
        EXPECT_EQ(info.fingerprintSha256, sshd.hostKeyFingerprint(info.keyType));
        EXPECT_NE(info.fingerprintSha256.back(), '=');
        connection->close();
    }
}

TEST(SshConnection, RefusesTheServerWithoutAVerifierOrAYes)
{
    Sshd& sshd = Sshd::shared();
    auto options = optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))});
    options.hostKeyVerifier = nullptr;
    EXPECT_EQ(connectError(options),
              "The host key of 127.0.0.1 was rejected because no host key verifier is configured.");
    options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)> done) {
        std::thread([done] { done(false); }).detach();      // answered later, on another thread
    };
    EXPECT_EQ(connectError(options), "The host key of 127.0.0.1 was not accepted.");
}

TEST(SshConnection, SignsInWithEachKindOfKey)
{
    Sshd& sshd = Sshd::shared();
    const std::pair<const char*, PrivateKeyAuth> cases[] = {
        {"ed25519", keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))},
        {"ecdsa", keyFile(sshd.clientKeyPath(SshKeyKind::Ecdsa))},
        {"encrypted", keyFile(sshd.encryptedClientKeyPath(), Sshd::EncryptedKeyPassphrase)},
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        auto connection = SshConnection::create(optionsFor(sshd, {key}));
        EXPECT_NO_THROW(connection->connect()) << sshd.logTail();
        EXPECT_TRUE(connection->isConnected());
        connection->close();
        EXPECT_FALSE(connection->isConnected());
    }
}

TEST(SshConnection, AKeyTheServerDoesNotKnowIsRefused)
{
    Sshd& sshd = Sshd::shared();
    Sshd other;     // its client keys are not authorised on the shared server
    EXPECT_EQ(connectError(optionsFor(sshd, {keyFile(other.clientKeyPath(SshKeyKind::Ed25519))})),
              "Authentication failed for " + sshd.user() + "@127.0.0.1: the server did not accept the key.");
}

TEST(SshConnection, SignsInWithAPasswordOrAnswers)
{
    Sshd& sshd = Sshd::shared();
    SKIP_WITHOUT_ACCOUNT(sshd);
    const std::string password = *sshd.password();
    const std::string prefix = "Authentication failed for " + sshd.user() + "@127.0.0.1: ";
    auto answering = [](std::string answer, std::shared_ptr<std::vector<KeyboardInteractiveRequest>> asked) {
        return KeyboardInteractiveAuth{[answer, asked](const KeyboardInteractiveRequest& request,
                                                       std::function<void(std::vector<std::string>)> done) {
            asked->push_back(request);
            done({answer});
        }};
    };
    auto asked = std::make_shared<std::vector<KeyboardInteractiveRequest>>();
    struct Case {
        const char* name;
        std::vector<SshAuth> auth;
        std::string outcome;
    };
    const Case cases[] = {
        {"password", {PasswordAuth{password}}, "connected"},
        // Only the last password counts.
        {"two passwords", {PasswordAuth{password}, PasswordAuth{"wrong"}}, prefix + "the password was not accepted."},
        {"answers", {answering(password, asked)}, "connected"},
        {"wrong answers", {answering("wrong", asked)}, prefix + "the answers were not accepted."},
        {"no agent running", {AgentAuth{}}, prefix + "the server accepted none of the SSH agent's keys."},
    };
    ::unsetenv("SSH_AUTH_SOCK");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectError(optionsFor(sshd, c.auth)), c.outcome);
    }
    ASSERT_FALSE(asked->empty());
    EXPECT_EQ(asked->front().host, "127.0.0.1");
    EXPECT_EQ(asked->front().username, sshd.user());
    ASSERT_EQ(asked->front().prompts.size(), 1u);
    EXPECT_FALSE(asked->front().prompts[0].echo);
    EXPECT_NE(asked->front().prompts[0].text.find("assword"), std::string::npos);
}

TEST(SshConnection, APasswordAlsoAnswersTheKeyboardPromptForIt)
{
    testsupport::SshdConfig config;
    config.password = false;        // keyboard-interactive is the only way a password gets in
    Sshd sshd(config);
    SKIP_WITHOUT_ACCOUNT(sshd);
    EXPECT_EQ(connectError(optionsFor(sshd, {PasswordAuth{*sshd.password()}})), "connected");
    EXPECT_EQ(connectError(optionsFor(sshd, {PasswordAuth{"wrong"}})),
              "Authentication failed for " + sshd.user() + "@127.0.0.1: the password was not accepted.");
}

TEST(SshConnection, NamesTheMethodsTheServerAccepts)
{
    testsupport::SshdConfig config;
    config.password = false;
    config.keyboardInteractive = false;
    Sshd sshd(config);
    EXPECT_EQ(connectError(optionsFor(sshd, {PasswordAuth{"secret"}})),
              "Authentication failed for " + sshd.user() + "@127.0.0.1: the server accepts only: publickey.");
}

TEST(SshConnection, SignsInThroughTheAgent)
{
    Sshd& sshd = Sshd::shared();
    testsupport::SshAgent agent;
    agent.add(sshd.clientKeyPath(SshKeyKind::Ed25519));
    EXPECT_EQ(connectError(optionsFor(sshd, {AgentAuth{}})), "connected");
}

// A copy of `key` rewritten by ssh-keygen -p with `arguments` (format, new passphrase).
std::string rewrittenKey(const std::string& key, const std::string& suffix, const std::string& arguments)
{
    const std::string path = key + suffix;
    EXPECT_EQ(testsupport::runCommand("cp " + key + " " + path + " && ssh-keygen -q -p " + arguments + " -f " + path +
                                      " >/dev/null")
                  .exitCode,
              0);
    return path;
}

TEST(SshConnection, RsaKeysSignInWithSha2)
{
    // This OpenSSH refuses SHA-1 RSA signatures, so these pass only with SHA-2 ones; the
    // second server takes only SHA-512 ones, which are offered first.
    Sshd& shared = Sshd::shared();
    testsupport::SshdConfig config;
    config.extraLines = {"PubkeyAcceptedAlgorithms rsa-sha2-512"};
    Sshd onlySha512(config);
    for (Sshd* sshd : {&shared, &onlySha512}) {
        SCOPED_TRACE(sshd == &shared ? "SHA-256 or SHA-512" : "SHA-512 only");
        const std::string rsa = sshd->clientKeyPath(SshKeyKind::Rsa);
        ASSERT_EQ(testsupport::runCommand("puttygen " + rsa + " -O private -o " + rsa + ".ppk").exitCode, 0);
        const std::pair<const char*, std::vector<SshAuth>> cases[] = {
            {"OpenSSH key file", {keyFile(rsa)}},
            {"encrypted OpenSSH key file", {keyFile(rewrittenKey(rsa, ".encrypted", "-N secret"), "secret")}},
            {"PEM key file", {keyFile(rewrittenKey(rsa, ".pem", "-m PEM -N ''"))}},
            {"encrypted PEM key file", {keyFile(rewrittenKey(rsa, ".encrypted.pem", "-m PEM -N secret"), "secret")}},
            {"PuTTY key file", {keyFile(rsa + ".ppk")}},
        };
        for (const auto& [name, auth] : cases) {
            SCOPED_TRACE(name);
            EXPECT_EQ(connectError(optionsFor(*sshd, auth)), "connected") << sshd->logTail();
        }
        testsupport::SshAgent agent;
        agent.add(rsa);
        EXPECT_EQ(connectError(optionsFor(*sshd, {AgentAuth{}})), "connected") << sshd->logTail();
    }
}

// Dropbear 2022.83 takes RSA only as rsa-sha2-256 or ssh-rsa, has no keyboard-interactive
// without PAM, and runs its own key exchange and channel windows.
TEST(SshConnection, SignsInToDropbearWithEveryKindOfKeyAndAPassword)
{
    if (!testsupport::Dropbear::available())
        GTEST_SKIP() << "Dropbear runs only as root";
    testsupport::Dropbear& dropbear = testsupport::Dropbear::shared();
    testsupport::SshAgent agent;
    agent.add(dropbear.clientKeyPath(SshKeyKind::Rsa));
    const std::pair<const char*, std::vector<SshAuth>> cases[] = {
        {"ed25519", {keyFile(dropbear.clientKeyPath(SshKeyKind::Ed25519))}},
        {"ecdsa", {keyFile(dropbear.clientKeyPath(SshKeyKind::Ecdsa))}},
        {"rsa", {keyFile(dropbear.clientKeyPath(SshKeyKind::Rsa))}},
        {"agent", {AgentAuth{}}},
        {"password", {PasswordAuth{*dropbear.password()}}},
    };
    for (const auto& [name, auth] : cases) {
        SCOPED_TRACE(name);
        auto options = optionsFor(dropbear, auth);
        auto connection = SshConnection::create(options);
        EXPECT_NO_THROW(connection->connect()) << dropbear.logTail();
        if (!connection->isConnected())
            continue;
        const ExecResult result = connection->run("echo out; echo err >&2; exit 3", 20);
        EXPECT_EQ(result.stdOut, "out\n");
        EXPECT_EQ(result.stdErr, "err\n");
        EXPECT_EQ(result.exitCode, 3);
        connection->close();
    }
    EXPECT_EQ(connectError(optionsFor(dropbear, {PasswordAuth{"wrong"}})),
              "Authentication failed for " + dropbear.user() + "@127.0.0.1: the password was not accepted.");
}

// A command run over exec is read by the login shell, which the connection asks for once: each
// of the shells Debian has, standing in as the login shell, names itself, reads every hostile
// name back as quoted for it and runs nothing of it, in a plain command and in a line for sh.
TEST(SshConnection, EveryLoginShellReadsItsQuotedWordsBackAndRunsNothing)
{
    struct Shell {
        const char* program;
        const char* options;   // no start-up files
        const char* name;
        platform::ShellRules rules;
    };
    const Shell shells[] = {
        {"/bin/bash", "--norc", "bash", platform::ShellRules::posix},
        {"/bin/dash", "", "dash", platform::ShellRules::posix},
        {"/usr/bin/zsh", "-f", "zsh", platform::ShellRules::posix},
        {"/usr/bin/fish", "--no-config", "fish", platform::ShellRules::fish},
        {"/usr/bin/ksh93", "", "ksh93", platform::ShellRules::posix},
        {"/usr/bin/mksh", "", "mksh", platform::ShellRules::posix},
        {"/usr/bin/tcsh", "-f", "tcsh", platform::ShellRules::csh},
    };
    const std::string names[] = {"x\\'; touch MARK #", "\\'\"; touch MARK #", "z!-1:1:h; touch MARK; echo !-1:1:h",
                                 "x\u2019; touch MARK #", "$(touch MARK) `touch MARK` $HOME", "it's", "a\nb; touch MARK",
                                 "n\ntouch MARK\n", "%PATH% & touch MARK", "*?[a]{b,c}", "-n"};
    for (const auto& shell : shells) {
        SCOPED_TRACE(shell.name);
        if (!std::filesystem::exists(shell.program)) {
            ADD_FAILURE() << shell.program << " is missing: scripts/bootstrap test installs it";
            continue;
        }
        testsupport::SshdConfig config;
        config.extraLines = {std::string("ForceCommand env SHELL=") + shell.program + " " + shell.program + " "
                             + shell.options + " -c \"$SSH_ORIGINAL_COMMAND\""};
        Sshd sshd(config);
        const auto connection = connected(sshd);
        EXPECT_EQ(connection->loginShell(), shell.name);
        ASSERT_EQ(connection->loginShellRules(), shell.rules);
        connection->run("rm -f MARK", 10);
        for (const auto& name : names) {
            SCOPED_TRACE(::testing::PrintToString(name));
            const auto plain = platform::ShellQuote::line(shell.rules, "printf %s {}", {name});
            const auto forSh = platform::ShellQuote::shCommand(shell.rules, "printf '%s|' {} 2>/dev/null | cat", {name});
            if (shell.rules == platform::ShellRules::csh && name.find('\n') != std::string::npos) {
                EXPECT_EQ(plain, std::nullopt);
                EXPECT_EQ(forSh, std::nullopt);
                continue;
            }
            ASSERT_TRUE(plain && forSh);
            EXPECT_EQ(connection->run(*plain, 10).stdOut, name);
            EXPECT_EQ(connection->run(*forSh, 10).stdOut, name + "|");
        }
        EXPECT_EQ(connection->run("ls MARK", 10).stdOut, "");
        connection->close();
    }
}

TEST(SshConnection, RunsACommandWithBothStreamsAndItsStatus)
{
    auto connection = connected(Sshd::shared());
    const ExecResult result =
        connection->run("printf 'out\\377put'; printf 'error text' >&2; exit 3", 30);
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.stdOut, "out\xEF\xBF\xBDput");
    EXPECT_EQ(result.stdErr, "error text");
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.truncated);

    // Several commands at once on the one connection.
    std::vector<std::future<ExecResult>> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(std::async(std::launch::async, [&, i] {
            return connection->run(ostrel::platform::ShellLine::verbatim("echo " + std::to_string(i)), 0);
        }));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(running[static_cast<size_t>(i)].get().stdOut, std::to_string(i) + "\n");

    const ExecResult killed = connection->run("kill -TERM $$", 30);
    EXPECT_EQ(killed.exitCode, std::nullopt);
}

TEST(SshConnection, ACommandPastItsTimeLimitReturnsNothing)
{
    auto connection = connected(Sshd::shared());
    const ExecResult result = connection->run(ostrel::platform::ShellLine::verbatim("echo early; " + UntilTheConnectionEnds), 0.3);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, std::nullopt);
    EXPECT_EQ(result.stdOut, "");
    // The connection carries on.
    EXPECT_EQ(connection->run("echo later", 30).stdOut, "later\n");
}

TEST(SshConnection, OutputPastTheLimitIsCutAndSaidSo)
{
    auto connection = connected(Sshd::shared());
    const ExecResult result = connection->run("head -c 67108900 /dev/zero; echo tail >&2; exit 4", 120);
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.stdOut.size(), 67108864u);
    EXPECT_EQ(result.stdErr, "tail\n");
    EXPECT_EQ(result.exitCode, 4);      // still read to the end
}

TEST(SshConnection, CancellingACommandFreesItsChannel)
{
    auto connection = connected(Sshd::shared());
    platform::CancelSource cancel;
    StartMarker marker;
    auto running = std::async(std::launch::async, [&] {
        return connection->run(ostrel::platform::ShellLine::verbatim(marker.command()), 0, cancel.token());
    });
    ASSERT_TRUE(marker.waitForIt());
    cancel.cancel();
    EXPECT_THROW(running.get(), CancelledError);
    EXPECT_EQ(connection->run("echo still", 30).stdOut, "still\n");
}

// A command already running when its server stops answering: the cancel is told at once, not
// once the channel's close has waited its 2 s for a server that will not answer it.
TEST(SshConnection, ACancelEndsARunningCommandOfAStoppedServerAtOnce)
{
    Sshd server;
    auto connection = connected(server);
    StartMarker marker;
    platform::CancelSource cancel;
    auto running = std::async(std::launch::async, [&] { return connection->run(ostrel::platform::ShellLine::verbatim(marker.command()), 0, cancel.token()); });
    ASSERT_TRUE(marker.waitForIt());
    server.signalSessions(SIGSTOP);
    const auto started = std::chrono::steady_clock::now();
    cancel.cancel();
    EXPECT_THROW(running.get(), CancelledError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "the cancel waited for the channel's close";
    server.signalSessions(SIGCONT);
    EXPECT_EQ(connection->run("echo next", 30).stdOut, "next\n");
    connection->close();
}

// A cancel while the server says nothing (its session process stopped) ends a command whose
// channel it has not yet answered for; the open the library began is finished once the server is
// back, and freed, so each later command gets a channel of its own.
TEST(SshConnection, ACancelEndsACommandWhoseChannelTheStoppedServerHasNotOpened)
{
    Sshd server;
    auto connection = connected(server);
    // A first answer, so the session's process is there to be stopped.
    ASSERT_EQ(connection->run("true", 30).exitCode, 0);
    server.signalSessions(SIGSTOP);
    platform::CancelSource cancel;
    const auto started = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, [&] { return connection->run("echo never", 30, cancel.token()); });
    cancel.cancel();   // before or during the channel's open: the server answers neither
    EXPECT_THROW(running.get(), CancelledError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    server.signalSessions(SIGCONT);
    EXPECT_EQ(connection->run("echo next", 30).stdOut, "next\n");
    EXPECT_EQ(connection->run("echo then", 30).stdOut, "then\n");
    connection->close();
}

// A command's open given up on while the stopped server has not answered it, by a cancel or by
// the time limit, stays begun in the library; once the server is back a tunnel must still get a
// tunnel channel of its own, not that session channel.
TEST(SshConnection, AnOpenGivenUpOnIsNotHandedToTheNextTunnel)
{
    for (const bool byCancel : {true, false}) {
        SCOPED_TRACE(byCancel ? "cancel" : "time limit");
        Sshd server;
        auto options = optionsFor(server, {keyFile(server.clientKeyPath(SshKeyKind::Ed25519))});
        options.operationTimeout = 1;
        auto connection = SshConnection::create(std::move(options));
        connection->connect();
        // A first answer, so the session's process is there to be stopped.
        ASSERT_EQ(connection->run("true", 30).exitCode, 0);
        server.signalSessions(SIGSTOP);
        platform::CancelSource cancel;
        auto running = std::async(std::launch::async, [&] { return connection->run("echo never", 0, cancel.token()); });
        if (byCancel)
            cancel.cancel();
        EXPECT_ANY_THROW(running.get());
        server.signalSessions(SIGCONT);
        const int tunnel = connection->openTunnelSocket(server.host(), server.port());
        // The far end is the server's own port, so a real tunnel reads its greeting.
        const std::string greeting = testsupport::Socket::readUntil(tunnel, "\n");
        ::close(tunnel);
        EXPECT_EQ(greeting.substr(0, 8), "SSH-2.0-");
        EXPECT_EQ(connection->run("echo next", 30).stdOut, "next\n");
        connection->close();
    }
}

TEST(SshConnection, ClosingEndsARunningCommand)
{
    auto connection = connected(Sshd::shared());
    StartMarker marker;
    auto running = std::async(std::launch::async, [&] {
        return connection->run(ostrel::platform::ShellLine::verbatim(marker.command()), 0);
    });
    ASSERT_TRUE(marker.waitForIt());
    connection->close();
    try {
        running.get();
        ADD_FAILURE() << "the command outlived its connection";
    } catch (const SshError& error) {
        EXPECT_STREQ(error.what(), "The SSH connection was closed.");
    }
}

TEST(SshConnection, OperationsNeedAnOpenConnection)
{
    Sshd& sshd = Sshd::shared();
    auto connection = SshConnection::create(optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))}));
    bool ran = false;
    EXPECT_THROW(connection->run("true", 5), SshError);
    EXPECT_THROW(connection->perform([&] { ran = true; }), SshError);
    connection->connect();
    try {
        connection->connect();
        ADD_FAILURE();
    } catch (const SshError& error) {
        EXPECT_STREQ(error.what(), "connect() may be called only once per connection.");
    }
    EXPECT_TRUE(connection->isConnected());
    EXPECT_EQ(connection->perform([&] { return connection->session() != nullptr; }), true);
    try {
        connection->perform([] { throw SshError("body failed"); });
        ADD_FAILURE();
    } catch (const SshError& error) {
        EXPECT_STREQ(error.what(), "body failed");
    }
    try {
        connection->perform([&] { connection->waitSocket(platform::Clock::now() - 1s); });
        ADD_FAILURE();
    } catch (const SshError& error) {
        EXPECT_STREQ(error.what(), "The server did not answer in time.");
    }
    connection->close();
    connection->close();
    try {
        connection->run("true", 5);
        ADD_FAILURE();
    } catch (const SshError& error) {
        EXPECT_STREQ(error.what(), "The SSH connection is not open.");
    }
    EXPECT_THROW(connection->perform([&] { ran = true; }), SshError);
    EXPECT_FALSE(ran);
    connection->queue().sync([&] {
        EXPECT_EQ(connection->lastError(), "the connection is closed");
        EXPECT_THROW(connection->waitSocket(platform::Clock::now() + 1s), SshError);
    });
}

TEST(SshConnection, ASilentServerTimesOutAfterTheConnectLimit)
{
    testsupport::TcpServer silent([](int fd) { testsupport::Socket::readAll(fd, 20s); });
    SshOptions options("127.0.0.1", "nobody");
    options.port = silent.port();
    options.connectTimeout = 0.5;
    options.hostKeyVerifier = acceptingVerifier();
    EXPECT_EQ(connectError(options), "127.0.0.1:" + std::to_string(silent.port()) + " did not answer in time.");
}

// The time limit is far off, so only the cancel itself can end the wait on a server that has
// gone quiet: before its banner, or after it while the key exchange waits for an answer.
TEST(SshConnection, ACancelEndsTheWaitOnAQuietServer)
{
    struct Case {
        const char* name;
        std::string banner;
    };
    const Case cases[] = {{"before the banner", ""}, {"in the key exchange", "SSH-2.0-quiet\r\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> reached;
        testsupport::TcpServer server([&](int fd) {
            // The client's identification comes from the library once the key exchange has begun.
            if (!c.banner.empty() && testsupport::Socket::sendAll(fd, c.banner))
                testsupport::Socket::readUntil(fd, "\r\n");
            reached.set_value();
            testsupport::Socket::readAll(fd, 60s);
        });
        SshOptions options("127.0.0.1", "nobody");
        options.port = server.port();
        options.connectTimeout = 600;
        options.hostKeyVerifier = acceptingVerifier();
        auto connection = SshConnection::create(options);
        platform::CancelSource cancel;
        auto attempt = std::async(std::launch::async, [&] { connection->connect(cancel.token()); });
        ASSERT_EQ(reached.get_future().wait_for(20s), std::future_status::ready);
        cancel.cancel();
        const bool ended = attempt.wait_for(30s) == std::future_status::ready;
        if (!ended)
            server.stop();          // the closed socket frees the attempt, so the failure ends the test
        ASSERT_TRUE(ended) << "the cancel did not end the wait";
        EXPECT_THROW(attempt.get(), CancelledError);
    }
}

// A server that was reached, sent its banner and then closed is told as such, not as one that
// could not be reached, and not in the library's words.
TEST(SshConnection, AServerThatClosesDuringTheKeyExchangeIsToldSo)
{
    struct Case {
        const char* name;
        bool readsTheClient;
    };
    for (const Case c : {Case{"at once", false}, Case{"after the client's greeting", true}}) {
        SCOPED_TRACE(c.name);
        testsupport::TcpServer server([&](int fd) {
            testsupport::Socket::sendAll(fd, "SSH-2.0-closing\r\n");
            if (c.readsTheClient)
                testsupport::Socket::readUntil(fd, "\r\n");
            ::shutdown(fd, SHUT_RDWR);     // the server owns the socket; this ends the connection
        });
        SshOptions options("127.0.0.1", "nobody");
        options.port = server.port();
        options.hostKeyVerifier = acceptingVerifier();
        try {
            SshConnection::create(options)->connect();
            ADD_FAILURE() << "connected";
        } catch (const SshConnectError& error) {
            EXPECT_EQ(error.kind(), SshFailureKind::Protocol);
            EXPECT_EQ(std::string(error.what()), "The server closed the connection during the key exchange.");
        }
    }
}

TEST(SshConnection, AnUnreadableKeyFailsBeforeAnyConnection)
{
    testsupport::TcpServer server([](int) {});
    Sshd& sshd = Sshd::shared();
    const std::string wrong = "Cannot load the private key. The passphrase is wrong, or the key file is damaged.";
    const std::string rsa = sshd.clientKeyPath(SshKeyKind::Rsa);
    const std::pair<const char*, PrivateKeyAuth> cases[] = {
        {"missing file", keyFile("/nonexistent/key")},
        {"OpenSSH key, wrong passphrase", keyFile(sshd.encryptedClientKeyPath(), "not it")},
        {"PEM key, wrong passphrase", keyFile(rewrittenKey(rsa, ".wrong.pem", "-m PEM -N right"), "wrong")},
    };
    for (const auto& [name, key] : cases) {
        SCOPED_TRACE(name);
        SshOptions options("127.0.0.1", "nobody");
        options.port = server.port();
        options.hostKeyVerifier = acceptingVerifier();
        options.auth = {key};
        auto connection = SshConnection::create(options);
        try {
            connection->connect();
            ADD_FAILURE();
        } catch (const SshConnectError& error) {
            EXPECT_EQ(error.kind(), SshFailureKind::KeyFile);
            if (key.key.passphrase) {
                EXPECT_EQ(std::string(error.what()), wrong);
            }
        }
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(SshConnection, AnRsaOnlyHostKeySignedWithSha2IsExplained)
{
    testsupport::SshdConfig config;
    config.hostKeys = {SshKeyKind::Rsa};       // and, by default, no SHA-1 signatures
    Sshd sshd(config);
    EXPECT_EQ(connectError(optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))})),
              "127.0.0.1:" + std::to_string(sshd.port()) +
                  " offers only an RSA host key signed with SHA-2, which this version of Ostrel cannot check. Add an "
                  "Ed25519 or ECDSA host key on the server, or connect with the system ssh.");
}

// An SSH_MSG_IGNORE packet as sent before any key is agreed: length 12, padding 6.
const std::string IgnorePacket("\0\0\0\x0c\x06\x02\0\0\0\0\0\0\0\0\0\0", 16);

// Peers on a wrong port or bent on harm: each keeps sending, and each attempt still ends
// within the connect time limit with a sentence.
TEST(SshConnection, PeersThatNeverFinishTheirGreetingAreRefusedInTime)
{
    const auto sendForever = [](std::string first, std::string again) {
        return [first, again](int fd) {
            if (!testsupport::Socket::sendAll(fd, first))
                return;
            if (again.empty())
                testsupport::Socket::readAll(fd, 20s);
            while (!again.empty() && testsupport::Socket::sendAll(fd, again)) {
            }
        };
    };
    struct Case {
        const char* name;
        testsupport::TcpServer::Handler handler;
        std::string outcome;        // after "127.0.0.1:<port>"
    };
    const Case cases[] = {
        {"endless lines", sendForever("", "hello\r\n"), " does not answer as an SSH server."},
        {"an endless line", sendForever("", std::string(4096, 'x')), " does not answer as an SSH server."},
        {"version 1 only", sendForever("SSH-1.5-old\r\n", ""), " does not speak version 2 of the SSH protocol."},
        {"endless packets in the key exchange", sendForever("SSH-2.0-flood\r\n", IgnorePacket),
         " did not answer in time."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TcpServer server(c.handler);
        SshOptions options("127.0.0.1", "nobody");
        options.port = server.port();
        options.connectTimeout = 1;
        options.hostKeyVerifier = acceptingVerifier();
        EXPECT_EQ(connectError(options), "127.0.0.1:" + std::to_string(server.port()) + c.outcome);
    }
}

TEST(SshConnection, CancelAndCloseEndAKeyExchangeThatKeepsReceiving)
{
    // Far more than the socket buffers hold: once this much is sent, the client is reading.
    constexpr size_t Flooded = 16 << 20;
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    testsupport::TcpServer server([sent](int fd) {
        std::string burst;
        while (burst.size() < 64 * 1024)
            burst += IgnorePacket;
        if (!testsupport::Socket::sendAll(fd, "SSH-2.0-flood\r\n"))
            return;
        while (testsupport::Socket::sendAll(fd, burst))
            *sent += burst.size();
    });
    const auto flooding = [&](size_t connections) {
        return server.waitForConnections(connections, 10s) &&
               platform::MainQueue::runUntil([&] { return *sent >= Flooded; }, 30s);
    };
    SshOptions options("127.0.0.1", "nobody");
    options.port = server.port();
    options.connectTimeout = 600;
    options.hostKeyVerifier = acceptingVerifier();
    {
        auto connection = SshConnection::create(options);
        platform::CancelSource cancel;
        auto attempt = std::async(std::launch::async, [&] { connection->connect(cancel.token()); });
        ASSERT_TRUE(flooding(1));
        cancel.cancel();
        EXPECT_THROW(attempt.get(), CancelledError);
    }
    {
        *sent = 0;
        auto connection = SshConnection::create(options);
        auto attempt = std::async(std::launch::async, [&] { connection->connect(); });
        ASSERT_TRUE(flooding(2));
        connection->close();
        EXPECT_THROW(attempt.get(), CancelledError);
    }
}

TEST(SshConnection, AnUnansweredHostKeyQuestionEndsAtTheSignInDeadline)
{
    Sshd& sshd = Sshd::shared();
    auto options = optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))});
    options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)>) {};
    options.promptTimeout = 1;
    EXPECT_EQ(connectError(options), "127.0.0.1:" + std::to_string(sshd.port()) + " did not answer in time.");
}

TEST(SshConnection, AnUnansweredKeyboardInteractiveQuestionEndsAtTheSignInDeadline)
{
    Sshd& sshd = Sshd::shared();
    SKIP_WITHOUT_ACCOUNT(sshd);
    auto options = optionsFor(sshd, {KeyboardInteractiveAuth{
                                        [](const KeyboardInteractiveRequest&, std::function<void(std::vector<std::string>)>) {}}});
    options.promptTimeout = 1;
    EXPECT_EQ(connectError(options), "127.0.0.1:" + std::to_string(sshd.port()) + " did not answer in time.");
}

TEST(SshConnection, AnUnreachablePortIsANetworkError)
{
    const int port = testsupport::TcpServer([](int) {}).port();     // closed again at once
    SshOptions options("127.0.0.1", "nobody");
    options.port = port;
    options.hostKeyVerifier = acceptingVerifier();
    const std::string text = connectError(options);
    EXPECT_EQ(text.rfind("Cannot connect to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << text;
}

TEST(SshConnection, CancellingWhileTheHostKeyIsAskedEndsTheAttempt)
{
    Sshd& sshd = Sshd::shared();
    auto options = optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))});
    std::promise<void> asked;
    options.hostKeyVerifier = [&asked](const HostKeyInfo&, std::function<void(bool)>) { asked.set_value(); };
    auto connection = SshConnection::create(options);
    platform::CancelSource cancel;
    auto attempt = std::async(std::launch::async, [&] { connection->connect(cancel.token()); });
    asked.get_future().wait();
    cancel.cancel();
    EXPECT_THROW(attempt.get(), CancelledError);
    EXPECT_FALSE(connection->isConnected());
}

TEST(SshConnection, CloseDuringConnectEndsItWithCancellation)
{
    Sshd& sshd = Sshd::shared();
    auto options = optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))});
    std::promise<void> asked;
    options.hostKeyVerifier = [&asked](const HostKeyInfo&, std::function<void(bool)>) { asked.set_value(); };
    auto connection = SshConnection::create(options);
    auto attempt = std::async(std::launch::async, [&] { connection->connect(); });
    asked.get_future().wait();
    connection->close();
    EXPECT_THROW(attempt.get(), CancelledError);
    EXPECT_EQ(connection->phase(), SshConnection::Phase::Closed);
}

TEST(SshConnection, AKilledServerIsNoticedAsALoss)
{
    Sshd sshd;
    auto options = optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))});
    options.keepAliveSeconds = 1;
    auto connection = SshConnection::create(options);
    connection->connect();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> losses;
    connection->onConnectionLost([&](const std::string& message) {
        std::lock_guard lock(mutex);
        losses.push_back(message);
        changed.notify_all();
    });
    sshd.kill();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !losses.empty(); }));
    EXPECT_EQ(losses, std::vector<std::string>{"The server closed the connection."});
    EXPECT_FALSE(connection->isConnected());
}

TEST(SshConnection, AKilledServerEndsARunningCommand)
{
    Sshd sshd;
    auto connection = connected(sshd);
    StartMarker marker;
    auto running = std::async(std::launch::async, [&] {
        return connection->run(ostrel::platform::ShellLine::verbatim(marker.command()), 0);
    });
    ASSERT_TRUE(marker.waitForIt());
    sshd.kill();
    try {
        running.get();
        ADD_FAILURE() << "the command outlived its server";
    } catch (const SshError& error) {
        EXPECT_STREQ(error.what(), "The server closed the connection.");
    }
    EXPECT_FALSE(connection->isConnected());
}

// The process's resident memory.
size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * size_t(::sysconf(_SC_PAGESIZE));
}

// A server that asks without end for answers it never reads. The library answers each request
// as it reads it, and with the send backlog every answer stayed in memory, more the longer the
// server went on, where before the library read no further until the answer had gone. With no
// keep-alive to notice the stall, the backlog's own limit has to end the connection.
TEST(SshConnection, AServerThatAsksWithoutEndAndNeverReadsTheAnswersIsDropped)
{
    testsupport::OddSshServer server;
    testsupport::StallingRelay relay(static_cast<uint16_t>(server.port()));
    auto options = optionsFor(Sshd::shared(), {keyFile(Sshd::shared().clientKeyPath(SshKeyKind::Ed25519))});
    options.port = relay.port();
    options.keepAliveSeconds = 0;
    auto connection = SshConnection::create(options);
    connection->connect();
    std::mutex lossLock;
    std::string loss;
    connection->onConnectionLost([&](const std::string& message) {
        std::lock_guard lock(lossLock);
        loss = message;
    });
    auto running = std::async(std::launch::async, [&] {
        try {
            connection->run("requests", 0);
        } catch (const std::exception&) {
        }
    });
    // The requests come once the command has reached the server.
    ASSERT_TRUE(platform::MainQueue::runUntil([&] { return relay.returned() > (1 << 20); }, 30s)) << server.log();
    relay.stall();
    const size_t before = residentBytes();
    size_t grown = 0;
    // Memory past the bound below fails at once, and so does a server that stopped asking
    // before the connection was dropped; the long bound is for a loaded machine only.
    constexpr size_t tooMuch = size_t(256) << 20;
    bool dropped = false;
    testsupport::waitWhileMoving(platform::MainQueue::runUntil, [&] {
        grown = std::max(grown, residentBytes() - std::min(before, residentBytes()));
        std::lock_guard lock(lossLock);
        dropped = !loss.empty();
        return dropped || grown >= tooMuch;
    }, [&] { return uint64_t(relay.returned()); }, 15s, 120s);
    relay.resume();
    connection->close();
    running.get();
    EXPECT_TRUE(dropped) << "memory grew by " << (grown >> 20) << " MiB";
    EXPECT_LT(grown, tooMuch);
    std::lock_guard lock(lossLock);
    EXPECT_EQ(loss, "The server stopped reading what this computer sent, so the connection was closed.");
}

TEST(SshConnection, KeepAliveReachesTheServer)
{
    Sshd sshd;
    auto options = optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))});
    options.keepAliveSeconds = 1;
    auto connection = SshConnection::create(options);
    connection->connect();
    // sshd logs each global request it gets at its DEBUG1 level.
    EXPECT_TRUE(platform::MainQueue::runUntil(
        [&] { return sshd.log().find("rtype keepalive@libssh2.org") != std::string::npos; }, 15s))
        << sshd.log();
    EXPECT_TRUE(connection->isConnected());
}

TEST(SshConnection, PerformWaitsForAPendingOpen)
{
    testsupport::TcpServer echo(testsupport::TcpServer::echo());
    auto connection = connected(Sshd::shared());
    std::atomic<bool> opened{false};
    connection->queue().async([&] {
        connection->openDirectTcpip({"127.0.0.1", echo.port(), [&](Ssh2Channel* channel, std::optional<std::string>) {
                                         opened = channel != nullptr;
                                         if (channel)
                                             connection->freeChannel(channel);
                                     }});
    });
    EXPECT_TRUE(connection->perform([&] { return opened.load(); }));
}

// A consumer that counts its drains and asks for retries while told to.
struct CountingConsumer : SshChannelConsumer {
    std::atomic<int> drains{0};
    std::atomic<bool> retry{false};
    std::optional<std::optional<std::string>> ended;
    std::function<void()> onDrain;
    void drain() override
    {
        ++drains;
        if (onDrain)
            onDrain();
    }
    bool wantsRetry() const override { return retry; }
    void connectionEnded(const std::optional<std::string>& error) override { ended = error; }
};

TEST(SshConnection, ConsumersAreDrainedAndToldOfTheEnd)
{
    auto connection = connected(Sshd::shared());
    auto retrying = std::make_shared<CountingConsumer>();
    auto leaving = std::make_shared<CountingConsumer>();
    auto staying = std::make_shared<CountingConsumer>();
    leaving->onDrain = [&] { connection->unregisterConsumer(leaving.get()); };
    retrying->retry = true;
    connection->queue().sync([&] {
        connection->registerConsumer(leaving);
        connection->registerConsumer(retrying);
        connection->registerConsumer(staying);
        connection->drainAll();
    });
    // Without any traffic, the retry keeps the drains coming.
    const auto deadline = platform::Clock::now() + 10s;
    while (retrying->drains < 5 && platform::Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(retrying->drains, 5);
    EXPECT_EQ(leaving->drains, 1);          // left in its first drain without disturbing the others
    EXPECT_GE(staying->drains, 5);
    retrying->retry = false;
    connection->close();
    ASSERT_TRUE(retrying->ended && staying->ended);
    EXPECT_EQ(*retrying->ended, std::nullopt);      // an orderly close carries no message
    EXPECT_EQ(*staying->ended, std::nullopt);
    EXPECT_FALSE(leaving->ended.has_value());
}

TEST(SshConnection, DirectTcpipOpensCompleteInOrder)
{
    testsupport::TcpServer echo(testsupport::TcpServer::echo());
    const int closedPort = testsupport::TcpServer([](int) {}).port();
    auto connection = connected(Sshd::shared());
    std::mutex mutex;
    std::vector<std::string> outcomes;
    std::promise<void> allDone;
    auto record = [&](std::string name) {
        return [&, name](Ssh2Channel* channel, std::optional<std::string> error) {
            std::lock_guard lock(mutex);
            outcomes.push_back(name + (channel ? ": open" : ": " + error.value_or("?")));
            if (channel)
                connection->freeChannel(channel);
            if (outcomes.size() == 3)
                allDone.set_value();
        };
    };
    connection->queue().sync([&] {
        connection->openDirectTcpip({"127.0.0.1", echo.port(), record("first")});
        connection->openDirectTcpip({"127.0.0.1", closedPort, record("refused")});
        connection->openDirectTcpip({"127.0.0.1", echo.port(), record("third")});
    });
    ASSERT_EQ(allDone.get_future().wait_for(20s), std::future_status::ready);
    std::lock_guard lock(mutex);
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0], "first: open");
    EXPECT_EQ(outcomes[1].rfind("refused: ", 0), 0u);
    EXPECT_NE(outcomes[1], "refused: open");
    EXPECT_EQ(outcomes[2], "third: open");
}

} // namespace
} // namespace ostrel::sessions
