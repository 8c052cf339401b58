// SshConnection against a real OpenSSH server on loopback (testsupport::Sshd).

#include "OstrelSessions/Ssh/SshConnection.h"

#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"
#include "testsupport/TempHome.h"

#include "OstrelPlatform/MainQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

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

SshOptions optionsFor(const Sshd& sshd, std::vector<SshAuth> auth)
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

// A folder the test account can write to, so a remote command can say it has started.
struct StartMarker {
    testsupport::TempDir dir{"ostrel-marker"};
    StartMarker() { std::filesystem::permissions(dir.path(), std::filesystem::perms::all); }
    std::string path() const { return (dir.path() / "started").string(); }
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
        EXPECT_NO_THROW(connection->connect()) << sshd.log().substr(sshd.log().size() > 3000 ? sshd.log().size() - 3000 : 0);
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

TEST(SshConnection, RsaKeysSignInWithSha2)
{
    // This OpenSSH refuses SHA-1 RSA signatures, so these pass only with SHA-2 ones.
    Sshd& sshd = Sshd::shared();
    const std::string rsa = sshd.clientKeyPath(SshKeyKind::Rsa);
    const auto copyWith = [&](const std::string& suffix, const std::string& arguments) {
        const std::string path = rsa + suffix;
        EXPECT_EQ(testsupport::runCommand("cp " + rsa + " " + path + " && ssh-keygen -q -p " + arguments + " -f " +
                                          path + " >/dev/null")
                      .exitCode,
                  0);
        return path;
    };
    const std::pair<const char*, std::vector<SshAuth>> cases[] = {
        {"OpenSSH key file", {keyFile(rsa)}},
        {"encrypted OpenSSH key file", {keyFile(copyWith(".encrypted", "-N secret"), "secret")}},
        {"PEM key file", {keyFile(copyWith(".pem", "-m PEM -N ''"))}},
        {"encrypted PEM key file", {keyFile(copyWith(".encrypted.pem", "-m PEM -N secret"), "secret")}},
    };
    for (const auto& [name, auth] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(connectError(optionsFor(sshd, auth)), "connected");
    }
    testsupport::SshAgent agent;
    agent.add(sshd.clientKeyPath(SshKeyKind::Rsa));
    EXPECT_EQ(connectError(optionsFor(sshd, {AgentAuth{}})), "connected");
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
            return connection->run("echo " + std::to_string(i), 0);
        }));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(running[static_cast<size_t>(i)].get().stdOut, std::to_string(i) + "\n");

    const ExecResult killed = connection->run("kill -TERM $$", 30);
    EXPECT_EQ(killed.exitCode, std::nullopt);
}

TEST(SshConnection, ACommandPastItsTimeLimitReturnsNothing)
{
    auto connection = connected(Sshd::shared());
    const ExecResult result = connection->run("echo early; sleep 30", 0.3);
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
        return connection->run("touch " + marker.path() + "; sleep 30", 0, cancel.token());
    });
    ASSERT_TRUE(marker.waitForIt());
    cancel.cancel();
    EXPECT_THROW(running.get(), CancelledError);
    EXPECT_EQ(connection->run("echo still", 30).stdOut, "still\n");
}

TEST(SshConnection, ClosingEndsARunningCommand)
{
    auto connection = connected(Sshd::shared());
    StartMarker marker;
    auto running = std::async(std::launch::async, [&] {
        return connection->run("touch " + marker.path() + "; sleep 30", 0);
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

TEST(SshConnection, CancellingWhileWaitingForTheBannerEndsTheAttempt)
{
    testsupport::TcpServer silent([](int fd) { testsupport::Socket::readAll(fd, 20s); });
    SshOptions options("127.0.0.1", "nobody");
    options.port = silent.port();
    options.hostKeyVerifier = acceptingVerifier();
    auto connection = SshConnection::create(options);
    platform::CancelSource cancel;
    auto attempt = std::async(std::launch::async, [&] { connection->connect(cancel.token()); });
    ASSERT_TRUE(silent.waitForConnections(1, 10s));
    cancel.cancel();
    EXPECT_THROW(attempt.get(), CancelledError);
}

TEST(SshConnection, AnUnreadableKeyFailsBeforeAnyConnection)
{
    testsupport::TcpServer server([](int) {});
    SshOptions options("127.0.0.1", "nobody");
    options.port = server.port();
    options.hostKeyVerifier = acceptingVerifier();
    options.auth = {keyFile("/nonexistent/key")};
    auto connection = SshConnection::create(options);
    try {
        connection->connect();
        ADD_FAILURE();
    } catch (const SshConnectError& error) {
        EXPECT_EQ(error.kind(), SshFailureKind::KeyFile);
    }
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(SshConnection, AQuestionLeftUnansweredEndsAtTheSignInDeadline)
{
    Sshd& sshd = Sshd::shared();
    const std::string timedOutText = "127.0.0.1:" + std::to_string(sshd.port()) + " did not answer in time.";
    auto silentVerifier = [](const HostKeyInfo&, std::function<void(bool)>) {};
    auto silentAnswers = KeyboardInteractiveAuth{
        [](const KeyboardInteractiveRequest&, std::function<void(std::vector<std::string>)>) {}};
    {
        SCOPED_TRACE("host key");
        auto options = optionsFor(sshd, {keyFile(sshd.clientKeyPath(SshKeyKind::Ed25519))});
        options.hostKeyVerifier = silentVerifier;
        options.promptTimeout = 1;
        EXPECT_EQ(connectError(options), timedOutText);
    }
    if (sshd.password()) {
        SCOPED_TRACE("keyboard-interactive");
        auto options = optionsFor(sshd, {silentAnswers});
        options.promptTimeout = 1;
        EXPECT_EQ(connectError(options), timedOutText);
    }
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
    EXPECT_EQ(losses, std::vector<std::string>{"The SSH connection was closed."});
    EXPECT_FALSE(connection->isConnected());
}

TEST(SshConnection, AKilledServerEndsARunningCommand)
{
    Sshd sshd;
    auto connection = connected(sshd);
    StartMarker marker;
    auto running = std::async(std::launch::async, [&] {
        return connection->run("touch " + marker.path() + "; sleep 30", 0);
    });
    ASSERT_TRUE(marker.waitForIt());
    sshd.kill();
    try {
        running.get();
        ADD_FAILURE() << "the command outlived its server";
    } catch (const SshError& error) {
        EXPECT_STREQ(error.what(), "The SSH connection was closed.");
    }
    EXPECT_FALSE(connection->isConnected());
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
