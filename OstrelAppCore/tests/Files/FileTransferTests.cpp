// The file-system facade and the copy engine on real disks and a real sshd on loopback.

#include "OstrelAppCore/Files/DirectCopy.h"
#include "OstrelAppCore/Files/RemoteFs.h"
#include "OstrelAppCore/Files/ThisComputer.h"
#include "OstrelAppCore/Files/Transfers.h"

#include "OstrelSessions/Sftp/ParallelCopy.h"
#include "OstrelSessions/Sftp/SftpBatch.h"
#include "OstrelSessions/Sftp/SftpClient.h"

#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/SshClient.h"

#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/MainQueue.h"
#include "OstrelPlatform/Paths.h"
#include "OstrelPlatform/Text.h"

#include "OstrelAppCore/tests/Files/DirectCopyAccount.h"

#include "testsupport/BindMount.h"
#include "testsupport/Command.h"
#include "testsupport/Dropbear.h"
#include "testsupport/ProxyServer.h"
#include "testsupport/SftpRelay.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using sessions::SshConnection;
using testsupport::Sshd;
using testsupport::SshServer;

using testsupport::connectTo;

Sshd& serverWithoutSftp()
{
    static Sshd sshd([] {
        testsupport::SshdConfig config;
        config.sftp = false;
        return config;
    }());
    return sshd;
}

// A folder this process and the server's account may both write in.
struct SharedFolder {
    testsupport::TempDir dir{"ostrel-files"};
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

template <class F> std::string failureOf(F f)
{
    try {
        f();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no failure";
}

struct RecordedAudit : FilesAudit {
    struct Entry {
        std::string kind, event;
        std::optional<std::string> target;
        std::optional<data::JSONValue> detail;
    };
    std::vector<Entry> entries;
    void audit(std::string kind, std::string event, std::optional<std::string> target,
               std::optional<data::JSONValue> detail) override
    {
        EXPECT_TRUE(platform::MainQueue::isMainThread());
        entries.push_back({kind, event, target, detail});
    }
};

// Runs a copy on a worker, as the pages do, while this (main) thread serves the audit call.
std::pair<int, int> copyOffMain(const Transfers& transfers, const RemoteFs& from,
                                const std::vector<RemoteFileEntry>& items, const RemoteFs& to, const std::string& dir,
                                const Transfers::ConflictHandler& onConflict,
                                const Transfers::ProgressHandler& progress = {})
{
    auto result = std::async(std::launch::async, [&] { return transfers.copy(from, items, to, dir, onConflict, progress); });
    platform::MainQueue::runUntil(
        [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, std::chrono::seconds(60));
    return result.get();
}

TEST(RemoteFsLocal, EntriesLinksAndManagement)
{
    SharedFolder folder;
    auto local = RemoteFs::local();
    EXPECT_EQ(local->name(), "This computer");
    EXPECT_TRUE(local->canManage());
    EXPECT_FALSE(local->isFallback());
    EXPECT_EQ(local->home(), getenv("HOME"));

    fs::create_directory(folder / "dir");
    writeFile(folder / "dir/inside", "keep");
    fs::create_symlink(folder / "dir", folder / "link");
    fs::create_symlink("nowhere", folder / "dangling");
    const auto link = RemoteFs::localEntry(folder / "link");
    EXPECT_TRUE(link.isDirectory);
    EXPECT_TRUE(link.isLink);
    EXPECT_EQ(link.size, 0);
    EXPECT_EQ(link.linkTarget, folder / "dir");
    EXPECT_FALSE(local->stat(folder / "dangling"));
    EXPECT_FALSE(local->exists(folder / "dangling"));
    bool listed = false;
    for (const auto& e : local->list(folder.path()))
        listed |= e.name == "dangling" && e.isLink;
    EXPECT_TRUE(listed);

    local->remove(link);
    EXPECT_FALSE(fs::exists(folder / "link"));
    EXPECT_EQ(readFile(folder / "dir/inside"), "keep");

    writeFile(folder / "a", "1");
    writeFile(folder / "b", "2");
    // The system's own sentence, as the local backend reports its failures.
    EXPECT_EQ(failureOf([&] { local->rename(folder / "a", folder / "b"); }), std::strerror(EEXIST));
    EXPECT_EQ(readFile(folder / "b"), "2");
    local->createDirectory(folder / "x/y/z");
    local->createDirectory(folder / "x/y/z");
    EXPECT_TRUE(fs::is_directory(folder / "x/y/z"));

    sessions::DataByteSource source(toBytes("new"));
    writeFile(folder / "old", "much longer content");
    local->write(folder / "old", source, 3);
    EXPECT_EQ(readFile(folder / "old"), "new");
}

TEST(RemoteFsFallback, HomeFolderFromPwd)
{
    using sessions::ExecResult;
    const std::pair<ExecResult, const char*> cases[] = {
        {{0, "/home/ana\n", "", false}, "/home/ana"},
        {{0, "", "", false}, "/"},
        {{0, "home/ana\n", "", false}, "/"},
        {{1, "/home/ana\n", "", false}, "/"},
        {{std::nullopt, "/home/ana", "", false}, "/"},
        {{0, "/home/ana", "", true}, "/"},
    };
    for (const auto& [result, home] : cases)
        EXPECT_EQ(RemoteFs::homeFromPwd(result), home) << result.stdOut;
}

TEST(RemoteFsLocal, ReadsTextWithinTheEditLimit)
{
    SharedFolder folder;
    auto local = RemoteFs::local();
    writeFile(folder / "limit", std::string(RemoteFs::editLimit, 'a'));
    EXPECT_EQ(local->readText(folder / "limit").size(), size_t(RemoteFs::editLimit));
    writeFile(folder / "over", std::string(RemoteFs::editLimit + 1, 'a'));
    EXPECT_EQ(failureOf([&] { local->readText(folder / "over"); }), "That file is over 2 MB.");
    writeFile(folder / "binary", "a\xFF");
    EXPECT_EQ(failureOf([&] { local->readText(folder / "binary"); }),
              "That file isn't text Ostrel can show (it is not UTF-8).");
    EXPECT_EQ(failureOf([&] { local->readText("/dev/zero"); }),
              "That file isn't text Ostrel can show (it is not a regular file).");
    writeFile(folder / "empty", "");
    EXPECT_EQ(local->readText(folder / "empty"), "");
    fs::permissions(folder / "empty", fs::perms(0750));
    local->writeText(folder / "empty", "saved");
    EXPECT_EQ(readFile(folder / "empty"), "saved");
    EXPECT_EQ(fs::status(folder / "empty").permissions() & fs::perms::mask, fs::perms(0750));
}

// Against each kind of server: Dropbear's small channel window makes every upload wait for it.
TEST(Transfers, TreeToSftpAndBackWithAScriptedConflict)
{
    std::vector<SshServer*> servers{&Sshd::shared()};
    if (testsupport::Dropbear::available())
        servers.push_back(&testsupport::Dropbear::shared());
    for (SshServer* server : servers) {
        SCOPED_TRACE(server->name());
        SharedFolder folder;
        fs::create_directories(folder / "src/tree/empty");
        fs::create_directories(folder / "src/tree/sub");
        writeFile(folder / "src/tree/a.txt", std::string(200000, 'a'));
        writeFile(folder / "src/tree/sub/b.txt", "bee");
        writeFile(folder / "src/tree/.hidden", "h");
        fs::create_symlink("a.txt", folder / "src/tree/link");
        fs::create_directories(folder / "remote/tree");
        writeFile(folder / "remote/tree/sub.txt", "unrelated");
        fs::create_directories(folder / "remote/tree/sub");
        writeFile(folder / "remote/tree/sub/b.txt", "old");
        for (const auto& item : fs::recursive_directory_iterator(folder.path()))
            if (item.is_directory() && !item.is_symlink())
                fs::permissions(item.path(), fs::perms::all);

        auto connection = connectTo(*server);
        auto remote = RemoteFs::open("server", connection);
        ASSERT_TRUE(remote->sftp());
        auto local = RemoteFs::local();
        auto audit = std::make_shared<RecordedAudit>();
        Transfers transfers(audit);

        std::vector<std::string> asked;
        std::vector<TransferProgress> reports;
        const auto up = copyOffMain(
            transfers, *local, Transfers::localItems({folder / "src/tree"}), *remote, folder / "remote",
            [&](const std::string& name) {
                asked.push_back(name);
                return TransferConflict::skip;
            },
            [&](const TransferProgress& p) { reports.push_back(p); });
        EXPECT_EQ(up, std::make_pair(3, 1));
        EXPECT_EQ(asked, std::vector<std::string>{"b.txt"});
        EXPECT_EQ(readFile(folder / "remote/tree/sub/b.txt"), "old");
        EXPECT_TRUE(fs::is_directory(folder / "remote/tree/empty"));
        EXPECT_EQ(readFile(folder / "remote/tree/a.txt"), std::string(200000, 'a'));
        EXPECT_EQ(readFile(folder / "remote/tree/link"), std::string(200000, 'a'));   // the link's content
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().fileCount, 4);

        ASSERT_EQ(audit->entries.size(), 1u);
        EXPECT_EQ(audit->entries[0].kind, "files");
        EXPECT_EQ(audit->entries[0].event, "files.upload");
        EXPECT_EQ(audit->entries[0].target, "This computer \u2192 server");
        // Only bytes actually copied count: 200000 twice and "h", not the skipped file.
        EXPECT_EQ(audit->entries[0].detail, data::JSONValue::obj({{"files", data::JSONValue(3)},
                                                                  {"bytes", data::JSONValue(int64_t(400001))},
                                                                  {"to", data::JSONValue(folder / "remote")}}));

        fs::create_directories(folder / "back");
        const auto down = copyOffMain(transfers, *remote, {*remote->stat(folder / "remote/tree")}, *local, folder / "back",
                                      [](const std::string&) { return TransferConflict::overwrite; });
        EXPECT_EQ(down, std::make_pair(5, 0));
        EXPECT_EQ(readFile(folder / "back/tree/sub/b.txt"), "old");
        EXPECT_EQ(readFile(folder / "back/tree/sub.txt"), "unrelated");
        EXPECT_EQ(audit->entries.back().event, "files.download");

        // Onto itself: refused before any question, the file left whole.
        bool askedAgain = false;
        const auto own = failureOf([&] {
            copyOffMain(transfers, *remote, {*remote->stat(folder / "remote/tree/a.txt")}, *remote, folder / "remote/tree",
                        [&](const std::string&) {
                            askedAgain = true;
                            return TransferConflict::overwrite;
                        });
        });
        EXPECT_EQ(own, "'a.txt' would be copied onto itself, so it was not copied.");
        EXPECT_FALSE(askedAgain);
        EXPECT_EQ(fs::file_size(folder / "remote/tree/a.txt"), 200000u);
        EXPECT_EQ(failureOf([&] {
                      transfers.copy(*local, Transfers::localItems({folder / "src/tree/a.txt"}), *local,
                                     folder / "src/tree", [](const std::string&) { return TransferConflict::overwrite; }, {});
                  }),
                  "'a.txt' would be copied onto itself, so it was not copied.");
        EXPECT_EQ(fs::file_size(folder / "src/tree/a.txt"), 200000u);
        remote->close();
        connection->close();
    }
}

// Another account on this computer reads whatever a download leaves open to it: each file and
// folder keeps the remote one's permission bits, narrowed by the person's umask, never wider (a
// private key stays 0600), on both copy roads (one request at a time, and batched).
TEST(Transfers, ADownloadKeepsEachFilesPermissionBitsNarrowedByTheUmask)
{
    std::vector<SshServer*> servers{&Sshd::shared()};
    if (testsupport::Dropbear::available())
        servers.push_back(&testsupport::Dropbear::shared());
    struct Item { const char* name; mode_t mode; };
    const Item items[] = {{"keys/id_ed25519", 0600}, {"keys/run.sh", 0750}, {"keys/notes", 0644},
                          {"keys/open", 0666}, {"keys/inner/secret", 0640}};
    const Item folders[] = {{"keys", 0750}, {"keys/inner", 0700}};
    for (SshServer* server : servers) {
        for (const mode_t mask : {mode_t(022), mode_t(077)}) {
            SCOPED_TRACE(server->name() + " umask " + std::to_string(mask));
            SharedFolder folder;
            fs::create_directories(folder / "remote/keys/inner");
            const passwd* account = ::getpwnam(server->user().c_str());
            ASSERT_NE(account, nullptr);
            for (const auto& item : items) {
                writeFile(folder / ("remote/" + std::string(item.name)), item.name);
                ASSERT_EQ(::chmod((folder / ("remote/" + std::string(item.name))).c_str(), item.mode), 0);
            }
            for (const auto& item : folders)
                ASSERT_EQ(::chmod((folder / ("remote/" + std::string(item.name))).c_str(), item.mode), 0);
            // A link to a key, as a certificate tool's "live" folder holds: its file's bits count.
            fs::create_symlink("id_ed25519", folder / "remote/keys/live-key");
            for (const auto& entry : fs::recursive_directory_iterator(folder / "remote"))
                ASSERT_EQ(::lchown(entry.path().c_str(), account->pw_uid, account->pw_gid), 0);
            fs::create_directories(folder / "back");

            auto connection = connectTo(*server);
            auto remote = RemoteFs::open("server", connection);
            ASSERT_TRUE(remote->sftp());
            Transfers transfers(std::make_shared<RecordedAudit>());
            const mode_t saved = ::umask(mask);
            const auto copied = copyOffMain(transfers, *remote, {*remote->stat(folder / "remote/keys")},
                                            *RemoteFs::local(), folder / "back",
                                            [](const std::string&) { return TransferConflict::overwrite; });
            ::umask(saved);
            EXPECT_EQ(copied, std::make_pair(int(std::size(items)) + 1, 0));
            for (const auto& item : items)
                EXPECT_EQ(platform::Files::modeOf(folder / ("back/" + std::string(item.name))), item.mode & ~mask)
                    << item.name;
            EXPECT_EQ(platform::Files::modeOf(folder / "back/keys/live-key"), 0600 & ~mask) << "through the link";
            for (const auto& item : folders)
                EXPECT_EQ(platform::Files::modeOf(folder / ("back/" + std::string(item.name))), item.mode & ~mask)
                    << item.name;
            remote->close();
            connection->close();
        }
    }
}

// A large file starts on one connection and opens more at once: on a slow link (a proxy that
// relays 24 MB/s a connection) a file just past the smallest size goes over four, the extra ones
// joining the copy under way, and they then stay with the session, so the next large copy signs
// in no more. For the person nothing changes: the question for an existing file, progress to the
// end, one audit entry. A small file on the same link never opens any.
TEST(Transfers, LargeFilesGoOverSeveralConnectionsWhenThatPays)
{
    SharedFolder folder;
    std::string big(size_t(sessions::ParallelCopy::MinimumSize) + 777, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 2654435761u >> 13);
    const std::string small(size_t(4) << 20, 's');
    fs::create_directories(folder / "src");
    fs::create_directories(folder / "remote");
    fs::permissions(folder / "remote", fs::perms::all);
    writeFile(folder / "src/big", big);
    writeFile(folder / "src/small", small);
    writeFile(folder / "remote/big", "an older copy");
    fs::permissions(folder / "remote/big", fs::perms(0666));
    const auto signIns = [] {
        const std::string log = Sshd::shared().log();
        size_t count = 0;
        for (size_t at = 0; (at = log.find("Accepted publickey", at)) != std::string::npos; ++at)
            ++count;
        return count;
    };
    testsupport::ProxyServerOptions slow;
    slow.tunnelTo = Sshd::shared().port();
    slow.bytesPerSecond = 24e6;
    testsupport::ProxyServer proxy(slow);
    sessions::SshOptions options(Sshd::shared().host(), Sshd::shared().user());
    options.port = Sshd::shared().port();
    sessions::SshPrivateKey key;
    key.keyPath = Sshd::shared().clientKeyPath(testsupport::SshKeyKind::Ed25519);
    options.auth = {sessions::PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const sessions::HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    options.proxy = sessions::SshProxy{sessions::SshProxyType::Socks5, "127.0.0.1", proxy.port(), {}, {}};
    auto connection = SshConnection::create(options);
    connection->connect();
    auto remote = RemoteFs::open("server", connection);
    auto local = RemoteFs::local();
    const auto client = std::dynamic_pointer_cast<sessions::SftpClient>(remote->sftp());
    ASSERT_TRUE(client);
    auto audit = std::make_shared<RecordedAudit>();
    Transfers transfers(audit);
    const auto overwrite = [](const std::string&) { return TransferConflict::overwrite; };

    size_t before = signIns();
    copyOffMain(transfers, *local, Transfers::localItems({folder / "src/small"}), *remote, folder / "remote", overwrite);
    EXPECT_EQ(signIns() - before, 0u) << "a small file stays on one connection";
    EXPECT_TRUE(readFile(folder / "remote/small") == small);
    EXPECT_FALSE(client->keptParallel());

    before = signIns();
    std::vector<std::string> asked;
    std::vector<TransferProgress> reports;
    const auto up = copyOffMain(
        transfers, *local, Transfers::localItems({folder / "src/big"}), *remote, folder / "remote",
        [&](const std::string& name) {
            asked.push_back(name);
            return TransferConflict::overwrite;
        },
        [&](const TransferProgress& p) { reports.push_back(p); });
    EXPECT_EQ(up, std::make_pair(1, 0));
    EXPECT_EQ(signIns() - before, size_t(sessions::ParallelCopy::DefaultConnections - 1)) << "the extra connections";
    // They joined the copy under way, each taking ranges of its own.
    const std::vector<int64_t> relayed = proxy.relayed();
    ASSERT_EQ(relayed.size(), size_t(sessions::ParallelCopy::DefaultConnections));
    for (size_t i = 1; i < relayed.size(); ++i)
        EXPECT_GT(relayed[i], int64_t(1) << 20) << "connection " << i;
    EXPECT_EQ(asked, std::vector<std::string>{"big"});
    EXPECT_TRUE(readFile(folder / "remote/big") == big);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), (TransferProgress{"big", int64_t(big.size()), int64_t(big.size()), 1, 1}));
    EXPECT_EQ(audit->entries.back().detail, data::JSONValue::obj({{"files", data::JSONValue(1)},
                                                                  {"bytes", data::JSONValue(int64_t(big.size()))},
                                                                  {"to", data::JSONValue(folder / "remote")}}));
    ASSERT_TRUE(client->keptParallel());
    EXPECT_EQ(client->keptParallel()->connectionCount(), size_t(sessions::ParallelCopy::DefaultConnections));

    fs::create_directories(folder / "back");
    before = signIns();
    copyOffMain(transfers, *remote, {*remote->stat(folder / "remote/big")}, *local, folder / "back", overwrite);
    EXPECT_TRUE(readFile(folder / "back/big") == big);
    EXPECT_EQ(signIns() - before, 0u) << "the kept connections served the next copy";
    EXPECT_EQ(audit->entries.back().event, "files.download");
    remote->close();
    EXPECT_FALSE(client->keptParallel()) << "they end with the session";
    connection->close();
}

// On a fast link too: a copy of the smallest size that may go wide was left on one connection
// while its first megabytes were weighed, and the extra connections, had they been asked for
// then, would have come too late to help. They are asked for as the copy starts.
TEST(Transfers, ALargeFileAsksForTheExtraConnectionsAsItStarts)
{
    SharedFolder folder;
    const std::string big(size_t(sessions::ParallelCopy::MinimumSize), 'b');
    fs::create_directories(folder / "src");
    fs::create_directories(folder / "remote");
    fs::permissions(folder / "remote", fs::perms::all);
    writeFile(folder / "src/big", big);
    sessions::SshOptions options(Sshd::shared().host(), Sshd::shared().user());
    options.port = Sshd::shared().port();
    sessions::SshPrivateKey key;
    key.keyPath = Sshd::shared().clientKeyPath(testsupport::SshKeyKind::Ed25519);
    options.auth = {sessions::PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const sessions::HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    auto connection = SshConnection::create(options);
    connection->connect();
    auto remote = RemoteFs::open("server", connection);
    auto local = RemoteFs::local();
    const auto client = std::dynamic_pointer_cast<sessions::SftpClient>(remote->sftp());
    ASSERT_TRUE(client);
    Transfers transfers;
    copyOffMain(transfers, *local, Transfers::localItems({folder / "src/big"}), *remote, folder / "remote",
                [](const std::string&) { return TransferConflict::overwrite; });
    EXPECT_TRUE(readFile(folder / "remote/big") == big);
    ASSERT_TRUE(client->keptParallel()) << "the extra connections were never asked for";
    EXPECT_TRUE(client->keptParallel()->openingStarted());
    remote->close();
    connection->close();
}

// A server file cut while the copy reads it: the reads answered first hold its old bytes and
// the next find its new end, a file that never was. It must not take the old file's place on
// this computer, whichever road the copy takes: many files at once on the client's channel,
// or one file on one connection where the server gives no more.
TEST(Transfers, ADownloadOfAFileCutWhileReadKeepsTheOldFile)
{
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "a file large enough for several connections, on one" : "many files at once");
        SharedFolder folder;
        fs::create_directories(folder / "remote");
        fs::create_directories(folder / "here");
        const size_t size = wide ? size_t(sessions::ParallelCopy::MinimumSize) * 2 : size_t(24) << 20;
        std::string fresh(size, 'n');
        for (size_t i = 0; i < fresh.size(); i += 4096)
            fresh[i] = char(i / 4096);
        writeFile(folder / "remote/file", fresh);
        writeFile(folder / "here/file", "the old one");
        sessions::SshOptions options(Sshd::shared().host(), Sshd::shared().user());
        options.port = Sshd::shared().port();
        if (wide) {
            // Signed in by answering the server's questions, which the extra connections cannot
            // ask again: one connection.
            const auto password = Sshd::shared().password();
            if (!password)
                GTEST_SKIP() << "no password account without root";
            options.auth = {sessions::KeyboardInteractiveAuth{
                [password](const sessions::KeyboardInteractiveRequest& request,
                           std::function<void(std::vector<std::string>)> done) {
                    done(std::vector<std::string>(request.prompts.size(), *password));
                }}};
        } else {
            sessions::SshPrivateKey key;
            key.keyPath = Sshd::shared().clientKeyPath(testsupport::SshKeyKind::Ed25519);
            options.auth = {sessions::PrivateKeyAuth{key}};
        }
        options.hostKeyVerifier = [](const sessions::HostKeyInfo&, std::function<void(bool)> done) { done(true); };
        auto connection = SshConnection::create(options);
        connection->connect();
        auto remote = RemoteFs::open("server", connection);
        auto local = RemoteFs::local();
        const auto listed = remote->list(folder / "remote");
        ASSERT_EQ(listed.size(), 1u);
        bool cut = false;
        std::string failure = "no failure";
        try {
            copyOffMain(Transfers(), *remote, listed, *local, folder / "here",
                        [](const std::string&) { return TransferConflict::overwrite; },
                        [&](const TransferProgress& progress) {
                            if (cut || progress.done < 2 * 1000 * 1000)
                                return;
                            cut = true;
                            fs::resize_file(folder / "remote/file", 1000 * 1000);
                        });
        } catch (const std::exception& error) {
            failure = error.what();
        }
        ASSERT_TRUE(cut);
        EXPECT_TRUE(failure.starts_with("'" + (folder / "remote/file") + "' became shorter while it was copied."))
            << failure;
        EXPECT_TRUE(readFile(folder / "here/file") == "the old one") << "the old file changed";
        EXPECT_EQ(std::distance(fs::directory_iterator(folder / "here"), fs::directory_iterator()), 1);
        remote->close();
        connection->close();
    }
}

// Measured as the copy goes: `left` bytes still to move at `throughput`, against the time the
// extra connections take to open (0.3 s unless said).
TEST(Transfers, ExtraConnectionsAreOpenedOnlyWhenTheyGainMoreThanTheyCost)
{
    struct Case {
        const char* name;
        int64_t left;
        double throughput;
        double opening;
        bool worth;
    };
    constexpr int64_t MiB = int64_t(1) << 20;
    const Case cases[] = {
        {"the rest of 64 MiB on a fast link", 56 * MiB, 133e6, 0.3, false},
        {"the rest of 64 MiB on a slow link", 56 * MiB, 20e6, 0.3, true},
        {"the rest of 1 GiB on a fast link", 1016 * MiB, 400e6, 0.3, true},
        {"the same when signing in is slow", 1016 * MiB, 400e6, 2.0, false},
        {"just at what they cost: not yet", 90'000'000, 100e6, 0.3, false},
        {"just past it", 91'000'000, 100e6, 0.3, true},
        {"less left than opening takes", 10 * MiB, 100e6, 0.3, false},
        {"nothing left", 0, 100e6, 0.3, false},
        {"nothing measured", 64 * MiB, 0, 0.3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sessions::ParallelCopy::worthOpening(c.left, c.throughput, c.opening), c.worth);
    }
}

TEST(Transfers, CancellingMidFileKeepsWhatWasCopiedAndAuditsNothing)
{
    SharedFolder folder;
    fs::create_directories(folder / "src");
    fs::create_directories(folder / "dst");
    std::vector<std::string> paths;
    for (const char* name : {"1", "2", "3", "4", "5"}) {
        writeFile(folder / ("src/" + std::string(name)), std::string(300000, name[0]));
        paths.push_back(folder / ("src/" + std::string(name)));
    }
    auto local = RemoteFs::local();
    auto audit = std::make_shared<RecordedAudit>();
    Transfers transfers(audit);
    platform::CancelSource cancel;
    std::vector<TransferProgress> seen;
    EXPECT_THROW(transfers.copy(*local, Transfers::localItems(paths), *local, folder / "dst",
                                [](const std::string&) { return TransferConflict::overwrite; },
                                [&](const TransferProgress& p) {
                                    seen.push_back(p);
                                    if (p.fileIndex == 3)
                                        cancel.cancel();
                                },
                                cancel.token()),
                 CancelledError);
    EXPECT_EQ(readFile(folder / "dst/1"), std::string(300000, '1'));
    EXPECT_EQ(readFile(folder / "dst/2"), std::string(300000, '2'));
    EXPECT_FALSE(fs::exists(folder / "dst/3")) << "an unfinished file leaves nothing in its place";
    EXPECT_TRUE(std::none_of(fs::directory_iterator(folder / "dst"), fs::directory_iterator(),
                             [](const auto& entry) { return entry.path().string().ends_with(".ostrel-part"); }));
    EXPECT_FALSE(fs::exists(folder / "dst/4"));
    EXPECT_EQ(seen.back(), (TransferProgress{"3", int64_t(sessions::TransferPump::minChunk), 300000, 3, 5}));
    EXPECT_TRUE(audit->entries.empty());
}

// A cancel while the copy walks its folders, makes the target's folders or first opens the
// channel its batches go on, on a server that has stopped answering right there: each of those
// steps waited for the operation's time limit. The copy now ends within 2 s, and once the server
// answers again the same copy goes through on the same client, its batches included.
TEST(Transfers, ACancelWhileTheCopyPreparesEndsOnAStoppedServer)
{
    if (!testsupport::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    using Clock = std::chrono::steady_clock;
    constexpr int Init = 1, Lstat = 7, Opendir = 11, Mkdir = 14;
    const struct {
        const char* name;
        bool upload;
        int request;
        const char* suffix;
    } cases[] = {
        {"an upload looks at a target folder", true, Lstat, "/out/tree/sub"},
        {"an upload makes a target folder", true, Mkdir, "/out/tree/sub"},
        {"a download lists a folder", false, Opendir, "/tree/sub"},
        {"an upload opens its batches' channel", true, Init, ""},
        {"a download opens its batches' channel", false, Init, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SharedFolder folder;
        fs::create_directories(folder / "tree/sub/deeper");
        for (const char* name : {"tree/a", "tree/sub/b", "tree/sub/deeper/c"})
            writeFile(folder / name, std::string(100000, name[5]));
        fs::create_directory(folder / "out");
        for (const auto& item : fs::recursive_directory_iterator(folder.path()))
            if (item.is_directory())
                fs::permissions(item.path(), fs::perms::all);
        // The batches' channel is the second SFTP channel: the first, the client's own, opens
        // before the hold is armed.
        const auto server = testsupport::serverHolding(
            folder.path(), {.request = c.request, .suffix = c.suffix, .marker = folder / "stopped",
                            .armedBy = c.request == Init ? folder / "armed" : ""});
        sessions::SshOptions options(server->host(), server->user());
        options.port = server->port();
        sessions::SshPrivateKey key;
        key.keyPath = server->clientKeyPath(testsupport::SshKeyKind::Ed25519);
        options.auth = {sessions::PrivateKeyAuth{key}};
        options.hostKeyVerifier = [](const sessions::HostKeyInfo&, std::function<void(bool)> done) { done(true); };
        options.operationTimeout = 10;
        auto connection = SshConnection::create(std::move(options));
        connection->connect();
        auto remote = RemoteFs::open("server", connection);
        ASSERT_TRUE(remote->sftp());
        writeFile(folder / "armed", "");
        auto local = RemoteFs::local();
        const std::vector<RemoteFileEntry> items =
            c.upload ? Transfers::localItems({folder / "tree"}) : std::vector{*remote->stat(folder / "tree")};
        const std::string into = c.upload ? folder / "out" : folder / "here";
        fs::create_directory(folder / "here");
        const auto copy = [&](const CancelToken& cancel) {
            return Transfers().copy(c.upload ? *local : *remote, items, c.upload ? *remote : *local, into,
                                    [](const std::string&) { return TransferConflict::overwrite; }, {}, cancel);
        };
        platform::CancelSource cancel;
        std::atomic<bool> reached{false};
        Clock::time_point cancelledAt{};
        std::thread canceller([&] {
            reached = testsupport::appearsSoon(folder / "stopped");
            server->signalSessions(SIGSTOP);
            cancelledAt = Clock::now();
            cancel.cancel();
        });
        const std::string sentence = failureOf([&] { copy(cancel.token()); });
        const auto returned = Clock::now();
        canceller.join();
        server->signalSessions(SIGCONT);
        ASSERT_TRUE(reached) << "the relay never stopped at its step: " << sentence << "\n" << server->logTail();
        EXPECT_NE(sentence.find("was cancelled"), std::string::npos) << sentence;
        EXPECT_LT(returned - cancelledAt, std::chrono::seconds(2)) << sentence;
        EXPECT_EQ(copy({}), std::make_pair(3, 0)) << server->logTail();
        for (const char* name : {"tree/a", "tree/sub/b", "tree/sub/deeper/c"})
            EXPECT_EQ(readFile(fs::path(into) / name), std::string(100000, name[5])) << name;
        const auto client = std::dynamic_pointer_cast<sessions::SftpClient>(remote->sftp());
        EXPECT_TRUE(client->batches(c.upload ? sessions::SftpBatch::Way::Upload : sessions::SftpBatch::Way::Download))
            << "the batches' channel was given up for good";
        remote->close();
        connection->close();
    }
}

// A hostile server's listing may name an entry twice: the second is asked about as a file that
// is already there (by its turn it is), never copied over the first unasked, and the count is
// of the files that arrived. Over SFTP (a relay repeats each entry of READDIR's answers) and
// over the fallback for servers without it (a forced command repeats each line of `ls`).
TEST(Transfers, AnEntryAServerListsTwiceIsAskedAboutAndCountedOnce)
{
    if (!testsupport::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    SharedFolder folder;
    fs::create_directory(folder / "tree");
    writeFile(folder / "tree/a", "first");
    writeFile(folder / "tree/b", "second");
    fs::permissions(folder / "tree", fs::perms::all);
    writeFile(folder / "twice-ls", "#!/bin/sh\n"
                                   "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                                   "*'ls -la'*) sh -c \"$SSH_ORIGINAL_COMMAND\" | awk '/^total /{print; next} {print; print}'; exit 0;;\n"
                                   "esac\n"
                                   "exec sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    fs::permissions(folder / "twice-ls", fs::perms(0755));
    testsupport::SshdConfig plain;
    plain.sftp = false;
    plain.extraLines = {"ForceCommand " + (folder / "twice-ls")};
    const auto sftpServer = testsupport::serverListingTwice(folder.path());
    const auto scpServer = std::make_unique<Sshd>(plain);
    struct Road {
        const char* name;
        Sshd& server;
    };
    for (const Road& road : {Road{"SFTP", *sftpServer}, Road{"SCP", *scpServer}}) {
        SCOPED_TRACE(road.name);
        auto connection = connectTo(road.server);
        auto remote = RemoteFs::open("server", connection);
        ASSERT_EQ(remote->isFallback(), road.name == std::string("SCP"));
        ASSERT_EQ(remote->list(folder / "tree").size(), 4u) << "the server repeats every entry";
        // The folder as its parent's listing gives it: the fallback has no stat of its own.
        std::optional<RemoteFileEntry> tree;
        for (const auto& entry : remote->list(folder.path()))
            if (entry.name == "tree")
                tree = entry;
        ASSERT_TRUE(tree);
        auto local = RemoteFs::local();
        for (const auto answer : {TransferConflict::skip, TransferConflict::overwrite}) {
            SCOPED_TRACE(answer == TransferConflict::skip ? "skip" : "replace");
            const std::string into =
                folder / (road.name + std::string(answer == TransferConflict::skip ? "-skipped" : "-replaced"));
            fs::create_directory(into);
            std::vector<std::string> asked;
            const auto counts = Transfers().copy(*remote, {*tree}, *local, into,
                                                 [&](const std::string& name) {
                                                     asked.push_back(name);
                                                     return answer;
                                                 },
                                                 {});
            std::sort(asked.begin(), asked.end());   // in the server's order
            EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));
            EXPECT_EQ(counts, std::make_pair(2, answer == TransferConflict::skip ? 2 : 0));
            EXPECT_EQ(Transfers::summary(counts.first, counts.second),
                      answer == TransferConflict::skip ? "Copied 2 files, skipped 2." : "Copied 2 files.");
            EXPECT_EQ(readFile(into + "/tree/a"), "first");
            EXPECT_EQ(readFile(into + "/tree/b"), "second");
        }
        remote->close();
        connection->close();
    }
}

// Every road into the copy engine (a drop from the desktop, the files panel, the buttons) ends
// here: a folder copied into itself or one of its own folders is refused before anything is
// made, on this computer (a link to the folder included) and on a server.
TEST(Transfers, RefusesAFolderCopiedIntoItself)
{
    SharedFolder folder;
    fs::create_directories(folder / "Documents/inner");
    writeFile(folder / "Documents/a.txt", "a");
    fs::create_directory_symlink(folder / "Documents", folder / "alias");
    auto local = RemoteFs::local();
    auto connection = connectTo(Sshd::shared());
    auto remote = RemoteFs::open("fixture", connection);
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    const std::string refusal = "A folder can't be copied into itself.";
    for (const auto& [fs, name] : {std::pair{local, "this computer"}, std::pair{remote, "a server"}}) {
        SCOPED_TRACE(name);
        const auto items = Transfers::localItems({folder / "Documents"});
        for (const std::string& target : {folder / "Documents", folder / "Documents/inner", folder / "alias/inner",
                                         folder / "Documents/"}) {
            SCOPED_TRACE(target);
            EXPECT_EQ(failureOf([&] { Transfers().copy(*fs, items, *fs, target, keep, {}); }).substr(0, refusal.size() - 1),
                      refusal.substr(0, refusal.size() - 1));
        }
    }
    EXPECT_FALSE(fs::exists(folder / "Documents/Documents"));
    EXPECT_FALSE(fs::exists(folder / "Documents/inner/Documents"));
    // A folder beside it whose name merely begins the same is no folder of its own.
    fs::create_directories(folder / "Documents2");
    EXPECT_EQ(Transfers().copy(*local, Transfers::localItems({folder / "Documents"}), *local, folder / "Documents2", keep,
                               {})
                  .first,
              1);
    EXPECT_EQ(readFile(folder / "Documents2/Documents/a.txt"), "a");
    remote->close();
    connection->close();
}

// The two sides of a copy are one file system when they are one server, however they were
// reached: two clients of one connection (one saved host on both sides), two connections to
// the server (two saved hosts of it). A link to the folder is resolved on the server, so
// copying A into L/B (L -> A) is refused before anything is made.
TEST(Transfers, RefusesAFolderCopiedIntoItselfThroughALinkOnOneServer)
{
    SharedFolder folder;
    fs::create_directories(folder / "A/B");
    fs::permissions(folder / "A/B", fs::perms::all);
    writeFile(folder / "A/a.txt", "a");
    fs::create_directory_symlink(folder / "A", folder / "L");
    auto connection = connectTo(Sshd::shared());
    auto other = connectTo(Sshd::shared());
    const auto left = RemoteFs::open("fixture", connection);
    const auto sameConnection = RemoteFs::open("fixture", connection);
    const auto secondConnection = RemoteFs::open("fixture again", other);
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    const auto items = left->list(folder.path());
    std::vector<RemoteFileEntry> selected;
    std::copy_if(items.begin(), items.end(), std::back_inserter(selected), [](const auto& e) { return e.name == "A"; });
    ASSERT_EQ(selected.size(), 1u);
    for (const auto& [right, name] : {std::pair{sameConnection, "one connection"}, std::pair{secondConnection, "two connections"}}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(left->sameSystem(*right));
        EXPECT_EQ(failureOf([&] { Transfers().copy(*left, selected, *right, folder / "L/B", keep, {}); }),
                  "A folder can't be copied into itself: '" + (folder / "L/B") + "' is inside '" + (folder / "A")
                      + "' through a link.");
        EXPECT_TRUE(fs::is_empty(folder / "A/B")) << "nothing is made before the refusal";
    }
    // This computer and a server are not one file system to the check, and another folder of
    // the server is no folder of A's own: the copy goes ahead.
    EXPECT_FALSE(RemoteFs::local()->sameSystem(*left));
    fs::create_directories(folder / "C");
    fs::permissions(folder / "C", fs::perms::all);
    EXPECT_EQ(Transfers().copy(*left, selected, *secondConnection, folder / "C", keep, {}).first, 1);
    EXPECT_EQ(readFile(folder / "C/A/a.txt"), "a");
    for (const auto& fs : {left, sameConnection, secondConnection})
        fs->close();
    connection->close();
    other->close();
}

// Points "this computer's own SSH server" at a fixture's host keys while it lives.
struct OwnServerKeys {
    explicit OwnServerKeys(const Sshd& server) { ThisComputer::setHostKeyFilesForTests(server.hostPublicKeyPaths()); }
    ~OwnServerKeys() { ThisComputer::setHostKeyFilesForTests(std::nullopt); }
    OwnServerKeys(const OwnServerKeys&) = delete;
    OwnServerKeys& operator=(const OwnServerKeys&) = delete;
};

// This computer and its own SSH server (a saved host on localhost, here signing in as another
// account, over SFTP and over the SCP fallback) are one file system: a local folder is not
// copied into itself through the server, either way, by its own path or through a link, while
// a folder beside it is copied. A server that does not hold this computer's host keys is
// another system, and the same copy goes ahead.
TEST(Transfers, RefusesAFolderCopiedIntoItselfThroughThisComputersOwnServer)
{
    SharedFolder folder;
    fs::create_directories(folder / "A/B");
    writeFile(folder / "A/a.txt", "a");
    fs::create_directory_symlink(folder / "A", folder / "L");
    for (const auto& place : {folder / "A/B", folder / "C1", folder / "C2"}) {
        fs::create_directories(place);
        fs::permissions(place, fs::perms::all);
    }
    const auto local = RemoteFs::local();
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    const auto listed = [&](const RemoteFs& side, const std::string& name) {
        for (const auto& each : side.list(folder.path()))
            if (each.name == name)
                return each;
        throw std::runtime_error("not listed: " + name);
    };
    const std::string refusal = "A folder can't be copied into itself.";
    const std::string throughLink = "A folder can't be copied into itself: '" + (folder / "L/B") + "' is inside '"
                                  + (folder / "A") + "' through a link.";
    struct Road {
        const char* name;
        Sshd& server;
        bool uploads;   // the SCP fallback makes no folders
    };
    for (const Road& road : {Road{"SFTP", Sshd::shared(), true}, Road{"SCP", serverWithoutSftp(), false}}) {
        SCOPED_TRACE(road.name);
        const auto connection = connectTo(road.server);
        const auto remote = RemoteFs::open("localhost", connection);
        ASSERT_EQ(remote->isFallback(), !road.uploads);
        EXPECT_FALSE(local->sameSystem(*remote)) << "the fixture does not hold this computer's host keys";
        {
            const OwnServerKeys own(road.server);
            EXPECT_TRUE(local->sameSystem(*remote));
            EXPECT_TRUE(remote->sameSystem(*local));
            for (const bool download : {true, false}) {
                if (!download && !road.uploads)
                    continue;
                SCOPED_TRACE(download ? "download" : "upload");
                const auto& from = download ? *remote : *local;
                const auto& to = download ? *local : *remote;
                const std::vector<RemoteFileEntry> items{listed(from, "A")};
                EXPECT_EQ(failureOf([&] { Transfers().copy(from, items, to, folder / "A/B", keep, {}); }), refusal);
                EXPECT_EQ(failureOf([&] { Transfers().copy(from, items, to, folder / "L/B", keep, {}); }), throughLink);
                EXPECT_TRUE(fs::is_empty(folder / "A/B")) << "nothing is made before the refusal";
                const std::string beside = folder / (download ? "C1" : "C2");
                EXPECT_EQ(Transfers().copy(from, items, to, beside, keep, {}).first, 1);
                EXPECT_EQ(readFile(beside + "/A/a.txt"), "a");
            }
        }
        remote->close();
        connection->close();
    }
}

// With no stand-in for them, this machine's own host keys are the ones its sshd keeps in
// /etc/ssh: a server that holds them is this computer, and a local folder is not copied into
// itself through it.
TEST(Transfers, KnowsThisMachinesOwnSshdByTheHostKeysInItsSettings)
{
    if (!Sshd::machineHostKeysReadable())
        GTEST_SKIP() << "only root can give a server this machine's host keys";
    testsupport::SshdConfig config;
    config.machineHostKeys = true;
    Sshd own(config);
    SharedFolder folder;
    fs::create_directories(folder / "A/B");
    fs::create_directory_symlink(folder / "A", folder / "L");
    const auto connection = connectTo(own);
    const auto remote = RemoteFs::open("localhost", connection);
    const auto other = connectTo(Sshd::shared());
    const auto elsewhere = RemoteFs::open("fixture", other);
    const auto local = RemoteFs::local();
    EXPECT_TRUE(local->sameSystem(*remote));
    EXPECT_FALSE(local->sameSystem(*elsewhere)) << "a server with keys of its own is another system";
    EXPECT_EQ(failureOf([&] {
                  Transfers().copy(*local, Transfers::localItems({folder / "A"}), *remote, folder / "L/B",
                                   [](const std::string&) { return TransferConflict::overwrite; }, {});
              }),
              "A folder can't be copied into itself: '" + (folder / "L/B") + "' is inside '" + (folder / "A")
                  + "' through a link.");
    for (const auto& side : {remote, elsewhere})
        side->close();
    connection->close();
    other->close();
}

// A folder mounted a second time elsewhere (a bind mount) is one folder at two paths that no
// link resolution joins: copying A into M/B (M being A mounted again) is refused on this
// computer, and through this computer's own server both ways and between two of its connections.
TEST(Transfers, RefusesAFolderCopiedIntoItselfThroughASecondMountOfIt)
{
    if (!testsupport::BindMount::available())
        GTEST_SKIP() << "a folder can be mounted a second time only as root";
    SharedFolder folder;
    fs::create_directories(folder / "A/B");
    fs::permissions(folder / "A/B", fs::perms::all);
    writeFile(folder / "A/a.txt", "a");
    const testsupport::BindMount again(folder / "A");
    const auto local = RemoteFs::local();
    const OwnServerKeys own(Sshd::shared());
    const auto connection = connectTo(Sshd::shared());
    const auto other = connectTo(Sshd::shared());
    const auto remote = RemoteFs::open("localhost", connection);
    const auto remoteAgain = RemoteFs::open("localhost again", other);
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    const std::string refusal = "A folder can't be copied into itself: '" + (again / "B") + "' is inside '"
                              + (folder / "A") + "' through a second mount of it.";
    for (const auto& [from, to, name] : {std::tuple{local, local, "this computer"}, std::tuple{local, remote, "upload"},
                                         std::tuple{remote, local, "download"},
                                         std::tuple{remote, remoteAgain, "two connections"}}) {
        SCOPED_TRACE(name);
        std::vector<RemoteFileEntry> items;
        for (const auto& each : from->list(folder.path()))
            if (each.name == "A")
                items.push_back(each);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(failureOf([&] { Transfers().copy(*from, items, *to, again / "B", keep, {}); }), refusal);
        EXPECT_TRUE(fs::is_empty(folder / "A/B")) << "nothing is made before the refusal";
    }
    for (const auto& side : {remote, remoteAgain})
        side->close();
    connection->close();
    other->close();
}

// A folder inside the copied one that is the target mounted a second time (A/X being C, the
// copy going into C): the walk would meet the copy it is making and go round without end. It
// stops there with a sentence, on this computer and through its own server both ways.
TEST(Transfers, StopsAtAFolderInsideTheCopyThatIsTheTargetMountedAgain)
{
    if (!testsupport::BindMount::available())
        GTEST_SKIP() << "a folder can be mounted a second time only as root";
    SharedFolder folder;
    fs::create_directories(folder / "A/X");
    writeFile(folder / "A/a.txt", "a");
    fs::create_directories(folder / "C");
    fs::permissions(folder / "C", fs::perms::all);
    const testsupport::BindMount inside(folder / "C", folder / "A/X");
    const auto local = RemoteFs::local();
    const OwnServerKeys own(Sshd::shared());
    const auto connection = connectTo(Sshd::shared());
    const auto remote = RemoteFs::open("localhost", connection);
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    const std::string refusal = "A folder can't be copied into itself: '" + (folder / "A/X") + "' is '" + (folder / "C")
                              + "', or a folder it is in, mounted a second time, so nothing more was copied.";
    for (const auto& [from, to, name] : {std::tuple{local, local, "this computer"}, std::tuple{local, remote, "upload"},
                                         std::tuple{remote, local, "download"}}) {
        SCOPED_TRACE(name);
        std::vector<RemoteFileEntry> items;
        for (const auto& each : from->list(folder.path()))
            if (each.name == "A")
                items.push_back(each);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(failureOf([&] { Transfers().copy(*from, items, *to, folder / "C", keep, {}); }), refusal);
        EXPECT_FALSE(fs::exists(folder / "C/A/X/A")) << "the walk went into the copy it was making";
        fs::remove_all(folder / "C/A");
    }
    remote->close();
    connection->close();
}

// A file copied onto itself through this computer's own server (a folder copied into the folder
// it is in, or a file into its own folder) is refused before anything is copied, on the batch
// road too: the file stays as it was, and is not handed to the server's account as a new file.
TEST(Transfers, RefusesAFileCopiedOntoItselfThroughThisComputersOwnServer)
{
    SharedFolder folder;
    fs::create_directories(folder / "P/A");
    fs::permissions(folder / "P", fs::perms::all);
    fs::permissions(folder / "P/A", fs::perms::all);
    writeFile(folder / "P/A/f.txt", "precious");
    fs::permissions(folder / "P/A/f.txt", fs::perms(0600));
    struct stat before {};
    ASSERT_EQ(::stat((folder / "P/A/f.txt").c_str(), &before), 0);
    const auto local = RemoteFs::local();
    const OwnServerKeys own(Sshd::shared());
    const auto connection = connectTo(Sshd::shared());
    const auto remote = RemoteFs::open("localhost", connection);
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    for (const auto& [from, to, name] : {std::tuple{local, remote, "upload"}, std::tuple{remote, local, "download"}}) {
        SCOPED_TRACE(name);
        for (const auto& [item, into] : {std::pair{"A", folder / "P"}, std::pair{"f.txt", folder / "P/A"}}) {
            SCOPED_TRACE(item);
            std::vector<RemoteFileEntry> items;
            for (const auto& each : from->list(into))
                if (each.name == item)
                    items.push_back(each);
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(failureOf([&] { Transfers().copy(*from, items, *to, into, keep, {}); }),
                      "'f.txt' would be copied onto itself, so it was not copied.");
            struct stat after {};
            ASSERT_EQ(::stat((folder / "P/A/f.txt").c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
            EXPECT_EQ(after.st_uid, before.st_uid);
            EXPECT_EQ(readFile(folder / "P/A/f.txt"), "precious");
        }
    }
    remote->close();
    connection->close();
}

// On one server that is not this computer, a file reached again through a link is the same
// file: copying it onto itself would, in a folder that takes no new files, open it for writing
// in place and cut it before it was read. Refused before anything is copied, for the file into
// a link to its own folder, its folder into a link to the folder it is in, and a folder into
// one that holds a link to it.
TEST(Transfers, RefusesAFileCopiedOntoItselfThroughALinkOnOneServer)
{
    SharedFolder folder;
    fs::create_directories(folder / "P/A");
    fs::permissions(folder / "P", fs::perms::all);
    // Larger than what a read brings before the write begins.
    const std::string precious(8 << 20, 'p');
    writeFile(folder / "P/A/f.txt", precious);
    fs::permissions(folder / "P/A/f.txt", fs::perms(0666));
    // The server's account may change the file but make nothing beside it.
    fs::permissions(folder / "P/A", fs::perms(0755));
    fs::create_directory_symlink(folder / "P/A", folder / "L");
    fs::create_directory_symlink(folder / "P", folder / "M");
    fs::create_directories(folder / "T");
    fs::permissions(folder / "T", fs::perms::all);
    fs::create_directory_symlink(folder / "P/A", folder / "T/A");
    const auto connection = connectTo(Sshd::shared());
    const auto left = RemoteFs::open("fixture", connection);
    const auto right = RemoteFs::open("fixture", connection);
    ASSERT_TRUE(left->sameSystem(*right));
    ASSERT_FALSE(left->isThisComputer());
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    const auto entry = [&](const std::string& in, const std::string& name) {
        for (const auto& each : left->list(in))
            if (each.name == name)
                return each;
        throw std::runtime_error("not listed: " + name);
    };
    for (const auto& [item, in, into] : {std::tuple{"f.txt", folder / "P/A", folder / "L"},
                                         std::tuple{"A", folder / "P", folder / "M"},
                                         std::tuple{"A", folder / "P", folder / "T"}}) {
        SCOPED_TRACE(into);
        EXPECT_EQ(failureOf([&] { Transfers().copy(*left, {entry(in, item)}, *right, into, keep, {}); }),
                  "'f.txt' would be copied onto itself, so it was not copied.");
        EXPECT_TRUE(readFile(folder / "P/A/f.txt") == precious) << "the file was cut";
    }
    left->close();
    right->close();
    connection->close();
}

// A shared folder (sticky, anyone may write, like /tmp) may hold a link another account made
// under the name a copy is to take: followed, it would have the copy replace whatever file of
// the person's it leads to. Such a link is not followed, as the kernel's protected_symlinks
// has it (a link of the person's own, or of the folder's owner, still is), and nothing changes.
TEST(Transfers, DoesNotFollowAnotherAccountsLinkInASharedFolder)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs another account to own the link";
    const passwd* other = ::getpwnam(Sshd::shared().user().c_str());
    ASSERT_TRUE(other);
    SharedFolder folder;
    writeFile(folder / "notes.txt", "from the server");
    fs::permissions(folder / "notes.txt", fs::perms(0644));
    fs::create_directories(folder / "home");
    writeFile(folder / "home/.profile", "mine");
    fs::create_directories(folder / "shared");
    fs::permissions(folder / "shared", fs::perms(01777));
    fs::create_symlink(folder / "home/.profile", folder / "shared/notes.txt");
    ASSERT_EQ(::lchown((folder / "shared/notes.txt").c_str(), other->pw_uid, other->pw_gid), 0);
    const auto connection = connectTo(Sshd::shared());
    const auto remote = RemoteFs::open("fixture", connection);
    const auto local = RemoteFs::local();
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    const std::string refusal = "'" + (folder / "shared/notes.txt")
                              + "' is a link another account made in a shared folder, so it was not followed.";
    for (const auto& [from, name] : {std::pair{remote, "download"}, std::pair{local, "on this computer"}}) {
        SCOPED_TRACE(name);
        std::vector<RemoteFileEntry> items;
        for (const auto& each : from->list(folder.path()))
            if (each.name == "notes.txt")
                items.push_back(each);
        ASSERT_EQ(items.size(), 1u);
        const std::string failure = failureOf([&] { Transfers().copy(*from, items, *local, folder / "shared", keep, {}); });
        EXPECT_EQ(failure.substr(0, refusal.size()), refusal);
        EXPECT_EQ(readFile(folder / "home/.profile"), "mine");
        EXPECT_TRUE(fs::is_symlink(folder / "shared/notes.txt"));
    }
    // The person's own link there is followed, as before.
    ASSERT_EQ(::lchown((folder / "shared/notes.txt").c_str(), 0, 0), 0);
    EXPECT_EQ(Transfers().copy(*local, Transfers::localItems({folder / "notes.txt"}), *local, folder / "shared", keep, {})
                  .first,
              1);
    EXPECT_EQ(readFile(folder / "home/.profile"), "from the server");
    remote->close();
    connection->close();
}

// A server's name need not be UTF-8 (an old Latin-1 name): it is shown made readable, but a
// copy reads the file by the server's own bytes and gives it those bytes here, instead of
// stopping the whole copy at "No such file or directory".
TEST(Transfers, CopiesNamesThatAreNotUtf8FromAServer)
{
    SharedFolder folder;
    const std::string name = "caf\xe9.txt";
    fs::create_directories(folder / "src/sub");
    writeFile(folder / ("src/" + name), "top");
    writeFile(folder / ("src/sub/" + name), "deep");
    writeFile(folder / name, "alone");
    for (const auto& each : fs::recursive_directory_iterator(folder.path()))
        fs::permissions(each.path(), each.is_directory() ? fs::perms::all : fs::perms(0666));
    const auto connection = connectTo(Sshd::shared());
    const auto remote = RemoteFs::open("fixture", connection);
    const auto other = RemoteFs::open("fixture", connection);
    const auto local = RemoteFs::local();
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    std::vector<RemoteFileEntry> items;
    for (const auto& each : remote->list(folder.path()))
        if (each.name == "src" || each.name == platform::Text::repairUtf8(name))
            items.push_back(each);
    ASSERT_EQ(items.size(), 2u);
    for (const auto& [to, into] : {std::pair{local, folder / "down"}, std::pair{other, folder / "across"}}) {
        SCOPED_TRACE(into);
        fs::create_directories(into);
        fs::permissions(into, fs::perms::all);
        EXPECT_EQ(failureOf([&] { Transfers().copy(*remote, items, *to, into, keep, {}); }), "no failure");
        EXPECT_EQ(readFile(into + "/" + name), "alone");
        EXPECT_EQ(readFile(into + "/src/" + name), "top");
        EXPECT_EQ(readFile(into + "/src/sub/" + name), "deep");
    }
    remote->close();
    other->close();
    connection->close();
}

// The same on a server: an upload into a shared folder there, under the name of a link another
// of its accounts made, would replace the file of the person's it leads to. The server does not
// say which account a session is, so only the folder owner's links there are followed.
TEST(Transfers, DoesNotFollowAnotherAccountsLinkInASharedFolderOnAServer)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs another account to own the link";
    const passwd* other = ::getpwnam("nobody");
    const passwd* server = ::getpwnam(Sshd::shared().user().c_str());
    ASSERT_TRUE(other && server);
    SharedFolder folder;
    writeFile(folder / "notes.txt", "from here");
    fs::create_directories(folder / "home");
    fs::permissions(folder / "home", fs::perms::all);
    writeFile(folder / "home/.profile", "theirs");
    ASSERT_EQ(::chown((folder / "home/.profile").c_str(), server->pw_uid, server->pw_gid), 0);
    fs::create_directories(folder / "shared");
    fs::permissions(folder / "shared", fs::perms(01777));
    fs::create_symlink(folder / "home/.profile", folder / "shared/notes.txt");
    ASSERT_EQ(::lchown((folder / "shared/notes.txt").c_str(), other->pw_uid, other->pw_gid), 0);
    const auto connection = connectTo(Sshd::shared());
    const auto remote = RemoteFs::open("fixture", connection);
    const auto local = RemoteFs::local();
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    const std::string refusal = "'" + (folder / "shared/notes.txt")
                              + "' is a link in a shared folder that the folder's owner did not make, so it was not followed.";
    const std::string failure = failureOf(
        [&] { Transfers().copy(*local, Transfers::localItems({folder / "notes.txt"}), *remote, folder / "shared", keep, {}); });
    EXPECT_EQ(failure.substr(0, refusal.size()), refusal);
    EXPECT_EQ(readFile(folder / "home/.profile"), "theirs");
    EXPECT_TRUE(fs::is_symlink(folder / "shared/notes.txt"));
    remote->close();
    connection->close();
}

// A selected link to a folder is copied as the folder it leads to, both ways, on this computer
// and from a server (which lists it as a link). One inside a copied folder is refused with a
// sentence that says so: it could lead out of what was chosen, or back into it without end.
TEST(Transfers, CopiesALinkToAFolderAsTheFolder)
{
    SharedFolder folder;
    fs::create_directories(folder / "real/deeper");
    writeFile(folder / "real/a.txt", "a");
    writeFile(folder / "real/deeper/b.txt", "b");
    fs::create_directory_symlink(folder / "real", folder / "link");
    fs::create_directories(folder / "loop");
    fs::create_directory_symlink(folder / "loop", folder / "loop/again");
    auto connection = connectTo(Sshd::shared());
    auto remote = RemoteFs::open("fixture", connection);
    auto local = RemoteFs::local();
    const auto keep = [](const std::string&) { return TransferConflict::overwrite; };
    const auto entry = [&](const std::string& name) {
        for (const auto& each : remote->list(folder.path()))
            if (each.name == name)
                return each;
        throw std::runtime_error("not listed: " + name);
    };
    ASSERT_TRUE(entry("link").isLink);
    int round = 0;
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download ? "download" : "upload");
        const std::string into = folder / ("into" + std::to_string(++round));
        fs::create_directories(into);
        fs::permissions(into, fs::perms::all);
        const auto& from = download ? *remote : *local;
        const auto& to = download ? *local : *remote;
        const auto items = download ? std::vector<RemoteFileEntry>{entry("link")} : Transfers::localItems({folder / "link"});
        EXPECT_EQ(Transfers().copy(from, items, to, into, keep, {}).first, 2);
        EXPECT_EQ(readFile(into + "/link/a.txt"), "a");
        EXPECT_EQ(readFile(into + "/link/deeper/b.txt"), "b");
        EXPECT_FALSE(fs::is_symlink(into + "/link"));

        const auto loop = download ? std::vector<RemoteFileEntry>{entry("loop")} : Transfers::localItems({folder / "loop"});
        EXPECT_EQ(failureOf([&] { Transfers().copy(from, loop, to, into, keep, {}); }),
                  "'" + (folder / "loop/again") + "' is a link to a folder, which a copy does not follow inside another "
                  "folder, so nothing more was copied. Copy the folder it leads to by itself.");
    }
    remote->close();
    connection->close();
}

// Saving through a link writes the file it points to: the link stays a link, the file keeps
// its mode, on this computer and over SFTP.
TEST(RemoteFsSaves, SaveThroughALinkWritesItsTargetAndKeepsItsMode)
{
    SharedFolder folder;
    fs::create_directories(folder / "real");
    fs::permissions(folder / "real", fs::perms::all);
    auto connection = connectTo(Sshd::shared());
    auto remote = RemoteFs::open("fixture", connection);
    for (const auto& [files, name] : {std::pair{RemoteFs::local(), "this computer"}, std::pair{remote, "a server"}}) {
        SCOPED_TRACE(name);
        const std::string file = folder / (std::string("real/") + (files->isLocal() ? "local" : "remote") + ".conf");
        const std::string link = folder / (files->isLocal() ? "local-link" : "remote-link");
        writeFile(file, "old text\n");
        fs::permissions(file, fs::perms(0666));
        fs::create_symlink(fs::path(file).lexically_relative(folder.path()), link);
        files->writeText(link, "new text\n");
        EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a plain file";
        EXPECT_EQ(readFile(file), "new text\n");
        EXPECT_EQ(fs::status(file).permissions(), fs::perms(0666));
    }
    // A writable file in a folder the server's account may not add to is still saved, in place.
    if (::geteuid() == 0) {
        fs::create_directories(folder / "closed");
        writeFile(folder / "closed/open.conf", "old");
        fs::permissions(folder / "closed/open.conf", fs::perms(0666));
        remote->writeText(folder / "closed/open.conf", "new");
        EXPECT_EQ(readFile(folder / "closed/open.conf"), "new");
    }
    EXPECT_TRUE(std::none_of(fs::recursive_directory_iterator(folder.path()), fs::recursive_directory_iterator(),
                             [](const auto& entry) { return entry.path().string().ends_with(".ostrel-part"); }));
    remote->close();
    connection->close();
}

TEST(Transfers, ScpFallbackBackend)
{
    SharedFolder folder;
    auto connection = connectTo(serverWithoutSftp());
    auto remote = RemoteFs::open("plain", connection);
    ASSERT_TRUE(remote->isFallback());
    EXPECT_FALSE(remote->canManage());
    EXPECT_EQ(remote->home().front(), '/');
    EXPECT_FALSE(remote->stat(folder.path()));
    EXPECT_FALSE(remote->exists(folder.path()));
    EXPECT_EQ(failureOf([&] { remote->createDirectory(folder / "x"); }),
              "This server has no SFTP, so Ostrel can only list, download and upload here.");
    EXPECT_EQ(failureOf([&] { remote->readText(folder / "x"); }), "Editing needs SFTP, which this server doesn't have.");

    writeFile(folder / "remote.txt", "from the server");
    writeFile(folder / "existing", "old");
    fs::permissions(folder / "existing", fs::perms(0666));
    writeFile(folder / "up.txt", "uploaded");
    auto local = RemoteFs::local();
    Transfers transfers;
    bool asked = false;
    EXPECT_EQ(failureOf([&] {
                  transfers.copy(*local, Transfers::localItems({folder / "up.txt"}), *remote, folder / "none",
                                 [](const std::string&) { return TransferConflict::skip; }, {});
              }).rfind("Cannot upload to '" + (folder / "none/up.txt") + "': ", 0),
              0u);
    writeFile(folder / "existing.src", "replaced");
    fs::create_directory(folder / "in");
    fs::rename(folder / "existing.src", folder / "in/existing");
    transfers.copy(*local, Transfers::localItems({folder / "in/existing"}), *remote, folder.path(),
                   [&](const std::string&) {
                       asked = true;
                       return TransferConflict::skip;
                   },
                   {});
    EXPECT_FALSE(asked);
    EXPECT_EQ(readFile(folder / "existing"), "replaced");

    std::string staged;
    {
        auto source = remote->openRead(folder / "remote.txt");
        staged = static_cast<StagedFileSource&>(*source).path();
        EXPECT_EQ(fs::path(staged).parent_path(), platform::Paths::privateTemp());
        EXPECT_EQ(fs::status(staged).permissions() & fs::perms::mask, fs::perms(0600));
        EXPECT_EQ(ostrel::toString(*source->read(100)), "from the server");
    }
    EXPECT_FALSE(fs::exists(staged));

    // Names in a listing are outside input: one that climbs out of the target is refused.
    auto listing = std::make_shared<sessions::ScpFallback>(
        [](const ostrel::platform::ShellLine&, double, const CancelToken&) {
            return sessions::ExecResult{0, "lrwxrwxrwx 1 a b 1 Jan 1 2020 ../../evil -> x\n", "", false};
        },
        [](const CancelToken&) { return ostrel::platform::ShellRules::posix; });
    auto hostile = RemoteFs::over(listing, "hostile", "/");
    RemoteFileEntry top;
    top.name = "top";
    top.fullPath = "/top";
    top.isDirectory = true;
    fs::create_directory(folder / "target");
    EXPECT_EQ(failureOf([&] {
                  transfers.copy(*hostile, {top}, *local, folder / "target",
                                 [](const std::string&) { return TransferConflict::overwrite; }, {});
              }),
              "'../../evil' is not a name Ostrel can copy to.");
    connection->close();
}

} // namespace
} // namespace ostrel::core

namespace ostrel::core {
namespace {

TEST(DirectCopy, CopiesBetweenTwoServersAndStopsAtTheFirstFailure)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs the fixture's own account";
    Sshd& source = Sshd::shared();
    testing::AccountSsh account(source.user());
    testsupport::SshdConfig targetConfig;
    targetConfig.authorizedKeys = {account.publicKey()};
    Sshd target(targetConfig);
    account.trust(target);
    SharedFolder folder;
    fs::create_directories(folder / "tree/sub");
    writeFile(folder / "tree/sub/f", "deep");
    writeFile(folder / "one", "1");
    fs::create_directory(folder / "out");
    for (const auto& item : fs::recursive_directory_iterator(folder.path()))
        fs::permissions(item.path(), item.is_directory() ? fs::perms::all : fs::perms(0666));

    data::ClientRow row;
    row.name = "db2";
    row.host = "127.0.0.1";
    row.port = target.port();
    row.username = target.user();
    auto connection = connectTo(source);
    std::vector<std::tuple<int, int, std::string>> calls;
    const auto progress = [&](int i, int n, const std::string& name) { calls.emplace_back(i, n, name); };
    DirectCopy::run(*connection, "web1", {RemoteFs::localEntry(folder / "tree"), RemoteFs::localEntry(folder / "one")},
                    row, folder / "out", progress);
    EXPECT_EQ(readFile(folder / "out/tree/sub/f"), "deep");
    EXPECT_EQ(readFile(folder / "out/one"), "1");
    EXPECT_EQ(calls.size(), 2u);

    calls.clear();
    RemoteFileEntry missing;
    missing.name = "missing";
    missing.fullPath = folder / "missing";
    const std::string sentence = failureOf([&] {
        DirectCopy::run(*connection, "web1", {RemoteFs::localEntry(folder / "one"), missing,
                                              RemoteFs::localEntry(folder / "tree")},
                        row, folder / "out", progress);
    });
    EXPECT_EQ(sentence.rfind("web1 couldn't copy straight to db2: ", 0), 0u) << sentence;
    EXPECT_EQ(calls.size(), 2u);
    connection->close();
}

} // namespace
} // namespace ostrel::core

namespace ostrel::core {
namespace {

// The suite's server as the source host, whose account signs in by itself to a target server
// of its own, with the target's files as this side reaches them.
struct DirectPeers {
    testing::AccountSsh account{Sshd::shared().user()};
    // `sftpLine`: the target's own SFTP subsystem line, in place of the fixture's.
    std::string sftpLine;
    Sshd target{[&] {
        testsupport::SshdConfig config;
        config.authorizedKeys = {account.publicKey()};
        if (!sftpLine.empty()) {
            config.sftp = false;
            config.extraLines = {sftpLine};
        }
        return config;
    }()};
    data::ClientRow row;
    std::shared_ptr<SshConnection> connection = connectTo(Sshd::shared());
    std::shared_ptr<SshConnection> targetConnection = connectTo(target);
    std::shared_ptr<sessions::SftpClient> destination =
        std::dynamic_pointer_cast<sessions::SftpClient>(targetConnection->openSftp());

    explicit DirectPeers(std::string ownSftpLine = {}) : sftpLine(std::move(ownSftpLine))
    {
        account.trust(target);
        row.name = "db2";
        row.host = "127.0.0.1";
        row.port = target.port();
        row.username = target.user();
    }
    ~DirectPeers()
    {
        destination->close();
        targetConnection->close();
        connection->close();
    }
};

// Cancels once the copy is under way: some file in `folder`, at any depth, holds over 8 MiB.
std::thread cancelOnceWriting(const fs::path& folder, platform::CancelSource& cancel)
{
    return std::thread([folder, &cancel] {
        const auto started = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
            bool writing = false;
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(folder, error);
                 !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
                std::error_code sizeError;
                writing |= fs::file_size(it->path(), sizeError) > (size_t(8) << 20) && !sizeError;
            }
            if (writing)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        cancel.cancel();
    });
}

// What a stopped copy left in `folder`, at any depth, once its removal in the background had
// its moment.
std::vector<std::string> leftAfterAMoment(const fs::path& folder)
{
    const auto left = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.path().filename().string().find(".ostrel-") != std::string::npos)
                found.push_back(entry.path().string());
        return found;
    };
    for (int i = 0; i < 500 && !left().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return left();
}

void openToAll(const fs::path& folder)
{
    for (const auto& item : fs::recursive_directory_iterator(folder))
        fs::permissions(item.path(), item.is_directory() ? fs::perms::all : fs::perms(0666));
}

// scp writes into the file it names: a direct copy over an existing file that stops part way
// (cancelled, or failing) left the person's old file cut. Each file now goes to a temporary
// name beside its target and takes its place only once whole; nothing else is left behind.
TEST(DirectCopy, AFileThatDoesNotArriveWholeKeepsTheOldOne)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs the fixture's own account";
    DirectPeers peers;
    ASSERT_TRUE(peers.destination);
    SharedFolder folder;
    fs::create_directory(folder / "out");
    const std::string big(size_t(256) << 20, 'n');
    writeFile(folder / "big", big);
    writeFile(folder / "out/big", "the old one");
    openToAll(folder.path());
    const auto copy = [&](const std::string& item, const platform::CancelToken& cancel) {
        DirectCopy::run(*peers.connection, "web1", {RemoteFs::localEntry(folder / item)}, peers.row, folder / "out",
                        {}, cancel, peers.destination);
    };
    {
        SCOPED_TRACE("cancelled part way");
        platform::CancelSource cancel;
        std::thread stopper = cancelOnceWriting(folder / "out", cancel);
        const std::string sentence = failureOf([&] { copy("big", cancel.token()); });
        stopper.join();
        EXPECT_NE(sentence, "no failure");
        EXPECT_TRUE(readFile(folder / "out/big") == "the old one") << "the old file was cut";
        EXPECT_EQ(leftAfterAMoment(folder / "out"), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("whole");
        copy("big", {});
        EXPECT_TRUE(readFile(folder / "out/big") == big);
        EXPECT_EQ(leftAfterAMoment(folder / "out"), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("onto a link");
        // The link keeps pointing where it did, as when scp wrote through it: the file it leads
        // to gets the new content.
        fs::create_directories(folder / "src");
        fs::create_directories(folder / "elsewhere");
        fs::permissions(folder / "elsewhere", fs::perms::all);
        writeFile(folder / "src/linked", "new content");
        writeFile(folder / "elsewhere/real", "old content");
        fs::permissions(folder / "elsewhere/real", fs::perms(0666));
        fs::create_symlink(folder / "elsewhere/real", folder / "out/linked");
        copy("src/linked", {});
        EXPECT_TRUE(fs::is_symlink(folder / "out/linked"));
        EXPECT_EQ(readFile(folder / "elsewhere/real"), "new content");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder / "elsewhere"), fs::directory_iterator()), 1);
    }
}

// scp -r writes each file of a folder into the file it names: a folder copied onto a folder of
// the same name that stopped part way (the target's disk full, or cancelled) left the person's
// old file there cut. Each file inside now takes its old one's place only once whole, and what
// did not arrive is removed.
TEST(DirectCopy, AFolderCopiedOntoAFolderKeepsEachOldFileUntilItsNewOneIsWhole)
{
    if (::getuid() != 0 || !testsupport::SmallDisk::available())
        GTEST_SKIP() << "needs the fixture's own account and a disk of its own";
    DirectPeers peers;
    ASSERT_TRUE(peers.destination);
    SharedFolder folder;
    const std::string big(size_t(256) << 20, 'n');
    fs::create_directories(folder / "tree/sub");
    writeFile(folder / "tree/big", big);
    writeFile(folder / "tree/sub/small", "new small");
    const auto oldTreeIn = [&](const fs::path& at) {
        fs::remove_all(at / "tree");
        fs::create_directories(at / "tree/sub");
        writeFile((at / "tree/big").string(), "the old one");
        writeFile((at / "tree/sub/small").string(), "old small");
        writeFile((at / "tree/keep").string(), "not in the copy");
        openToAll(at);
        openToAll(folder.path());
    };
    const auto copy = [&](const fs::path& into, const platform::CancelToken& cancel) {
        DirectCopy::run(*peers.connection, "web1", {RemoteFs::localEntry(folder / "tree")}, peers.row, into.string(),
                        {}, cancel, peers.destination);
    };
    const fs::path out = folder / "out";
    {
        SCOPED_TRACE("the target's disk fills");
        testsupport::SmallDisk disk(size_t(64) << 20);
        oldTreeIn(disk.path());
        const std::string sentence = failureOf([&] { copy(disk.path(), {}); });
        EXPECT_TRUE(sentence.starts_with("web1 couldn't copy straight to db2")) << sentence;
        EXPECT_TRUE(readFile(disk / "tree/big") == "the old one") << "the old file was cut";
        EXPECT_EQ(readFile(disk / "tree/sub/small"), "old small");
        EXPECT_EQ(leftAfterAMoment(disk.path()), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("cancelled part way");
        oldTreeIn(out);
        platform::CancelSource cancel;
        std::thread stopper = cancelOnceWriting(out, cancel);
        const std::string sentence = failureOf([&] { copy(out, cancel.token()); });
        stopper.join();
        EXPECT_NE(sentence, "no failure");
        const std::string now = readFile((out / "tree/big").string());
        EXPECT_TRUE(now == "the old one" || now == big) << "the old file was cut to " << now.size() << " bytes";
        EXPECT_EQ(readFile((out / "tree/keep").string()), "not in the copy");
        EXPECT_EQ(leftAfterAMoment(out), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("whole, onto the old folder");
        oldTreeIn(out);
        copy(out, {});
        EXPECT_TRUE(readFile((out / "tree/big").string()) == big);
        EXPECT_EQ(readFile((out / "tree/sub/small").string()), "new small");
        EXPECT_EQ(readFile((out / "tree/keep").string()), "not in the copy");
        EXPECT_EQ(leftAfterAMoment(out), std::vector<std::string>{});
    }
    {
        SCOPED_TRACE("whole, where nothing was");
        fs::remove_all(out / "tree");
        copy(out, {});
        EXPECT_TRUE(readFile((out / "tree/big").string()) == big);
        EXPECT_EQ(readFile((out / "tree/sub/small").string()), "new small");
        EXPECT_EQ(leftAfterAMoment(out), std::vector<std::string>{});
    }
}

// The command lines of this machine's processes (a process may end while it is read).
std::vector<std::string> commandLines()
{
    std::vector<std::string> lines;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string line;
        try {
            line = readFile((entry.path() / "cmdline").string());
        } catch (const std::exception&) {
            continue;
        }
        std::replace(line.begin(), line.end(), '\0', ' ');
        lines.push_back(line);
    }
    return lines;
}

// The copy's own processes writing into `folder`: on the source host its scp and the ssh that
// scp starts, on the target the scp that receives.
bool sourceSideRuns(const std::string& folder)
{
    return std::ranges::any_of(commandLines(), [&](const std::string& line) {
        return line.find(folder + "/.ostrel-") != std::string::npos && line.find("scp -r -p -t") != 0
            && line.find("-c scp") == std::string::npos;
    });
}

bool targetSideRuns(const std::string& folder)
{
    return std::ranges::any_of(commandLines(), [&](const std::string& line) {
        return line.find(folder + "/.ostrel-") != std::string::npos
            && (line.find("scp -r -p -t") == 0 || line.find("-c scp") != std::string::npos);
    });
}

// A cancel that comes while the target has not yet made anything (its receiving scp held
// stopped, as if slow to start): the removal then found nothing to remove, and what the target
// made once it went on would have stayed. The copy now writes only inside a folder of its own,
// which the removal takes away, so nothing can arrive after it. File or folder, the source
// host's scp ends, nothing is left and the old file stays.
TEST(DirectCopy, ACancelBeforeTheTemporaryIsMadeStopsTheCopyAndLeavesNothing)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs the fixture's own account";
    DirectPeers peers;
    // The target's files as seen through another server of this machine, which goes on while
    // the target is held.
    auto filesConnection = connectTo(Sshd::shared());
    const auto destination = std::dynamic_pointer_cast<sessions::SftpClient>(filesConnection->openSftp());
    ASSERT_TRUE(destination);
    SharedFolder folder;
    fs::create_directories(folder / "tree");
    const std::string big(size_t(64) << 20, 'n');
    writeFile(folder / "big", big);
    writeFile(folder / "tree/big", big);
    fs::create_directory(folder / "out");
    writeFile(folder / "out/big", "the old one");
    openToAll(folder.path());
    const std::string out = folder / "out";
    const auto waitFor = [](const std::function<bool()>& condition) {
        const auto started = std::chrono::steady_clock::now();
        while (!condition() && std::chrono::steady_clock::now() - started < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return condition();
    };
    for (const std::string item : {"big", "tree"}) {
        SCOPED_TRACE(item);
        platform::CancelSource cancel;
        std::atomic<bool> held{false};
        std::thread stopper([&] {
            held = waitFor([&] { return targetSideRuns(out); });
            peers.target.signalSessions(SIGSTOP);
            cancel.cancel();
        });
        const std::string sentence = failureOf([&] {
            DirectCopy::run(*peers.connection, "web1", {RemoteFs::localEntry(folder / item)}, peers.row, out, {},
                            cancel.token(), destination);
        });
        stopper.join();
        const bool sourceStopped = waitFor([&] { return !sourceSideRuns(out); });
        peers.target.signalSessions(SIGCONT);
        ASSERT_TRUE(held) << sentence;
        EXPECT_NE(sentence, "no failure");
        EXPECT_TRUE(sourceStopped) << "the copy's scp went on after the cancel";
        EXPECT_TRUE(waitFor([&] { return !sourceSideRuns(out) && !targetSideRuns(out); }));
        EXPECT_EQ(leftAfterAMoment(out), std::vector<std::string>{});
        EXPECT_EQ(readFile(folder / "out/big"), "the old one");
        EXPECT_FALSE(fs::exists(folder / "out/tree"));
    }
    destination->close();
    filesConnection->close();
}

// The folder a copy stages its items in stands in the target's folder, which other accounts may
// share: made with the server's own umask, a server that gives new folders to everyone let any
// account put its own files in there, which the copy then put in the person's place. It is now
// the copying account's alone, whatever the umask.
TEST(DirectCopy, TheStagingFolderIsTheCopyingAccountsAlone)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs the fixture's own account";
    DirectPeers peers("Subsystem sftp internal-sftp -u 000");
    ASSERT_TRUE(peers.destination);
    SharedFolder folder;
    fs::create_directories(folder / "tree");
    const std::string big(size_t(64) << 20, 'n');
    writeFile(folder / "big", big);
    writeFile(folder / "tree/big", big);
    fs::create_directory(folder / "out");
    openToAll(folder.path());
    for (const std::string item : {"big", "tree"}) {
        SCOPED_TRACE(item);
        std::atomic<bool> done{false};
        std::map<std::string, fs::perms> seen;
        std::thread watcher([&] {
            while (!done) {
                std::error_code error;
                for (auto it = fs::directory_iterator(folder / "out", error);
                     !error && it != fs::directory_iterator(); it.increment(error)) {
                    std::error_code statError;
                    const auto status = fs::symlink_status(it->path(), statError);
                    if (!statError && it->path().filename().string().starts_with(".ostrel-"))
                        seen.emplace(it->path().string(), status.permissions() & fs::perms::mask);
                }
                std::this_thread::yield();
            }
        });
        DirectCopy::run(*peers.connection, "web1", {RemoteFs::localEntry(folder / item)}, peers.row, folder / "out",
                        {}, {}, peers.destination);
        done = true;
        watcher.join();
        ASSERT_FALSE(seen.empty()) << "no staging folder was seen";
        for (const auto& [path, mode] : seen)
            EXPECT_EQ(mode & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << path;
        EXPECT_TRUE(readFile(folder / (item == "big" ? "out/big" : "out/tree/big")) == big);
    }
}

// A cancel while the target's file access has stopped answering, before anything was sent to
// the target host: the look at the target waited for the operation's time limit.
TEST(DirectCopy, ACancelOnAStoppedTargetEndsAtOnceAndLeavesNothing)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs the fixture's own account";
    DirectPeers peers;
    ASSERT_TRUE(peers.destination);
    SharedFolder folder;
    fs::create_directories(folder / "tree");
    writeFile(folder / "one", "new");
    writeFile(folder / "tree/one", "new");
    fs::create_directory(folder / "out");
    writeFile(folder / "out/one", "the old one");
    openToAll(folder.path());
    for (const std::string item : {"one", "tree"}) {
        SCOPED_TRACE(item);
        platform::CancelSource cancel;
        std::chrono::steady_clock::time_point cancelled;
        peers.target.signalSessions(SIGSTOP);
        const std::string sentence = failureOf([&] {
            DirectCopy::run(*peers.connection, "web1", {RemoteFs::localEntry(folder / item)}, peers.row,
                            folder / "out", [&](int, int, const std::string&) {
                                cancelled = std::chrono::steady_clock::now();
                                cancel.cancel();
                            }, cancel.token(), peers.destination);
        });
        const auto took = std::chrono::steady_clock::now() - cancelled;
        peers.target.signalSessions(SIGCONT);
        EXPECT_NE(sentence, "no failure");
        EXPECT_LT(took, std::chrono::seconds(2)) << sentence;
        EXPECT_EQ(leftAfterAMoment(folder / "out"), std::vector<std::string>{});
        EXPECT_EQ(readFile(folder / "out/one"), "the old one");
        EXPECT_FALSE(fs::exists(folder / "out/tree"));
    }
}

// A cancel once scp has finished, while the copy is put in place on a target whose file access has
// stopped answering right there (a file's rename, the listing of a folder merged into the one
// there): those steps waited for the operation's time limit. The copy now ends within 2 s, nothing
// staged stays once the target answers, and each old file is old or whole new.
TEST(DirectCopy, ACancelWhileTheCopyIsPutInPlaceEndsOnAStoppedTarget)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs the fixture's own account";
    if (!testsupport::sftpRelayAvailable())
        GTEST_SKIP() << "needs OpenSSH's sftp-server";
    constexpr int Opendir = 11, Extended = 200;
    const struct {
        const char* item;
        int request;
        const char* suffix;
        const char* old;
    } cases[] = {
        {"one", Extended, "posix-rename@openssh.com", "one"},
        {"tree", Opendir, ".ostrel-part/tree", "tree/one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.item);
        SharedFolder folder;
        fs::create_directories(folder / "tree");
        writeFile(folder / "one", "new");
        writeFile(folder / "tree/one", "new");
        fs::create_directories(folder / "out/tree");
        writeFile(folder / ("out/" + std::string(c.old)), "the old one");
        openToAll(folder.path());
        DirectPeers peers(
            testsupport::holdingSubsystemLine(folder.path(), {.request = c.request, .suffix = c.suffix,
                                                              .marker = folder / "stopped"}));
        ASSERT_TRUE(peers.destination);
        platform::CancelSource cancel;
        std::atomic<bool> reached{false};
        std::chrono::steady_clock::time_point cancelledAt{};
        std::thread canceller([&] {
            reached = testsupport::appearsSoon(folder / "stopped");
            peers.target.signalSessions(SIGSTOP);
            cancelledAt = std::chrono::steady_clock::now();
            cancel.cancel();
        });
        const std::string sentence = failureOf([&] {
            DirectCopy::run(*peers.connection, "web1", {RemoteFs::localEntry(folder / c.item)}, peers.row,
                            folder / "out", {}, cancel.token(), peers.destination);
        });
        const auto returned = std::chrono::steady_clock::now();
        canceller.join();
        peers.target.signalSessions(SIGCONT);
        ASSERT_TRUE(reached) << "the relay never stopped at its step: " << sentence;
        EXPECT_NE(sentence.find("cancelled"), std::string::npos) << sentence;
        EXPECT_LT(returned - cancelledAt, std::chrono::seconds(2)) << sentence;
        EXPECT_EQ(leftAfterAMoment(folder / "out"), std::vector<std::string>{});
        const std::string now = readFile(folder / ("out/" + std::string(c.old)));
        EXPECT_TRUE(now == "the old one" || now == "new") << now;
    }
}

// A cancel while the source host has stopped answering, its scp part way: the folder the copy
// stages in waited on the target for the source's scp to be ended, which a stopped host never
// let happen before its own time limit. It is now removed at once, and with it goes anything the
// scp could still write; the old file stays.
TEST(DirectCopy, ACancelOnAStoppedSourceRemovesTheStagingFolderAtOnce)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs the fixture's own account";
    DirectPeers peers;
    ASSERT_TRUE(peers.destination);
    SharedFolder folder;
    writeFile(folder / "big", std::string(size_t(64) << 20, 'n'));
    fs::create_directory(folder / "out");
    writeFile(folder / "out/big", "the old one");
    openToAll(folder.path());
    platform::CancelSource cancel;
    std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
    std::thread stopper([&] {
        platform::CancelSource writing;
        cancelOnceWriting(folder / "out", writing).join();
        Sshd::shared().signalSessions(SIGSTOP);
        cancelledAt = std::chrono::steady_clock::now();
        cancel.cancel();
    });
    const std::string sentence = failureOf([&] {
        DirectCopy::run(*peers.connection, "web1", {RemoteFs::localEntry(folder / "big")}, peers.row, folder / "out",
                        {}, cancel.token(), peers.destination);
    });
    const auto returned = std::chrono::steady_clock::now();
    stopper.join();
    const auto left = leftAfterAMoment(folder / "out");
    Sshd::shared().signalSessions(SIGCONT);
    EXPECT_NE(sentence, "no failure");
    EXPECT_LT(returned - cancelledAt.load(), std::chrono::seconds(2)) << sentence;
    EXPECT_EQ(left, std::vector<std::string>{}) << "the staging folder waited for the stopped source";
    EXPECT_EQ(readFile(folder / "out/big"), "the old one");
}

// Names a shell, scp's own protocol or a terminal would read something into arrive as
// themselves, file or folder, new or onto an old one.
TEST(DirectCopy, AwkwardNamesArriveAsThemselves)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs the fixture's own account";
    DirectPeers peers;
    ASSERT_TRUE(peers.destination);
    SharedFolder folder;
    fs::create_directories(folder / "src");
    fs::create_directory(folder / "out");
    for (const std::string name : {"-rf", "line\nbreak", "it's \"quoted\"", "not utf-8 \xff\xfe", "$(touch x)"}) {
        SCOPED_TRACE(name);
        writeFile(folder / ("src/" + name), "new " + name);
        writeFile(folder / ("out/" + name), "old");
        fs::create_directories(folder / ("src/dir " + name + "/" + name));
        writeFile(folder / ("src/dir " + name + "/" + name + "/" + name), "deep " + name);
        fs::create_directories(folder / ("out/dir " + name + "/" + name));
        writeFile(folder / ("out/dir " + name + "/" + name + "/" + name), "old deep");
        openToAll(folder.path());
        DirectCopy::run(*peers.connection, "web1",
                        {RemoteFs::localEntry(folder / ("src/" + name)), RemoteFs::localEntry(folder / ("src/dir " + name))},
                        peers.row, folder / "out", {}, {}, peers.destination);
        EXPECT_EQ(readFile(folder / ("out/" + name)), "new " + name);
        EXPECT_EQ(readFile(folder / ("out/dir " + name + "/" + name + "/" + name)), "deep " + name);
        EXPECT_EQ(leftAfterAMoment(folder / "out"), std::vector<std::string>{});
    }
    EXPECT_FALSE(fs::exists(folder / "out/x"));
}

// A file copied where a folder stands is refused before anything is sent, and says so: it
// went the whole way and then could not be put in place, with a sentence that spoke of an old
// file.
TEST(DirectCopy, AFileOntoAFolderIsRefusedFirstAndSaysWhy)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs the fixture's own account";
    DirectPeers peers;
    ASSERT_TRUE(peers.destination);
    SharedFolder folder;
    fs::create_directories(folder / "src");
    fs::create_directories(folder / "out/one");
    writeFile(folder / "src/one", "new");
    writeFile(folder / "out/one/keep", "kept");
    openToAll(folder.path());
    const std::string sentence = failureOf([&] {
        DirectCopy::run(*peers.connection, "web1", {RemoteFs::localEntry(folder / "src/one")}, peers.row,
                        folder / "out", {}, {}, peers.destination);
    });
    EXPECT_NE(sentence.find("is a folder"), std::string::npos) << sentence;
    EXPECT_EQ(readFile(folder / "out/one/keep"), "kept");
    EXPECT_EQ(leftAfterAMoment(folder / "out"), std::vector<std::string>{});
}

// A link another account made in a shared folder (sticky, anyone may write) under the name a
// direct copy is to take: the copy resolved it and put the file, or the folder's files, in
// place of the person's it leads to, going round the kernel's protected_symlinks that scp
// writing through it would have met. Such a link is not followed, as for any other upload.
TEST(DirectCopy, DoesNotFollowAnotherAccountsLinkInASharedFolder)
{
    if (::getuid() != 0)
        GTEST_SKIP() << "needs another account to own the link";
    const passwd* other = ::getpwnam("nobody");
    const passwd* server = ::getpwnam(Sshd::shared().user().c_str());
    ASSERT_TRUE(other && server);
    DirectPeers peers;
    ASSERT_TRUE(peers.destination);
    SharedFolder folder;
    fs::create_directories(folder / "src/tree");
    writeFile(folder / "src/notes.txt", "from web1");
    writeFile(folder / "src/tree/notes.txt", "from web1");
    fs::create_directories(folder / "home/dir");
    writeFile(folder / "home/.profile", "theirs");
    writeFile(folder / "home/dir/notes.txt", "theirs");
    openToAll(folder.path());
    for (const auto& each : fs::recursive_directory_iterator(folder / "home"))
        ASSERT_EQ(::chown(each.path().c_str(), server->pw_uid, server->pw_gid), 0);
    fs::create_directories(folder / "shared");
    fs::permissions(folder / "shared", fs::perms(01777));
    fs::create_symlink(folder / "home/.profile", folder / "shared/notes.txt");
    fs::create_symlink(folder / "home/dir", folder / "shared/tree");
    for (const std::string name : {"notes.txt", "tree"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(::lchown((folder / ("shared/" + name)).c_str(), other->pw_uid, other->pw_gid), 0);
        const std::string sentence = failureOf([&] {
            DirectCopy::run(*peers.connection, "web1", {RemoteFs::localEntry(folder / ("src/" + name))}, peers.row,
                            folder / "shared", {}, {}, peers.destination);
        });
        EXPECT_NE(sentence.find("'" + (folder / ("shared/" + name)) + "' is a link in a shared folder that the "
                                "folder's owner did not make, so it was not followed."),
                  std::string::npos)
            << sentence;
        EXPECT_TRUE(fs::is_symlink(folder / ("shared/" + name)));
    }
    EXPECT_EQ(readFile(folder / "home/.profile"), "theirs");
    EXPECT_EQ(readFile(folder / "home/dir/notes.txt"), "theirs");
    EXPECT_EQ(leftAfterAMoment(folder.path()), std::vector<std::string>{});
}

} // namespace
} // namespace ostrel::core
