// SFTP throughput against real servers on loopback (OpenSSH's sshd, and Dropbear with its
// sftp-server when the bench runs as root): uploading and downloading a 1 GiB file with our
// client's file streams and with the many-files engine (SftpBatch, the copy's way for a file on
// one connection) on one connection, and over four connections of the same sign-in (the copy's
// way for large files when they pay), beside a bare libssh2 loop with 4 MiB buffers on the
// same connection and OpenSSH's `sftp` (and `scp` against sshd) in the same run, in rounds
// that take turns. Prints MB/s as the median (lowest-highest) of the rounds, the CPU time the
// server used beside each, the machine's load, and the ratio of the medians (above 1 means we
// are faster). The bare loop that stands for what the SSH library does alone ("bare libssh2, 4
// MiB, stock") runs in a child copy of this program with OpenSSL's stock AES-CTR
// (bench/StockCipherChild.h), on a connection of its own; the one in this process ("..., our
// provider") runs on our AES-CTR provider as ours does, so our own cost over the library's shows.

#include "OstrelSessions/Sftp/ParallelCopy.h"
#include "OstrelSessions/Sftp/Sftp.h"
#include "OstrelSessions/Sftp/SftpBatch.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "OstrelPlatform/CancelToken.h"

#include "testsupport/Command.h"
#include "testsupport/Dropbear.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include "StockCipherChild.h"
#include "Summary.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace ostrel;
using testsupport::shellQuote;
namespace fs = std::filesystem;

namespace {

const int64_t FileSize = int64_t(ostrel::bench::envNumber("OSTREL_SFTP_BENCH_MIB", 1024)) << 20;

double seconds(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void mustSucceed(const std::string& command)
{
    const auto result = testsupport::runCommand(command);
    if (result.exitCode != 0) {
        std::fprintf(stderr, "reference command failed: %s\n", command.c_str());
        std::exit(1);
    }
}

void makeFile(const std::string& path)
{
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = char((i * 131) ^ (i >> 7));
    std::ofstream out(path, std::ios::binary);
    for (int64_t written = 0; written < FileSize; written += int64_t(block.size()))
        out.write(block.data(), std::streamsize(block.size()));
}

void report(const std::string& server, const char* name, double ours, double reference, const char* tool)
{
    const double mb = double(FileSize) / 1e6;
    std::printf("  %-24s ours %8.1f MB/s   %-34s %8.1f MB/s   ratio %.2f\n", name, mb / ours, tool, mb / reference,
                reference / ours);
    ostrel::bench::summaryLine("SFTP " + server + " " + name, tool, reference / ours);
}

constexpr size_t BareBuffer = size_t{4} << 20;

// The plain loops a libssh2 program writes, on the connection's queue like ours: 4 MiB read
// from the file, then written until the library has it all acknowledged; 4 MiB asked of the
// library, then written to the file.
struct BareLoops {
    std::shared_ptr<sessions::SshConnection> connection;
    LIBSSH2_SFTP* sftp = nullptr;

    platform::Deadline deadline() const { return platform::Clock::now() + std::chrono::seconds(60); }

    template <class Call> auto retry(Call call)
    {
        for (;;) {
            auto rc = call();
            if (rc != LIBSSH2_ERROR_EAGAIN)
                return rc;
            connection->waitSocket(deadline());
        }
    }
    LIBSSH2_SFTP_HANDLE* open(const std::string& path, unsigned long flags)
    {
        for (;;) {
            if (auto* h = libssh2_sftp_open(sftp, path.c_str(), flags, 0644))
                return h;
            if (libssh2_session_last_errno(connection->session()) != LIBSSH2_ERROR_EAGAIN)
                throw std::runtime_error("bare open failed");
            connection->waitSocket(deadline());
        }
    }
    void start()
    {
        connection->perform([&] {
            while (!(sftp = libssh2_sftp_init(connection->session())))
                connection->waitSocket(deadline());
        });
    }
    void upload(const std::string& local, const std::string& remote)
    {
        connection->perform([&] {
            auto* h = open(remote, LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC);
            const int fd = ::open(local.c_str(), O_RDONLY);
            std::vector<char> buffer(BareBuffer);
            for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
                for (ssize_t sent = 0; sent < n;) {
                    const auto rc = libssh2_sftp_write(h, buffer.data() + sent, size_t(n - sent));
                    if (rc > 0)
                        sent += rc;
                    else if (rc == 0 || rc == LIBSSH2_ERROR_EAGAIN)
                        connection->waitSocket(deadline());
                    else
                        throw std::runtime_error("bare write failed");
                }
            }
            ::close(fd);
            retry([&] { return libssh2_sftp_close_handle(h); });
        });
    }
    void download(const std::string& remote, const std::string& local)
    {
        connection->perform([&] {
            auto* h = open(remote, LIBSSH2_FXF_READ);
            const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            std::vector<char> buffer(BareBuffer);
            for (;;) {
                const auto rc = libssh2_sftp_read(h, buffer.data(), buffer.size());
                if (rc == LIBSSH2_ERROR_EAGAIN) {
                    connection->waitSocket(deadline());
                    continue;
                }
                if (rc < 0)
                    throw std::runtime_error("bare read failed");
                if (rc == 0)
                    break;
                if (::write(fd, buffer.data(), size_t(rc)) != rc)
                    throw std::runtime_error("bare local write failed");
            }
            ::close(fd);
            retry([&] { return libssh2_sftp_close_handle(h); });
        });
    }
    void stop()
    {
        connection->perform([&] { retry([&] { return libssh2_sftp_shutdown(sftp); }); });
    }
};

// The stock child: connects to the server its arguments name (host, port, user, key) and runs
// the bare loops for each request "up\tLOCAL\tREMOTE" or "down\tREMOTE\tLOCAL", answering "done".
int serveStockBareLoops(char** arguments)
{
    auto connection = sessions::SshConnection::create(
        bench::optionsFor(arguments[0], std::atoi(arguments[1]), arguments[2], arguments[3]));
    connection->connect();
    BareLoops bare{connection};
    bare.start();
    const int served = bench::serveStockCipherRequests([&](const std::string& request) {
        const size_t first = request.find('\t');
        const size_t second = request.find('\t', first + 1);
        if (first == std::string::npos || second == std::string::npos)
            return std::string("a request the stock child does not know");
        const std::string way = request.substr(0, first);
        const std::string from = request.substr(first + 1, second - first - 1);
        const std::string to = request.substr(second + 1);
        if (way == "up")
            bare.upload(from, to);
        else
            bare.download(from, to);
        return std::string("done");
    });
    bare.stop();
    connection->close();
    return served;
}

} // namespace

int main(int argc, char** arguments)
{
    if (argc == 6 && std::string(arguments[1]) == bench::StockCipherChildFlag)
        return serveStockBareLoops(arguments + 2);
    const int rounds = int(bench::envNumber("OSTREL_SFTP_BENCH_ROUNDS", 3));
    testsupport::Sshd sshd;
    std::unique_ptr<testsupport::Dropbear> dropbear;
    if (testsupport::Dropbear::available())
        dropbear = std::make_unique<testsupport::Dropbear>();
    testsupport::TempDir folder("ostrel-sftp-bench");
    fs::permissions(folder.path(), fs::perms::all);
    const std::string local = (folder / "local.bin").string();
    const std::string remote = (folder / "remote.bin").string();
    const std::string back = (folder / "back.bin").string();
    makeFile(local);
    std::printf("%lld MiB over SFTP on loopback, median (lowest-highest) of %d rounds; machine load %s\n",
                (long long)(FileSize >> 20), rounds, bench::machineLoad().c_str());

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
        auto sftp = connection->openSftp();
        BareLoops bare{connection};
        bare.start();
        bench::StockCipherChild stock({fixture.host(), std::to_string(fixture.port()), fixture.user(), keyPath});
        const auto askStock = [&](const char* way, const std::string& from, const std::string& to) {
            if (stock.ask(std::string(way) + "\t" + from + "\t" + to) != "done") {
                std::fprintf(stderr, "the stock child's bare loop failed\n");
                std::exit(1);
            }
        };
        const auto client = std::dynamic_pointer_cast<sessions::SftpClient>(sftp);
        sessions::ParallelCopy wide(client, sessions::ParallelCopy::DefaultConnections);
        const auto engine = [&](sessions::SftpBatch::Way way) {
            const bool up = way == sessions::SftpBatch::Way::Upload;
            const std::vector<sessions::BatchFile> files{{up ? local : remote, up ? remote : back,
                                                          up ? std::nullopt : std::optional<int64_t>(FileSize), {}}};
            sessions::SftpBatch::run(*client, way, files, {}, {});
        };

        const std::string checking = server.knownHosts.empty()
                                       ? "-o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                                       : "-o UserKnownHostsFile=" + shellQuote(server.knownHosts)
                                             + " -o StrictHostKeyChecking=yes ";
        const std::string common = "-q -o BatchMode=yes " + checking + "-o IdentitiesOnly=yes -i "
                                 + shellQuote(keyPath) + " -P " + std::to_string(fixture.port()) + " ";
        const std::string target = fixture.user() + "@127.0.0.1";
        const auto sftpBatch = [&](const std::string& command) {
            const std::string batch = (folder / "batch").string();
            std::ofstream(batch) << command << "\n";
            mustSucceed("sftp " + common + "-b " + shellQuote(batch) + " " + shellQuote(target) + " >/dev/null");
        };

        // Each way of copying, both directions, in rounds that take turns, so a busy spell of
        // the shared machine weighs on all.
        struct Way {
            const char* name;
            std::function<void()> up, down;
            bool enabled = true;
            bench::Spread upTime{}, downTime{}, upCpu{}, downCpu{};
        };
        std::vector<Way> ways = {
            {"ours", [&] { sftp->upload(local, remote); }, [&] { sftp->download(remote, back); }},
            {"ours, engine", [&] { engine(sessions::SftpBatch::Way::Upload); },
             [&] { engine(sessions::SftpBatch::Way::Download); }},
            {"ours, 4 connections", [&] { wide.upload(local, remote, FileSize); },
             [&] { wide.download(remote, back, FileSize); }},
            {"bare libssh2, 4 MiB, stock", [&] { askStock("up", local, remote); },
             [&] { askStock("down", remote, back); }},
            {"bare libssh2, 4 MiB, our provider", [&] { bare.upload(local, remote); },
             [&] { bare.download(remote, back); }},
            {"sftp", [&] { sftpBatch("put " + local + " " + remote); }, [&] { sftpBatch("get " + remote + " " + back); }},
            {"scp", [&] { mustSucceed("scp " + common + shellQuote(local) + " " + shellQuote(target + ":" + remote)); },
             [&] { mustSucceed("scp " + common + shellQuote(target + ":" + remote) + " " + shellQuote(back)); }},
        };
        constexpr size_t OursCount = 3;    // the ways after these are the references
        if (&fixture != &sshd)
            ways.back().enabled = false;   // scp needs the server's own scp program
        if (const char* only = std::getenv("OSTREL_SFTP_BENCH_WAYS"))   // for profiling: "0,1" runs the first two
            for (size_t i = ways.size(); i-- > 0;)
                if (std::string(only).find(char('0' + i)) == std::string::npos)
                    ways[i].enabled = false;
        const auto timed = [&](const std::function<void()>& work, bench::Spread& time, bench::Spread& cpu) {
            cpu.values.push_back(bench::serverCpuOf(server.pid, [&] { time.values.push_back(seconds(work)); }));
        };
        for (int round = 0; round < rounds; ++round) {
            for (Way& way : ways) {
                if (!way.enabled)
                    continue;
                fs::remove(remote);
                timed(way.up, way.upTime, way.upCpu);
                timed(way.down, way.downTime, way.downCpu);
                if (fs::file_size(back) != uint64_t(FileSize) || fs::file_size(remote) != uint64_t(FileSize)) {
                    std::fprintf(stderr, "a copy by %s is incomplete\n", way.name);
                    return 1;
                }
            }
        }
        sftp->close();
        bare.stop();
        connection->close();

        const double mb = double(FileSize) / 1e6;
        const auto speed = [&](const bench::Spread& time) {
            bench::Spread out;
            for (const double t : time.values)
                out.values.push_back(mb / t);
            return out.text("%.1f");
        };
        std::printf("\n%s (%zu connections for the wide copy):\n", fixture.name().c_str(), wide.connectionCount());
        for (const Way& way : ways)
            if (way.enabled)
                std::printf("  %-34s up %s MB/s, server CPU %s s   down %s MB/s, server CPU %s s\n", way.name,
                            speed(way.upTime).c_str(), way.upCpu.text("%.2f").c_str(), speed(way.downTime).c_str(),
                            way.downCpu.text("%.2f").c_str());
        const char* const labels[OursCount][2] = {
            {"upload", "download"}, {"upload, engine", "download, engine"},
            {"upload, 4 connections", "download, 4 connections"}};
        for (size_t ours = 0; ours < OursCount; ++ours) {
            if (!ways[ours].enabled)
                continue;
            for (size_t i = OursCount; i < ways.size(); ++i) {
                if (!ways[i].enabled)
                    continue;
                report(fixture.name(), labels[ours][0], ways[ours].upTime.median(), ways[i].upTime.median(), ways[i].name);
                report(fixture.name(), labels[ours][1], ways[ours].downTime.median(), ways[i].downTime.median(),
                       ways[i].name);
            }
        }
        std::fflush(stdout);
    }
    std::printf("machine load at the end %s\n", bench::machineLoad().c_str());
    return 0;
}
