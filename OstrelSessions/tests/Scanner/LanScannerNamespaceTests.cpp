// The scanner against real peers. A scan may only ever reach loopback inside a network
// namespace made for the test, so LanScannerNamespace starts this executable again under
// `unshare -n` (root only, as CI runs) with loopback up, and the LanScannerInNamespace tests
// run only there: OpenSSH on several 127.0.0.x addresses, Dropbear, small fake servers and
// refused ports. Nothing can leave the namespace, and no test scans the proposed networks.

#include "OstrelSessions/Scanner/LanScanner.h"

#include "testsupport/Blocked.h"
#include "testsupport/Command.h"
#include "testsupport/Dropbear.h"
#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::sessions {
namespace {

using namespace std::chrono_literals;
using testsupport::runCommand;
using testsupport::shellQuote;

constexpr const char* NamespaceMark = "OSTREL_SCANNER_NAMESPACE";

// The sanitizers probe memory through a pipe of their own, which a process out of descriptors
// cannot open: their checks then fail on sound objects, so the low-limit child is left out.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SanitizerBuild = true;
#else
constexpr bool SanitizerBuild = false;
#endif

// "1" in the child that runs the namespace tests, "low" in the one whose descriptor limit is
// cut (a limit that cannot be raised again, so it gets a process of its own).
std::string namespaceMark()
{
    const char* mark = std::getenv(NamespaceMark);
    return mark ? mark : "";
}

class LanScannerInNamespace : public testing::Test {
protected:
    void SetUp() override
    {
        if (namespaceMark() != "1")
            GTEST_SKIP() << "runs only inside the network namespace that LanScannerNamespace makes";
    }
};

class LanScannerLowLimit : public testing::Test {
protected:
    void SetUp() override
    {
        if (namespaceMark() != "low")
            GTEST_SKIP() << "runs only in the low-limit child that LanScannerNamespace starts";
    }
};

TEST(LanScannerNamespace, RunsTheNetworkTestsInAFreshNamespace)
{
    if (!namespaceMark().empty())
        GTEST_SKIP() << "already inside";
    if (::geteuid() != 0)
        GTEST_SKIP() << "a fresh network namespace (unshare -n) needs root, as CI runs; the scanner's "
                        "network tests are skipped";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const auto& [mark, suite] : {std::pair{"1", "LanScannerInNamespace.*"}, std::pair{"low", "LanScannerLowLimit.*"}}) {
        SCOPED_TRACE(suite);
        if (SanitizerBuild && std::string(mark) == "low")
            continue;
        const std::string script = std::string("ip link set lo up && exec \"$0\" --gtest_filter='") + suite + "'";
        const auto result = runCommand(std::string(NamespaceMark) + "=" + mark + " unshare -n -- /bin/sh -c "
                                       + shellQuote(script) + " " + shellQuote(self) + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("[  PASSED  ]"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("[  SKIPPED ]"), std::string::npos) << result.output;
    }
}

ScanAddress at(const char* text)
{
    return *ScanAddress::parse(text);
}

// A listener on every address of the namespace that never accepts: the kernel completes each
// handshake into its backlog, and the peer then hears nothing.
class SilentServer {
public:
    SilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        socklen_t length = sizeof any;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || ::listen(m_fd, 4096) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&any), &length) != 0)
            ADD_FAILURE() << "silent listener";
        m_port = ntohs(any.sin_port);
    }
    ~SilentServer() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

testsupport::TcpServer sending(std::string bytes, bool thenClose)
{
    return testsupport::TcpServer([bytes, thenClose](int fd) {
        testsupport::Socket::sendAll(fd, bytes);
        if (!thenClose)
            testsupport::Socket::readAll(fd, 10s);
    });
}

testsupport::SshdConfig severalAddresses()
{
    testsupport::SshdConfig config;
    config.extraLines = {"ListenAddress 127.0.0.2", "ListenAddress 127.0.0.3", "MaxStartups 200:30:400"};
    return config;
}

// ssh-keyscan's key of that type and ssh-keygen's fingerprint of it, without "SHA256:".
std::string keyscanFingerprint(const std::string& host, int port, const std::string& type)
{
    const auto result = runCommand("ssh-keyscan -p " + std::to_string(port) + " " + host + " 2>/dev/null | grep -F "
                                   + shellQuote(" " + type + " ") + " | ssh-keygen -lf -");
    const auto start = result.output.find("SHA256:");
    if (start == std::string::npos)
        return {};
    const auto end = result.output.find(' ', start);
    return result.output.substr(start + 7, end - start - 7);
}

// The identification line ssh-keyscan reports for the server.
std::string keyscanBanner(const std::string& host, int port)
{
    const auto result = runCommand("ssh-keyscan -p " + std::to_string(port) + " " + host + " 2>&1 >/dev/null | head -1");
    const auto start = result.output.find("SSH-");
    return start == std::string::npos ? std::string() : result.output.substr(start, result.output.find('\n') - start);
}

struct Collected {
    std::mutex lock;                // guards everything below
    std::vector<ScanHit> hits;
    std::vector<ScanProgress> progress;
    int hitCalls = 0;
    bool returned = false;
    bool lateCallback = false;
};

void runScan(Collected& out, const std::vector<ScanAddress>& addresses, const std::vector<int>& ports, int workers,
             const platform::CancelToken& cancel = {}, std::function<void()> onFirstHit = {})
{
    const auto guard = [&] {
        if (out.returned)
            out.lateCallback = true;
    };
    try {
        LanScanner::scan(
            addresses, ports, 600ms, workers,
            [&](std::vector<ScanHit> hits) {
                bool first;
                {
                    std::lock_guard lock(out.lock);
                    guard();
                    first = out.hits.empty();
                    ++out.hitCalls;
                    out.hits.insert(out.hits.end(), hits.begin(), hits.end());
                }
                if (first && onFirstHit)
                    onFirstHit();
            },
            [&](ScanProgress p) {
                std::lock_guard lock(out.lock);
                guard();
                out.progress.push_back(p);
            },
            cancel);
    } catch (...) {
        std::lock_guard lock(out.lock);
        out.returned = true;
        throw;
    }
    std::lock_guard lock(out.lock);
    out.returned = true;
}

std::map<std::string, ScanHit> byTarget(const std::vector<ScanHit>& hits)
{
    std::map<std::string, ScanHit> map;
    for (const auto& hit : hits)
        EXPECT_TRUE(map.emplace(hit.address.description() + ":" + std::to_string(hit.port), hit).second)
            << "reported twice: " << hit.address.description() << ":" << hit.port;
    return map;
}

TEST_F(LanScannerInNamespace, FindsRealAndFakeServersAndNothingElse)
{
    testsupport::Sshd sshd(severalAddresses());
    std::optional<testsupport::Dropbear> dropbear;
    if (testsupport::Dropbear::available())
        dropbear.emplace();
    auto lineFirst = sending("Welcome to the lab\r\nSSH-2.0-Fake_1.0 lab\r\n", false);
    auto noLineEnd = sending("SSH-2.0-NoLineEnd", true);
    auto noise = sending(std::string(3000, 'x') + "\nSSH-2.0-TooLate\r\n", false);
    auto http = sending("HTTP/1.1 400 Bad Request\r\n\r\n", true);
    SilentServer silent;
    const int refused = 1;

    std::vector<int> ports{sshd.port(), lineFirst.port(), noLineEnd.port(), noise.port(), http.port(), silent.port(), refused};
    if (dropbear)
        ports.push_back(dropbear->port());
    std::sort(ports.begin(), ports.end());
    const auto addresses = LanScanner::expand("127.0.0.1-4");
    Collected out;
    runScan(out, addresses, ports, 64);

    const auto hits = byTarget(out.hits);
    const int64_t total = int64_t(addresses.size() * ports.size());
    ASSERT_FALSE(out.progress.empty());
    EXPECT_EQ(out.progress.back(), (ScanProgress{total, total, int64_t(out.hits.size())}));
    for (size_t i = 1; i < out.progress.size(); ++i)
        EXPECT_GT(out.progress[i].done, out.progress[i - 1].done) << "a tick without finished jobs reported again";
    EXPECT_FALSE(out.lateCallback);

    std::vector<std::string> expected{"127.0.0.1:" + std::to_string(sshd.port()), "127.0.0.2:" + std::to_string(sshd.port()),
                                      "127.0.0.3:" + std::to_string(sshd.port()),
                                      "127.0.0.1:" + std::to_string(lineFirst.port()),
                                      "127.0.0.1:" + std::to_string(noLineEnd.port())};
    if (dropbear)
        expected.push_back("127.0.0.1:" + std::to_string(dropbear->port()));
    std::vector<std::string> found;
    for (const auto& [target, hit] : hits)
        found.push_back(target);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);

    for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(host);
        const auto it = hits.find(std::string(host) + ":" + std::to_string(sshd.port()));
        ASSERT_NE(it, hits.end());
        const ScanHit& hit = it->second;
        EXPECT_EQ(hit.banner, keyscanBanner(host, sshd.port()));
        EXPECT_EQ(hit.system, LanScanner::guessSystem(hit.banner));
        EXPECT_EQ(hit.system, "Debian");
        ASSERT_TRUE(hit.keyType && hit.fingerprint) << sshd.logTail();
        EXPECT_EQ(hit.fingerprint->size(), 43u);
        EXPECT_EQ(*hit.fingerprint, sshd.hostKeyFingerprint(*hit.keyType));
        EXPECT_EQ(*hit.fingerprint, keyscanFingerprint(host, sshd.port(), *hit.keyType));
    }
    // Only 127.0.0.1 has a name in /etc/hosts; the others have none and no DNS is reachable.
    EXPECT_EQ(hits.at("127.0.0.1:" + std::to_string(sshd.port())).hostName, "localhost");
    EXPECT_EQ(hits.at("127.0.0.2:" + std::to_string(sshd.port())).hostName, std::nullopt);

    if (dropbear) {
        const ScanHit& hit = hits.at("127.0.0.1:" + std::to_string(dropbear->port()));
        EXPECT_EQ(hit.banner, keyscanBanner("127.0.0.1", dropbear->port()));
        EXPECT_EQ(hit.system, "Embedded Linux (Dropbear)");
        ASSERT_TRUE(hit.keyType && hit.fingerprint);
        EXPECT_EQ(*hit.fingerprint, keyscanFingerprint("127.0.0.1", dropbear->port(), *hit.keyType));
    }
    const ScanHit& fake = hits.at("127.0.0.1:" + std::to_string(lineFirst.port()));
    EXPECT_EQ(fake.banner, "SSH-2.0-Fake_1.0 lab");
    EXPECT_EQ(fake.system, "");
    EXPECT_FALSE(fake.keyType || fake.fingerprint) << "a server that only talks has no key";
    EXPECT_EQ(hits.at("127.0.0.1:" + std::to_string(noLineEnd.port())).banner, "SSH-2.0-NoLineEnd");
}

TEST_F(LanScannerInNamespace, CancellingMidScanKeepsWhatWasFoundAndStopsCallbacks)
{
    testsupport::Sshd sshd(severalAddresses());
    SilentServer silent;
    // Every address answers on the silent port and holds its worker for the whole banner wait,
    // so jobs are still waiting when the first hit comes in.
    const auto addresses = LanScanner::expand("127.0.0.1-127.0.0.200");
    platform::CancelSource source;
    Collected out;
    EXPECT_THROW(runScan(out, addresses, {sshd.port(), silent.port()}, 3, source.token(), [&] { source.cancel(); }),
                 CancelledError);
    std::lock_guard lock(out.lock);
    EXPECT_FALSE(out.lateCallback);
    ASSERT_FALSE(out.hits.empty());
    for (const auto& hit : out.hits)
        EXPECT_EQ(hit.port, sshd.port());
    ASSERT_FALSE(out.progress.empty());
    EXPECT_LT(out.progress.back().done, out.progress.back().total);
    EXPECT_EQ(out.progress.back().found, int64_t(out.hits.size()));
}

TEST_F(LanScannerInNamespace, ProbeReadsOneServerAndGivesUpOnSilence)
{
    testsupport::Sshd sshd(severalAddresses());
    SilentServer silent;
    platform::PollWait never{platform::CancelToken{}};
    const LanScanner::ProbeLimits limits{600ms};
    const auto hit = LanScanner::probe(at("127.0.0.3"), sshd.port(), limits, never);
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->banner.rfind("SSH-2.0-OpenSSH_", 0) == 0) << hit->banner;
    EXPECT_TRUE(hit->fingerprint);
    EXPECT_FALSE(LanScanner::probe(at("127.0.0.3"), silent.port(), limits, never));
    EXPECT_FALSE(LanScanner::probe(at("127.0.0.4"), sshd.port(), limits, never));
    // Cancelled after the banner: no hit at all.
    platform::CancelSource source;
    source.cancel();
    platform::PollWait cancelled(source.token());
    EXPECT_FALSE(LanScanner::probe(at("127.0.0.1"), sshd.port(), limits, cancelled));
    EXPECT_FALSE(LanScanner::hostKey("127.0.0.1", sshd.port(), limits.key, cancelled));
    EXPECT_EQ(LanScanner::hostKey("127.0.0.2", sshd.port(), limits.key, never)->fingerprint,
              sshd.hostKeyFingerprint(LanScanner::hostKey("127.0.0.2", sshd.port(), limits.key, never)->type));
}

// A server that takes the connection and never speaks holds the probe in its banner wait;
// the limit is far past the test's own, so only the wake can end the wait.
TEST_F(LanScannerInNamespace, ACancelEndsAProbesWaitAtOnce)
{
    testsupport::TcpServer mute([](int fd) { testsupport::Socket::readAll(fd, 600s); });
    platform::CancelSource source;
    platform::CancelWake wake(source.token());
    std::promise<pid_t> started;
    auto probing = std::async(std::launch::async, [&] {
        started.set_value(::gettid());
        platform::PollWait wait(source.token(), wake.fd());
        return LanScanner::probe(at("127.0.0.1"), mute.port(), {600ms, 600s, 600s}, wait);
    });
    ASSERT_TRUE(mute.waitForConnections(1, 30s));
    ASSERT_TRUE(testsupport::waitUntilBlocked(started.get_future().get()));
    source.cancel();
    const bool woken = probing.wait_for(30s) == std::future_status::ready;
    if (!woken)
        mute.stop();   // ends the wait, so the failure ends the test
    ASSERT_TRUE(woken) << "the cancel did not wake the banner wait";
    EXPECT_FALSE(probing.get());
}

size_t openDescriptors()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST_F(LanScannerLowLimit, FinishesEveryJobWhenDescriptorsRunOut)
{
    testsupport::SshdConfig config;
    for (int i = 2; i <= 16; ++i)     // sshd listens on at most 16 sockets
        config.extraLines.push_back("ListenAddress 127.0.0." + std::to_string(i));
    config.extraLines.push_back("MaxStartups 200:30:400");
    testsupport::Sshd sshd(config);
    const auto addresses = LanScanner::expand("127.0.0.1-16");

    // A handful of descriptors for 16 workers that each need one: most connects meet EMFILE
    // and must wait for a free one instead of giving up on their server.
    const rlim_t low = rlim_t(openDescriptors() + 4);
    rlimit tight{low, low};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    Collected out;
    runScan(out, addresses, {sshd.port()}, 16);

    EXPECT_EQ(out.progress.back(), (ScanProgress{16, 16, 16}));
    const auto hits = byTarget(out.hits);
    EXPECT_EQ(hits.size(), 16u);
    for (const auto& [target, hit] : hits)
        EXPECT_TRUE(hit.fingerprint) << target << " lost its key read to the limit";
}

// Brings up a tun device held by this process, so it is running and point-to-point.
class TunDevice {
public:
    explicit TunDevice(const char* name)
    {
        m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq request{};
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
        if (m_fd < 0 || ::ioctl(m_fd, TUNSETIFF, &request) != 0)
            ADD_FAILURE() << "no tun device";
    }
    ~TunDevice() { ::close(m_fd); }

private:
    int m_fd = -1;
};

TEST_F(LanScannerInNamespace, LocalNetworksReadsOnlyRunningPrivateInterfaces)
{
    TunDevice tun("pt0");
    const char* setup = "set -e\n"
                        "ip link add a0 type veth peer name a1\n"
                        "ip addr add 10.1.2.3/8 dev a0\n"        // narrowed to its /24
                        "ip addr add 169.254.7.7/16 dev a0\n"    // link-local: never proposed
                        "ip addr add 8.8.4.4/24 dev a0\n"        // public: never proposed
                        "ip link set a0 up; ip link set a1 up\n"
                        "ip link add b0 type veth peer name b1\n"
                        "ip addr add 192.168.50.9/24 dev b0\n"
                        "ip addr add 10.9.9.0/31 dev b0\n"       // too small
                        "ip addr add 192.168.50.10/24 dev b1\n"  // the same network again
                        "ip addr add 100.64.3.3/10 dev b1\n"
                        "ip link set b0 up; ip link set b1 up\n"
                        "ip link add c0 type veth peer name c1\n"
                        "ip addr add 172.16.5.5/16 dev c0\n"     // down
                        "ip addr add 172.20.0.1/24 dev pt0\n"    // point-to-point
                        "ip link set pt0 up\n";
    const auto result = runCommand(std::string("sh -c ") + shellQuote(setup) + " 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    const auto flags = runCommand("ip -br link");
    ASSERT_NE(flags.output.find("pt0"), std::string::npos) << flags.output;

    auto networks = LanScanner::localNetworks();
    // The pairs' two ends may come in either order; each network is listed once.
    std::vector<std::string> sorted = networks;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"10.1.2.0/24", "100.64.3.0/24", "192.168.50.0/24"}));
    EXPECT_EQ(networks.front(), "10.1.2.0/24") << "the interfaces' order is kept";
}

} // namespace
} // namespace ostrel::sessions
