// A copy over a file that is already there, interrupted the ways a real server fails: killed,
// stopped (it stays connected and says nothing) and out of disk. Whatever happens, the old file
// survives byte for byte, no temporary file stays unless the sentence names it, and the
// sentence says what happened in the person's words.

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/ParallelCopy.h"
#include "OstrelSessions/Sftp/ScpFallback.h"
#include "OstrelSessions/Sftp/SftpBatch.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/CancelToken.h"

#include "testsupport/SftpRelay.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include <unistd.h>

namespace ostrel::sessions {
namespace {

using testsupport::Sshd;
using testsupport::SshKeyKind;
namespace fs = std::filesystem;

std::shared_ptr<SftpClient> clientOf(const Sshd& sshd, double operationTimeout)
{
    SshOptions options(sshd.host(), sshd.user());
    options.port = sshd.port();
    SshPrivateKey key;
    key.keyPath = sshd.clientKeyPath(SshKeyKind::Ed25519);
    options.auth = {PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    options.operationTimeout = operationTimeout;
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

std::vector<std::string> leftovers(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().ends_with(".ostrel-part"))
            found.push_back(entry.path().string());
    return found;
}

struct Folder {
    testsupport::TempDir dir{"ostrel-whole"};
    Folder() { fs::permissions(dir.path(), fs::perms::all); }
    std::string operator/(const std::string& name) const { return (dir.path() / name).string(); }
};

enum class Fault { Kill, Stop, FullDisk };

// Copies `source` over `target` (both on this machine, one of them through the server), on
// one connection or four.
void copy(const std::shared_ptr<SftpClient>& client, bool upload, int connections, const std::string& source,
          const std::string& target, int64_t size, const ProgressCallback& progress, const CancelToken& cancel)
{
    if (connections == 1) {
        if (upload)
            client->upload(source, target, progress, 0, cancel);
        else
            client->download(source, target, progress, 0, cancel);
        return;
    }
    ParallelCopy wide(client, connections, cancel);
    ASSERT_EQ(wide.connectionCount(), size_t(connections));
    if (upload)
        wide.upload(source, target, size, progress, cancel);
    else
        wide.download(source, target, size, progress, cancel);
}

TEST(WholeCopies, AnInterruptedCopyKeepsTheOldFileAndSaysWhatHappened)
{
    struct Case {
        const char* name;
        Fault fault;
        bool upload;
        int connections;
        const char* reason;
    };
    const Case cases[] = {
        {"upload, server killed", Fault::Kill, true, 1, "The connection to the server was lost."},
        {"download, server killed", Fault::Kill, false, 1, "The connection to the server was lost."},
        {"upload over four, server killed", Fault::Kill, true, 4, "The connection to the server was lost."},
        {"download over four, server killed", Fault::Kill, false, 4, "The connection to the server was lost."},
        {"upload, server stopped", Fault::Stop, true, 1, "The server stopped answering."},
        {"download, server stopped", Fault::Stop, false, 1, "The server stopped answering."},
        {"upload over four, server stopped", Fault::Stop, true, 4, "The server stopped answering."},
        {"download over four, server stopped", Fault::Stop, false, 4, "The server stopped answering."},
        {"upload, the server's disk fills", Fault::FullDisk, true, 1, "The disk on the server is full."},
        {"download, this computer's disk fills", Fault::FullDisk, false, 1, "The disk on this computer is full."},
        {"upload over four, the server's disk fills", Fault::FullDisk, true, 4, "The disk on the server is full."},
        {"download over four, this computer's disk fills", Fault::FullDisk, false, 4,
         "The disk on this computer is full."},
    };
    const std::string old = bytes(300 * 1000, 'o');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault == Fault::FullDisk && !testsupport::SmallDisk::available()) {
            std::cout << "skipped without root: " << c.name << "\n";
            continue;
        }
        Sshd server;
        Folder sources;
        std::optional<testsupport::SmallDisk> disk;
        Folder plainTargets;
        if (c.fault == Fault::FullDisk)
            disk.emplace(size_t{1} << 20);
        const fs::path targets = disk ? disk->path() : plainTargets.dir.path();
        const std::string target = (targets / "file").string();
        writeFile(target, old);
        fs::permissions(target, fs::perms(0666));   // the server's account may replace it
        // Large enough that the fault strikes while every connection is still busy, on a loaded machine too.
        const size_t size = c.fault == Fault::FullDisk ? 3 * 1000 * 1000
                          : size_t(ParallelCopy::RangeSize) * (c.connections == 1 ? 3 : 12);
        const std::string source = sources / "source";
        writeFile(source, bytes(size, 'n'));

        auto client = clientOf(server, c.fault == Fault::Stop ? 2 : 30);
        std::atomic<bool> struck{false};
        const auto strike = [&](int64_t done) {
            if (done < 1000 * 1000 || struck.exchange(true))
                return;
            if (c.fault == Fault::Kill)
                server.kill();
            else if (c.fault == Fault::Stop)
                server.signalSessions(SIGSTOP);
        };
        std::string failure = "no failure";
        try {
            copy(client, c.upload, c.connections, source, target, int64_t(size), strike, {});
        } catch (const RemoteFileError& error) {
            failure = error.what();
        }
        if (c.fault == Fault::Stop)
            server.signalSessions(SIGCONT);
        EXPECT_TRUE(failure.starts_with(c.reason)) << failure << "\n" << server.logTail();
        EXPECT_NE(failure.find("The old file was kept"), std::string::npos) << failure;
        EXPECT_TRUE(readFile(target) == old) << "the old file changed";

        // Only an upload can leave its temporary file, and then the sentence names it: always a
        // server that went away; sometimes a full one behind four connections, whose removal can
        // come while the server still works through the refused writes.
        const auto left = leftovers(targets);
        for (const auto& path : left)
            EXPECT_NE(failure.find("'" + path + "'"), std::string::npos) << failure;
        if (!c.upload || (c.fault == Fault::FullDisk && c.connections == 1)) {
            EXPECT_TRUE(left.empty()) << failure;
        }
        client->close();
        client->connection()->close();
    }
}

// OpenSSH's sftp-server behind a relay that hands its answers on one at a time, a moment
// apart, so no two of them are ever read together.
constexpr const char* oneAnswerAtATime = R"(import os, subprocess, threading, time
child = subprocess.Popen(['/usr/lib/openssh/sftp-server'], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def forward():
    while True:
        data = os.read(0, 65536)
        if not data: break
        child.stdin.write(data); child.stdin.flush()
    child.stdin.close()
threading.Thread(target=forward, daemon=True).start()
while True:
    head = child.stdout.read(4)
    if len(head) < 4: break
    answer = head + child.stdout.read(int.from_bytes(head, 'big'))
    while answer: answer = answer[os.write(1, answer):]
    time.sleep(0.02)
)";

// A copy whose every write is out before the first refusal comes back hears the refusals, and
// the free room it then asks for, while it finishes the file: a full disk is still named as such.
TEST(WholeCopies, AFullDiskHeardAsTheCopyFinishesIsNamed)
{
    if (!testsupport::SmallDisk::available() || !fs::exists("/usr/lib/openssh/sftp-server"))
        GTEST_SKIP() << "needs root and OpenSSH's sftp-server";
    Folder folder;
    const std::string relay = folder / "relay";
    writeFile(relay, oneAnswerAtATime);
    fs::permissions(relay, fs::perms(0755));
    testsupport::SshdConfig config;
    config.sftp = false;
    config.extraLines = {"Subsystem sftp /usr/bin/python3 " + relay};
    Sshd server(config);
    testsupport::SmallDisk disk(size_t{1} << 20);
    const std::string target = disk / "file";
    const std::string old = bytes(300 * 1000, 'o');
    writeFile(target, old);
    fs::permissions(target, fs::perms(0666));
    writeFile(folder / "source", bytes(1500 * 1000, 'n'));

    auto client = clientOf(server, 30);
    std::string failure = "no failure";
    try {
        client->upload(folder / "source", target);
    } catch (const RemoteFileError& error) {
        failure = error.what();
    }
    EXPECT_EQ(failure, "The disk on the server is full. The old file was kept.");
    EXPECT_TRUE(readFile(target) == old) << "the old file changed";
    EXPECT_EQ(leftovers(disk.path()), std::vector<std::string>{});
    client->close();
    client->connection()->close();
}

// The last checks before a new file takes the old one's place, each on its own: the length on
// this computer (the server's file shrank after its size was taken), the size on the server
// (the source ended early), a rename the server refuses, and a temporary file the server will
// not remove, which the sentence then names. Each time the old file is what stays.
TEST(WholeCopies, TheChecksBeforeTheRenameKeepTheOldFile)
{
    const std::string old = bytes(1000, 'o');
    const std::string fresh = bytes(300 * 1000, 'n');
    auto client = clientOf(Sshd::shared(), 30);
    const auto writeShort = [&](const std::string& target) {
        // Announced whole, but the source ends half way.
        auto sink = client->openWrite(target, 0, int64_t(fresh.size()));
        DataByteSource source(Bytes(fresh.begin(), fresh.begin() + ptrdiff_t(fresh.size() / 2)));
        writeWhole(*sink, [&] { TransferPump::copy(source, *sink); });
    };
    {
        SCOPED_TRACE("download: the length on this computer");
        Folder server;
        Folder here;
        writeFile(server / "source", fresh);
        const std::string target = here / "file";
        writeFile(target, old);
        const int64_t size = client->stat(server / "source", true).size;
        fs::resize_file(server / "source", fresh.size() / 3);
        auto source = client->openRead(server / "source");
        ReplacingFileSink sink(target, size);
        std::string failure = "no failure";
        try {
            writeWhole(sink, [&] { TransferPump::copy(*source, sink); });
        } catch (const RemoteFileError& error) {
            failure = error.what();
        }
        source->close();
        EXPECT_EQ(failure, "The copy of '" + target + "' came out " + std::to_string(fresh.size() / 3)
                               + " bytes long instead of " + std::to_string(fresh.size()) + ". The old file was kept.");
        EXPECT_TRUE(readFile(target) == old);
        EXPECT_TRUE(leftovers(here.dir.path()).empty());
    }
    {
        SCOPED_TRACE("upload: the size on the server");
        Folder server;
        const std::string target = server / "file";
        writeFile(target, old);
        fs::permissions(target, fs::perms(0666));
        std::string failure = "no failure";
        try {
            writeShort(target);
        } catch (const RemoteFileError& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, "The copy of '" + target + "' came out " + std::to_string(fresh.size() / 2)
                               + " bytes long on the server instead of " + std::to_string(fresh.size())
                               + ". The old file was kept.");
        EXPECT_TRUE(readFile(target) == old);
        EXPECT_TRUE(leftovers(server.dir.path()).empty());
    }
    {
        SCOPED_TRACE("upload: the server refuses the rename");
        Folder server;
        const std::string target = server / "file";
        writeFile(target, old);
        fs::permissions(target, fs::perms(0666));
        auto sink = client->openWrite(target, 0, int64_t(fresh.size()));
        // A folder with something in it has taken the old file's name: no rename goes over it.
        fs::remove(target);
        fs::create_directories(target + "/inside");
        std::string failure = "no failure";
        try {
            writeWhole(*sink, [&] { sink->write(asBytes(fresh)); });
        } catch (const RemoteFileError& error) {
            failure = error.what();
        }
        EXPECT_NE(failure, "no failure") << "a refused rename counted as done";
        EXPECT_TRUE(fs::is_directory(target + "/inside"));
        EXPECT_TRUE(leftovers(server.dir.path()).empty()) << failure;
    }
    if (::geteuid() == 0) {
        SCOPED_TRACE("upload: the temporary file cannot be removed");
        Folder server;
        const std::string target = server / "file";
        writeFile(target, old);
        fs::permissions(target, fs::perms(0666));
        auto sink = client->openWrite(target, 0, int64_t(fresh.size()));
        std::string failure = "no failure";
        try {
            writeWhole(*sink, [&] {
                sink->write(asBytes(fresh));
                // The server's account may no longer rename or remove anything in the folder.
                fs::permissions(server.dir.path(), fs::perms(0555));
            });
        } catch (const RemoteFileError& error) {
            failure = error.what();
        }
        fs::permissions(server.dir.path(), fs::perms::all);
        EXPECT_TRUE(readFile(target) == old);
        const auto left = leftovers(server.dir.path());
        ASSERT_EQ(left.size(), 1u) << failure;
        EXPECT_TRUE(failure.ends_with("The old file was kept; the unfinished copy could not be removed and is still there as '"
                                      + left.front() + "'."))
            << failure;
    }
    client->close();
    client->connection()->close();
}

// A server file cut while it is downloaded: the reads already answered hold its old bytes and
// the next ones find its new end, so what arrived is a file that never was. It must not take
// the old file's place, on one connection as on four, and on the library's own reads where the
// server has no room for the client's own channel.
TEST(WholeCopies, ADownloadOfAFileCutWhileReadKeepsTheOldFile)
{
    for (const auto& [connections, ownChannel] : {std::pair{1, true}, std::pair{4, true}, std::pair{1, false}}) {
        SCOPED_TRACE("over " + std::to_string(connections) + (ownChannel ? "" : ", the library's reads"));
        std::optional<Sshd> oneChannel;
        if (!ownChannel)
            oneChannel.emplace([] {
                testsupport::SshdConfig config;
                config.extraLines = {"Match all", "MaxSessions 1"};
                return config;
            }());
        Folder server;
        Folder here;
        const size_t size = size_t(ParallelCopy::RangeSize) * 12;
        writeFile(server / "source", bytes(size, 'n'));
        const std::string old = bytes(1000, 'o');
        writeFile(here / "target", old);
        auto client = clientOf(oneChannel ? *oneChannel : Sshd::shared(), 30);
        // The library's channel takes the server's one place first.
        client->stat(server / "source", true);
        ASSERT_EQ(client->connection()->perform([&] { return client->pipeline() != nullptr; }), ownChannel);
        bool cut = false;
        const auto cutOnce = [&](int64_t done) {
            if (cut || done < 2 * 1000 * 1000)
                return;
            cut = true;
            fs::resize_file(server / "source", 1000 * 1000);
        };
        std::string failure = "no failure";
        try {
            copy(client, false, connections, server / "source", here / "target", int64_t(size), cutOnce, {});
        } catch (const RemoteFileError& error) {
            failure = error.what();
        }
        ASSERT_TRUE(cut);
        EXPECT_EQ(failure, "'" + (server / "source") + "' became shorter while it was copied. The old file was kept.");
        EXPECT_TRUE(readFile(here / "target") == old) << "the old file changed";
        EXPECT_TRUE(leftovers(here.dir.path()).empty());
        if (connections == 1) {
            // A file of the kernel's says it is empty however much it gives: it is not taken as cut.
            client->download("/proc/version", here / "version");
            EXPECT_EQ(readFile(here / "version"), readFile("/proc/version"));
        }
        client->close();
        client->connection()->close();
    }
}

// Cancel against a server that has stopped answering ends the copy at once, not after the
// operation's time limit, and once the server is back the same client's next step works.
TEST(WholeCopies, CancelOnASilentServerReturnsAtOnceAndTheClientGoesOn)
{
    using Clock = std::chrono::steady_clock;
    constexpr double limit = 30;
    for (const bool upload : {true, false}) {
        for (const int connections : {1, 4}) {
            SCOPED_TRACE(std::string(upload ? "upload" : "download") + " over " + std::to_string(connections));
            Sshd server;
            Folder folder;
            const std::string old = bytes(1000, 'o');
            writeFile(folder / "target", old);
            fs::permissions(folder / "target", fs::perms(0666));
            const size_t size = size_t(ParallelCopy::RangeSize) * (connections == 1 ? 3 : 12);
            writeFile(folder / "source", bytes(size, 'n'));
            auto client = clientOf(server, limit);
            platform::CancelSource cancel;
            std::atomic<bool> stopped{false};
            Clock::time_point cancelledAt{};
            const auto stopThenCancel = [&](int64_t done) {
                if (done < 1000 * 1000 || stopped.exchange(true))
                    return;
                // Everything still in flight now waits on a server that says nothing.
                server.signalSessions(SIGSTOP);
                cancelledAt = Clock::now();
                cancel.cancel();
            };
            bool cancelled = false;
            try {
                copy(client, upload, connections, folder / "source", folder / "target", int64_t(size), stopThenCancel,
                     cancel.token());
            } catch (const CancelledError&) {
                cancelled = true;
            }
            const auto returned = Clock::now();
            server.signalSessions(SIGCONT);
            ASSERT_TRUE(cancelled);
            EXPECT_LT(std::chrono::duration<double>(returned - cancelledAt).count(), 2.0)
                << "the cancel took longer than 2 s";
            EXPECT_TRUE(readFile(folder / "target") == old);
            EXPECT_NO_THROW(client->list(folder.dir.path().string())) << server.logTail();
            client->writeAllText(folder / "after", "still here");
            EXPECT_EQ(client->readAllText(folder / "after"), "still here");
            client->close();
            client->connection()->close();
        }
    }
}

// A cancelled upload on a stopped server leaves its temporary file there for the moment, but
// once the server answers again the client's next step removes it before it lists the folder,
// and otherwise its orderly close does.
TEST(WholeCopies, ATemporaryACancelLeftOnAStoppedServerIsRemovedOnceItAnswers)
{
    for (const auto& [connections, step] : {std::pair{1, true}, std::pair{1, false}, std::pair{4, true},
                                            std::pair{4, false}}) {
        SCOPED_TRACE("over " + std::to_string(connections) + (step ? ", then a listing" : ", then the close"));
        Sshd server;
        Folder folder;
        const size_t size = size_t(ParallelCopy::RangeSize) * (connections == 1 ? 3 : 12);
        writeFile(folder / "source", bytes(size, 'n'));
        auto client = clientOf(server, 30);
        platform::CancelSource cancel;
        std::atomic<bool> stopped{false};
        const auto stopThenCancel = [&](int64_t done) {
            if (done < 1000 * 1000 || stopped.exchange(true))
                return;
            server.signalSessions(SIGSTOP);
            cancel.cancel();
        };
        EXPECT_THROW(copy(client, true, connections, folder / "source", folder / "big.bin", int64_t(size),
                          stopThenCancel, cancel.token()),
                     CancelledError);
        ASSERT_FALSE(leftovers(folder.dir.path()).empty()) << "the server removed it while stopped";
        server.signalSessions(SIGCONT);
        if (step) {
            for (const auto& entry : client->list(folder.dir.path().string()))
                EXPECT_FALSE(entry.name.ends_with(".ostrel-part")) << entry.name;
            EXPECT_TRUE(leftovers(folder.dir.path()).empty()) << server.logTail();
        }
        client->close();
        client->connection()->close();
        EXPECT_FALSE(fs::exists(folder / "big.bin"));
        EXPECT_TRUE(leftovers(folder.dir.path()).empty()) << server.logTail();
    }
}

// A cancel whose temporary file the server could not remove (it had stopped answering) says
// where that file is, on every upload road; one the server cleared up after says nothing more.
TEST(WholeCopies, ACancelNamesTheTemporaryItCouldNotRemove)
{
    enum class Road { One, Four, Batch, Scp };
    const struct {
        const char* name;
        Road road;
    } roads[] = {{"one connection", Road::One}, {"four connections", Road::Four}, {"many files", Road::Batch},
                 {"SCP fallback", Road::Scp}};
    for (const auto& road : roads) {
        for (const bool stop : {true, false}) {
            SCOPED_TRACE(std::string(road.name) + (stop ? ", server stopped" : ", server answering"));
            Sshd server([&] {
                testsupport::SshdConfig config;
                config.sftp = road.road != Road::Scp;
                return config;
            }());
            Folder folder;
            const size_t size = size_t(ParallelCopy::RangeSize) * (road.road == Road::Four ? 12 : 3);
            writeFile(folder / "source", bytes(size, 'n'));
            platform::CancelSource cancel;
            std::atomic<bool> struck{false};
            const auto strike = [&](int64_t done) {
                if (done < 1000 * 1000 || struck.exchange(true))
                    return;
                if (stop)
                    server.signalSessions(SIGSTOP);
                cancel.cancel();
            };
            std::shared_ptr<SftpClient> client;
            std::shared_ptr<SshConnection> connection;
            std::function<void()> copyNow;
            if (road.road == Road::Scp) {
                SshOptions options(server.host(), server.user());
                options.port = server.port();
                SshPrivateKey key;
                key.keyPath = server.clientKeyPath(SshKeyKind::Ed25519);
                options.auth = {PrivateKeyAuth{key}};
                options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)> done) { done(true); };
                connection = SshConnection::create(std::move(options));
                connection->connect();
                copyNow = [&, scp = connection->openScpFallback()] {
                    scp->uploadFile(folder / "source", folder / "big.bin", strike, cancel.token());
                };
            } else {
                client = clientOf(server, 30);
                connection = client->connection();
                copyNow = [&] {
                    if (road.road == Road::Batch) {
                        std::vector<BatchFile> files;
                        for (const char* name : {"a.bin", "b.bin", "c.bin"})
                            files.push_back({folder / "source", folder / name, std::nullopt, std::nullopt});
                        SftpBatch::run(*client, SftpBatch::Way::Upload, files,
                                       [&](size_t, int64_t done, bool) { strike(done); }, cancel.token());
                    } else {
                        copy(client, true, road.road == Road::One ? 1 : 4, folder / "source", folder / "big.bin",
                             int64_t(size), strike, cancel.token());
                    }
                };
            }
            std::string sentence = "not cancelled";
            try {
                copyNow();
            } catch (const CancelledError& cancelled) {
                sentence = cancelled.what();
            }
            // Looked at before the server answers again and removes what it can.
            const auto left = leftovers(folder.dir.path());
            server.signalSessions(SIGCONT);
            EXPECT_NE(sentence, "not cancelled");
            if (stop) {
                EXPECT_FALSE(left.empty()) << sentence;
            } else {
                EXPECT_TRUE(left.empty()) << sentence;
                EXPECT_EQ(sentence.find("could not be removed"), std::string::npos) << sentence;
            }
            for (const auto& path : left) {
                EXPECT_NE(sentence.find("'" + path + "'"), std::string::npos) << sentence;
            }
            if (client)
                client->close();
            connection->close();
        }
    }
}

// A server whose sftp-server stops at the first request of `request`'s type for a path ending in
// `suffix`; it makes `folder / "stopped"` as it stops.
std::unique_ptr<Sshd> serverStoppingAt(const Folder& folder, int request, const std::string& suffix)
{
    return testsupport::serverHolding(folder.dir.path().string(), {request, suffix, folder / "stopped"});
}

// A cancel while an upload makes its first steps on a server that has stopped answering (the
// look at the target, the temporary file's open) ends the copy at once, as one later in the
// copy does: the old file stays, what the copy may have left is named, and once the server
// answers again the client goes on and removes it.
TEST(WholeCopies, ACancelWhileTheUploadOpensEndsOnAStoppedServer)
{
    if (!testsupport::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    using Clock = std::chrono::steady_clock;
    constexpr double limit = 30;
    enum class Road { One, Four, Batch };
    constexpr int Lstat = 7, Open = 3;
    const struct {
        const char* name;
        Road road;
        int request;
        const char* suffix;
    } cases[] = {
        {"one connection, the target's stat", Road::One, Lstat, "/big.bin"},
        {"one connection, the temporary's open", Road::One, Open, ".ostrel-part"},
        {"four connections, the target's stat", Road::Four, Lstat, "/big.bin"},
        {"four connections, the temporary's open", Road::Four, Open, ".ostrel-part"},
        {"many files, the temporary's open", Road::Batch, Open, ".ostrel-part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const auto stopping = serverStoppingAt(folder, c.request, c.suffix);
        Sshd& server = *stopping;
        const std::string old = bytes(1000, 'o');
        writeFile(folder / "big.bin", old);
        fs::permissions(folder / "big.bin", fs::perms(0666));
        const size_t size = 3 * 1000 * 1000;
        writeFile(folder / "source", bytes(size, 'n'));
        auto client = clientOf(server, limit);
        std::optional<ParallelCopy> wide;
        if (c.road == Road::Four) {
            wide.emplace(client, 4);
            ASSERT_EQ(wide->connectionCount(), 4u);
        }
        platform::CancelSource cancel;
        std::atomic<bool> reached{false};
        Clock::time_point cancelledAt{};
        // Cancels once the relay stopped at its step, with every other process of the server
        // stopped too.
        std::thread canceller([&] {
            reached = testsupport::appearsSoon(folder / "stopped");
            server.signalSessions(SIGSTOP);
            cancelledAt = Clock::now();
            cancel.cancel();
        });
        std::string sentence = "not cancelled";
        bool endedCancelled = false;
        try {
            if (c.road == Road::One) {
                client->upload(folder / "source", folder / "big.bin", {}, 0, cancel.token());
            } else if (c.road == Road::Four) {
                wide->upload(folder / "source", folder / "big.bin", int64_t(size), {}, cancel.token());
            } else {
                SftpBatch::run(*client, SftpBatch::Way::Upload,
                               {{folder / "source", folder / "big.bin", std::nullopt, std::nullopt}}, {},
                               cancel.token());
            }
        } catch (const CancelledError& error) {
            sentence = error.what();
            endedCancelled = true;
        } catch (const std::exception& error) {
            sentence = error.what();
        }
        const auto returned = Clock::now();
        canceller.join();
        const auto left = leftovers(folder.dir.path());
        server.signalSessions(SIGCONT);
        ASSERT_TRUE(reached) << "the relay never stopped at its step: " << sentence << "\n" << server.logTail();
        EXPECT_TRUE(endedCancelled) << sentence;
        const double took = std::chrono::duration<double>(returned - cancelledAt).count();
        EXPECT_LT(took, limit / 3) << "the cancel waited for the server's time limit";
        for (const auto& path : left)
            EXPECT_NE(sentence.find("'" + path + "'"), std::string::npos) << sentence;
        EXPECT_TRUE(readFile(folder / "big.bin") == old) << "the old file changed";
        client->writeAllText(folder / "after", "still here");
        EXPECT_EQ(client->readAllText(folder / "after"), "still here");
        wide.reset();
        client->close();
        client->connection()->close();
        EXPECT_TRUE(leftovers(folder.dir.path()).empty()) << sentence << "\n" << server.logTail();
    }
}

// A cancel on a server that goes on answering, but slowly (each request handed on only after
// 400 ms): the end of the copy waited for every answer still to come, the grace starting again at
// each, and took many seconds. It now gives the server the cleanup grace in all; what it could not
// remove is named, the old file stays, and the client goes on.
TEST(WholeCopies, ACancelOnASlowlyAnsweringServerEndsInTime)
{
    if (!testsupport::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    using Clock = std::chrono::steady_clock;
    constexpr int Open = 3;
    enum class Road { One, Library, Batch, Four };
    const struct {
        const char* name;
        Road road;
        bool upload;
        const char* suffix;
    } cases[] = {
        {"one connection, upload", Road::One, true, ".ostrel-part"},
        {"one connection, download", Road::One, false, "/source-0"},
        {"the library's own channel, upload", Road::Library, true, ".ostrel-part"},
        {"the library's own channel, download", Road::Library, false, "/source-0"},
        {"many files, upload", Road::Batch, true, ".ostrel-part"},
        {"many files, download", Road::Batch, false, "/source-3"},
        // Each connection's steps, one after another on a busy machine, share the one grace.
        {"four connections, download", Road::Four, false, "/source-0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        testsupport::SshdConfig config;
        config.sftp = false;
        config.extraLines = {testsupport::holdingSubsystemLine(
            folder.dir.path().string(),
            {.request = Open, .suffix = c.suffix, .marker = folder / "stopped", .eachMilliseconds = 400})};
        // No room for the client's own channel: the library's channel takes the one there is.
        if (c.road == Road::Library)
            config.extraLines.insert(config.extraLines.end(), {"Match all", "MaxSessions 1"});
        Sshd server(config);
        const std::string old = bytes(1000, 'o');
        std::vector<BatchFile> files;
        const int64_t size = c.road == Road::Four ? ParallelCopy::RangeSize * 8 : 1000 * 1000;
        for (int i = 0; i < 4; ++i) {
            const std::string source = folder / ("source-" + std::to_string(i));
            const std::string target = folder / ("target-" + std::to_string(i));
            writeFile(source, bytes(size_t(c.road == Road::Four ? 1 : size), char('a' + i)));
            fs::resize_file(source, uint64_t(size));
            writeFile(target, old);
            fs::permissions(target, fs::perms(0666));
            files.push_back(
                {source, target, c.upload ? std::nullopt : std::optional<int64_t>(size), std::nullopt});
        }
        auto client = clientOf(server, 30);
        ASSERT_EQ(client->connection()->perform([&] { return client->pipeline() != nullptr; }),
                  c.road != Road::Library);
        std::optional<ParallelCopy> wide;
        if (c.road == Road::Four) {
            wide.emplace(client, 4);
            ASSERT_EQ(wide->connectionCount(), 4u);
        }
        platform::CancelSource cancel;
        std::atomic<bool> reached{false};
        Clock::time_point cancelledAt{};
        std::thread canceller([&] {
            reached = testsupport::appearsSoon(folder / "stopped");
            cancelledAt = Clock::now();
            cancel.cancel();
        });
        std::string sentence = "not cancelled";
        try {
            if (c.road == Road::Batch)
                SftpBatch::run(*client, c.upload ? SftpBatch::Way::Upload : SftpBatch::Way::Download, files, {},
                               cancel.token());
            else if (c.road == Road::Four)
                wide->download(files[0].from, files[0].to, size, {}, cancel.token());
            else if (c.upload)
                client->upload(files[0].from, files[0].to, {}, 0, cancel.token());
            else
                client->download(files[0].from, files[0].to, {}, 0, cancel.token());
        } catch (const CancelledError& error) {
            sentence = error.what();
        } catch (const std::exception& error) {
            sentence = std::string("not cancelled: ") + error.what();
        }
        const auto returned = Clock::now();
        canceller.join();
        ASSERT_TRUE(reached) << "the relay never slowed down: " << sentence << "\n" << server.logTail();
        EXPECT_EQ(sentence.find("not cancelled"), std::string::npos) << sentence;
        EXPECT_LT(returned - cancelledAt, std::chrono::seconds(2)) << sentence;
        for (const auto& path : leftovers(folder.dir.path()))
            EXPECT_NE(sentence.find("'" + path + "'"), std::string::npos) << sentence;
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(readFile(folder / ("target-" + std::to_string(i))) == old) << "target " << i << " changed";
        // With room for one channel, the next opens only once the slow server let the old one go.
        if (c.road != Road::Library) {
            client->writeAllText(folder / "after", "still here");
            EXPECT_EQ(client->readAllText(folder / "after"), "still here");
        }
        wide.reset();
        client->close();
        client->connection()->close();
    }
}

// A cancel while the server flushes the new file to its disk before the rename (a slow step on
// a busy disk, which holds every later answer of that channel) found the channel silent past the
// cleanup's grace and left the temporary, though the server answered on its other channels. The
// temporary is now removed through the client's own channel; the old file stays.
TEST(WholeCopies, ACancelWhileTheServerFlushesTheFileRemovesItsTemporary)
{
    if (!testsupport::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    constexpr int Extended = 200;
    for (const int connections : {1, 4}) {
        SCOPED_TRACE(connections == 1 ? "many files" : "four connections");
        Folder folder;
        const auto stopping = serverStoppingAt(folder, Extended, "fsync@openssh.com");
        Sshd& server = *stopping;
        const std::string old = bytes(1000, 'o');
        writeFile(folder / "big.bin", old);
        fs::permissions(folder / "big.bin", fs::perms(0666));
        const size_t size = size_t(ParallelCopy::RangeSize) * 3;
        writeFile(folder / "source", bytes(size, 'n'));
        auto client = clientOf(server, 30);
        std::optional<ParallelCopy> wide;
        if (connections == 4) {
            wide.emplace(client, 4);
            ASSERT_EQ(wide->connectionCount(), 4u);
        }
        platform::CancelSource cancel;
        std::atomic<bool> held{false};
        std::thread canceller([&] {
            held = testsupport::appearsSoon(folder / "stopped");
            cancel.cancel();
        });
        std::string sentence = "not cancelled";
        try {
            if (wide) {
                wide->upload(folder / "source", folder / "big.bin", int64_t(size), {}, cancel.token());
            } else {
                const auto oldEntry = client->stat(folder / "big.bin");
                SftpBatch::run(*client, SftpBatch::Way::Upload,
                               {{folder / "source", folder / "big.bin", std::nullopt, oldEntry}}, {}, cancel.token());
            }
        } catch (const CancelledError& error) {
            sentence = error.what();
        }
        canceller.join();
        // Looked at while the flush is still held.
        const auto left = leftovers(folder.dir.path());
        server.signalSessions(SIGCONT);
        ASSERT_TRUE(held) << "the server was never asked to flush: " << sentence;
        EXPECT_NE(sentence, "not cancelled");
        EXPECT_EQ(left, std::vector<std::string>{}) << sentence;
        EXPECT_EQ(sentence.find("could not be removed"), std::string::npos) << sentence;
        EXPECT_TRUE(readFile(folder / "big.bin") == old) << "the old file changed";
        wide.reset();
        client->close();
        client->connection()->close();
    }
}

// A cancel while a finished upload is put in place (the new file's mode set from the old one's,
// the rename over the target) on a server that has stopped answering there waited for the
// operation's time limit: those steps took no cancel. The copy now ends within 2 s. A rename the
// server had already been asked for may still happen once it answers again, so the target is
// then either the old file or the whole new one, never cut, what is left is named, and the client
// goes on. Where the server has no atomic rename and the old file was already asked to go, the
// whole new copy stays where the sentence says: removing it would lose both.
TEST(WholeCopies, ACancelWhileTheUploadIsPutInPlaceEndsOnAStoppedServer)
{
    if (!testsupport::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    using Clock = std::chrono::steady_clock;
    constexpr int Remove = 13, Setstat = 9, Rename = 18, Extended = 200;
    enum class Road { One, Four, Batch, Library };
    const struct {
        const char* name;
        Road road;
        int request;
        const char* suffix;
    } cases[] = {
        {"one connection, the mode", Road::One, Setstat, ".ostrel-part"},
        {"one connection, the rename", Road::One, Extended, "posix-rename@openssh.com"},
        {"four connections, the rename", Road::Four, Extended, "posix-rename@openssh.com"},
        {"many files, the rename", Road::Batch, Extended, "posix-rename@openssh.com"},
        {"the library's own channel, the mode", Road::Library, Setstat, ".ostrel-part"},
        {"the library's own channel, the rename", Road::Library, Rename, ".ostrel-part"},
        {"the library's own channel, the old file's removal", Road::Library, Remove, "/big.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        testsupport::SshdConfig config;
        config.sftp = false;
        config.extraLines = {testsupport::holdingSubsystemLine(
            folder.dir.path().string(), {.request = c.request, .suffix = c.suffix, .marker = folder / "stopped"})};
        if (c.road == Road::Library)
            config.extraLines.insert(config.extraLines.end(), {"Match all", "MaxSessions 1"});
        Sshd server(config);
        const std::string old = bytes(1000, 'o');
        writeFile(folder / "big.bin", old);
        fs::permissions(folder / "big.bin", fs::perms(0666));
        const size_t size = size_t(ParallelCopy::RangeSize) * (c.road == Road::Four ? 12 : 3);
        const std::string fresh = bytes(size, 'n');
        writeFile(folder / "source", fresh);
        auto client = clientOf(server, 30);
        std::optional<ParallelCopy> wide;
        if (c.road == Road::Four) {
            wide.emplace(client, 4);
            ASSERT_EQ(wide->connectionCount(), 4u);
        }
        platform::CancelSource cancel;
        std::atomic<bool> reached{false};
        Clock::time_point cancelledAt{};
        std::thread canceller([&] {
            reached = testsupport::appearsSoon(folder / "stopped");
            server.signalSessions(SIGSTOP);
            cancelledAt = Clock::now();
            cancel.cancel();
        });
        std::string sentence = "not cancelled";
        try {
            if (c.road == Road::Four) {
                wide->upload(folder / "source", folder / "big.bin", int64_t(size), {}, cancel.token());
            } else if (c.road == Road::Batch) {
                const auto oldEntry = client->stat(folder / "big.bin");
                SftpBatch::run(*client, SftpBatch::Way::Upload,
                               {{folder / "source", folder / "big.bin", std::nullopt, oldEntry}}, {}, cancel.token());
            } else {
                client->upload(folder / "source", folder / "big.bin", {}, 0, cancel.token());
            }
        } catch (const CancelledError& error) {
            sentence = error.what();
        } catch (const std::exception& error) {
            sentence = std::string("not cancelled: ") + error.what();
        }
        const auto returned = Clock::now();
        canceller.join();
        const auto left = leftovers(folder.dir.path());
        server.signalSessions(SIGCONT);
        ASSERT_TRUE(reached) << "the relay never stopped at its step: " << sentence << "\n" << server.logTail();
        EXPECT_EQ(sentence.find("not cancelled"), std::string::npos) << sentence;
        EXPECT_LT(returned - cancelledAt, std::chrono::seconds(2)) << sentence;
        for (const auto& path : left)
            EXPECT_NE(sentence.find("'" + path + "'"), std::string::npos) << sentence;
        // Once the server answers again the client goes on; whatever it still had in flight is done.
        // With room for one channel, the next opens only once the server let the given-up one go.
        const auto giveUp = Clock::now() + std::chrono::seconds(10);
        std::string after = "not tried";
        while (after != "still here" && Clock::now() < giveUp) {
            try {
                client->writeAllText(folder / "after", "still here");
                after = client->readAllText(folder / "after");
            } catch (const std::exception& error) {
                after = error.what();
                if (c.road != Road::Library)
                    break;
            }
        }
        EXPECT_EQ(after, "still here");
        if (c.request == Remove && !fs::exists(folder / "big.bin")) {
            ASSERT_EQ(left.size(), 1u) << sentence;
            EXPECT_TRUE(readFile(left.front()) == fresh) << "the new copy is not whole";
        } else {
            const std::string now = readFile(folder / "big.bin");
            EXPECT_TRUE(now == old || now == fresh) << "the target is " << now.size() << " bytes";
            // A rename the server made once it answered again is not said to have kept the old file.
            if (now == fresh) {
                EXPECT_EQ(sentence.find("old file was kept"), std::string::npos) << sentence;
            }
        }
        wide.reset();
        client->close();
        client->connection()->close();
        if (fs::exists(folder / "big.bin")) {
            EXPECT_TRUE(leftovers(folder.dir.path()).empty()) << sentence << "\n" << server.logTail();
        }
    }
}

// A cancel while a download opens its source on a server that has stopped answering there ends
// the copy within 2 s on every road, the old local file kept and nothing left beside it; once the
// server answers again, the next download on the same client gets its own file's bytes, not a
// late answer to the given-up open.
TEST(WholeCopies, ACancelWhileTheDownloadOpensEndsOnAStoppedServer)
{
    if (!testsupport::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    using Clock = std::chrono::steady_clock;
    constexpr int Open = 3;
    enum class Road { One, Four, Batch };
    const struct {
        const char* name;
        Road road;
    } cases[] = {{"one connection", Road::One}, {"four connections", Road::Four}, {"many files", Road::Batch}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        const auto stopping = serverStoppingAt(folder, Open, "/source");
        Sshd& server = *stopping;
        const std::string old = bytes(1000, 'o');
        writeFile(folder / "here", old);
        const size_t size = size_t(ParallelCopy::RangeSize) * (c.road == Road::Four ? 12 : 3);
        writeFile(folder / "source", bytes(size, 'n'));
        const std::string other = bytes(size, 'x');
        writeFile(folder / "other", other);
        auto client = clientOf(server, 30);
        std::optional<ParallelCopy> wide;
        if (c.road == Road::Four) {
            wide.emplace(client, 4);
            ASSERT_EQ(wide->connectionCount(), 4u);
        }
        const auto download = [&](const std::string& from, const std::string& to, const CancelToken& cancel) {
            if (c.road == Road::Four)
                wide->download(from, to, int64_t(size), {}, cancel);
            else if (c.road == Road::Batch)
                SftpBatch::run(*client, SftpBatch::Way::Download, {{from, to, int64_t(size), std::nullopt}}, {},
                               cancel);
            else
                client->download(from, to, {}, 0, cancel);
        };
        platform::CancelSource cancel;
        std::atomic<bool> reached{false};
        Clock::time_point cancelledAt{};
        std::thread canceller([&] {
            reached = testsupport::appearsSoon(folder / "stopped");
            server.signalSessions(SIGSTOP);
            cancelledAt = Clock::now();
            cancel.cancel();
        });
        std::string sentence = "not cancelled";
        try {
            download(folder / "source", folder / "here", cancel.token());
        } catch (const CancelledError& error) {
            sentence = error.what();
        } catch (const std::exception& error) {
            sentence = std::string("not cancelled: ") + error.what();
        }
        const auto returned = Clock::now();
        canceller.join();
        server.signalSessions(SIGCONT);
        ASSERT_TRUE(reached) << "the relay never stopped at its step: " << sentence << "\n" << server.logTail();
        EXPECT_EQ(sentence.find("not cancelled"), std::string::npos) << sentence;
        EXPECT_LT(returned - cancelledAt, std::chrono::seconds(2)) << sentence;
        EXPECT_TRUE(readFile(folder / "here") == old) << "the old file changed";
        EXPECT_EQ(leftovers(folder.dir.path()), std::vector<std::string>{}) << sentence;
        EXPECT_NO_THROW(download(folder / "other", folder / "copied", {})) << server.logTail();
        EXPECT_TRUE(readFile(folder / "copied") == other) << "the next download took another step's answer";
        wide.reset();
        client->close();
        client->connection()->close();
    }
}

} // namespace
} // namespace ostrel::sessions
