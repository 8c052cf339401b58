// SSH against a real sshd on loopback (testsupport::Sshd), beside OpenSSH's own `ssh` on the
// same server in the same run: the round trip of `true` on a kept connection (ssh through a
// ControlMaster connection) and the time from nothing to a first command's result (a fresh
// `ssh ... true`). Medians of several runs; a ratio below 1 means we are faster.

#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/SshClient.h"

#include "testsupport/Command.h"
#include "testsupport/Sshd.h"

#include "Summary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace ostrel;
using testsupport::shellQuote;

namespace {

double medianMillis(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

sessions::SshOptions optionsFor(const testsupport::Sshd& sshd)
{
    return testsupport::sshOptions(sshd);
}

void mustSucceed(const std::string& command)
{
    if (testsupport::runCommand(command).exitCode != 0) {
        std::fprintf(stderr, "reference command failed: %s\n", command.c_str());
        std::exit(1);
    }
}

void report(const char* name, double ours, double reference)
{
    std::printf("%-34s ours %8.2f ms   ssh %8.2f ms   ratio %.2f\n", name, ours, reference, ours / reference);
    ostrel::bench::summaryLine(name, std::string("ssh") + (std::string(name).find("kept") != std::string::npos
                                                              ? " through ControlMaster" : ""), reference / ours);
}

} // namespace

int main()
{
    testsupport::Sshd sshd;
    const std::string ssh = "ssh -q -T -o BatchMode=yes -o UserKnownHostsFile=" + shellQuote(sshd.knownHostsPath()) +
                            " -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -i " +
                            shellQuote(sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519)) + " -p " +
                            std::to_string(sshd.port()) + " " + shellQuote(sshd.user() + "@127.0.0.1");
    constexpr int Runs = 30;

    const double oursConnect = medianMillis(Runs, [&] {
        auto connection = sessions::SshConnection::create(optionsFor(sshd));
        connection->connect();
        connection->run("true", 30);
        connection->close();
    });
    const double sshConnect = medianMillis(Runs, [&] { mustSucceed(ssh + " true </dev/null"); });
    report("connect to first command", oursConnect, sshConnect);

    auto connection = sessions::SshConnection::create(optionsFor(sshd));
    connection->connect();
    const double oursExec = medianMillis(Runs * 3, [&] { connection->run("true", 30); });
    connection->close();

    const std::string control = "/tmp/ostrel-bench-ssh-" + std::to_string(::getpid());
    const std::string muxed = ssh + " -o ControlPath=" + shellQuote(control);
    mustSucceed(muxed + " -o ControlMaster=yes -o ControlPersist=60 -f -N </dev/null");
    const double sshExec = medianMillis(Runs * 3, [&] { mustSucceed(muxed + " true </dev/null"); });
    testsupport::runCommand(muxed + " -O exit 2>/dev/null");
    report("exec `true` on a kept connection", oursExec, sshExec);
    return 0;
}
