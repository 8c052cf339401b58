// Reading an ssh config of 10,000 hosts into imported clients, as the client import dialog
// does when it opens, in each of the shapes that once made every alias meet every pattern of
// the file: plain blocks, a literal and a wildcard in every block, blocks of stars none of the
// aliases has, wildcards that each match one alias, and one Host line of every alias. The
// outside reference is OpenSSH's own reader over the same file in the same run: `ssh -G
// <alias>` reads and resolves the whole file for one alias, so one run of it is the cost of
// one full read; ours resolves every alias of the file in one read. The two agree on host,
// user and port for a sample of the aliases. Target: every shape within 2 s.

#include "OstrelSessions/Import/SshConfigParser.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include "Summary.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Hosts = 10000;
constexpr int ReferenceRuns = 10;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

std::string blocks(const std::function<std::string(const std::string&)>& block)
{
    std::string text;
    for (int i = 0; i < Hosts; ++i)
        text += block(std::to_string(i));
    return text;
}

struct Shape {
    const char* name;
    std::string text;
};

std::vector<Shape> shapes()
{
    return {
        {"plain blocks", "ServerAliveInterval 30\nHost *.corp\n  User corp\n" + blocks([](const std::string& i) {
             const int n = std::stoi(i);
             return "Host host" + i + " host" + i + ".corp\n  HostName 10." + std::to_string(n / 65536) + "."
                 + std::to_string(n / 256 % 256) + "." + std::to_string(n % 256) + "\n  Port "
                 + std::to_string(2000 + n % 1000) + "\n  IdentityFile ~/.ssh/id_%n\n" + (n % 3 == 0 ? "  User ops\n" : "");
         }) + "Host *\n  User last\n  Port 22\n"},
        {"Host hI *.dI", blocks([](const std::string& i) { return "Host h" + i + " *.d" + i + "\n  User u" + i + "\n"; })},
        {"Host hI *a*b*c*d*e*f*g*",
         blocks([](const std::string& i) { return "Host h" + i + " *a*b*c*d*e*f*g*\n  User u" + i + "\n"; })},
        {"Host x.dI, then *.dI !y.dI", blocks([](const std::string& i) {
             return "Host x.d" + i + "\n  Port 1" + i.substr(0, 3) + "\nHost *.d" + i + " !y.d" + i + "\n  User u" + i + "\n";
         })},
        {"one Host line of 10,000 aliases",
         "Host" + blocks([](const std::string& i) { return " h" + i; }) + "\n  User all\nHost h7*\n  Port 7\n"},
    };
}

} // namespace

int main()
{
    testsupport::TempDir dir("ostrel-bench-ssh-config");
    const std::string path = (dir / "config").string();
    const std::string home = dir.path().string();
    int failures = 0;
    std::printf("ssh config reads of %d hosts; machine load %s\n", Hosts, bench::machineLoad().c_str());
    for (const auto& shape : shapes()) {
        std::ofstream(path, std::ios::trunc) << shape.text;
        Clock::duration best = Clock::duration::max();
        std::vector<sessions::ImportedClient> clients;
        for (int round = 0; round < 3; ++round) {
            const auto start = Clock::now();
            clients = sessions::SshConfigParser::parse(shape.text, home);
            best = std::min(best, Clock::now() - start);
        }

        // The reference, and the agreement check over the aliases it read.
        int disagreements = 0;
        const auto start = Clock::now();
        for (int run = 0; run < ReferenceRuns; ++run) {
            const auto& client = clients[static_cast<size_t>(run) * clients.size() / ReferenceRuns + static_cast<size_t>(run % 2)];
            const auto result = testsupport::runCommand("HOME=" + testsupport::shellQuote(home) + " ssh -G -F "
                                                        + testsupport::shellQuote(path) + " "
                                                        + testsupport::shellQuote(client.name) + " </dev/null 2>/dev/null");
            std::map<std::string, std::string> values;
            std::istringstream lines(result.output);
            for (std::string line; std::getline(lines, line);)
                if (const auto space = line.find(' '); space != std::string::npos)
                    values.emplace(line.substr(0, space), line.substr(space + 1));
            if (values["hostname"] != client.host || values["user"] != client.username.value_or(values["user"])
                || values["port"] != std::to_string(client.port)) {
                ++disagreements;
                std::fprintf(stderr, "%s: ssh -G says %s@%s:%s\n", client.name.c_str(), values["user"].c_str(),
                             values["hostname"].c_str(), values["port"].c_str());
            }
        }
        const double reference = seconds(Clock::now() - start) / ReferenceRuns;
        const bool met = seconds(best) < 2.0;
        failures += disagreements + (met ? 0 : 1);
        std::printf("%s (%zu bytes, %zu clients)\n", shape.name, shape.text.size(), clients.size());
        std::printf("  SshConfigParser.parse, every alias: %.3f s\n", seconds(best));
        std::printf("  ssh -G, one alias (mean of %d):    %.3f s\n", ReferenceRuns, reference);
        std::printf("  target: under 2 s: %s; agreement with ssh -G: %d of %d differ\n", met ? "met" : "missed",
                    disagreements, ReferenceRuns);
        bench::summaryLine(std::string("ssh config read, ") + shape.name + " (every alias)", "ssh -G (one alias)",
                           reference / seconds(best));
    }
    return failures == 0 ? 0 : 1;
}
