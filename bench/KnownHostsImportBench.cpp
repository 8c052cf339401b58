// Offering the host keys of a hashed known_hosts file for import, as the client import dialog
// does when it opens: 10,000 lines hashed by ssh-keygen -H, matched against 500 saved hosts.
// The outside reference is OpenSSH's own lookup, `ssh-keygen -F <host> -f <file>`, run once
// per saved host over the same file in the same run.
//
// Then trusting all 10,000 keys of the plain file in a vault of 10,000 clients, as the import
// does once they are ticked (the keys listed, then one vault edit with its save), beside
// OpenSSH reading and rewriting the same 10,000-key file (`ssh-keygen -H -f <copy>`).

#include "OstrelAppCore/Import/KnownHostsImport.h"
#include "OstrelAppCore/Session/AppSession.h"
#include "OstrelAppCore/Workspace/Workspace.h"
#include "OstrelData/SupabaseClient.h"
#include "OstrelPlatform/Crypto.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/VaultStore.h"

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

// Trusts every key of a plain known_hosts in a vault of `clients` clients; the seconds it took.
double trustAll(const testsupport::TempDir& dir, const std::string& plain, int clients, size_t& trusted)
{
    const auto db = std::make_shared<data::SupabaseClient>(data::SupabaseConfig("https://demo.invalid", "demo-key"));
    const data::Profile profile{data::Guid::random(), "ann@example.test", "Ann", std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt};
    const Bytes key(32, 0xa5);
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    core::AppSession session(db->config(), db, home, Bytes(32, 0x5a), core::AppSession::openVaultFile);
    auto data = std::make_shared<vault::VaultData>();
    for (int i = 0; i < clients; ++i) {
        data::ClientRow row;
        row.id = data::Guid::random();
        row.name = "h" + std::to_string(i);
        row.protocol = "ssh";
        row.host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        row.username = "admin";
        data->clients.push_back(std::move(row));
    }
    vault::VaultStore::create(core::AppSession::vaultPathFor(home, profile.userId), data, key,
                              security::KeyVault::newRecoveryKey());
    session.signInLocally(profile, std::nullopt, "owner", key);
    core::Workspace workspace(session, "bench");
    const auto none = [](const std::string&, int64_t, const std::string&, const std::string&) { return core::HostKeyCheck{}; };

    const auto start = Clock::now();
    const auto candidates = core::KnownHostsImport::candidates(core::KnownHostsImport::read(plain), {}, none);
    const auto listed = Clock::now();
    trusted = size_t(core::KnownHostsImport::run(candidates, workspace));
    std::printf("  read and listed %.3f s; the one vault edit %.3f s\n", seconds(listed - start),
                seconds(Clock::now() - listed));
    return seconds(Clock::now() - start);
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
    const std::string plain = (dir / "known_hosts.plain").string();
    std::filesystem::copy_file(path, plain);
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

    size_t trusted = 0;
    const double trusting = trustAll(dir, plain, Lines, trusted);
    const std::string rewritten = (dir / "known_hosts.rewritten").string();
    std::filesystem::copy_file(plain, rewritten);
    const auto rewriteStart = Clock::now();
    testsupport::runCommand("ssh-keygen -H -f " + testsupport::shellQuote(rewritten) + " >/dev/null 2>&1");
    const double rewrite = seconds(Clock::now() - rewriteStart);
    std::printf("trusting %zu keys in a vault of %d clients, one edit: %.3f s; ssh-keygen -H over the same file: %.3f s\n",
                trusted, Lines, trusting, rewrite);
    bench::summaryLine("known_hosts import: trust 10,000 keys in a vault of 10,000 clients", "ssh-keygen -H rewrite",
                       rewrite / trusting);
    return found == referenceFound && trusted == size_t(Lines) ? 0 : 1;
}
