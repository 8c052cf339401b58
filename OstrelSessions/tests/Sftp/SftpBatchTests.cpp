// Many files at once on the client's own SFTP channel, against real servers: every byte arrives
// both ways, old targets are replaced whole and keep their mode, a file the server refuses
// keeps its old target while the others arrive, and a cancel or a server that dies leaves every
// target old or whole, with no temporary file beyond those the sentence names.

#include "OstrelSessions/Sftp/SftpBatch.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/CancelToken.h"

#include "testsupport/Dropbear.h"
#include "testsupport/SmallDisk.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <sys/stat.h>

namespace ostrel::sessions {
namespace {

using testsupport::Dropbear;
using testsupport::Sshd;
using testsupport::SshKeyKind;
using testsupport::SshServer;
namespace fs = std::filesystem;
using Way = SftpBatch::Way;

std::shared_ptr<SftpClient> clientOf(const SshServer& server, double operationTimeout = 30)
{
    SshOptions options(server.host(), server.user());
    options.port = server.port();
    SshPrivateKey key;
    key.keyPath = server.clientKeyPath(SshKeyKind::Ed25519);
    options.auth = {PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    options.operationTimeout = operationTimeout;
    auto connection = SshConnection::create(std::move(options));
    connection->connect();
    return SftpClient::open(connection);
}

std::vector<SshServer*> everyServer()
{
    std::vector<SshServer*> servers{&Sshd::shared()};
    if (Dropbear::available())
        servers.push_back(&Dropbear::shared());
    return servers;
}

std::string bytes(size_t size, uint32_t seed)
{
    std::string text(size, '\0');
    uint32_t state = 2463534242u ^ (seed * 2654435761u);
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = char(state);
    }
    return text;
}

void writeFile(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0666))
{
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, mode);
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder this process and the server's account may both write in.
struct Folder {
    testsupport::TempDir dir{"ostrel-batch"};
    Folder() { fs::permissions(dir.path(), fs::perms::all); }
    fs::path operator/(const std::string& name) const { return dir.path() / name; }
};

std::vector<std::string> leftovers(const fs::path& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().ends_with(".ostrel-part"))
            found.push_back(entry.path().string());
    return found;
}

std::optional<RemoteFileEntry> oldOf(const fs::path& target)
{
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
        return std::nullopt;
    RemoteFileEntry entry;
    entry.fullPath = target.string();
    entry.size = st.st_size;
    entry.permissions = st.st_mode & 07777;
    entry.owner = std::to_string(st.st_uid);
    entry.group = std::to_string(st.st_gid);
    return entry;
}

// Sizes around every boundary the engine cuts at: nothing, one byte, a safe request, the
// largest OpenSSH request, several requests; then many small files.
std::vector<size_t> sizes()
{
    std::vector<size_t> out{0, 1, 4096, 32767, 32768, 32769, 261119, 261120, 261121, 3 * 261120 + 7, 5'000'000};
    for (size_t i = 0; i < 240; ++i)
        out.push_back(1 + (i * 7919) % 9000);
    return out;
}

struct Progress {
    std::map<size_t, int> finished;
    std::map<size_t, int64_t> doneAtFinish;
    std::mutex lock;    // guards both
    BatchProgress callback()
    {
        return [this](size_t index, int64_t done, bool whole) {
            if (!whole)
                return;
            std::lock_guard guard(lock);
            ++finished[index];
            doneAtFinish[index] = done;
        };
    }
};

TEST(SftpBatches, CopiesManyFilesBothWaysByteForByteAndReplacesOldOnesWhole)
{
    for (SshServer* server : everyServer()) {
        SCOPED_TRACE(server->name());
        auto client = clientOf(*server);
        ASSERT_TRUE(client->batches(Way::Upload));
        ASSERT_TRUE(client->batches(Way::Download));
        Folder local, remote, back;
        const auto all = sizes();
        std::vector<BatchFile> up, down;
        for (size_t i = 0; i < all.size(); ++i) {
            const std::string name = "f" + std::to_string(i);
            writeFile(local / name, bytes(all[i], uint32_t(i)));
            // Every third target is there already, with a mode of its own that the new file keeps.
            if (i % 3 == 0) {
                writeFile(remote / name, "old remote " + name, fs::perms(0640));
                writeFile(back / name, "old local " + name, fs::perms(0604));
            }
            up.push_back({(local / name).string(), (remote / name).string(), std::nullopt, oldOf(remote / name)});
            down.push_back({(remote / name).string(), (back / name).string(), int64_t(all[i]), std::nullopt});
        }

        std::vector<std::string> targets;
        for (const auto& file : up)
            targets.push_back(file.to);
        const auto found = client->lstatAll(targets);
        ASSERT_EQ(found.size(), targets.size());
        for (size_t i = 0; i < found.size(); ++i) {
            ASSERT_EQ(found[i].has_value(), i % 3 == 0) << targets[i];
            if (found[i]) {
                EXPECT_EQ(found[i]->permissions, 0640);
            }
        }

        for (const Way way : {Way::Upload, Way::Download}) {
            SCOPED_TRACE(way == Way::Upload ? "upload" : "download");
            Progress progress;
            SftpBatch::run(*client, way, way == Way::Upload ? up : down, progress.callback(), {});
            for (size_t i = 0; i < all.size(); ++i) {
                const std::string name = "f" + std::to_string(i);
                const fs::path target = (way == Way::Upload ? remote : back) / name;
                ASSERT_TRUE(readFile(target) == bytes(all[i], uint32_t(i))) << name << " (" << all[i] << " bytes)";
                EXPECT_EQ(progress.finished[i], 1) << name;
                EXPECT_EQ(progress.doneAtFinish[i], int64_t(all[i])) << name;
                if (i % 3 == 0) {
                    EXPECT_EQ(fs::status(target).permissions(), fs::perms(way == Way::Upload ? 0640 : 0604)) << name;
                }
            }
            EXPECT_EQ(progress.finished.size(), all.size());
        }
        EXPECT_TRUE(leftovers(remote.dir.path()).empty());
        EXPECT_TRUE(leftovers(back.dir.path()).empty());
        client->close();
        client->connection()->close();
    }
}

// A download reads to the real end of each file whatever its listing said: one that grew, one
// that shrank, and a link, whose listing gives no size of what it points to.
TEST(SftpBatches, ADownloadReadsToTheRealEndWhateverTheListingSaid)
{
    auto client = clientOf(Sshd::shared());
    Folder remote, back;
    const std::string grown = bytes(700'000, 1), shrunk = bytes(10, 2), pointed = bytes(300'000, 3);
    writeFile(remote / "grown", grown);
    writeFile(remote / "shrunk", shrunk);
    writeFile(remote / "pointed", pointed);
    fs::create_symlink(remote / "pointed", remote / "link");
    const std::vector<BatchFile> files = {
        {(remote / "grown").string(), (back / "grown").string(), int64_t(10), std::nullopt},
        {(remote / "shrunk").string(), (back / "shrunk").string(), int64_t(600'000), std::nullopt},
        {(remote / "link").string(), (back / "link").string(), std::nullopt, std::nullopt},
    };
    SftpBatch::run(*client, Way::Download, files, {}, {});
    EXPECT_TRUE(readFile(back / "grown") == grown);
    EXPECT_TRUE(readFile(back / "shrunk") == shrunk);
    EXPECT_TRUE(readFile(back / "link") == pointed);
    EXPECT_FALSE(fs::is_symlink(back / "link"));
}

// The server's account may not write into a closed folder, nor read a closed file. Fewer
// files than the batch keeps in flight, so all of them start before the refusal is seen.
TEST(SftpBatches, AFileTheServerRefusesKeepsItsOldTargetWhileTheOthersArrive)
{
    struct Case {
        const char* name;
        Way way;
        bool oldTarget;
        const char* sentence;
    };
    const Case cases[] = {
        {"upload into a closed folder", Way::Upload, false,
         "The server refused permission to write there. Nothing was left in its place."},
        {"upload over a closed file in a closed folder", Way::Upload, true,
         "The server refused permission to write there. The old file was kept."},
        {"download of a file the server may not read", Way::Download, true, "Cannot open '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = clientOf(Sshd::shared());
        Folder from, to;
        constexpr size_t Count = 40;
        constexpr size_t Refused = 17;
        const fs::path closed = (c.way == Way::Upload ? to : from) / "closed";
        fs::create_directories(closed);
        std::vector<BatchFile> files;
        for (size_t i = 0; i < Count; ++i) {
            const std::string name = "f" + std::to_string(i);
            const fs::path source = (i == Refused && c.way == Way::Download ? closed : from.dir.path()) / name;
            const fs::path target = (i == Refused && c.way == Way::Upload ? closed : to.dir.path()) / name;
            writeFile(source, bytes(20'000 + i, uint32_t(i)));
            if (i == Refused && c.oldTarget)
                writeFile(target, "old", fs::perms(0444));
            files.push_back({source.string(), target.string(), int64_t(20'000 + i),
                             c.way == Way::Upload ? oldOf(target) : std::nullopt});
        }
        if (c.way == Way::Upload)
            fs::permissions(closed, fs::perms(0555));
        else
            fs::permissions(from / "closed" / ("f" + std::to_string(Refused)), fs::perms::none);

        std::string failure = "no failure";
        try {
            SftpBatch::run(*client, c.way, files, {}, {});
        } catch (const RemoteFileError& error) {
            failure = error.what();
        }
        fs::permissions(closed, fs::perms::all);
        EXPECT_TRUE(failure.starts_with(c.sentence)) << failure;
        for (size_t i = 0; i < Count; ++i) {
            if (i == Refused) {
                EXPECT_EQ(fs::exists(files[i].to), c.oldTarget) << failure;
            } else {
                EXPECT_TRUE(readFile(files[i].to) == bytes(20'000 + i, uint32_t(i))) << files[i].to;
            }
        }
        if (c.oldTarget) {
            EXPECT_EQ(readFile(files[Refused].to), "old");
        }
        EXPECT_TRUE(leftovers(to.dir.path()).empty());
        client->close();
        client->connection()->close();
    }
}

enum class Interruption { Cancel, Kill };

// Cancelled, or the server killed, once a quarter of the files is in: every target is its
// old self or the whole new file, and nothing is left behind but what the sentence names.
// An upload onto a full disk on the server says the disk is full: the server's free room is
// asked before the temporary file is removed, which would make room again.
TEST(SftpBatches, AnUploadOntoAFullServerDiskSaysSo)
{
    if (!testsupport::SmallDisk::available())
        GTEST_SKIP() << "mounting a small disk needs root";
    for (SshServer* server : everyServer()) {
        SCOPED_TRACE(server->name());
        // Room for several times what "nearly full" means, once the temporary file is gone.
        testsupport::SmallDisk disk(size_t{4} << 20);
        Folder here;
        writeFile(here / "big", bytes(10 * 1000 * 1000, 7));
        writeFile(disk / "big", "old");
        auto client = clientOf(*server);
        std::string failure = "no failure";
        try {
            SftpBatch::run(*client, Way::Upload, {{(here / "big").string(), disk / "big", std::nullopt, oldOf(disk / "big")}},
                           {}, {});
        } catch (const RemoteFileError& error) {
            failure = error.what();
        }
        EXPECT_TRUE(failure.starts_with("The disk on the server is full.")) << failure;
        EXPECT_EQ(readFile(disk / "big"), "old");
        EXPECT_TRUE(leftovers(disk.path()).empty()) << failure;
        client->close();
        client->connection()->close();
    }
}

TEST(SftpBatches, AnInterruptedBatchLeavesEveryTargetOldOrWhole)
{
    for (const Interruption interruption : {Interruption::Cancel, Interruption::Kill}) {
        for (const Way way : {Way::Upload, Way::Download}) {
            SCOPED_TRACE(std::string(interruption == Interruption::Cancel ? "cancel, " : "server killed, ")
                         + (way == Way::Upload ? "upload" : "download"));
            Sshd server;
            auto client = clientOf(server);
            Folder from, to;
            constexpr size_t Count = 400;
            std::vector<BatchFile> files;
            for (size_t i = 0; i < Count; ++i) {
                const std::string name = "f" + std::to_string(i);
                writeFile(from / name, bytes(60'000, uint32_t(i)));
                writeFile(to / name, "old " + name);
                files.push_back({(from / name).string(), (to / name).string(), int64_t(60'000),
                                 way == Way::Upload ? oldOf(to / name) : std::nullopt});
            }
            platform::CancelSource cancel;
            std::atomic<int> finished{0};
            const auto progress = [&](size_t, int64_t, bool whole) {
                if (!whole || ++finished != int(Count / 4))
                    return;
                if (interruption == Interruption::Cancel)
                    cancel.cancel();
                else
                    server.kill();
            };
            std::string failure = "no failure";
            bool cancelled = false;
            try {
                SftpBatch::run(*client, way, files, progress, cancel.token());
            } catch (const CancelledError&) {
                cancelled = true;
            } catch (const RemoteFileError& error) {
                failure = error.what();
            }
            if (interruption == Interruption::Cancel) {
                EXPECT_TRUE(cancelled) << failure;
            } else {
                EXPECT_TRUE(failure.starts_with("The connection to the server was lost.")) << failure;
            }
            size_t whole = 0;
            for (size_t i = 0; i < Count; ++i) {
                const std::string content = readFile(files[i].to);
                const bool isNew = content == bytes(60'000, uint32_t(i));
                EXPECT_TRUE(isNew || content == "old f" + std::to_string(i)) << files[i].to;
                whole += isNew;
            }
            EXPECT_GE(whole, Count / 4);
            EXPECT_LT(whole, Count);
            for (const auto& path : leftovers(to.dir.path())) {
                EXPECT_NE(failure.find("'" + path + "'"), std::string::npos) << failure;
            }
            if (interruption == Interruption::Cancel) {
                // The same client goes on with the rest.
                EXPECT_TRUE(leftovers(to.dir.path()).empty());
                SftpBatch::run(*client, way, files, {}, {});
                for (size_t i = 0; i < Count; ++i) {
                    EXPECT_TRUE(readFile(files[i].to) == bytes(60'000, uint32_t(i))) << files[i].to;
                }
            }
            client->close();
            client->connection()->close();
        }
    }
}

} // namespace
} // namespace ostrel::sessions
