// The SFTP client and the SCP fallback against a real OpenSSH server on loopback.

#include "OstrelSessions/Sftp/ScpFallback.h"
#include "OstrelSessions/Sftp/ScpTransport.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Sftp/SftpRange.h"
#include "OstrelSessions/Sftp/ByteStreams.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Text.h"

#include "testsupport/Command.h"
#include "testsupport/Dropbear.h"
#include "testsupport/SftpRelay.h"
#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

namespace ostrel::sessions {
namespace {

using testsupport::Dropbear;
using testsupport::Sshd;
using testsupport::SshKeyKind;
using testsupport::SshServer;
namespace fs = std::filesystem;

std::shared_ptr<SshConnection> connectTo(const SshServer& sshd, double operationTimeout = 30)
{
    SshOptions options(sshd.host(), sshd.user());
    options.port = sshd.port();
    SshPrivateKey key;
    key.keyPath = sshd.clientKeyPath(SshKeyKind::Ed25519);
    options.auth = {PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    options.connectTimeout = 10;
    options.operationTimeout = operationTimeout;
    auto connection = SshConnection::create(std::move(options));
    connection->connect();
    return connection;
}

// The shared server of each kind this machine can run: OpenSSH always, Dropbear as root.
std::vector<SshServer*> everyServer()
{
    std::vector<SshServer*> servers{&Sshd::shared()};
    if (Dropbear::available())
        servers.push_back(&Dropbear::shared());
    return servers;
}

// A folder both this process and the server's account may write in.
struct SharedFolder {
    testsupport::TempDir dir{"ostrel-sftp"};
    SharedFolder() { fs::permissions(dir.path(), fs::perms::all); }
    std::string operator/(const std::string& name) const { return (dir.path() / name).string(); }
    std::string path() const { return dir.path().string(); }
};

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string pattern(size_t size)
{
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i)
        text[i] = char('a' + (i * 7 + i / 251) % 26);
    return text;
}

template <class F> std::string failureOf(F f)
{
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

class SftpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        connection = connectTo(Sshd::shared());
        sftp = connection->openSftp();
    }
    void TearDown() override
    {
        sftp->close();
        connection->close();
    }
    SharedFolder folder;
    std::shared_ptr<SshConnection> connection;
    std::shared_ptr<Sftp> sftp;
};

TEST_F(SftpClientTest, ListsLooksUpAndTellsWhatExists)
{
    EXPECT_EQ(sftp->homeDirectory().front(), '/');
    fs::create_directory(folder / "sub");
    writeFile(folder / "a.txt", "hello");
    fs::create_symlink("sub", folder / "tosub");
    fs::create_symlink("nowhere", folder / "dangling");

    const auto plain = sftp->list(folder.path());
    const auto slashed = sftp->list(folder.path() + "/");
    ASSERT_EQ(plain.size(), 4u);
    std::map<std::string, RemoteFileEntry> byName;
    for (size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(plain[i].fullPath, slashed[i].fullPath);
        EXPECT_EQ(plain[i].fullPath, folder / plain[i].name);
        byName.emplace(plain[i].name, plain[i]);
    }
    EXPECT_TRUE(byName.at("sub").isDirectory);
    EXPECT_TRUE(byName.at("tosub").isLink);
    EXPECT_FALSE(byName.at("tosub").isDirectory);
    EXPECT_EQ(byName.at("a.txt").size, 5);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(byName.at("a.txt").owner, std::to_string(st.st_uid));

    EXPECT_FALSE(sftp->stat(folder / "tosub", true).isLink);
    EXPECT_TRUE(sftp->stat(folder / "tosub", true).isDirectory);
    EXPECT_TRUE(sftp->stat(folder / "tosub").isLink);
    EXPECT_EQ(sftp->stat(folder / "a.txt").name, "a.txt");
    EXPECT_TRUE(sftp->exists(folder / "dangling"));
    EXPECT_FALSE(sftp->exists(folder / "missing"));
    try {
        sftp->stat(folder / "missing");
        FAIL();
    } catch (const RemoteFileError& error) {
        EXPECT_EQ(error.message(), "Cannot read '" + (folder / "missing") + "': No such file or directory.");
        EXPECT_TRUE(error.notFound());
    }
}

TEST_F(SftpClientTest, AListingPastItsLimitFails)
{
    for (const char* name : {"a", "b", "c", "d", "e"})
        writeFile(folder / name, "x");
    auto client = std::dynamic_pointer_cast<SftpClient>(sftp);
    ASSERT_TRUE(client);
    client->limitListings(5);
    EXPECT_EQ(sftp->list(folder.path()).size(), 5u);
    client->limitListings(4);
    EXPECT_EQ(failureOf([&] { sftp->list(folder.path()); }),
              "The folder on 127.0.0.1 has more entries than Ostrel can list.");
    EXPECT_TRUE(sftp->exists(folder / "a"));       // the session goes on after the refusal

    // Past the bytes of names and paths, however few the entries.
    const std::string base = folder.path() + "/";
    const size_t fiveEntries = 5 * (2 + base.size());
    client->limitListings(5, fiveEntries);
    EXPECT_EQ(sftp->list(folder.path()).size(), 5u);
    client->limitListings(5, fiveEntries - 1);
    EXPECT_EQ(failureOf([&] { sftp->list(folder.path()); }),
              "The folder on 127.0.0.1 has more entries than Ostrel can list.");
}

TEST_F(SftpClientTest, ReadsAndWritesTextWithinItsLimit)
{
    const std::string path = folder / "t.txt";
    sftp->writeAllText(path, "0123456789");
    EXPECT_EQ(sftp->readAllText(path, 10), "0123456789");
    sftp->writeAllText(path, "0123456789A");
    EXPECT_EQ(failureOf([&] { sftp->readAllText(path, 10); }),
              "'" + path + "' is 11 bytes, larger than the 10 bytes that can be opened as text.");
    writeFile(path, "a\xFF" "b");
    EXPECT_EQ(sftp->readAllText(path), "a\xEF\xBF\xBD" "b");
}

TEST_F(SftpClientTest, CopiesFilesBothWaysWithProgress)
{
    const std::string content = pattern(300000);
    writeFile(folder / "local", content);
    std::vector<int64_t> up;
    sftp->upload(folder / "local", folder / "remote", [&](int64_t n) { up.push_back(n); });
    EXPECT_EQ(readFile(folder / "remote"), content);
    ASSERT_FALSE(up.empty());
    EXPECT_EQ(up.back(), 300000);

    std::vector<int64_t> down;
    sftp->download(folder / "remote", folder / "back", [&](int64_t n) { down.push_back(n); }, 1000);
    EXPECT_EQ(readFile(folder / "back").substr(1000), content.substr(1000));
    ASSERT_FALSE(down.empty());
    EXPECT_GT(down.front(), 1000);
    // The pump's chunks double while they are quick, so a step may pass 128 KiB; never its cap.
    for (size_t i = 1; i < down.size(); ++i) {
        EXPECT_GT(down[i], down[i - 1]);
        EXPECT_LE(down[i] - down[i - 1], static_cast<int64_t>(ostrel::sessions::TransferPump::maxChunk));
    }
    EXPECT_EQ(down.back(), 300000);

    writeFile(folder / "empty", "");
    int calls = 0;
    sftp->download(folder / "empty", folder / "empty.out", [&](int64_t) { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(fs::exists(folder / "empty.out"));

    // Writing at an offset keeps what lies before and after the written range.
    {
        auto sink = sftp->openWrite(folder / "remote", 100);
        sink->write(asBytes("XYZ"));
        sink->close();
        sink->close();
    }
    const std::string patched = readFile(folder / "remote");
    EXPECT_EQ(patched.size(), content.size());
    EXPECT_EQ(patched.substr(0, 103), content.substr(0, 100) + "XYZ");
    {
        auto sink = sftp->openWrite(folder / "remote");
        sink->close();
    }
    EXPECT_EQ(fs::file_size(folder / "remote"), 0u);
}

// A read the server refuses says it could not read, never that it could not write: a folder
// opened as a file (the server opens it, then each read fails) and a file it may not read.
TEST_F(SftpClientTest, AReadThatFailsSaysSoAndLeavesNothing)
{
    fs::create_directories(folder / "inner");
    EXPECT_EQ(failureOf([&] { sftp->download(folder / "inner", folder / "copy"); }),
              "The server could not read '" + (folder / "inner") + "'. Nothing was left in its place.");
    EXPECT_FALSE(fs::exists(folder / "copy"));
}

TEST_F(SftpClientTest, ManagesFoldersAndModes)
{
    const std::string top = folder / "top";
    sftp->createDirectory(top);
    sftp->createDirectory(top + "/inner");
    sftp->writeAllText(top + "/inner/f", "x");
    const std::string outside = folder / "outside";
    fs::create_directory(outside);
    writeFile(outside + "/keep", "k");
    fs::create_symlink(outside, top + "/link");

    // The action, the path, then the server's own word for its refusal.
    EXPECT_EQ(failureOf([&] { sftp->deleteDirectory(top, false); }).rfind("Cannot delete the directory '" + top + "': ", 0),
              0u);
    sftp->chmod(top + "/inner/f", 0600);
    EXPECT_EQ(sftp->stat(top + "/inner/f").permissions, 0600);
    sftp->rename(top + "/inner/f", top + "/inner/g");
    EXPECT_FALSE(sftp->exists(top + "/inner/f"));
    EXPECT_EQ(failureOf([&] { sftp->createDirectory(top); }).rfind("Cannot create the directory '" + top + "': ", 0), 0u);

    sftp->deleteDirectory(top, true);
    EXPECT_FALSE(fs::exists(top));
    EXPECT_TRUE(fs::exists(outside + "/keep"));     // the link was removed, not followed
}

TEST_F(SftpClientTest, ClosedClientsAndConnectionsFailPlainly)
{
    auto other = connection->openSftp();
    other->close();
    other->close();
    EXPECT_EQ(failureOf([&] { other->list(folder.path()); }), "File access to this host is closed.");
    auto sink = sftp->openWrite(folder / "half");
    connection->close();
    EXPECT_EQ(failureOf([&] { sftp->list(folder.path()); }), "The SSH connection is not open.");
    EXPECT_EQ(failureOf([&] { sink->close(); }),   // its close never completed
              "Finishing the remote file failed: the server reported an error when it was closed.");
}

// Dropbear's 24 KiB channel window fills long before a piece is sent, so a write often has to
// wait for the server's window adjustment: it must wait, not fail, and not leave the file
// truncated.
TEST(SftpEachServer, CopiesLargeFilesBothWaysAndReplacesExistingOnes)
{
    for (SshServer* server : everyServer()) {
        SCOPED_TRACE(server->name());
        SharedFolder folder;
        auto connection = connectTo(*server);
        auto sftp = connection->openSftp();
        const std::string content = pattern(3 * 1000 * 1000);
        writeFile(folder / "local", content);
        int64_t reported = 0;
        EXPECT_NO_THROW(sftp->upload(folder / "local", folder / "new", [&](int64_t n) { reported = n; }))
            << server->logTail();
        EXPECT_EQ(reported, int64_t(content.size()));
        EXPECT_TRUE(readFile(folder / "new") == content);

        writeFile(folder / "existing", std::string(4 * 1000 * 1000, 'x'));
        fs::permissions(folder / "existing", fs::perms(0666));     // the server's account writes it
        EXPECT_NO_THROW(sftp->upload(folder / "local", folder / "existing")) << server->logTail();
        EXPECT_TRUE(readFile(folder / "existing") == content);

        EXPECT_NO_THROW(sftp->download(folder / "existing", folder / "back")) << server->logTail();
        EXPECT_TRUE(readFile(folder / "back") == content);

        // The SCP path writes through a channel too.
        auto scp = connection->openScpFallback();
        EXPECT_NO_THROW(scp->uploadFile(folder / "local", folder / "scp")) << server->logTail();
        EXPECT_TRUE(readFile(folder / "scp") == content);
        EXPECT_NO_THROW(scp->downloadToFile(folder / "scp", folder / "scp.back")) << server->logTail();
        EXPECT_TRUE(readFile(folder / "scp.back") == content);
        sftp->close();
        connection->close();
    }
}

// A file read on the client's own channel arrives whole and exact, from its start or an offset,
// whatever size a listing gave (right, none, too small for a file that grew, too large for one
// that shrank), in pieces no larger than the reader asks; two files read side by side on the
// one channel each get their own bytes; one left half-read leaves the client usable.
TEST(SftpEachServer, AFileReadOnTheClientsOwnChannelArrivesWhole)
{
    constexpr size_t big = 3 * 1000 * 1000 + 17;
    struct Case {
        size_t size;
        int64_t offset;
        std::optional<int64_t> listed;
        size_t piece;
    };
    const std::vector<Case> cases = {
        {0, 0, 0, 65536},          {0, 0, std::nullopt, 65536},    {1, 0, 1, 1},
        {100, 0, std::nullopt, 7}, {big, 0, big, 1 << 20},         {big, 0, std::nullopt, 65536},
        {big, 12345, big, 8 << 20}, {big, 0, 1000, 1 << 20},       {big, 0, 2 * big, 300000},
        {big, int64_t(big), big, 1000},
    };
    const auto readAll = [](ByteSource& source, size_t piece) {
        std::string out;
        while (auto chunk = source.read(piece)) {
            if (chunk->empty())
                break;
            EXPECT_LE(chunk->size(), piece);
            out.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        }
        return out;
    };
    for (SshServer* server : everyServer()) {
        SCOPED_TRACE(server->name());
        SharedFolder folder;
        auto connection = connectTo(*server);
        auto sftp = connection->openSftp();
        for (const Case& c : cases) {
            SCOPED_TRACE("size " + std::to_string(c.size) + " from " + std::to_string(c.offset) + " listed "
                         + (c.listed ? std::to_string(*c.listed) : "none") + " in pieces of " + std::to_string(c.piece));
            const std::string content = pattern(c.size);
            writeFile(folder / "file", content);
            auto source = sftp->openRead(folder / "file", c.offset, {}, c.listed);
            const std::string got = readAll(*source, c.piece);
            source->close();
            EXPECT_EQ(got.size(), c.size - size_t(c.offset));
            EXPECT_TRUE(got == content.substr(size_t(c.offset))) << server->logTail();
        }

        const std::string first = pattern(big);
        const std::string second(first.rbegin(), first.rend());
        writeFile(folder / "first", first);
        writeFile(folder / "second", second);
        auto one = sftp->openRead(folder / "first", 0, {}, int64_t(big));
        auto other = sftp->openRead(folder / "second");
        std::string gotOne, gotOther;
        for (bool oneDone = false, otherDone = false; !oneDone || !otherDone;) {
            for (auto [source, got, done] : {std::tuple{one.get(), &gotOne, &oneDone},
                                             std::tuple{other.get(), &gotOther, &otherDone}}) {
                if (*done)
                    continue;
                const auto chunk = source->read(100000);
                if (!chunk || chunk->empty())
                    *done = true;
                else
                    got->append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
            }
        }
        one->close();
        other->close();
        EXPECT_TRUE(gotOne == first);
        EXPECT_TRUE(gotOther == second);
        // And on two threads at once: each one's reading moves the channel for both.
        for (int round = 0; round < 3; ++round) {
            auto a = sftp->openRead(folder / "first");
            auto b = sftp->openRead(folder / "second");
            auto gotB = std::async(std::launch::async, [&] { return readAll(*b, 65536); });
            EXPECT_TRUE(readAll(*a, 100000) == first);
            EXPECT_TRUE(gotB.get() == second);
            a->close();
            b->close();
        }

        auto left = sftp->openRead(folder / "first");
        EXPECT_TRUE(left->read(1000).has_value());
        left->close();
        left.reset();
        sftp->writeAllText(folder / "after", "still here");
        EXPECT_EQ(sftp->readAllText(folder / "after"), "still here") << server->logTail();
        try {
            sftp->openRead(folder / "missing");
            ADD_FAILURE() << "a missing file opened";
        } catch (const RemoteFileError& error) {
            EXPECT_TRUE(error.notFound());
            EXPECT_EQ(std::string(error.what()).rfind("Cannot open '" + (folder / "missing") + "': ", 0), 0u)
                << error.what();
        }
        sftp->close();
        connection->close();
    }
}

// An SFTP server that answers every read with no data and, after enough of them, says the file
// ended; just enough of the protocol besides for a client to start and open a file.
constexpr const char* emptyReadsServer = R"(import struct, sys
inp, out = sys.stdin.buffer, sys.stdout.buffer
def s(b): return struct.pack('>I', len(b)) + b
def send(t, body):
    out.write(struct.pack('>IB', len(body) + 1, t) + body); out.flush()
reads = 0
while True:
    head = inp.read(5)
    if len(head) < 5: break
    n, t = struct.unpack('>IB', head)
    body = inp.read(n - 1)
    if t == 1: send(2, struct.pack('>I', 3)); continue
    rid = body[:4]
    if t == 16: send(104, rid + struct.pack('>I', 1) + s(b'/') + s(b'/') + struct.pack('>I', 0))
    elif t == 3: send(102, rid + s(b'h'))
    elif t == 5:
        reads += 1
        if reads < 1000: send(103, rid + s(b''))
        else: send(101, rid + struct.pack('>I', 1) + s(b'') + s(b''))
    else: send(101, rid + struct.pack('>I', 0 if t == 4 else 8) + s(b'') + s(b''))
)";

// A read answered with no data makes no progress: taking it for the end would call a cut file
// whole, and asking again for ever would never end. A file's read, the copy engine's and a
// parallel copy's ranges alike.
TEST(SftpEmptyReads, AReadAnsweredWithNoDataFails)
{
    testsupport::TempDir scripts("ostrel-sftp-server");
    const std::string script = (scripts.path() / "server.py").string();
    writeFile(script, emptyReadsServer);
    fs::permissions(scripts.path(), fs::perms(0755));
    fs::permissions(script, fs::perms(0644));
    testsupport::SshdConfig config;
    config.sftp = false;
    config.extraLines = {"Subsystem sftp /usr/bin/python3 " + script};
    Sshd server(config);
    auto connection = connectTo(server);
    auto sftp = connection->openSftp();
    const std::string failure = failureOf([&] {
        auto source = sftp->openRead("/file");
        while (auto chunk = source->read(65536))
            if (chunk->empty())
                break;
    });
    EXPECT_EQ(failure, "The server sent no data for a read of '/file', so the read was stopped.") << server.logTail();
    testsupport::TempDir local("ostrel-sftp-empty");
    const auto client = std::dynamic_pointer_cast<SftpClient>(sftp);
    ASSERT_TRUE(client);
    EXPECT_EQ(failureOf([&] {
        SftpBatch::run(*client, SftpBatch::Way::Download, {{"/file", (local.path() / "file").string(), 1000, {}}}, {}, {});
    }), "The server sent no data for a read of '/file', so the copy was stopped. Nothing was left in its place.");
    EXPECT_FALSE(fs::exists(local.path() / "file"));
    // The ranges a parallel copy's other connections move on their own channels. The server
    // says the file ended after a thousand empty answers, so asking again ends there too.
    {
        ReplacingFileSink into((local.path() / "range").string(), 1000);
        bool taken = false;
        const SftpRange::Take take = [&]() -> std::optional<SftpRange::Range> {
            if (std::exchange(taken, true))
                return std::nullopt;
            return SftpRange::Range{0, 1000};
        };
        EXPECT_EQ(failureOf([&] {
            EXPECT_TRUE(SftpRange::download(*client, "/file", take, into, {}, {})) << "no channel of its own";
        }), "The server sent no data for a read of '/file', so the copy was stopped.");
    }
    EXPECT_FALSE(fs::exists(local.path() / "range"));
    // A range read on the library's own reads, as a parallel copy's helpers without a channel
    // of their own move it.
    EXPECT_EQ(failureOf([&] {
        auto range = client->openRange("/file", 0, 100000, {});
        while (auto chunk = range->read(65536))
            if (chunk->empty())
                break;
    }), "The server sent no data, or less than asked, for a read of '/file' before its end (the file may have got "
        "shorter while it was read), so the copy was stopped.");
    sftp->close();
    connection->close();
}

// Writes leave requests in flight; a cancel in the middle must still leave the file stream in
// order, so the same client goes on working, and downloads stop the same way.
TEST(SftpEachServer, ACancelledCopyLeavesTheClientUsable)
{
    for (SshServer* server : everyServer()) {
        SCOPED_TRACE(server->name());
        SharedFolder folder;
        auto connection = connectTo(*server);
        auto sftp = connection->openSftp();
        const std::string content = pattern(40 * 1000 * 1000);
        writeFile(folder / "big", content);
        for (const bool upload : {true, false}) {
            SCOPED_TRACE(upload ? "upload" : "download");
            platform::CancelSource cancel;
            int64_t reported = 0;
            const auto stopEarly = [&](int64_t n) {
                reported = n;
                if (n >= 2 * 1000 * 1000)
                    cancel.cancel();
            };
            if (upload)
                EXPECT_THROW(sftp->upload(folder / "big", folder / "up", stopEarly, 0, cancel.token()), CancelledError);
            else
                EXPECT_THROW(sftp->download(folder / "big", folder / "down", stopEarly, 0, cancel.token()),
                             CancelledError);
            EXPECT_LT(reported, int64_t(content.size()));
            sftp->writeAllText(folder / "after", "still here");
            EXPECT_EQ(sftp->readAllText(folder / "after"), "still here") << server->logTail();
        }
        EXPECT_FALSE(fs::exists(folder / "up")) << "a cancelled copy leaves nothing in its place";
        EXPECT_FALSE(fs::exists(folder / "down"));
        sftp->close();
        connection->close();
    }
}

// The smallest send buffer the system allows on this process's connection to `port`, so that a
// large write leaves the SSH packet it is sending half on the wire whenever the server lags.
void shrinkSendBuffer(int port)
{
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET
            || ntohs(peer.sin_port) != port)
            continue;
        const int smallest = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    }
}

// The library sends one packet at a time for the whole connection: a cancel that left one half
// sent made every later request of the connection fail ("could not be started again").
TEST(SftpEachServer, ACancelInTheMiddleOfAPacketLeavesTheClientUsable)
{
    for (SshServer* server : everyServer()) {
        SCOPED_TRACE(server->name());
        SharedFolder folder;
        auto connection = connectTo(*server);
        auto sftp = connection->openSftp();
        shrinkSendBuffer(server->port());
        writeFile(folder / "big", pattern(20 * 1000 * 1000));
        for (int round = 0; round < 3; ++round) {
            platform::CancelSource cancel;
            const auto stopEarly = [&](int64_t n) {
                if (n >= 1000 * 1000)
                    cancel.cancel();
            };
            EXPECT_THROW(sftp->upload(folder / "big", folder / "up", stopEarly, 0, cancel.token()), CancelledError);
            EXPECT_NO_THROW(sftp->writeAllText(folder / "after", "still here")) << server->logTail();
        }
        EXPECT_EQ(sftp->readAllText(folder / "after"), "still here");
        EXPECT_FALSE(fs::exists(folder / "up"));
        sftp->close();
        connection->close();
    }
}

TEST(SftpEachServer, AWriteThatMakesNoProgressTimesOutAndTheClientGoesOn)
{
    if (!Dropbear::available())
        GTEST_SKIP() << "Dropbear runs only as root";
    Dropbear server;
    SharedFolder folder;
    auto connection = connectTo(server, 2);
    auto sftp = connection->openSftp();
    const auto pids = server.connectionPids();
    ASSERT_EQ(pids.size(), 1u);
    auto sink = sftp->openWrite(folder / "stalled");
    ::kill(pids[0], SIGSTOP);       // the server stops reading, so its window never reopens
    const std::string failure = failureOf([&] { sink->write(toBytes(pattern(1000 * 1000))); });
    ::kill(pids[0], SIGCONT);
    EXPECT_EQ(failure, "The server did not answer in time.");
    // A file whose write failed is never put in place, however it is closed.
    EXPECT_EQ(failureOf([&] { sink->close(); }), "The server did not answer in time.");
    sink.reset();
    EXPECT_FALSE(fs::exists(folder / "stalled"));
    sftp->writeAllText(folder / "after", "still here");
    EXPECT_EQ(sftp->readAllText(folder / "after"), "still here");
    sftp->close();
    connection->close();
}

// Bytes the server's end of a loopback connection to `port` holds unread: what a stopped
// server's process has been sent since it stopped.
size_t unreadAtServer(int port)
{
    size_t unread = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const auto colon = local.rfind(':');
            if (state != "01" || colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            unread += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return unread;
}

// A cancel while the stopped server has not answered the open of the batches' channel ends the
// batch at once; once the server is back the same client lists again.
TEST(SftpClient, ACancelEndsABatchWhoseChannelTheStoppedServerHasNotOpened)
{
    using namespace std::chrono_literals;
    Sshd server;
    auto connection = connectTo(server, 10);
    const auto client = std::dynamic_pointer_cast<SftpClient>(connection->openSftp());
    ASSERT_TRUE(client);
    const std::string home = "/";
    server.signalSessions(SIGSTOP);
    ASSERT_EQ(unreadAtServer(server.port()), 0u);
    platform::CancelSource cancel;
    auto listing = std::async(std::launch::async, [&] { return client->lstatAll({home}, cancel.token()); });
    // The channel's open has reached the server once its socket holds what it has not read.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (unreadAtServer(server.port()) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(unreadAtServer(server.port()), 0u);
    const auto cancelled = std::chrono::steady_clock::now();
    cancel.cancel();
    EXPECT_THROW(listing.get(), CancelledError);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 2s);
    server.signalSessions(SIGCONT);
    const auto found = client->lstatAll({home});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].has_value());
    EXPECT_EQ(connection->run("echo after", 30).stdOut, "after\n");
    client->close();
    connection->close();
}

// A file step whose channel the stopped server did not open in time leaves that open begun in
// the library; once the server is back a tunnel must get a tunnel channel, not that one.
TEST(FileChannels, AnOpenThatTimedOutIsNotHandedToTheNextTunnel)
{
    using namespace std::chrono_literals;
    const std::vector<std::pair<const char*, std::function<void(const std::shared_ptr<SshConnection>&)>>> steps{
        {"SCP download",
         [](const auto& connection) {
             DataByteSink sink;
             ScpTransport(connection).download("/etc/hostname", sink, {}, {});
         }},
        {"SFTP start", [](const auto& connection) { connection->openSftp(); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        Sshd server;
        auto connection = connectTo(server, 1);
        // A first answer, so the session's process is there to be stopped.
        ASSERT_EQ(connection->run("true", 30).exitCode, 0);
        server.signalSessions(SIGSTOP);
        EXPECT_ANY_THROW(step(connection));
        server.signalSessions(SIGCONT);
        const int tunnel = connection->openTunnelSocket(server.host(), server.port());
        // The far end is the server's own port, so a real tunnel reads its greeting.
        const std::string greeting = testsupport::Socket::readUntil(tunnel, "\n");
        ::close(tunnel);
        EXPECT_EQ(greeting.substr(0, 8), "SSH-2.0-");
        EXPECT_EQ(connection->run("echo after", 30).stdOut, "after\n");
        connection->close();
    }
}

// A server that runs commands but has no SFTP subsystem.
class ScpServerTest : public ::testing::Test {
protected:
    static Sshd& server()
    {
        static Sshd sshd([] {
            testsupport::SshdConfig config;
            config.sftp = false;
            return config;
        }());
        return sshd;
    }
    void SetUp() override { connection = connectTo(server()); }
    void TearDown() override { connection->close(); }
    SharedFolder folder;
    std::shared_ptr<SshConnection> connection;
};

// A step that timed out leaves the library waiting for its answer, and the next step of its kind
// took that late answer for its own: a look at a file said it was the folder looked at before, a
// listing gave the other folder's names. The channel is given up instead, and each step gets the
// answer to its own request.
TEST(SftpLateAnswers, AnAnswerThatComesAfterItsStepTimedOutIsNotTakenForTheNext)
{
    if (!testsupport::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    constexpr int Lstat = 7, Opendir = 11;
    for (const int request : {Lstat, Opendir}) {
        SCOPED_TRACE(request == Lstat ? "a look" : "a listing");
        testsupport::TempDir dir{"ostrel-late"};
        fs::permissions(dir.path(), fs::perms::all);
        const std::string slow = (dir.path() / "slow").string();
        const std::string other = (dir.path() / "other").string();
        fs::create_directory(slow);
        writeFile(slow + "/in-slow", "s");
        fs::create_directory(other);
        writeFile(other + "/in-other", "12345");
        const auto server = testsupport::serverHolding(
            dir.path().string(),
            {.request = request, .suffix = "/slow", .marker = (dir.path() / "held").string(), .delaySeconds = 4});
        auto connection = connectTo(*server, 2);
        auto client = std::dynamic_pointer_cast<SftpClient>(connection->openSftp());
        ASSERT_TRUE(client);
        if (request == Lstat) {
            EXPECT_ANY_THROW(client->stat(slow));
            const RemoteFileEntry entry = client->stat(other + "/in-other");
            EXPECT_FALSE(entry.isDirectory);
            EXPECT_EQ(entry.size, 5);
        } else {
            EXPECT_ANY_THROW(client->list(slow));
            std::vector<std::string> names;
            for (const auto& entry : client->list(other))
                names.push_back(entry.name);
            EXPECT_EQ(names, std::vector<std::string>{"in-other"});
        }
        EXPECT_TRUE(fs::exists(dir.path() / "held")) << "the relay never held the step";
        client->close();
        connection->close();
    }
}

// A cancel reaches the fallback's listing command, which a folder's copy walks with: a listing
// the server is slow to give ends within the cleanup grace, and one asked for after the cancel is
// not made.
TEST_F(ScpServerTest, ACancelEndsTheFallbacksListing)
{
    fs::create_directory(folder / "dir");
    platform::CancelSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(connection->openScpFallback()->list(folder.path(), cancelled.token()), CancelledError);

    const std::string started = folder / "started";
    ScpFallback slow([&](const ostrel::platform::ShellLine& command, double timeout, const CancelToken& cancel) {
        // Waits on its input, which the channel's close ends, so nothing outlives the test.
        return connection->run(ostrel::platform::ShellLine::verbatim("touch " + started + "; read line; " + command.str()),
                               timeout, cancel);
    }, [](const CancelToken&) { return ostrel::platform::ShellRules::posix; });
    platform::CancelSource cancel;
    std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
    std::thread canceller([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!fs::exists(started) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        cancelledAt = std::chrono::steady_clock::now();
        cancel.cancel();
    });
    EXPECT_THROW(slow.list(folder.path(), cancel.token()), CancelledError);
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_TRUE(fs::exists(started));
    EXPECT_LT(returned - cancelledAt.load(), std::chrono::seconds(2));
    EXPECT_EQ(connection->openScpFallback()->list(folder.path()).size(), 2u) << "the connection goes on";
}

TEST_F(ScpServerTest, RefusesSftpAndListsCopiesThroughTheFallback)
{
    EXPECT_EQ(failureOf([&] { connection->openSftp(); }).rfind("This server has no SFTP: ", 0), 0u);
    auto scp = connection->openScpFallback();

    writeFile(folder / "it's here", "x");
    fs::create_directory(folder / "dir");
    const auto entries = scp->list(folder.path());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(failureOf([&] { scp->list(folder / "none"); }).rfind("Cannot list '" + (folder / "none") + "': ", 0), 0u);

    const std::string content = pattern(300000);
    writeFile(folder / "local", content);
    std::vector<int64_t> up;
    scp->uploadFile(folder / "local", folder / "remote", [&](int64_t n) { up.push_back(n); });
    EXPECT_EQ(readFile(folder / "remote"), content);
    EXPECT_EQ(up, (std::vector<int64_t>{131072, 262144, 300000}));
    EXPECT_EQ(fs::status(folder / "remote").permissions() & fs::perms::mask, fs::perms(0644));

    std::vector<int64_t> down;
    scp->downloadToFile(folder / "remote", folder / "back", [&](int64_t n) { down.push_back(n); });
    EXPECT_EQ(readFile(folder / "back"), content);
    EXPECT_EQ(down.back(), 300000);

    DataByteSource empty(Bytes{});
    scp->upload(empty, 0, folder / "zero");
    EXPECT_EQ(fs::file_size(folder / "zero"), 0u);

    DataByteSource shortSource(toBytes(content.substr(0, 131072)));
    EXPECT_EQ(failureOf([&] { scp->upload(shortSource, 300000, folder / "short"); }),
              "Uploading to '" + (folder / "short")
                  + "' stopped early: the source ended after 131072 of 300000 bytes. The file on the server was not "
                    "replaced.");
    EXPECT_FALSE(fs::exists(folder / "short"));

    // A folder the server cannot write in: refused at the end, never reported as copied.
    DataByteSource data(toBytes("abc"));
    EXPECT_EQ(failureOf([&] { scp->upload(data, 3, "/proc/forbidden/file"); }).rfind("Cannot upload to '/proc/forbidden/file': ", 0),
              0u);
    // The connection still serves further copies after a refusal.
    DataByteSink sink;
    scp->download(folder / "it's here", sink);
    EXPECT_EQ(ostrel::toString(sink.data()), "x");

    connection->close();
    EXPECT_EQ(failureOf([&] { scp->downloadToFile(folder / "remote", folder / "again"); }),
              "The connection to the server was lost. Nothing was left in its place.");
}

// Names are bytes to the server: the SCP fallback lists and copies each one as the server holds
// it, even where it is not UTF-8 or holds a line break, a backslash, blanks, an arrow or a quote,
// and a link's target likewise; the name shown is made readable, the path never. No name runs
// as a command.
TEST(ScpFallbackNames, ListsAndCopiesEveryNameByteForByte)
{
    const std::vector<std::string> names = {"a\nb", "x\xffy", "sp ace", "back\\slash", "arrow -> x", "qu'ote",
                                            "tab\tz", "\xc3\xa9t\xc3\xa9", "-dash", "$(touch pwned)", "trail\n",
                                            // Another account's name that prints as a second entry.
                                            "x\n-rw-r--r-- 1 root root 5 Jan  1  2020 injected"};
    for (SshServer* server : everyServer()) {
        SCOPED_TRACE(server->name());
        SharedFolder folder;
        for (const auto& name : names)
            writeFile(folder / name, "content of " + name);
        fs::create_symlink("x\xffy", folder / "li nk");
        const auto connection = connectTo(*server);
        const auto scp = connection->openScpFallback();
        std::map<std::string, RemoteFileEntry> listed;
        for (const auto& entry : scp->list(folder.path()))
            listed[entry.fullPath] = entry;
        for (const auto& name : names) {
            SCOPED_TRACE(::testing::PrintToString(name));
            const auto found = listed.find(folder / name);
            ASSERT_NE(found, listed.end()) << ::testing::PrintToString(listed);
            EXPECT_EQ(found->second.name, platform::Text::repairUtf8(name));
            EXPECT_EQ(found->second.size, int64_t(("content of " + name).size()));
            testsupport::TempDir local("ostrel-scp-names");
            const std::string copy = (local.path() / "copy").string();
            if (name.find('\t') != std::string::npos) {
                // The one the SSH library cannot take from a server's SCP: refused in words.
                EXPECT_EQ(failureOf([&] { scp->downloadToFile(found->second.fullPath, copy); }),
                          "'" + (folder / "tab\tz") + "' has a control character in its name, which this server's "
                          "SCP cannot send.");
                writeFile(copy, "content of " + name);
            } else {
                scp->downloadToFile(found->second.fullPath, copy);
            }
            EXPECT_EQ(readFile(copy), "content of " + name);
            scp->uploadFile(copy, folder / ("up " + name));
            EXPECT_EQ(readFile(folder / ("up " + name)), "content of " + name);
        }
        const auto link = listed.find(folder / "li nk");
        ASSERT_NE(link, listed.end());
        EXPECT_TRUE(link->second.isLink);
        EXPECT_EQ(link->second.linkTarget, std::optional<std::string>("x\xffy"));
        EXPECT_EQ(listed.size(), names.size() + 1) << "an entry more or less than on the disk";
        EXPECT_FALSE(fs::exists(folder / "pwned"));
        const std::string home = connection->run("pwd", 10).stdOut;
        EXPECT_FALSE(fs::exists(fs::path(home.substr(0, home.find('\n'))) / "pwned"));
        connection->close();
    }
}

// Every command of the fallback (the listing, each copy's scp, the move of an upload's
// temporary into place) is read by the account's login shell, so each gets its names in that
// shell's quoting: fish's single quotes end at a backslashed quote, csh expands history's "!"
// inside them and ends a command at a line break, PowerShell ends them at a typographic quote.
// A name the login shell would read otherwise is refused in words; none runs anything.
TEST(ScpFallbackLoginShells, NoNameReachesTheLoginShellAsACommand)
{
    // Accounts whose login shells are fish and tcsh (as root), and for any account a server that
    // hands every command to fish or tcsh itself, as such a login shell does.
    struct Login {
        const Sshd* server;
        std::string user;
        std::optional<std::string> shell;   // what the login shell says it is
    };
    std::vector<std::unique_ptr<Sshd>> servers;
    std::vector<Login> logins;
    const auto serve = [&](std::vector<std::string> lines) {
        testsupport::SshdConfig config;
        config.sftp = false;
        config.extraLines = std::move(lines);
        servers.push_back(std::make_unique<Sshd>(config));
        return servers.back().get();
    };
    std::vector<std::pair<std::string, std::string>> shells;
    for (const auto& [name, shell] : {std::pair{"ostrelfish", "fish"}, {"ostreltcsh", "tcsh"}}) {
        if (!fs::exists(std::string("/usr/bin/") + shell)) {
            ADD_FAILURE() << shell << " is missing: scripts/bootstrap test installs it";
            continue;
        }
        if (const auto account = testsupport::accountWithShell(name, std::string("/usr/bin/") + shell))
            shells.emplace_back(account->user, shell);
    }
    std::string allowLine = "AllowUsers " + testsupport::sshTestAccount().user;
    for (const auto& [user, shell] : shells)
        allowLine += " " + user;
    const Sshd* accounts = serve({allowLine});
    logins.push_back({accounts, testsupport::sshTestAccount().user, std::nullopt});
    for (const auto& [user, shell] : shells)
        logins.push_back({accounts, user, shell});
    for (const auto& [shell, options] : {std::pair{"fish", "--no-config"}, {"tcsh", "-f"}})
        if (fs::exists(std::string("/usr/bin/") + shell))
            logins.push_back({serve({std::string("ForceCommand env SHELL=/usr/bin/") + shell + " /usr/bin/" + shell + " "
                                     + options + " -c \"$SSH_ORIGINAL_COMMAND\""}),
                              testsupport::sshTestAccount().user, std::string(shell)});
    const std::vector<std::string> names = {"\\'\"; touch MARK #", "z!-1:1:h; touch MARK; echo !-1:1:h",
                                            "x\u2019; touch MARK #", "$(touch MARK) `touch MARK`",
                                            "a\nb'; touch MARK #", "n\ntouch MARK\n"};
    for (const auto& login : logins) {
        SCOPED_TRACE(login.user + " " + login.shell.value_or("(the account's own)") + " on " + std::to_string(login.server->port()));
        SshOptions options(login.server->host(), login.user);
        options.port = login.server->port();
        SshPrivateKey key;
        key.keyPath = login.server->clientKeyPath(SshKeyKind::Ed25519);
        options.auth = {PrivateKeyAuth{key}};
        options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)> done) { done(true); };
        options.connectTimeout = 10;
        const auto connection = SshConnection::create(std::move(options));
        connection->connect();
        const bool csh = connection->loginShellRules() == platform::ShellRules::csh;
        if (login.shell) {
            EXPECT_EQ(connection->loginShell(), login.shell);
        }
        connection->run("rm -f MARK", 10);   // in the login's home, where its commands start
        SharedFolder folder;
        for (const auto& name : names)
            writeFile(folder / name, "content of " + name);
        const auto scp = connection->openScpFallback();
        EXPECT_EQ(scp->list(folder.path()).size(), names.size());
        for (const auto& name : names) {
            SCOPED_TRACE(::testing::PrintToString(name));
            testsupport::TempDir local("ostrel-scp-shells");
            const std::string copy = (local.path() / "copy").string();
            writeFile(copy, "content of " + name);
            const std::string refusal = "'" + (folder / ("up " + name)) + "' has characters that this server's login "
                                        "shell could read as part of a command, so it can't be used without SFTP.";
            if (csh && name.find('\n') != std::string::npos) {
                EXPECT_EQ(failureOf([&] { scp->downloadToFile(folder / name, copy); }),
                          "'" + (folder / name) + "' has characters that this server's login shell could read as part "
                          "of a command, so it can't be used without SFTP. The old file was kept.");
                EXPECT_EQ(failureOf([&] { scp->uploadFile(copy, folder / ("up " + name)); }), refusal);
                EXPECT_FALSE(fs::exists(folder / ("up " + name)));
            } else {
                scp->downloadToFile(folder / name, copy);
                EXPECT_EQ(readFile(copy), "content of " + name);
                scp->uploadFile(copy, folder / ("up " + name));
                EXPECT_EQ(readFile(folder / ("up " + name)), "content of " + name);
            }
        }
        EXPECT_EQ(connection->run("ls MARK", 10).stdOut, "");
        EXPECT_FALSE(fs::exists(folder / "MARK"));
        // Nothing of an upload's temporary is left beside its target.
        EXPECT_EQ(scp->list(folder.path()).size(), csh ? 2 * names.size() - 2 : 2 * names.size());
        connection->close();
    }
}

// Cancel on an SCP server that has stopped answering (its session process stopped) ends the
// copy, whether it comes while the copy's channel is still being opened or in the middle of the
// bytes. The connection waits for no time limit of its own here, so a copy that missed the cancel
// would still be waiting at the deadline. Once the server is back the old file is whole and the
// same connection copies again, to the path it is given: the open the cancel left was finished
// and put aside, not carried into the next one.
TEST(ScpFallbackCancel, OnAStoppedServerEndsTheCopyAndTheConnectionGoesOn)
{
    const std::string old = "the old file";
    const std::string content = pattern(16 * 1000 * 1000);
    for (const bool upload : {true, false}) {
        for (const bool opening : {true, false}) {
            SCOPED_TRACE(std::string(upload ? "upload" : "download") + (opening ? ", while opening" : ", mid-copy"));
            Sshd server([] {
                testsupport::SshdConfig config;
                config.sftp = false;
                return config;
            }());
            SharedFolder folder;
            writeFile(folder / "source", content);
            writeFile(folder / "target", old);
            fs::permissions(folder / "target", fs::perms(0666));
            const auto connection = connectTo(server, 3600);
            const auto scp = connection->openScpFallback();
            platform::CancelSource cancel;
            std::atomic<bool> struck{false};
            const auto strike = [&](int64_t done) {
                if (!opening && done >= 1000 * 1000 && !struck.exchange(true)) {
                    server.signalSessions(SIGSTOP);
                    cancel.cancel();
                }
            };
            if (opening) {
                // A first answer, so the session's process is there to be stopped.
                ASSERT_EQ(connection->run("true", 30).exitCode, 0);
                server.signalSessions(SIGSTOP);
            }
            auto copying = std::async(std::launch::async, [&]() -> std::string {
                try {
                    if (upload)
                        scp->uploadFile(folder / "source", folder / "target", strike, cancel.token());
                    else
                        scp->downloadToFile(folder / "source", folder / "target", strike, cancel.token());
                } catch (const CancelledError&) {
                    return "cancelled";
                } catch (const std::exception& error) {
                    return error.what();
                }
                return "finished";
            });
            if (opening) {
                // Nothing answers, so the copy waits for its channel until the cancel.
                EXPECT_EQ(copying.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
                cancel.cancel();
            }
            const bool ended = copying.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            server.signalSessions(SIGCONT);
            ASSERT_TRUE(ended) << "the cancel did not end the copy";
            EXPECT_EQ(copying.get(), "cancelled");
            EXPECT_EQ(readFile(folder / "target"), old);
            EXPECT_EQ(connection->run("true", 30).exitCode, 0);
            scp->uploadFile(folder / "source", folder / "again");
            EXPECT_TRUE(readFile(folder / "again") == content);
            scp->downloadToFile(folder / "again", folder / "back");
            EXPECT_TRUE(readFile(folder / "back") == content);
            connection->close();
        }
    }
}

} // namespace
} // namespace ostrel::sessions
