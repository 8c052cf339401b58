// Copies of one file over several connections of the same sign-in, against the real sshd.

#include "OstrelSessions/Sftp/ParallelCopy.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/CancelToken.h"

#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ostrel::sessions {
namespace {

using testsupport::Sshd;
using testsupport::SshKeyKind;
namespace fs = std::filesystem;

struct Folder {
    testsupport::TempDir dir{"ostrel-parallel"};
    Folder() { fs::permissions(dir.path(), fs::perms::all); }
    std::string operator/(const std::string& name) const { return (dir.path() / name).string(); }
};

SshOptions optionsWith(std::vector<SshAuth> auth)
{
    const Sshd& sshd = Sshd::shared();
    SshOptions options(sshd.host(), sshd.user());
    options.port = sshd.port();
    options.auth = std::move(auth);
    options.hostKeyVerifier = [](const HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    return options;
}

SshAuth keyAt(const std::string& path)
{
    SshPrivateKey key;
    key.keyPath = path;
    return PrivateKeyAuth{key};
}

std::shared_ptr<SftpClient> openClient(SshOptions options)
{
    auto connection = SshConnection::create(std::move(options));
    connection->connect();
    return SftpClient::open(connection);
}

// Distinct bytes everywhere, so a range written at the wrong offset shows.
std::string content(size_t size)
{
    std::string text(size, '\0');
    uint64_t state = 88172645463325252ull;
    for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = char(state);
    }
    return text;
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ParallelCopy, QuietOptionsAskNoOneAndTrustOnlyTheAcceptedKey)
{
    auto client = openClient(optionsWith(
        {keyAt(Sshd::shared().clientKeyPath(SshKeyKind::Ed25519)),
         KeyboardInteractiveAuth{[](const KeyboardInteractiveRequest&, std::function<void(std::vector<std::string>)>) {
             ADD_FAILURE() << "nobody may be asked";
         }}}));
    const auto quiet = ParallelCopy::quietOptions(*client->connection());
    ASSERT_TRUE(quiet);
    ASSERT_EQ(quiet->auth.size(), 1u) << "keyboard-interactive is left out";
    EXPECT_TRUE(std::holds_alternative<PrivateKeyAuth>(quiet->auth[0]));
    const HostKeyInfo accepted = *client->connection()->acceptedHostKey();
    HostKeyInfo other = accepted;
    other.keyBytes.back() ^= 1;
    for (const auto& [key, trusted] : {std::pair{accepted, true}, std::pair{other, false}}) {
        bool answer = !trusted;
        quiet->hostKeyVerifier(key, [&](bool yes) { answer = yes; });
        EXPECT_EQ(answer, trusted);
    }
    client->close();
    client->connection()->close();

    auto never = SshConnection::create(optionsWith({keyAt(Sshd::shared().clientKeyPath(SshKeyKind::Ed25519))}));
    EXPECT_FALSE(ParallelCopy::quietOptions(*never)) << "not connected: no key was accepted";

    const auto& password = Sshd::shared().password();
    if (!password)
        return;     // the answered sign-in needs the test account, made only as root
    auto answered = openClient(optionsWith({KeyboardInteractiveAuth{
        [secret = *password](const KeyboardInteractiveRequest& request,
                             std::function<void(std::vector<std::string>)> done) {
            done(std::vector<std::string>(request.prompts.size(), secret));
        }}}));
    EXPECT_FALSE(ParallelCopy::quietOptions(*answered->connection())) << "answering questions has no quiet form";
    answered->close();
    answered->connection()->close();
}

// Ranges of every size, the last one short, land at their own offsets both ways, and progress
// counts each byte once, whichever connection moved it.
TEST(ParallelCopy, CopiesBothWaysOverFourConnections)
{
    Folder folder;
    const std::string data = content(size_t(ParallelCopy::RangeSize) * 5 + 12345);
    writeFile(folder / "local", data);
    auto client = openClient(optionsWith({keyAt(Sshd::shared().clientKeyPath(SshKeyKind::Ed25519))}));
    ParallelCopy copy(client, ParallelCopy::DefaultConnections);
    EXPECT_EQ(copy.connectionCount(), 4u);

    std::vector<int64_t> reports;
    const auto checkReports = [&] {
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), int64_t(data.size()));
        // Rising to exactly the size: a byte counted twice would overshoot it first.
        EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
        reports.clear();
    };
    copy.upload(folder / "local", folder / "remote", int64_t(data.size()), [&](int64_t n) { reports.push_back(n); });
    EXPECT_TRUE(readFile(folder / "remote") == data);
    checkReports();

    writeFile(folder / "back", "longer than nothing");
    copy.download(folder / "remote", folder / "back", int64_t(data.size()), [&](int64_t n) { reports.push_back(n); });
    EXPECT_TRUE(readFile(folder / "back") == data);
    checkReports();
    client->close();
    client->connection()->close();
}

// Each extra connection goes through the jump host the first one went through, trusting only
// the keys the first one's target and jump host showed.
TEST(ParallelCopy, EveryConnectionGoesThroughTheJumpHost)
{
    Folder folder;
    const SshAuth key = keyAt(Sshd::shared().clientKeyPath(SshKeyKind::Ed25519));
    auto client = openClient(optionsWith({key}).jumping(optionsWith({key})));
    ASSERT_TRUE(client->connection()->jumpConnection());
    const auto quiet = ParallelCopy::quietOptions(*client->connection());
    ASSERT_TRUE(quiet && quiet->jumpHost);
    ParallelCopy copy(client, 3);
    EXPECT_EQ(copy.connectionCount(), 3u);
    const std::string data = content(size_t(ParallelCopy::RangeSize) * 3 + 5);
    writeFile(folder / "local", data);
    copy.upload(folder / "local", folder / "remote", int64_t(data.size()));
    EXPECT_TRUE(readFile(folder / "remote") == data);
    client->close();
    client->connection()->close();
}

// The extra connections cannot sign in (the key file is gone): the copy runs on the first
// connection alone. A file that turns out shorter than its size fails instead of ending short.
TEST(ParallelCopy, FallsBackToOneConnectionAndFailsOnAShorterFile)
{
    Folder folder;
    fs::copy_file(Sshd::shared().clientKeyPath(SshKeyKind::Ed25519), folder / "key");
    fs::permissions(folder / "key", fs::perms::owner_read | fs::perms::owner_write);
    auto client = openClient(optionsWith({keyAt(folder / "key")}));
    fs::remove(folder / "key");
    ParallelCopy copy(client, ParallelCopy::DefaultConnections);
    EXPECT_EQ(copy.connectionCount(), 1u);

    const std::string data = content(size_t(ParallelCopy::RangeSize) + 999);
    writeFile(folder / "local", data);
    copy.upload(folder / "local", folder / "remote", int64_t(data.size()));
    EXPECT_TRUE(readFile(folder / "remote") == data);

    EXPECT_THROW(copy.download(folder / "remote", folder / "back", int64_t(data.size()) + ParallelCopy::RangeSize),
                 RemoteFileError);
    client->close();
    client->connection()->close();
}

TEST(ParallelCopy, ACancelStopsEveryConnectionAndTheClientGoesOn)
{
    Folder folder;
    const std::string data = content(size_t(ParallelCopy::RangeSize) * 6);
    writeFile(folder / "local", data);
    auto client = openClient(optionsWith({keyAt(Sshd::shared().clientKeyPath(SshKeyKind::Ed25519))}));
    ParallelCopy copy(client, ParallelCopy::DefaultConnections);
    platform::CancelSource cancel;
    int64_t reported = 0;
    EXPECT_THROW(copy.upload(folder / "local", folder / "remote", int64_t(data.size()),
                             [&](int64_t n) {
                                 reported = n;
                                 cancel.cancel();
                             },
                             cancel.token()),
                 CancelledError);
    EXPECT_LT(reported, int64_t(data.size()));
    client->writeAllText(folder / "after", "still here");
    EXPECT_EQ(client->readAllText(folder / "after"), "still here");
    client->close();
    client->connection()->close();
}

// Cancelled half way, while the first connection and the others write into the one temporary
// file: the old target stays byte for byte and no temporary file is left, both ways.
TEST(ParallelCopy, ACancelHalfWayKeepsTheOldFileBothWays)
{
    Folder folder;
    const std::string data = content(size_t(ParallelCopy::RangeSize) * 5);
    const std::string old = "the old one";
    writeFile(folder / "source", data);
    auto client = openClient(optionsWith({keyAt(Sshd::shared().clientKeyPath(SshKeyKind::Ed25519))}));
    ParallelCopy copy(client, ParallelCopy::DefaultConnections);
    ASSERT_EQ(copy.connectionCount(), 4u);
    for (const bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        writeFile(folder / "target", old);
        fs::permissions(folder / "target", fs::perms(0666));
        platform::CancelSource cancel;
        const auto halfWay = [&](int64_t n) {
            if (n >= int64_t(data.size()) / 2)
                cancel.cancel();
        };
        if (upload)
            EXPECT_THROW(copy.upload(folder / "source", folder / "target", int64_t(data.size()), halfWay, cancel.token()),
                         CancelledError);
        else
            EXPECT_THROW(copy.download(folder / "source", folder / "target", int64_t(data.size()), halfWay,
                                       cancel.token()),
                         CancelledError);
        EXPECT_EQ(readFile(folder / "target"), old);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.dir.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"source", "target"}));
    }
    client->close();
    client->connection()->close();
}

} // namespace
} // namespace ostrel::sessions
