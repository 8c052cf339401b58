// Throughput of a local port forward: a large download from a loopback server through our
// forward, beside a bare libssh2 loop reading a direct-tcpip channel to the same server over
// the same connection, and OpenSSH's `ssh -N -L` on the same sshd, in the same run, the three
// taking turns. The client reads everything until the server closes. Medians of several runs;
// a ratio below 1 means we are slower, above 1 faster (throughput, ours over the reference's).

#include "OstrelSessions/Ssh/SshConnection.h"
#include "OstrelSessions/Ssh/SshPortForwards.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TcpServer.h"

#include "OstrelSessions/Net/Net.h"

#include "Summary.h"

#include <libssh2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace ostrel;
using testsupport::shellQuote;

namespace {

constexpr size_t DownloadBytes = 256u * 1024 * 1024;

sessions::SshOptions optionsFor(const testsupport::Sshd& sshd)
{
    sessions::SshOptions options(sshd.host(), sshd.user());
    options.port = sshd.port();
    sessions::SshPrivateKey key;
    key.keyPath = sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519);
    options.auth = {sessions::PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const sessions::HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    return options;
}

// Seconds to read everything from 127.0.0.1:port until the far end closes; 0 when the count
// is wrong.
double download(int port)
{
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
    return total == DownloadBytes ? seconds : 0;
}

// The loop a libssh2 program writes: a direct-tcpip channel read with 256 KiB buffers until
// the far end closes, on the connection's queue.
double bareDownload(sessions::SshConnection& connection, int port)
{
    return connection.perform([&] {
        const auto deadline = [] { return Clock::now() + std::chrono::seconds(60); };
        LIBSSH2_CHANNEL* channel = nullptr;
        while (!(channel = libssh2_channel_direct_tcpip_ex(connection.session(), "127.0.0.1", port, "127.0.0.1", 0))) {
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

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double mibps(double seconds, const char* what)
{
    if (seconds <= 0) {
        std::fprintf(stderr, "a download through %s came out short\n", what);
        std::exit(1);
    }
    return static_cast<double>(DownloadBytes) / (1024.0 * 1024.0) / seconds;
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

} // namespace

int main()
{
    const std::string block(1024 * 1024, 'z');
    testsupport::TcpServer source([&](int fd) {
        // A probe connection of the readiness check closes at once; sendAll then fails.
        for (size_t sent = 0; sent < DownloadBytes; sent += block.size())
            if (!testsupport::Socket::sendAll(fd, block))
                return;
        ::shutdown(fd, SHUT_WR);
    });
    testsupport::Sshd sshd;
    constexpr int Runs = 5;

    auto connection = sessions::SshConnection::create(optionsFor(sshd));
    connection->connect();
    const auto forward = connection->forwards()->start(
        sessions::PortForwardSpec{sessions::PortForwardKind::Local, "127.0.0.1", 0, "127.0.0.1", source.port()});

    const int sshPort = freePort();
    testsupport::ChildProcess ssh({"/usr/bin/ssh", "-N", "-o", "BatchMode=yes", "-o",
                                   "UserKnownHostsFile=" + sshd.knownHostsPath(), "-o", "StrictHostKeyChecking=yes",
                                   "-o", "IdentitiesOnly=yes", "-o", "ExitOnForwardFailure=yes", "-i",
                                   sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519), "-p",
                                   std::to_string(sshd.port()), "-L",
                                   "127.0.0.1:" + std::to_string(sshPort) + ":127.0.0.1:" +
                                       std::to_string(source.port()),
                                   sshd.user() + "@127.0.0.1"});
    if (!waitUntilListening(sshPort, std::chrono::seconds(15))) {
        std::fprintf(stderr, "ssh -L did not start: %s\n", ssh.log().c_str());
        return 1;
    }

    std::vector<double> ours, bare, reference;
    for (int run = 0; run < Runs; ++run) {
        ours.push_back(mibps(download(static_cast<int>(forward.boundPort)), "our forward"));
        bare.push_back(mibps(bareDownload(*connection, source.port()), "the bare channel loop"));
        reference.push_back(mibps(download(sshPort), "ssh -L"));
    }
    connection->close();

    const double oursMedian = median(ours), bareMedian = median(bare), referenceMedian = median(reference);
    std::printf("local forward, %zu MiB download   ours %8.1f MiB/s   bare libssh2 channel %8.1f MiB/s   ratio %.2f\n",
                DownloadBytes / (1024 * 1024), oursMedian, bareMedian, oursMedian / bareMedian);
    std::printf("local forward, %zu MiB download   ours %8.1f MiB/s   ssh -L %8.1f MiB/s   ratio %.2f\n",
                DownloadBytes / (1024 * 1024), oursMedian, referenceMedian, oursMedian / referenceMedian);
    ostrel::bench::summaryLine("local forward download", "bare libssh2 direct-tcpip loop", oursMedian / bareMedian);
    ostrel::bench::summaryLine("local forward download", "ssh -L", oursMedian / referenceMedian);
    return 0;
}
