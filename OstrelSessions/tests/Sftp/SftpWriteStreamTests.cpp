// A replaced remote file written on the client's own SFTP channel (SftpWriteStream), against a
// real OpenSSH server on loopback: every length around the size of one write request, a write
// the server fails part way, answers cut short, and a cancel at any moment of the copy.

#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Sftp/SftpPipeline.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/CancelToken.h"

#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::sessions {
namespace {

using testsupport::Sshd;
using testsupport::SshKeyKind;
namespace fs = std::filesystem;

std::shared_ptr<SftpClient> clientOf(const Sshd& sshd)
{
    SshOptions options(sshd.host(), sshd.user());
    options.port = sshd.port();
    SshPrivateKey key;
    key.keyPath = sshd.clientKeyPath(SshKeyKind::Ed25519);
    options.auth = {PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    options.connectTimeout = 10;
    options.operationTimeout = 30;
    auto connection = SshConnection::create(std::move(options));
    connection->connect();
    return SftpClient::open(connection);
}

std::string bytes(size_t size, char seed)
{
    std::string text(size, '\0');
    uint32_t state = 2463534242u + uint32_t(seed);
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = char(state);
    }
    return text;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

struct Folder {
    testsupport::TempDir dir{"ostrel-write-stream"};
    Folder() { fs::permissions(dir.path(), fs::perms::all); }
    std::string operator/(const std::string& name) const { return (dir.path() / name).string(); }
    // Every name in the folder but `keep`: temporary files left behind.
    std::vector<std::string> others(const std::vector<std::string>& keep) const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const std::string name = entry.path().filename().string();
            if (std::find(keep.begin(), keep.end(), name) == keep.end())
                found.push_back(name);
        }
        return found;
    }
};

// A server whose SFTP subsystem runs `script` (a file in `folder`) with `interpreter`.
testsupport::SshdConfig subsystem(const Folder& folder, const std::string& interpreter, const std::string& script,
                                  const std::string& arguments = {})
{
    const std::string path = folder / "subsystem";
    writeFile(path, script);
    fs::permissions(path, fs::perms(0755));
    testsupport::SshdConfig config;
    config.sftp = false;
    config.extraLines = {"Subsystem sftp " + interpreter + " " + path + (arguments.empty() ? "" : " " + arguments)};
    return config;
}

size_t writeLengthOf(SftpClient& client)
{
    return client.connection()->perform([&] {
        const auto pipe = client.pipeline();
        return pipe ? pipe->writeLength() : size_t(0);
    });
}

// The stream's own edges: the last request shorter than the rest, one byte over a request,
// exactly one, more than is ever in flight; written by the copy's pump from a file and by a
// caller whose pieces never line up with the requests.
TEST(SftpWriteStream, WritesEveryLengthAroundTheRequestSizeWhole)
{
    Folder folder;
    auto client = clientOf(Sshd::shared());
    const size_t request = writeLengthOf(*client);
    ASSERT_GT(request, 32768u) << "the server's limits were not heard";
    const std::vector<size_t> sizes = {0,           1,           request - 1,       request,
                                       request + 1, 2 * request - 1, 2 * request + 1, size_t(SftpWriteStream::Unsent) + 1,
                                       size_t(SftpWriteStream::WriteWindow) + 3 * request + 7};
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string content = bytes(size, char(size % 251));
        writeFile(folder / "source", content);
        writeFile(folder / "old", "the old one");
        client->upload(folder / "source", folder / "old");
        EXPECT_TRUE(readFile(folder / "old") == content);
        // Pieces of 7 bytes, then of a request and 5, then the rest.
        auto sink = client->openWrite(folder / "new", 0, int64_t(size));
        const ByteView all(reinterpret_cast<const uint8_t*>(content.data()), content.size());
        for (size_t at = 0, turn = 0; at < size; ++turn) {
            const size_t piece = std::min(size - at, turn == 0 ? size_t(7) : turn == 1 ? request + 5 : size);
            sink->write(all.subspan(at, piece));
            at += piece;
        }
        sink->close();
        EXPECT_TRUE(readFile(folder / "new") == content);
        EXPECT_EQ(folder.others({"source", "old", "new"}), std::vector<std::string>{});
        fs::remove(folder / "new");
    }
    client->close();
    client->connection()->close();
}

// OpenSSH's sftp-server under a limit on the size of the files it writes: a write past it
// fails with the protocol's plain "failure", as on a full disk, part way through the file.
constexpr const char* limitedServer = R"(trap '' XFSZ
ulimit -f 4096
exec /usr/lib/openssh/sftp-server
)";

TEST(SftpWriteStream, AWriteTheServerFailsPartWayKeepsTheOldFile)
{
    if (!fs::exists("/usr/lib/openssh/sftp-server"))
        GTEST_SKIP() << "no sftp-server program";
    Folder folder;
    Sshd server(subsystem(folder, "/bin/sh", limitedServer));
    auto client = clientOf(server);
    ASSERT_GT(writeLengthOf(*client), 0u);
    const std::string content = bytes(16 << 20, 'n');
    writeFile(folder / "source", content);
    EXPECT_EQ(failureOf([&] { client->upload(folder / "source", folder / "fresh"); }),
              "The server could not write the file (its disk may be full). Nothing was left in its place.");
    EXPECT_FALSE(fs::exists(folder / "fresh"));
    writeFile(folder / "kept", "the old one");
    EXPECT_EQ(failureOf([&] { client->upload(folder / "source", folder / "kept"); }),
              "The server could not write the file (its disk may be full). The old file was kept.");
    EXPECT_EQ(readFile(folder / "kept"), "the old one");
    EXPECT_EQ(folder.others({"subsystem", "source", "kept"}), std::vector<std::string>{});
    // A small file still goes through.
    client->writeAllText(folder / "after", "still here");
    EXPECT_EQ(client->readAllText(folder / "after"), "still here");
    client->close();
    client->connection()->close();
}

// Just enough of an SFTP server, on real files, for a client to start, look up, write, rename
// and remove them; it answers writes as its argument says: "short" with a status that has only
// its code (the text and language are left out, as some servers do), "cut" with the third
// write's status missing even its code.
constexpr const char* scriptedServer = R"(import os, struct, sys
mode = sys.argv[1]
inp, out = sys.stdin.buffer, sys.stdout.buffer
handles, writes = {}, 0
def s(b): return struct.pack('>I', len(b)) + b
def send(t, body):
    out.write(struct.pack('>IB', len(body) + 1, t) + body); out.flush()
def status(rid, code, whole=True):
    send(101, rid + struct.pack('>I', code) + (s(b'') + s(b'') if whole else b''))
def field(body, at):
    n, = struct.unpack('>I', body[at:at + 4]); return body[at + 4:at + 4 + n], at + 4 + n
def attrs(st):
    return struct.pack('>IQIIIII', 15, st.st_size, st.st_uid, st.st_gid, st.st_mode, int(st.st_atime), int(st.st_mtime))
def code(error):
    return 2 if isinstance(error, FileNotFoundError) else 3 if isinstance(error, PermissionError) else 4
while True:
    head = inp.read(5)
    if len(head) < 5: break
    n, t = struct.unpack('>IB', head)
    body = inp.read(n - 1)
    if t == 1: send(2, struct.pack('>I', 3)); continue
    rid = body[:4]
    try:
        if t == 16:
            path, _ = field(body, 4)
            send(104, rid + struct.pack('>I', 1) + s(os.path.realpath(path)) + s(b'') + struct.pack('>I', 0))
        elif t in (7, 17):
            path, _ = field(body, 4)
            send(105, rid + attrs(os.lstat(path) if t == 7 else os.stat(path)))
        elif t == 3:
            path, at = field(body, 4)
            flags, = struct.unpack('>I', body[at:at + 4])
            os_flags = (os.O_RDWR if flags & 3 == 3 else os.O_WRONLY if flags & 2 else os.O_RDONLY)
            os_flags |= (os.O_CREAT if flags & 8 else 0) | (os.O_TRUNC if flags & 16 else 0) | (os.O_EXCL if flags & 32 else 0)
            fd = os.open(path, os_flags, 0o644)
            handles[str(fd).encode()] = fd
            send(102, rid + s(str(fd).encode()))
        elif t == 6:
            handle, at = field(body, 4)
            offset, = struct.unpack('>Q', body[at:at + 8])
            data, _ = field(body, at + 8)
            os.pwrite(handles[handle], data, offset)
            writes += 1
            if mode == 'cut' and writes == 3: send(101, rid)
            else: status(rid, 0, mode != 'short')
        elif t == 4:
            handle, _ = field(body, 4)
            os.close(handles.pop(handle)); status(rid, 0)
        elif t == 13:
            path, _ = field(body, 4)
            os.remove(path); status(rid, 0)
        elif t == 18:
            old, at = field(body, 4)
            new, _ = field(body, at)
            os.rename(old, new); status(rid, 0)
        elif t == 9:
            status(rid, 0)
        else:
            status(rid, 8)
    except OSError as error:
        status(rid, code(error))
)";

TEST(SftpWriteStream, AnswersCutShortAreTakenOrRefusedAsTheyStand)
{
    Folder folder;
    const std::string content = bytes(300 * 1000, 'c');
    writeFile(folder / "source", content);
    {
        SCOPED_TRACE("a status without its text");
        Sshd server(subsystem(folder, "/usr/bin/python3", scriptedServer, "short"));
        auto client = clientOf(server);
        ASSERT_GT(writeLengthOf(*client), 0u);
        client->upload(folder / "source", folder / "copy");
        EXPECT_TRUE(readFile(folder / "copy") == content) << server.logTail();
        client->close();
        client->connection()->close();
    }
    {
        SCOPED_TRACE("a status without its code");
        Sshd server(subsystem(folder, "/usr/bin/python3", scriptedServer, "cut"));
        auto client = clientOf(server);
        ASSERT_GT(writeLengthOf(*client), 0u);
        EXPECT_EQ(failureOf([&] { client->upload(folder / "source", folder / "copy"); }),
                  "The server's SFTP answers made no sense, so the copy was stopped. The old file was kept.")
            << server.logTail();
        EXPECT_TRUE(readFile(folder / "copy") == content);
        // The channel that broke is replaced; the next copy breaks the same way, on a fresh one.
        EXPECT_EQ(failureOf([&] { client->upload(folder / "source", folder / "other"); }),
                  "The server's SFTP answers made no sense, so the copy was stopped. Nothing was left in its place.");
        EXPECT_EQ(folder.others({"subsystem", "source", "copy"}), std::vector<std::string>{});
        client->close();
        client->connection()->close();
    }
}

// Wherever the cancel comes, the copy either stops with the old file whole and nothing beside
// it, or, once the new file was already going in place, ends with the new one; the client goes on.
TEST(SftpWriteStream, ACancelAtAnyMomentKeepsTheOldFileOrFinishes)
{
    Folder folder;
    auto client = clientOf(Sshd::shared());
    const size_t size = 24 << 20;
    const std::string content = bytes(size, 'x');
    writeFile(folder / "source", content);
    const std::vector<int64_t> moments = {-1, 0, 1, int64_t(writeLengthOf(*client)), int64_t(size) / 2,
                                          int64_t(size) - 1, int64_t(size)};
    for (const int64_t moment : moments) {
        SCOPED_TRACE(moment);
        writeFile(folder / "target", "the old one");
        platform::CancelSource cancel;
        if (moment < 0)
            cancel.cancel();
        const auto cancelAt = [&](int64_t done) {
            if (done >= moment)
                cancel.cancel();
        };
        bool cancelled = false;
        try {
            client->upload(folder / "source", folder / "target", cancelAt, 0, cancel.token());
        } catch (const CancelledError&) {
            cancelled = true;
        }
        if (cancelled) {
            EXPECT_EQ(readFile(folder / "target"), "the old one");
        } else {
            EXPECT_TRUE(readFile(folder / "target") == content) << "a copy that did not stop is whole";
        }
        if (moment <= int64_t(size) / 2) {
            EXPECT_TRUE(cancelled) << "a cancel well before the end stops the copy";
        }
        EXPECT_EQ(folder.others({"source", "target"}), std::vector<std::string>{});
        client->writeAllText(folder / "target", "still here");
        EXPECT_EQ(client->readAllText(folder / "target"), "still here");
    }
    client->close();
    client->connection()->close();
}

} // namespace
} // namespace ostrel::sessions
