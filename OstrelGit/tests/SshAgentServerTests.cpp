#include "OstrelGit/SshAgentServer.h"

#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/Paths.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::git;
using testsupport::runCommand;
using testsupport::shellQuote;
namespace fs = std::filesystem;

namespace {

Ed25519Key makeKey(const std::string& comment)
{
    return *OpenSshKeys::parse(OpenSshKeys::generate(comment).privateKeyPem);
}

std::string agentPath()
{
    return (platform::Paths::privateTemp() / "ssh-agent.sock").string();
}

Bytes frame(ByteView payload)
{
    OpenSshKeys::Writer writer;
    writer.writeBytes(payload);
    return writer.bytes;
}

// One client connection speaking the agent protocol.
struct Client {
    int fd;
    explicit Client(const std::string& path) : fd(*UnixSocket::connect(path, 5)) {}
    ~Client() { ::close(fd); }
    std::optional<Bytes> request(ByteView payload)
    {
        if (!UnixSocket::writeAll(fd, frame(payload)))
            return std::nullopt;
        return reply();
    }
    std::optional<Bytes> reply()
    {
        const auto header = UnixSocket::readExactly(fd, 4);
        if (!header)
            return std::nullopt;
        OpenSshKeys::Reader reader{*header};
        return UnixSocket::readExactly(fd, reader.readUInt32());
    }
};

Bytes signRequest(ByteView blob, std::string_view data)
{
    OpenSshKeys::Writer writer;
    writer.writeByte(13);
    writer.writeBytes(blob);
    writer.writeString(data);
    writer.writeUInt32(0);
    return writer.bytes;
}

struct Agent {
    std::vector<Ed25519Key> keys;
    std::mutex lock;
    std::vector<std::string> signedBy;
    SshAgentServer server;
    explicit Agent(std::vector<Ed25519Key> held, std::string path = agentPath())
        : keys(std::move(held)), server(std::move(path), [this](const SshAgentServer::Connection&) { return keys; })
    {
        server.setSigned([this](const std::string& fingerprint, const SshAgentServer::Connection&) {
            std::lock_guard guard(lock);
            signedBy.push_back(fingerprint);
        });
        server.start();
    }
};

} // namespace

TEST(SshAgentServer, AnswersIdentitiesAndSigns)
{
    const Ed25519Key first = makeKey("first"), second = makeKey("");
    const Bytes empty = SshAgentServer::handle(Bytes{11}, {}, nullptr);
    EXPECT_EQ(empty, (Bytes{12, 0, 0, 0, 0}));
    const Bytes two = SshAgentServer::handle(Bytes{11}, {first, second}, nullptr);
    EXPECT_EQ(two.size(), 5u + (59u + 5u) + (59u));   // each key: blob string 55, comment string 4 + c
    OpenSshKeys::Reader reader{two, 1};
    EXPECT_EQ(reader.readUInt32(), 2u);
    EXPECT_EQ(reader.readBytes(), first.blob());
    EXPECT_EQ(reader.readString(), "first");
    EXPECT_EQ(reader.readBytes(), second.blob());
    EXPECT_EQ(reader.readString(), "");

    std::string signer;
    const Bytes signature = SshAgentServer::handle(signRequest(second.blob(), "data"), {first, second}, &signer);
    ASSERT_EQ(signature.size(), 88u);
    EXPECT_EQ(signature[0], 14);
    OpenSshKeys::Reader sig{signature, 1};
    EXPECT_EQ(sig.readUInt32(), 83u);
    EXPECT_EQ(sig.readString(), "ssh-ed25519");
    const Bytes raw = sig.readBytes();
    ASSERT_EQ(raw.size(), 64u);
    EXPECT_EQ(crypto_sign_verify_detached(raw.data(), asBytes("data").data(), 4, second.publicKey.data()), 0);
    EXPECT_EQ(signer, second.fingerprint());

    OpenSshKeys::Writer overrun;
    overrun.writeByte(13);
    overrun.writeBytes(first.blob());
    overrun.writeUInt32(1000);
    overrun.writeRaw(asBytes("short"));
    struct Case {
        const char* what;
        Bytes payload;
    };
    const Case failures[] = {
        {"empty", {}},
        {"unknown type", {17}},
        {"unknown key", signRequest(makeKey("").blob(), "data")},
        {"data longer than the payload", overrun.bytes},
        {"no fields", {13}},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.what);
        std::string none;
        EXPECT_EQ(SshAgentServer::handle(c.payload, {first}, &none), Bytes{5});
        EXPECT_EQ(none, "");
    }
}

TEST(SshAgentServer, FramesOverTheSocket)
{
    Agent agent({makeKey("k")});
    Client client(agentPath());
    EXPECT_EQ(client.request(Bytes{17}), Bytes{5});   // the connection goes on after a failure
    EXPECT_EQ(client.request(Bytes{11})->at(0), 12);
    Bytes largest(SshAgentServer::MaxFrame, 0);
    largest[0] = 99;
    EXPECT_EQ(client.request(largest), Bytes{5});

    Client tooLarge(agentPath());
    OpenSshKeys::Writer header;
    header.writeUInt32(SshAgentServer::MaxFrame + 1);
    UnixSocket::writeAll(tooLarge.fd, header.bytes);
    EXPECT_EQ(tooLarge.reply(), std::nullopt);   // closed without a reply

    Client zero(agentPath());
    UnixSocket::writeAll(zero.fd, Bytes{0, 0, 0, 0});
    EXPECT_EQ(zero.reply(), std::nullopt);
}

TEST(SshAgentServer, InUseStopWhileConnectedAndRestart)
{
    const std::string path = agentPath();
    SshAgentServer server(path, [](const SshAgentServer::Connection&) { return std::vector<Ed25519Key>{}; });
    server.start();
    server.start();
    SshAgentServer other(path, [](const SshAgentServer::Connection&) { return std::vector<Ed25519Key>{}; });
    try {
        other.start();
        FAIL();
    } catch (const UnixSocket::SocketError& e) {
        EXPECT_EQ(std::string(e.what()), "Another program is already using the socket " + path
                                             + ". Close the other SSH agent, or stop it using that path.");
    }
    Client connected(path);
    EXPECT_EQ(connected.request(Bytes{11}), (Bytes{12, 0, 0, 0, 0}));

    server.stop();   // returns although a client is still connected
    server.stop();
    EXPECT_FALSE(fs::exists(path));
    // The connected client gets its current request answered, then the agent lets go.
    EXPECT_EQ(connected.request(Bytes{11}), (Bytes{12, 0, 0, 0, 0}));
    EXPECT_EQ(connected.request(Bytes{11}), std::nullopt);

    server.start();
    Client again(path);
    EXPECT_EQ(again.request(Bytes{11}), (Bytes{12, 0, 0, 0, 0}));
}

// A client that stops halfway through a request is let go at the request's deadline while
// others are served; one idle when the agent stops is let go within a moment of the stop.
TEST(SshAgentServer, StalledAndIdleClientsAreLetGo)
{
    Agent agent({makeKey("k")});
    Client stalled(agentPath());
    UnixSocket::writeAll(stalled.fd, Bytes{0, 0});
    Client idle(agentPath());
    Client other(agentPath());
    EXPECT_EQ(other.request(Bytes{11})->at(0), 12);
    // The agent closed the connection: the end of input comes, not a time-out.
    const auto endOfInput = [](int fd) {
        pollfd watch{fd, POLLIN, 0};
        char byte;
        return ::poll(&watch, 1, 15000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
    };
    EXPECT_TRUE(endOfInput(stalled.fd));
    agent.server.stop();
    EXPECT_TRUE(endOfInput(idle.fd));
}

// OpenSSH's own tools use the agent: listing, signing files, and a login to a real sshd.
TEST(SshAgentServer, OpenSshClientsUseIt)
{
    const auto pair = OpenSshKeys::generate("agent key");
    const Ed25519Key key = *OpenSshKeys::parse(pair.privateKeyPem);
    Agent agent({key});
    const std::string env = "SSH_AUTH_SOCK=" + shellQuote(agentPath()) + " ";

    const auto listed = runCommand(env + "ssh-add -l");
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_NE(listed.output.find(key.fingerprint()), std::string::npos) << listed.output;

    testsupport::TempDir dir;
    std::ofstream(dir / "key.pub") << pair.publicKeyLine << "\n";
    std::ofstream(dir / "message") << "signed through the agent\n";
    std::ofstream(dir / "signers") << "me@example.com " << pair.publicKeyLine << "\n";
    const auto sign = runCommand(env + "ssh-keygen -q -Y sign -n file -f " + shellQuote((dir / "key.pub").string()) + " "
                                 + shellQuote((dir / "message").string()));
    ASSERT_EQ(sign.exitCode, 0);
    const auto verify = runCommand("ssh-keygen -q -Y verify -n file -I me@example.com -f "
                                   + shellQuote((dir / "signers").string()) + " -s "
                                   + shellQuote((dir / "message.sig").string()) + " < "
                                   + shellQuote((dir / "message").string()));
    EXPECT_EQ(verify.exitCode, 0) << verify.output;

    testsupport::SshdConfig config;
    config.authorizedKeys.push_back(pair.publicKeyLine);
    testsupport::Sshd sshd(config);
    const auto login = runCommand("ssh -F /dev/null -q -T -o BatchMode=yes -o UserKnownHostsFile="
                                  + shellQuote(sshd.knownHostsPath()) + " -o StrictHostKeyChecking=yes -o IdentityAgent="
                                  + shellQuote(agentPath()) + " -p " + std::to_string(sshd.port()) + " "
                                  + shellQuote(sshd.user() + "@127.0.0.1") + " echo signed-in");
    EXPECT_EQ(login.output, "signed-in\n") << sshd.logTail();
    std::lock_guard guard(agent.lock);
    ASSERT_FALSE(agent.signedBy.empty());
    EXPECT_EQ(agent.signedBy.back(), key.fingerprint());
}

TEST(SshAgentServer, RefusesOtherUsers)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    testsupport::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    const std::string path = (dir / "agent.sock").string();
    Agent agent({makeKey("k")}, path);
    fs::permissions(path, fs::perms::all);   // for this test only: the peer check must refuse
    auto list = [&](const std::string& who) {
        return runCommand(who + " env SSH_AUTH_SOCK=" + shellQuote(path) + " ssh-add -l 2>&1");
    };
    EXPECT_EQ(list("").exitCode, 0);
    const auto theirs = list("setpriv --reuid=65534 --regid=65534 --clear-groups");
    EXPECT_NE(theirs.exitCode, 0);
    EXPECT_EQ(theirs.output.find("SHA256:"), std::string::npos);
}
