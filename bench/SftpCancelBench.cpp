// How long a cancelled download takes to end on a server that has stopped answering, over four
// connections of one sign-in (the copy's way for large files): OpenSSH's sftp-server behind the
// test relay stops itself at the source's open, every session process is then stopped (SIGSTOP)
// and the copy cancelled. The promise is within 2 s every time, so the figure is the worst of
// the rounds (50 unless OSTREL_SFTP_CANCEL_ROUNDS says), with the median beside it.
//
// The reference, in the same rounds on the same server: OpenSSH's `sftp` getting the same file
// and interrupted the same way (SIGINT once the relay stopped and every session was stopped).
// It waits for the server's answers to what it sent, so on a stopped server it does not end by
// itself; it is given ReferenceCap and counted as that, then let go. The ratio is the
// reference's worst over ours (above 1: ours ends sooner).

#include "OstrelSessions/Sftp/ParallelCopy.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/SshClient.h"

#include "OstrelPlatform/CancelToken.h"
#include "OstrelPlatform/Error.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/SftpRelay.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include "Summary.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace ostrel;
namespace fs = std::filesystem;

namespace {

constexpr int Open = 3;     // the SFTP open request, where the relay stops
constexpr auto ReferenceCap = 3s;

std::shared_ptr<sessions::SftpClient> clientOf(const testsupport::Sshd& sshd)
{
    sessions::SshOptions options = testsupport::sshOptions(sshd);
    options.operationTimeout = 30;
    auto connection = sessions::SshConnection::create(std::move(options));
    connection->connect();
    return sessions::SftpClient::open(connection);
}

// Seconds from the cancel to the download's return, or nothing when the round went wrong.
std::optional<double> oursOnce(testsupport::Sshd& server, const fs::path& folder, int64_t size)
{
    const std::string marker = (folder / "stopped").string();
    fs::remove(marker);
    fs::remove(folder / "here");
    auto client = clientOf(server);
    std::optional<sessions::ParallelCopy> wide;
    wide.emplace(client, 4);
    if (wide->connectionCount() != 4u) {
        std::fprintf(stderr, "four connections were not opened\n");
        return std::nullopt;
    }
    platform::CancelSource cancel;
    bool reached = false;
    Clock::time_point cancelledAt{};
    std::thread canceller([&] {
        reached = testsupport::appearsSoon(marker);
        server.signalSessions(SIGSTOP);
        cancelledAt = Clock::now();
        cancel.cancel();
    });
    bool cancelled = false;
    try {
        wide->download((folder / "source").string(), (folder / "here").string(), size, {}, cancel.token());
    } catch (const CancelledError&) {
        cancelled = true;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the download failed: %s\n", error.what());
    }
    const auto returned = Clock::now();
    canceller.join();
    server.signalSessions(SIGCONT);
    wide.reset();
    client->close();
    client->connection()->close();
    if (!reached || !cancelled)
        return std::nullopt;
    return std::chrono::duration<double>(returned - cancelledAt).count();
}

// Seconds from the interrupt to `sftp`'s end, ReferenceCap when it did not end by then.
std::optional<double> referenceOnce(testsupport::Sshd& server, const fs::path& folder)
{
    const std::string marker = (folder / "stopped").string();
    fs::remove(marker);
    const std::string batch = (folder / "batch").string();
    std::ofstream(batch) << "get " << (folder / "source").string() << " " << (folder / "there").string() << "\n";
    testsupport::ChildProcess sftp({"/usr/bin/sftp", "-q", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=/dev/null",
                                    "-o", "StrictHostKeyChecking=no", "-o", "IdentitiesOnly=yes", "-i",
                                    server.clientKeyPath(testsupport::SshKeyKind::Ed25519), "-P",
                                    std::to_string(server.port()), "-b", batch, server.user() + "@127.0.0.1"});
    if (!testsupport::appearsSoon(marker))
        return std::nullopt;
    server.signalSessions(SIGSTOP);
    const auto interrupted = Clock::now();
    ::kill(sftp.pid(), SIGINT);
    double took = std::chrono::duration<double>(ReferenceCap).count();
    while (Clock::now() - interrupted < ReferenceCap) {
        if (!sftp.isRunning()) {
            took = std::chrono::duration<double>(Clock::now() - interrupted).count();
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    server.signalSessions(SIGCONT);
    return took;
}

} // namespace

int main()
{
    if (!testsupport::sftpRelayAvailable()) {
        std::puts("needs OpenSSH's sftp-server at /usr/lib/openssh/sftp-server");
        return 0;
    }
    const size_t rounds = bench::envNumber("OSTREL_SFTP_CANCEL_ROUNDS", 50);
    testsupport::TempDir dir("ostrel-cancel-bench");
    fs::permissions(dir.path(), fs::perms::all);
    // Large enough for four connections; sparse, since the copy stops before its first read.
    const int64_t size = sessions::ParallelCopy::RangeSize * 12;
    std::ofstream(dir / "source", std::ios::binary).close();
    fs::resize_file(dir / "source", uint64_t(size));
    const auto server = testsupport::serverHolding(dir.path().string(), {Open, "/source", (dir / "stopped").string()});

    bench::Spread ours, reference;
    size_t wrong = 0;
    std::printf("machine load: %s\n", bench::machineLoad().c_str());
    for (size_t round = 0; round < rounds; ++round) {
        if (const auto took = oursOnce(*server, dir.path(), size))
            ours.values.push_back(*took);
        else
            ++wrong;
        if (const auto took = referenceOnce(*server, dir.path()))
            reference.values.push_back(*took);
    }
    std::printf("machine load: %s\n", bench::machineLoad().c_str());
    if (ours.empty() || reference.empty()) {
        std::fprintf(stderr, "no round ended as it should\n");
        return 1;
    }
    std::printf("cancel of a download on four connections, stopped server, %zu rounds (%zu went wrong):\n",
                ours.values.size(), wrong);
    std::printf("  ours:           worst %.3f s, median %.3f s, best %.3f s\n", ours.high(), ours.median(), ours.low());
    std::printf("  OpenSSH sftp:   worst %.3f s, median %.3f s (interrupted; counted as %.0f s when it did not end)\n",
                reference.high(), reference.median(), std::chrono::duration<double>(ReferenceCap).count());
    bench::summaryLine("SFTP cancel on a stopped server, 4 connections, worst of " + std::to_string(rounds),
                       "OpenSSH sftp get interrupted (SIGINT)", reference.high() / ours.high());
    return wrong == 0 && ours.high() < 2.0 ? 0 : 1;
}
