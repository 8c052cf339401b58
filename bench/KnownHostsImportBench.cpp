// Offering the host keys of a hashed known_hosts file for import, as the client import dialog
// does on the main thread when it opens: 10,000 lines hashed by ssh-keygen -H, matched against
// 500 saved hosts. The outside reference is OpenSSH's own lookup, `ssh-keygen -F <host> -f
// <file>`, run once per saved host over the same file in the same run.

#include "OstrelAppCore/Import/KnownHostsImport.h"
#include "OstrelPlatform/Crypto.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include "Summary.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Lines = 10000;
constexpr int SavedHosts = 500;

std::string keyLine(int i)
{
    std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
    for (int b = 0; b < 32; ++b)
        blob.push_back(static_cast<char>(i * 31 + b));
    return "ssh-ed25519 " + platform::Crypto::base64(asBytes(blob));
}

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main()
{
    testsupport::TempDir dir("ostrel-bench-known-hosts");
    const std::string path = (dir / "known_hosts").string();
    {
        std::ofstream out(path);
        for (int i = 0; i < Lines; ++i)
            out << (i % 4 == 0 ? "[host" + std::to_string(i) + ".example]:2222" : "host" + std::to_string(i) + ".example")
                << " " << keyLine(i) << "\n";
    }
    if (testsupport::runCommand("ssh-keygen -H -f " + testsupport::shellQuote(path) + " >/dev/null 2>&1").exitCode != 0) {
        std::fprintf(stderr, "ssh-keygen -H failed\n");
        return 1;
    }
    // Every tenth saved host is in the file; the others are not.
    std::vector<std::pair<std::string, int64_t>> saved;
    for (int i = 0; i < SavedHosts; ++i) {
        const int line = i % 10 == 0 ? i * 20 : Lines + i;
        saved.emplace_back("host" + std::to_string(line) + ".example", line % 4 == 0 ? 2222 : 22);
    }
    const auto allNew = [](const std::string&, int64_t, const std::string&, const std::string&) { return core::HostKeyCheck{}; };

    const auto entries = core::KnownHostsImport::read(path);
    Clock::duration best = Clock::duration::max();
    size_t found = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        const auto entriesNow = core::KnownHostsImport::read(path);
        found = core::KnownHostsImport::candidates(entriesNow, saved, allNew).size();
        best = std::min(best, Clock::now() - start);
    }

    size_t referenceFound = 0;
    const auto start = Clock::now();
    for (const auto& [host, port] : saved) {
        const std::string name = port == 22 ? host : "[" + host + "]:" + std::to_string(port);
        const auto result = testsupport::runCommand("ssh-keygen -F " + testsupport::shellQuote(name) + " -f "
                                                    + testsupport::shellQuote(path) + " 2>/dev/null");
        referenceFound += result.output.find("found") != std::string::npos ? 1 : 0;
    }
    const auto reference = Clock::now() - start;

    std::printf("known_hosts of %d hashed lines (%zu read), %d saved hosts\n", Lines, entries.size(), SavedHosts);
    std::printf("  KnownHostsImport.candidates: %.3f s, %zu candidates\n", seconds(best), found);
    std::printf("  ssh-keygen -F loop:          %.3f s, %zu hosts found\n", seconds(reference), referenceFound);
    std::printf("  target: ahead of the loop and under 0.5 s: %s\n",
                best < reference && seconds(best) < 0.5 ? "met" : "missed");
    bench::summaryLine("known_hosts import candidates (10,000 hashed lines, 500 hosts)", "ssh-keygen -F loop",
                       seconds(reference) / seconds(best));
    return found == referenceFound ? 0 : 1;
}
