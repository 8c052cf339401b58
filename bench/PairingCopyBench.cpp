// A vault copy between two processes over loopback, beside OpenSSH's scp of the same bytes to
// the sshd fixture in the same run: a generated vault document of 1, 32 and 128 MiB, MB/s of
// both and their ratio (above 1 means we are faster), and each side's peak resident memory.
// Our time is the receiving side's whole receive (connect, handshake, contents, check); scp's
// is the whole command, with the copy written to /dev/null. The sending side allows at once.
//
//   PairingCopy_bench                 runs the comparison
//   PairingCopy_bench send BYTES      (child) offers a document of about BYTES
//   PairingCopy_bench receive PIN PORT (child) receives it

#include "OstrelPairing/TransferDestination.h"
#include "OstrelPairing/TransferOrigin.h"

#include "testsupport/ChildProcess.h"
#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

using Clock = std::chrono::steady_clock;
using namespace ostrel;
using namespace ostrel::pairing;
using testsupport::shellQuote;

namespace {

// A vault document of many small records, as a long-used vault's history makes it.
std::string document(size_t bytes)
{
    std::string json;
    json.reserve(bytes + 4096);   // grown in place, so making it never holds two copies
    json = R"({"version":1,"created":"2024-01-01T00:00:00Z","folders":[],"clients":[)";
    for (int i = 0; i < 50; ++i)
        json += std::string(i ? "," : "") + R"({"id":"00000000-0000-4000-8000-)" + std::to_string(100000000000 + i)
            + R"(","name":"host )" + std::to_string(i) + R"(","protocol":"ssh","host":"10.0.0.)" + std::to_string(i) + "\"}";
    json += R"(],"favorites":[],"snippets":[],"accounts":[],"history":[)";
    for (int64_t i = 0; json.size() + 200 < bytes; ++i)
        json += std::string(i ? "," : "") + R"({"id":"00000000-0000-4000-8000-)" + std::to_string(200000000000 + i)
            + R"(","command":"ssh deploy@10.0.0.7 'systemctl restart app-)" + std::to_string(i)
            + R"('","at":"2024-05-06T07:08:09Z","exitCode":0})";
    json += "]}";
    return json;
}

long peakKilobytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TransferOptions loopback()
{
    TransferOptions o;
    o.allowLoopback = true;
    o.port = 0;
    o.autoTick = false;
    o.announce = false;
    o.pinLife = 600;
    return o;
}

int send(size_t bytes)
{
    auto contents = std::make_shared<std::string>(document(bytes));
    auto origin = TransferOrigin::make([contents]() mutable {
        TransferContents out{std::move(*contents), 1};
        return out;
    }, "account", "Sender", loopback());
    origin->setOnApprovalRequested([weak = std::weak_ptr(origin)](ApprovalRequest) {
        if (const auto self = weak.lock())
            self->allow();
    });
    origin->start();
    std::printf("pin %s port %d\n", origin->pinText().c_str(), origin->port());
    std::fflush(stdout);
    const auto outcome = origin->waitForCompletion();
    std::printf("outcome %d rss %ld\n", int(outcome.state), peakKilobytes());
    std::fflush(stdout);
    origin->dispose();
    return 0;
}

int receive(const std::string& pin, int port)
{
    const auto start = Clock::now();
    const auto receipt = TransferDestination::receive({"127.0.0.1", port, pin, "account", "Receiver", std::nullopt}, loopback());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("received %zu seconds %.6f rss %ld\n", receipt->contents().size(), seconds, peakKilobytes());
    std::fflush(stdout);
    return 0;
}

std::string field(const std::string& log, const std::string& name)
{
    const size_t at = log.find(name + " ");
    if (at == std::string::npos)
        return "";
    const size_t from = at + name.size() + 1;
    return log.substr(from, log.find_first_of(" \n", from) - from);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string self = argv[0];
    if (argc == 3 && std::string(argv[1]) == "send")
        return send(std::stoul(argv[2]));
    if (argc == 4 && std::string(argv[1]) == "receive")
        return receive(argv[2], std::stoi(argv[3]));

    testsupport::Sshd sshd;
    testsupport::TempDir folder("ostrel-copy-bench");
    const std::string scp = "scp -q -o BatchMode=yes -o UserKnownHostsFile=" + shellQuote(sshd.knownHostsPath())
        + " -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -i "
        + shellQuote(sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519)) + " -P " + std::to_string(sshd.port()) + " ";
    for (const size_t mib : {1, 32, 128}) {
        const size_t bytes = mib << 20;
        testsupport::ChildProcess sender({self, "send", std::to_string(bytes)});
        const auto offered = sender.waitForLog([](const std::string& t) { return t.find('\n') != std::string::npos; },
                                               std::chrono::seconds(60));
        if (!offered || field(*offered, "pin").empty()) {
            std::fprintf(stderr, "the sender did not start: %s\n", sender.log().c_str());
            return 1;
        }
        testsupport::ChildProcess receiver({self, "receive", field(*offered, "pin"), field(*offered, "port")});
        const auto got = receiver.waitForLog([](const std::string& t) { return t.find("received") != std::string::npos; },
                                             std::chrono::seconds(300));
        const auto done = sender.waitForLog([](const std::string& t) { return t.find("outcome") != std::string::npos; },
                                            std::chrono::seconds(60));
        if (!got || !done) {
            std::fprintf(stderr, "the copy did not finish: %s / %s\n", receiver.log().c_str(), sender.log().c_str());
            return 1;
        }
        const double size = std::stod(field(*got, "received"));
        const double ours = std::stod(field(*got, "seconds"));

        const std::string file = (folder / ("doc-" + std::to_string(mib))).string();
        std::ofstream(file, std::ios::binary) << document(bytes);
        // Into /dev/null: ours keeps the copy in memory, so neither side writes a file.
        const std::string target = sshd.user() + "@127.0.0.1:/dev/null";
        const auto start = Clock::now();
        if (testsupport::runCommand(scp + shellQuote(file) + " " + shellQuote(target)).exitCode != 0) {
            std::fprintf(stderr, "scp failed\n");
            return 1;
        }
        const double reference = std::chrono::duration<double>(Clock::now() - start).count();
        const double mb = size / 1e6;
        std::printf("%4zu MiB  ours %8.1f MB/s   scp %8.1f MB/s   ratio %.2f   peak: sender %6.1f MiB, receiver %6.1f MiB\n",
                    mib, mb / ours, mb / reference, reference / ours, std::stod(field(*done, "rss")) / 1024,
                    std::stod(field(*got, "rss")) / 1024);
    }
    return 0;
}
