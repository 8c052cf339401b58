// Copies of one file over several connections of the same sign-in, against the real sshd.

#include "OstrelSessions/Sftp/ParallelCopy.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/CancelToken.h"

#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <poll.h>
#include <unistd.h>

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

// Relays every connection to the fixture and counts the bytes going one way, over all
// connections together. The moment the count would pass the mark it calls `reached`, before
// those bytes go on: whatever needs them (the end of a copy) comes after it.
class CountingRelay {
public:
    enum class Way { ToServer, ToClient };

    CountingRelay()
        : m_server([this](int fd) {
              const int upstream = testsupport::Socket::connectLoopback(uint16_t(Sshd::shared().port()));
              if (upstream < 0)
                  return;
              pollfd fds[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
              std::vector<char> buffer(size_t{1} << 16);
              while (::poll(fds, 2, 60000) > 0) {
                  const bool fromClient = fds[0].revents != 0;
                  const ssize_t got = ::read(fromClient ? fd : upstream, buffer.data(), buffer.size());
                  if (got <= 0)
                      break;
                  counted(fromClient ? Way::ToServer : Way::ToClient, got);
                  if (!testsupport::Socket::sendAll(fromClient ? upstream : fd, std::string_view(buffer.data(), size_t(got))))
                      break;
              }
              ::close(upstream);
          })
    {
    }

    uint16_t port() const { return m_server.port(); }

    void arm(Way way, int64_t mark, std::function<void()> reached)
    {
        std::lock_guard lock(m_lock);
        m_way = way;
        m_left = mark;
        m_reached = std::move(reached);
    }

private:
    void counted(Way way, int64_t bytes)
    {
        std::function<void()> reached;
        {
            std::lock_guard lock(m_lock);
            if (way != m_way || !m_reached)
                return;
            m_left -= bytes;
            if (m_left < 0)
                reached = std::exchange(m_reached, nullptr);
        }
        if (reached)
            reached();
    }

    std::mutex m_lock;
    Way m_way = Way::ToServer;
    int64_t m_left = 0;
    std::function<void()> m_reached;
    testsupport::TcpServer m_server;
};

// A cancel that comes before the new file is whole keeps the old one and says "cancelled",
// however close to the end it comes: half way, and with the last bytes still on their way,
// while the first connection and the others write into the one temporary file. Nothing is
// left beside the target, both ways.
// The cancel is made as the relay passes those bytes, so it always comes before the end.
TEST(ParallelCopy, ACancelHalfWayKeepsTheOldFileBothWays)
{
    Folder folder;
    const std::string data = content(size_t(ParallelCopy::RangeSize) * 5);
    const std::string old = "the old one";
    writeFile(folder / "source", data);
    CountingRelay relay;
    auto options = optionsWith({keyAt(Sshd::shared().clientKeyPath(SshKeyKind::Ed25519))});
    options.port = relay.port();
    auto client = openClient(options);
    ParallelCopy copy(client, ParallelCopy::DefaultConnections);
    ASSERT_EQ(copy.connectionCount(), 4u);
    const int64_t size = int64_t(data.size());
    for (const bool upload : {true, false})
        for (const int64_t mark : {size / 2, size - 1}) {
            SCOPED_TRACE(std::string(upload ? "upload" : "download") + (mark == size - 1 ? " at the end" : " half way"));
            writeFile(folder / "target", old);
            fs::permissions(folder / "target", fs::perms(0666));
            platform::CancelSource cancel;
            relay.arm(upload ? CountingRelay::Way::ToServer : CountingRelay::Way::ToClient, mark, [&] { cancel.cancel(); });
            if (upload)
                EXPECT_THROW(copy.upload(folder / "source", folder / "target", size, {}, cancel.token()), CancelledError);
            else
                EXPECT_THROW(copy.download(folder / "source", folder / "target", size, {}, cancel.token()),
                             CancelledError);
            EXPECT_TRUE(cancel.isCancelled());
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

// A cancel as the last bytes come in lands before the new file replaces the old one or after:
// either way what the copy says is what happened. Cancelled: the old file, nothing beside it;
// done: the new file.
TEST(ParallelCopy, ACancelAsTheCopyEndsReportsWhatHappened)
{
    Folder folder;
    const std::string data = content(size_t(ParallelCopy::RangeSize) * 3);
    const std::string old = "the old one";
    writeFile(folder / "source", data);
    auto client = openClient(optionsWith({keyAt(Sshd::shared().clientKeyPath(SshKeyKind::Ed25519))}));
    ParallelCopy copy(client, ParallelCopy::DefaultConnections);
    const int64_t size = int64_t(data.size());
    for (int round = 0; round < 6; ++round) {
        const bool upload = round % 2 == 0;
        SCOPED_TRACE(std::string(upload ? "upload" : "download") + " " + std::to_string(round));
        writeFile(folder / "target", old);
        fs::permissions(folder / "target", fs::perms(0666));
        platform::CancelSource cancel;
        const auto atTheEnd = [&](int64_t done) {
            if (done == size)
                cancel.cancel();
        };
        bool cancelled = false;
        try {
            if (upload)
                copy.upload(folder / "source", folder / "target", size, atTheEnd, cancel.token());
            else
                copy.download(folder / "source", folder / "target", size, atTheEnd, cancel.token());
        } catch (const CancelledError&) {
            cancelled = true;
        }
        EXPECT_TRUE(cancel.isCancelled());
        if (cancelled)
            EXPECT_TRUE(readFile(folder / "target") == old) << "a cancel was reported, but the new file replaced the old one";
        else
            EXPECT_TRUE(readFile(folder / "target") == data);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.dir.path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"source", "target"})) << (cancelled ? "cancelled" : "done");
    }
    client->close();
    client->connection()->close();
}

} // namespace
} // namespace ostrel::sessions
