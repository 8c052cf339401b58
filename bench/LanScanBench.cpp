// The LAN scan over a /24 of loopback addresses on two ports, a few real servers (OpenSSH on four
// addresses, one fake that only sends its line) and refusals everywhere else, beside nmap's
// connect scan (`nmap -sT -Pn`) for the connect phase and ssh-keyscan for the key phase, on
// the same addresses in the same run. It reports wall time, peak threads, descriptors and
// memory, the delay from a server's line to its delivery, and the time from cancel to return.
//
// A scan may only reach loopback inside a network namespace of its own: the benchmark starts
// itself again under `unshare -n` (root only) with loopback up, and runs only there.

#include "Summary.h"

#include "OstrelSessions/Scanner/LanScanner.h"

#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace ostrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace LanScanner = sessions::LanScanner;

constexpr const char* Mark = "OSTREL_SCAN_BENCH_NAMESPACE";
constexpr const char* Scope = "127.0.0.1-127.0.0.254";

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

long statusField(const char* name)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0)
            return std::atol(line.c_str() + std::strlen(name));
    return 0;
}

long openDescriptors()
{
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Samples the process's threads and descriptors every few milliseconds while it lives.
class PeakSampler {
public:
    PeakSampler()
        : m_thread([this] {
              while (!m_stop) {
                  m_threads = std::max(m_threads.load(), statusField("Threads:"));
                  m_descriptors = std::max(m_descriptors.load(), openDescriptors());
                  std::this_thread::sleep_for(5ms);
              }
          })
    {
    }
    ~PeakSampler() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    long threads() const { return m_threads; }
    long descriptors() const { return m_descriptors; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_threads{0};
    std::atomic<long> m_descriptors{0};
    std::thread m_thread;
};

// A listener on every address that never accepts: each connect completes into its backlog and
// then hears nothing, so every job waits out its banner time.
int silentListener(int& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t length = sizeof any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::listen(fd, 4096);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length);
    port = ntohs(any.sin_port);
    return fd;
}

double timed(const std::string& command, std::string* output = nullptr)
{
    const auto start = Clock::now();
    const auto result = testsupport::runCommand(command);
    if (output)
        *output = result.output;
    return seconds(Clock::now() - start);
}

int runInside()
{
    testsupport::SshdConfig config;
    config.extraLines = {"ListenAddress 127.0.0.2", "ListenAddress 127.0.0.3", "ListenAddress 127.0.0.4",
                         "MaxStartups 200:30:400"};
    testsupport::Sshd sshd(config);
    std::atomic<int64_t> sentAt{0};
    testsupport::TcpServer fake([&](int fd) {
        int64_t none = 0;   // the first connection is the banner read's; the key read's comes later
        sentAt.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        testsupport::Socket::sendAll(fd, "SSH-2.0-BenchFake\r\n");
        ::shutdown(fd, SHUT_RDWR);     // it has no key to offer: the key read ends at once
    });
    const std::vector<int> ports{sshd.port(), fake.port()};
    const auto addresses = LanScanner::expand(Scope);

    std::mutex lock;
    std::vector<sessions::ScanHit> hits;
    double deliveryDelay = -1;
    PeakSampler sampler;
    const long rssBefore = statusField("VmRSS:");
    const auto start = Clock::now();
    LanScanner::scan(addresses, ports, 600ms, 200, [&](std::vector<sessions::ScanHit> batch) {
        const auto now = Clock::now().time_since_epoch().count();
        std::lock_guard guard(lock);
        for (auto& hit : batch) {
            if (hit.port == fake.port() && deliveryDelay < 0 && sentAt)
                deliveryDelay = seconds(Clock::duration(now - sentAt.load()));
            hits.push_back(std::move(hit));
        }
    }, {});
    const double ours = seconds(Clock::now() - start);
    sampler.stop();
    const long peakRss = statusField("VmHWM:");

    // The connect phase by nmap, then the key phase by ssh-keyscan on what answered.
    std::string list;
    for (const auto port : ports)
        list += (list.empty() ? "" : ",") + std::to_string(port);
    const double nmap = timed("nmap -sT -Pn -n -T4 --max-retries 1 -p " + list + " " + Scope + " >/dev/null 2>&1");
    // The same work as ours: one key per server, of the type our key read met.
    std::string hosts;
    std::set<std::string> types;
    for (const auto& hit : hits)
        if (hit.port == sshd.port()) {
            hosts += hit.address.description() + " ";
            if (hit.keyType)
                types.insert(*hit.keyType);
        }
    std::string typeList;
    for (const auto& type : types)
        typeList += (typeList.empty() ? "" : ",") + type;
    const double keyscan = timed("ssh-keyscan -T 4 -t " + typeList + " -p " + std::to_string(sshd.port()) + " " + hosts
                                 + " >/dev/null 2>&1")
        + timed("ssh-keyscan -T 4 -p " + std::to_string(fake.port()) + " 127.0.0.1 >/dev/null 2>&1");

    // Cancel while every job is still waiting for a line that never comes.
    int silentPort = 0;
    const int silent = silentListener(silentPort);
    platform::CancelSource source;
    std::atomic<int64_t> cancelledAt{0};
    double cancelToReturn = -1;
    try {
        // The first progress comes after 250 ms, while every job still waits for its line.
        LanScanner::scan(addresses, {silentPort}, 600ms, 200, [](std::vector<sessions::ScanHit>) {},
                         [&](sessions::ScanProgress) {
                             int64_t none = 0;
                             if (cancelledAt.compare_exchange_strong(none, Clock::now().time_since_epoch().count()))
                                 source.cancel();
                         },
                         source.token());
    } catch (const CancelledError&) {
        cancelToReturn = seconds(Clock::now().time_since_epoch() - Clock::duration(cancelledAt.load()));
    }
    ::close(silent);

    std::printf("addresses %zu, ports %zu, hits %zu (expected 5)\n", addresses.size(), ports.size(), hits.size());
    std::printf("ours: %.3f s wall, peak %ld threads, %ld descriptors, %ld KiB peak RSS (%ld KiB before)\n", ours,
                sampler.threads(), sampler.descriptors(), peakRss, rssBefore);
    std::printf("hit-to-delivery delay %.3f s, cancel-to-return %.3f s\n", deliveryDelay, cancelToReturn);
    std::printf("nmap -sT -Pn: %.3f s, ssh-keyscan: %.3f s, together %.3f s\n", nmap, keyscan, nmap + keyscan);
    bench::summaryLine("LAN scan of a loopback /24 on two ports, banners, names and keys",
                       "nmap -sT -Pn, then ssh-keyscan", (nmap + keyscan) / ours);
    return hits.size() == 5 ? 0 : 1;
}

} // namespace

int main()
{
    if (std::getenv(Mark))
        return runInside();
    if (::geteuid() != 0) {
        std::printf("skipped: the scan benchmark needs a network namespace of its own (unshare -n, root)\n");
        return 0;
    }
    if (testsupport::runCommand("command -v nmap >/dev/null").exitCode != 0) {
        std::printf("skipped: nmap, the reference, is not installed\n");
        return 0;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string script = "ip link set lo up && exec \"$0\"";
    return std::system((std::string(Mark) + "=1 unshare -n -- /bin/sh -c " + testsupport::shellQuote(script) + " "
                        + testsupport::shellQuote(self))
                           .c_str())
        == 0
        ? 0
        : 1;
}
