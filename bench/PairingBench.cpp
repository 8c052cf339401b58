// The vault copy's key exchange and handshake, beside OpenSSH in the same run: one side's
// whole exchange (both rounds and the keying material) against the price of its
// exponentiations at `openssl speed ffdh3072`'s rate, and a loopback handshake to the first
// sealed frame (the destination's progress reaching the question) against a fresh
// `ssh ... true` to the sshd fixture. Medians of several runs; a ratio below 1 means we are
// faster.

#include "OstrelPairing/Pake.h"
#include "OstrelPairing/TransferDestination.h"
#include "OstrelPairing/TransferOrigin.h"

#include "testsupport/Command.h"
#include "testsupport/Sshd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace ostrel;
using namespace ostrel::pairing;
using testsupport::shellQuote;

namespace {

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

double millisSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One origin and one destination exchange, each side's own calls timed apart.
std::pair<double, double> exchangeOnce()
{
    Pake origin(true, "K7MP2QXZ", nullptr, PakeGroup::nist3072());
    Pake destination(false, "K7MP2QXZ", nullptr, PakeGroup::nist3072());
    double o = 0, d = 0;
    auto timed = [](double& total, const auto& step) {
        const auto start = Clock::now();
        step();
        total += millisSince(start);
    };
    Bytes d1, o1, d2, o2;
    timed(d, [&] { d1 = destination.createRound1(); });
    timed(o, [&] { o1 = origin.createRound1(); });
    timed(d, [&] { destination.validateRound1(o1); d2 = destination.createRound2(); });
    timed(o, [&] { origin.validateRound1(d1); o2 = origin.createRound2(); origin.validateRound2(d2); });
    timed(d, [&] { destination.validateRound2(o2); destination.keyingMaterial(); });
    timed(o, [&] { origin.keyingMaterial(); });
    return {o, d};
}

// `openssl speed ffdh3072`: operations a second, printed as it reports them.
double ffdhOpsPerSecond()
{
    const auto run = testsupport::runCommand("openssl speed -seconds 3 ffdh3072 2>/dev/null");
    std::printf("%s", run.output.c_str());
    const std::regex line(R"(3072 bits ffdh\s+([0-9.]+)s\s+([0-9.]+))");
    std::smatch m;
    if (!std::regex_search(run.output, m, line))
        return 0;
    return std::stod(m[2]);
}

double handshakeOnce()
{
    TransferOptions options;
    options.allowLoopback = true;
    options.port = 0;
    options.autoTick = false;
    options.announce = false;
    auto origin = TransferOrigin::make([] { return TransferContents{"{}", 0}; }, "account", "Origin", options);
    origin->start();
    platform::CancelSource cancel;
    std::promise<void> asked;
    auto askedFuture = asked.get_future();
    const auto start = Clock::now();
    auto running = std::async(std::launch::async, [&] {
        try {
            TransferDestination::receive({"127.0.0.1", origin->port(), origin->pinText(), "account", "Dest", std::nullopt},
                                         options, [&](TransferProgress p) {
                                             if (p.phase == TransferPhase::waitingForAllow)
                                                 asked.set_value();
                                         }, cancel.token());
        } catch (const std::exception&) {
        }
    });
    askedFuture.wait();
    const double took = millisSince(start);
    cancel.cancel();
    running.get();
    origin->dispose();
    return took;
}

} // namespace

int main()
{
    constexpr int Runs = 21;
    const double opsPerSecond = ffdhOpsPerSecond();
    exchangeOnce();   // the group's constants and Montgomery form are made once, before timing
    std::vector<double> originTimes, destinationTimes;
    for (int i = 0; i < Runs; ++i) {
        const auto [o, d] = exchangeOnce();
        originTimes.push_back(o);
        destinationTimes.push_back(d);
    }
    // Per side: four secret exponentiations in round 1, two in round 2, two for the keying
    // material, and for each of the peer's three proofs an order check and a double
    // exponentiation, counted as two: 17.
    constexpr int Exponentiations = 17;
    const double budget = opsPerSecond > 0 ? Exponentiations * 1000.0 / opsPerSecond * 1.1 : 0;
    std::printf("\nreference: openssl ffdh3072 %.1f op/s, so %d exponentiations + 10%% = %.2f ms\n", opsPerSecond,
                Exponentiations, budget);
    std::printf("%-34s ours %8.2f ms   budget %8.2f ms   ratio %.2f\n", "origin's whole exchange", median(originTimes),
                budget, budget > 0 ? median(originTimes) / budget : 0.0);
    std::printf("%-34s ours %8.2f ms   budget %8.2f ms   ratio %.2f\n", "destination's whole exchange",
                median(destinationTimes), budget, budget > 0 ? median(destinationTimes) / budget : 0.0);

    std::vector<double> handshakes;
    for (int i = 0; i < Runs; ++i)
        handshakes.push_back(handshakeOnce());

    testsupport::Sshd sshd;
    const std::string ssh = "ssh -q -T -o BatchMode=yes -o UserKnownHostsFile=" + shellQuote(sshd.knownHostsPath())
        + " -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -i "
        + shellQuote(sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519)) + " -p " + std::to_string(sshd.port()) + " "
        + shellQuote(sshd.user() + "@127.0.0.1") + " true </dev/null";
    std::vector<double> sshTimes;
    for (int i = 0; i < Runs; ++i) {
        const auto start = Clock::now();
        if (testsupport::runCommand(ssh).exitCode != 0) {
            std::fprintf(stderr, "reference command failed: %s\n", ssh.c_str());
            return 1;
        }
        sshTimes.push_back(millisSince(start));
    }
    std::printf("%-34s ours %8.2f ms   ssh %8.2f ms   ratio %.2f\n", "handshake to the first sealed frame",
                median(handshakes), median(sshTimes), median(handshakes) / median(sshTimes));
    return 0;
}
