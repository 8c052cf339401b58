// Reading an ssh config of 10,000 hosts into imported clients, as the client import dialog
// does when it opens. The outside reference is OpenSSH's own reader over the same file in the
// same run: `ssh -G <alias>` reads and resolves the whole file for one alias, so one run of it
// is the cost of one full read; ours resolves every alias of the file in one read. The two
// agree on host, user and port for a sample of the aliases.

#include "OstrelSessions/Import/SshConfigParser.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include "Summary.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Hosts = 10000;
constexpr int ReferenceRuns = 20;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string alias(int i)
{
    return "host" + std::to_string(i);
}

} // namespace

int main()
{
    testsupport::TempDir dir("ostrel-bench-ssh-config");
    const std::string path = (dir / "config").string();
    std::string text = "ServerAliveInterval 30\nHost *.corp\n  User corp\n";
    for (int i = 0; i < Hosts; ++i)
        text += "Host " + alias(i) + " " + alias(i) + ".corp\n  HostName 10." + std::to_string(i / 65536) + "."
            + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n  Port " + std::to_string(2000 + i % 1000)
            + "\n  IdentityFile ~/.ssh/id_%n\n" + (i % 3 == 0 ? "  User ops\n" : "");
    text += "Host *\n  User last\n  Port 22\n";
    std::ofstream(path) << text;
    const std::string home = dir.path().string();

    Clock::duration best = Clock::duration::max();
    std::vector<sessions::ImportedClient> clients;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        clients = sessions::SshConfigParser::parse(text, home);
        best = std::min(best, Clock::now() - start);
    }

    // The reference, and the agreement check over the aliases it read.
    int disagreements = 0;
    const auto start = Clock::now();
    for (int run = 0; run < ReferenceRuns; ++run) {
        const int index = run * (2 * Hosts / ReferenceRuns) + (run % 2);
        const auto result = testsupport::runCommand("HOME=" + testsupport::shellQuote(home) + " ssh -G -F "
                                                    + testsupport::shellQuote(path) + " " + clients[index].name
                                                    + " </dev/null 2>/dev/null");
        std::map<std::string, std::string> values;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);)
            if (const auto space = line.find(' '); space != std::string::npos)
                values.emplace(line.substr(0, space), line.substr(space + 1));
        const auto& client = clients[index];
        if (values["hostname"] != client.host || values["user"] != client.username.value_or("")
            || values["port"] != std::to_string(client.port)) {
            ++disagreements;
            std::fprintf(stderr, "%s: ssh -G says %s@%s:%s\n", client.name.c_str(), values["user"].c_str(),
                         values["hostname"].c_str(), values["port"].c_str());
        }
    }
    const double reference = seconds(Clock::now() - start) / ReferenceRuns;

    std::printf("ssh config of %d Host blocks (%zu bytes), %zu clients read\n", Hosts, text.size(), clients.size());
    std::printf("  SshConfigParser.parse, every alias: %.3f s\n", seconds(best));
    std::printf("  ssh -G, one alias (mean of %d):    %.3f s\n", ReferenceRuns, reference);
    std::printf("  target: under 0.5 s: %s; agreement with ssh -G: %d of %d differ\n",
                seconds(best) < 0.5 ? "met" : "missed", disagreements, ReferenceRuns);
    bench::summaryLine("ssh config read (10,000 hosts, every alias)", "ssh -G (one alias)", reference / seconds(best));
    return disagreements == 0 && clients.size() == 2 * Hosts ? 0 : 1;
}
