// Throughput of a local port forward: a large download from a loopback server through our
// forward, beside bare libssh2 loops reading a direct-tcpip channel to the same server (over
// the same connection but for the stock one), and OpenSSH's `ssh -N -L`, in the same run, all taking turns, against
// OpenSSH's sshd and Dropbear. The bare loop that stands for what the SSH library does alone
// (the reference of the ratio "ours / bare libssh2") runs in a child copy of this program with
// OpenSSL's stock AES-CTR (bench/StockCipherChild.h), on a connection of its own to the same
// server; the bare loops in this process run on our AES-CTR provider, as ours does, so that
// "ours / bare libssh2, our provider" shows our own cost over the library's, and "bare, our
// provider / bare, stock" what the provider alone changes. The bare loops open their channels
// with several receive windows: the cliff they show against OpenSSH's sshd (whose session
// process spends itself moving a large window's worth of buffered data) is what our forward's
// window is chosen by.
// Beside each figure, the CPU time the server used for it and the client's: the bench's own
// process (our connection, its threads), the stock child's for its loop and the `ssh` child, less the thread that reads the
// download, which every way but the bare loop has alike, and the source's sending thread; and
// how much of the time the connection's own thread was working, which is the one that decrypts
// (below 1: it waited for something). The client reads everything until
// the server closes. Medians of several runs with the lowest and highest; the ratios are the
// median of each run's own (the ways take turns, forwards and backwards). A ratio below 1 means we
// are slower, above 1 faster (throughput, ours over the reference's).

#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshPortForwards.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/Dropbear.h"
#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"

#include "OstrelSessions/Net/Net.h"

#include "StockCipherChild.h"
#include "Summary.h"

#include <libssh2.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace ostrel;
using testsupport::shellQuote;

namespace {

constexpr size_t DownloadBytes = 256u * 1024 * 1024;

double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double treeCpuSeconds(int root)
{
    double total = 0;
    for (const auto& [pid, used] : bench::processTreeTimes(root))
        total += used;
    return total;
}

// The CPU time of the thread that read the last download(), and of the one that sent the
// source's last stream, kept out of the client's figure.
thread_local double readerCpu = 0;
std::atomic<double> sourceCpu{0};

// The CPU seconds one thread of this process has used so far.
double threadCpuSeconds(int tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double used = 0;
    // After the name: state is field 3; utime and stime are 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index)
        if (index >= 14)
            used += std::strtod(field.c_str(), nullptr) / double(::sysconf(_SC_CLK_TCK));
    return used;
}

// Seconds to read everything from 127.0.0.1:port until the far end closes; 0 when the count
// is wrong.
double download(int port)
{
    const double cpuBefore = cpuSeconds(RUSAGE_THREAD);
    const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(port));
    if (fd < 0)
        return 0;
    std::vector<char> buffer(256 * 1024);
    size_t total = 0;
    const auto start = Clock::now();
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    readerCpu = cpuSeconds(RUSAGE_THREAD) - cpuBefore;
    return total == DownloadBytes ? seconds : 0;
}

std::string directTcpipRequest(const std::string& host, uint32_t port)
{
    std::string out;
    const auto u32 = [&](uint32_t value) {
        const uint32_t wire = htonl(value);
        out.append(reinterpret_cast<const char*>(&wire), 4);
    };
    const auto text = [&](const std::string& value) {
        u32(uint32_t(value.size()));
        out += value;
    };
    text(host);
    u32(port);
    text("127.0.0.1");
    u32(0);
    return out;
}

// The loop a libssh2 program writes: a direct-tcpip channel with this receive window, read
// with 256 KiB buffers until the far end closes, on the connection's queue.
double bareDownload(sessions::SshConnection& connection, int port, unsigned window)
{
    return connection.perform([&] {
        const auto deadline = [] { return Clock::now() + std::chrono::seconds(60); };
        const std::string request = directTcpipRequest("127.0.0.1", uint32_t(port));
        LIBSSH2_CHANNEL* channel = nullptr;
        while (!(channel = libssh2_channel_open_ex(connection.session(), "direct-tcpip", 12, window, 32768,
                                                   request.data(), unsigned(request.size())))) {
            if (libssh2_session_last_errno(connection.session()) != LIBSSH2_ERROR_EAGAIN)
                return 0.0;
            connection.waitSocket(deadline());
        }
        std::vector<char> buffer(256 * 1024);
        size_t total = 0;
        const auto start = Clock::now();
        for (;;) {
            const ssize_t n = libssh2_channel_read(channel, buffer.data(), buffer.size());
            if (n == LIBSSH2_ERROR_EAGAIN) {
                connection.waitSocket(deadline());
                continue;
            }
            if (n <= 0)
                break;
            total += static_cast<size_t>(n);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        while (libssh2_channel_free(channel) == LIBSSH2_ERROR_EAGAIN)
            connection.waitSocket(deadline());
        return total == DownloadBytes ? seconds : 0.0;
    });
}

double mibps(double seconds, const char* what)
{
    if (seconds <= 0) {
        std::fprintf(stderr, "a download through %s came out short\n", what);
        std::exit(1);
    }
    return static_cast<double>(DownloadBytes) / (1024.0 * 1024.0) / seconds;
}

std::string cipherOf(sessions::SshConnection& connection)
{
    return connection.perform([&] {
        const char* method = libssh2_session_methods(connection.session(), LIBSSH2_METHOD_CRYPT_SC);
        return std::string(method ? method : "?");
    });
}

// The stock child: connects to the server its arguments name (host, port, user, key) and runs
// the bare loop for each request "PORT WINDOW", answering "SECONDS CLIENT-CPU CONNECTION-BUSY";
// "cipher" is answered with the cipher the server and the library agreed on.
int serveStockBareLoops(char** arguments)
{
    auto connection = sessions::SshConnection::create(
        bench::optionsFor(arguments[0], std::atoi(arguments[1]), arguments[2], arguments[3]));
    connection->connect();
    const int connectionThread = connection->perform([] { return int(::gettid()); });
    return bench::serveStockCipherRequests([&](const std::string& request) {
        if (request == "cipher")
            return cipherOf(*connection);
        std::istringstream fields(request);
        int port = 0;
        unsigned window = 0;
        fields >> port >> window;
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        const double busyBefore = threadCpuSeconds(connectionThread);
        const double seconds = bareDownload(*connection, port, window);
        char answer[128];
        std::snprintf(answer, sizeof answer, "%.6f %.6f %.6f", seconds, cpuSeconds(RUSAGE_SELF) - cpuBefore,
                      seconds > 0 ? (threadCpuSeconds(connectionThread) - busyBefore) / seconds : 0.0);
        return std::string(answer);
    });
}

int freePort()
{
    const sessions::ListeningSocket socket = sessions::Net::listen("127.0.0.1", 0);
    ::close(socket.fd);
    return socket.port;
}

bool waitUntilListening(int port, std::chrono::seconds limit)
{
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        const int fd = testsupport::Socket::connectLoopback(static_cast<uint16_t>(port));
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// One way of moving the download, and its figures over the runs.
struct Way {
    std::string name;
    std::function<double()> run;    // seconds, 0 when the download came out short
    bench::Spread speed;            // MiB/s
    bench::Spread serverCpu;        // seconds of the server's CPU per download
    bench::Spread clientCpu;        // and of the client's
    bench::Spread connectionBusy;   // our connection thread's CPU time over the download's
    int childPid = 0;               // a client process of its own (ssh -L)
    bool measuresItself = false;    // its run measures its own client CPU and busy figure
};

} // namespace

int main(int argc, char** arguments)
{
    if (argc == 6 && std::string(arguments[1]) == bench::StockCipherChildFlag)
        return serveStockBareLoops(arguments + 2);
    const std::string block(1024 * 1024, 'z');
    testsupport::TcpServer source([&](int fd) {
        const double cpuBefore = cpuSeconds(RUSAGE_THREAD);
        // A probe connection of the readiness check closes at once; sendAll then fails.
        for (size_t sent = 0; sent < DownloadBytes; sent += block.size())
            if (!testsupport::Socket::sendAll(fd, block))
                return;
        // Before the end of the stream, so that it is there when the download ends.
        sourceCpu = cpuSeconds(RUSAGE_THREAD) - cpuBefore;
        ::shutdown(fd, SHUT_WR);
    });
    const size_t runs = bench::envNumber("OSTREL_FORWARD_BENCH_RUNS", 5);
    std::printf("local forward, %zu MiB download, median (lowest-highest) of %zu runs; machine load %s\n",
                DownloadBytes / (1024 * 1024), runs, bench::machineLoad().c_str());

    testsupport::Sshd sshd;
    std::unique_ptr<testsupport::Dropbear> dropbear;
    if (testsupport::Dropbear::available())
        dropbear = std::make_unique<testsupport::Dropbear>();
    struct Server {
        const testsupport::SshServer* fixture;
        int pid;
        std::string knownHosts;     // none: the reference does not check the key (a loopback fixture)
    };
    std::vector<Server> servers{{&sshd, int(sshd.pid()), sshd.knownHostsPath()}};
    if (dropbear)
        servers.push_back({dropbear.get(), int(dropbear->pid()), ""});
    else
        std::printf("Dropbear needs root: measured against OpenSSH's sshd only\n");

    for (const Server& server : servers) {
        const auto& fixture = *server.fixture;
        const std::string keyPath = fixture.clientKeyPath(testsupport::SshKeyKind::Ed25519);
        auto connection = sessions::SshConnection::create(bench::optionsFor(fixture.host(), fixture.port(), fixture.user(), keyPath));
        connection->connect();
        const auto forward = connection->forwards()->start(
            sessions::PortForwardSpec{sessions::PortForwardKind::Local, "127.0.0.1", 0, "127.0.0.1", source.port()});
        const int connectionThread = connection->perform([] { return int(::gettid()); });
        const int sshPort = freePort();
        const std::vector<std::string> checking =
            server.knownHosts.empty()
                ? std::vector<std::string>{"-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no"}
                : std::vector<std::string>{"-o", "UserKnownHostsFile=" + server.knownHosts, "-o",
                                           "StrictHostKeyChecking=yes"};
        std::vector<std::string> argv{"/usr/bin/ssh", "-N", "-o", "BatchMode=yes"};
        argv.insert(argv.end(), checking.begin(), checking.end());
        argv.insert(argv.end(), {"-o", "IdentitiesOnly=yes", "-o", "ExitOnForwardFailure=yes", "-i",
                                 fixture.clientKeyPath(testsupport::SshKeyKind::Ed25519), "-p",
                                 std::to_string(fixture.port()), "-L",
                                 "127.0.0.1:" + std::to_string(sshPort) + ":127.0.0.1:" + std::to_string(source.port()),
                                 fixture.user() + "@127.0.0.1"});
        testsupport::ChildProcess ssh(argv);
        if (!waitUntilListening(sshPort, std::chrono::seconds(15))) {
            std::fprintf(stderr, "ssh -L did not start: %s\n", ssh.log().c_str());
            return 1;
        }
        bench::StockCipherChild stock({fixture.host(), std::to_string(fixture.port()), fixture.user(), keyPath});
        std::printf("\n%s: cipher %s here, %s in the stock child\n", fixture.name().c_str(), cipherOf(*connection).c_str(),
                    stock.ask("cipher").c_str());
        double stockClientCpu = 0, stockBusy = 0;
        std::vector<Way> ways{{"ours", [&] { return download(int(forward.boundPort)); }, {}, {}, {}}};
        for (const unsigned window : {256u << 10, 2u << 20, 16u << 20})
            ways.push_back({"bare libssh2, our provider, " + std::to_string(window >> 10) + " KiB",
                            [&, window] { return bareDownload(*connection, source.port(), window); }, {}, {}, {}});
        ways.push_back({"bare libssh2, stock, 2048 KiB",
                        [&] {
                            std::istringstream answer(stock.ask(std::to_string(source.port()) + " " +
                                                                std::to_string(2u << 20)));
                            double seconds = 0;
                            answer >> seconds >> stockClientCpu >> stockBusy;
                            return seconds;
                        },
                        {}, {}, {}, {}, 0, true});
        ways.push_back({"ssh -L", [&] { return download(sshPort); }, {}, {}, {}, {}, int(ssh.pid())});
        // For profiling: "0" runs ours only, "2" the bare loop with libssh2's own window, "4"
        // the stock one.
        const char* only = std::getenv("OSTREL_FORWARD_BENCH_WAYS");
        const auto runs_ = [&](size_t i) { return !only || std::string(only).find(char('0' + i)) != std::string::npos; };
        // Forwards and backwards in turn, so ours goes first as often as last.
        for (size_t run = 0; run < runs; ++run)
            for (size_t turn = 0; turn < ways.size(); ++turn) {
                const size_t i = run % 2 == 0 ? turn : ways.size() - 1 - turn;
                Way& way = ways[i];
                if (!runs_(i))
                    continue;
                double seconds = 0;
                readerCpu = 0;
                sourceCpu = 0;
                const double selfBefore = cpuSeconds(RUSAGE_SELF);
                const double childBefore = way.childPid ? treeCpuSeconds(way.childPid) : 0;
                const double connectionBefore = threadCpuSeconds(connectionThread);
                way.serverCpu.values.push_back(bench::serverCpuOf(server.pid, [&] { seconds = way.run(); }));
                way.clientCpu.values.push_back(way.measuresItself ? stockClientCpu
                                               : cpuSeconds(RUSAGE_SELF) - selfBefore - readerCpu - sourceCpu +
                                                     (way.childPid ? treeCpuSeconds(way.childPid) - childBefore : 0));
                way.speed.values.push_back(mibps(seconds, way.name.c_str()));
                if (way.measuresItself)
                    way.connectionBusy.values.push_back(stockBusy);
                else if (!way.childPid)
                    way.connectionBusy.values.push_back((threadCpuSeconds(connectionThread) - connectionBefore) /
                                                        seconds);
            }
        connection->close();

        std::printf("%s:\n", fixture.name().c_str());
        for (const Way& way : ways) {
            bench::Spread perByte;
            for (const double cpu : way.clientCpu.values)
                perByte.values.push_back(cpu * 1e9 / double(DownloadBytes));
            std::printf("  %-34s %s MiB/s   server CPU %s s   client CPU %s s (%s ns a byte)   connection thread "
                        "busy %s\n",
                        way.name.c_str(), way.speed.text("%.1f").c_str(), way.serverCpu.text("%.2f").c_str(),
                        way.clientCpu.text("%.2f").c_str(), perByte.text("%.2f").c_str(),
                        way.connectionBusy.text("%.2f").c_str());
        }
        // Each run's own ratio, of downloads made one after the other, so a busy spell of the
        // shared machine weighs on both sides of it alike; their median, lowest and highest.
        const auto ratios = [&](const Way& measured, const Way& reference) {
            bench::Spread out;
            for (size_t i = 0; i < std::min(measured.speed.values.size(), reference.speed.values.size()); ++i)
                out.values.push_back(measured.speed.values[i] / reference.speed.values[i]);
            return out;
        };
        // The 2 MiB window is libssh2's own default.
        const Way& ours = ways[0];
        const Way& bareOurs = ways[2];
        const Way& bareStock = ways[4];
        const bench::Spread bare = ratios(ours, bareStock);
        const bench::Spread overhead = ratios(ours, bareOurs);
        const bench::Spread provider = ratios(bareOurs, bareStock);
        const bench::Spread reference = ratios(ours, ways.back());
        std::printf("  ratio of each run: ours / bare libssh2, stock (2 MiB) %s; ours / bare libssh2, our provider "
                    "(2 MiB) %s; bare, our provider / bare, stock %s; ours / ssh -L %s\n",
                    bare.text("%.2f").c_str(), overhead.text("%.2f").c_str(), provider.text("%.2f").c_str(),
                    reference.text("%.2f").c_str());
        bench::summaryLine("local forward download, " + fixture.name(), "bare libssh2 loop, stock AES-CTR", bare.median());
        bench::summaryLine("local forward download, " + fixture.name(), "bare libssh2 loop, our AES-CTR",
                           overhead.median());
        bench::summaryLine("local forward download, " + fixture.name(), "ssh -L", reference.median());
    }
    std::printf("machine load at the end %s\n", bench::machineLoad().c_str());
    return 0;
}
