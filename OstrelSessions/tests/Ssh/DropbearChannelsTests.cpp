// Every kind of channel on one connection to Dropbear, one after another and side by side: a
// command, a shell, SFTP and SCP copies. Dropbear 2022.83 drops the whole connection (its
// assertion "!channel->sent_close") when a process of an earlier channel exits while a new
// channel waits for its command; channels we closed while their process still ran did that.
#include "OstrelSessions/Sftp/Sftp.h"
#include "OstrelSessions/Sftp/ScpFallback.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshSession.h"
#include "OstrelSessions/Sftp/ByteStreams.h"

#include "testsupport/Dropbear.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace ostrel::sessions {
namespace {

using testsupport::Dropbear;
namespace fs = std::filesystem;

std::shared_ptr<SshConnection> connectTo(const Dropbear& server)
{
    SshOptions options(server.host(), server.user());
    options.port = server.port();
    SshPrivateKey key;
    key.keyPath = server.clientKeyPath(testsupport::SshKeyKind::Ed25519);
    options.auth = {PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    options.connectTimeout = 10;
    options.operationTimeout = 30;
    auto connection = SshConnection::create(std::move(options));
    connection->connect();
    return connection;
}

// One round: a command, a shell that runs a line, SFTP and SCP copies, the shell's end, the SFTP
// client's close and a last command; `step` names the one under way.
void useEveryChannel(const Dropbear& server, const std::string& file, std::string& step)
{
    step = "connect";
    auto connection = connectTo(server);
    step = "exec one";
    EXPECT_EQ(connection->run("echo one", 30).stdOut, "one\n");

    auto shell = std::make_shared<SshSession>(connection, SshSession::Connection::Shared);
    std::mutex mutex;
    std::condition_variable changed;
    std::string seen;
    bool ended = false;
    shell->output = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        seen += text;
        changed.notify_all();
    };
    shell->closed = [&](const SessionClosed&) {
        std::lock_guard lock(mutex);
        ended = true;
        changed.notify_all();
    };
    step = "shell";
    shell->connect();
    shell->write("echo mark-$((20+22))\n");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return seen.find("mark-42") != std::string::npos; }));
    }

    step = "sftp";
    auto sftp = connection->openSftp();
    sftp->writeAllText(file, "through sftp");
    EXPECT_EQ(sftp->readAllText(file, 1000), "through sftp");
    step = "scp";
    auto scp = connection->openScpFallback();
    DataByteSource source(toBytes("through scp"));
    scp->upload(source, 11, file);
    DataByteSink sink;
    scp->download(file, sink);
    EXPECT_EQ(ostrel::toString(sink.data()), "through scp");
    step = "exec cat";
    EXPECT_EQ(connection->run(ostrel::platform::ShellLine::verbatim("cat " + file), 30).stdOut, "through scp");

    step = "exit";
    shell->write("exit\n");
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return ended; }));
    }
    step = "sftp close";
    sftp->close();
    step = "exec after";
    EXPECT_EQ(connection->run("echo after", 30).stdOut, "after\n");
    connection->close();
}

TEST(DropbearChannels, ExecShellSftpAndScpOnOneConnection)
{
    if (!Dropbear::available())
        GTEST_SKIP() << "Dropbear runs only as root";
    Dropbear server;
    testsupport::TempDir dir{"ostrel-channels"};
    fs::permissions(dir.path(), fs::perms::all);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        std::string step;
        try {
            useEveryChannel(server, (dir / "file").string(), step);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "at " << step << ": " << error.what() << "\n" << server.log();
            return;
        }
    }
    EXPECT_EQ(server.log().find("sent_close"), std::string::npos) << server.log();
}

} // namespace
} // namespace ostrel::sessions
