// Opening and saving a large vault (10,000 clients, 50,000 history rows, 100,000 audit
// entries) through VaultStore, against the command-line tools doing the same work on the same
// JSON text in the same run: `gzip -1 | openssl enc -chacha20` and `sync` for a save, `openssl
// enc -d | gzip -d` for an open. The reference gets the JSON text for free, so our times
// include serialising and parsing that it skips; both are printed. Peak memory is the
// process's high-water mark (ours) and the largest child's (the tools). The Argon2id key
// derivation is timed apart: a save never runs it and an open runs it once per sign-in.

#include "OstrelPlatform/Crypto.h"
#include "OstrelSecurity/KeyVault.h"
#include "OstrelVault/AuditLog.h"
#include "OstrelVault/VaultStore.h"

#include "Summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::data;
using namespace ostrel::vault;
namespace fs = std::filesystem;

namespace {

double seconds(const std::function<void()>& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of five runs.
double median(const std::function<void()>& work)
{
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i)
        runs.push_back(seconds(work));
    std::sort(runs.begin(), runs.end());
    return runs[2];
}

long peakKib(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_maxrss;
}

// Runs the reference commands from a process forked before the vault is built, so the tools'
// peak memory is not mixed up with the large process they would otherwise be forked from.
class Runner {
public:
    Runner()
    {
        int toChild[2], toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0)
            std::exit(1);
        if (::fork() == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            FILE* in = ::fdopen(toChild[0], "r");
            char line[4096];
            while (std::fgets(line, sizeof line, in)) {
                const int status = std::system(line);
                const std::string reply = fmt::format("{} {}\n", status, peakKib(RUSAGE_CHILDREN));
                if (::write(toParent[1], reply.data(), reply.size()) < 0)
                    break;
            }
            std::_Exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        m_out = toChild[1];
        m_in = ::fdopen(toParent[0], "r");
    }
    // The largest child's peak memory so far, in KiB.
    long run(const std::string& command)
    {
        const std::string line = command + "\n";
        int status = -1;
        long kib = 0;
        if (::write(m_out, line.data(), line.size()) < 0 || std::fscanf(m_in, "%d %ld", &status, &kib) != 2
            || status != 0) {
            fmt::print(stderr, "reference command failed: {}\n", command);
            std::exit(1);
        }
        return kib;
    }

private:
    int m_out = -1;
    FILE* m_in = nullptr;
};

std::shared_ptr<VaultData> bigVault()
{
    auto vault = std::make_shared<VaultData>();
    const Timestamp start = *Timestamp::parse("2024-01-01T08:00:00+01:00");
    for (int i = 0; i < 10000; ++i) {
        ClientRow client;
        client.id = Guid::random();
        client.name = fmt::format("db-{} (caf\xC3\xA9 cluster)", i);
        client.protocol = "ssh";
        client.host = fmt::format("host-{}.example.internal", i);
        client.port = 22;
        client.username = "deploy";
        client.credentialId = Guid::random();
        client.options = JSONValue::obj({{"auth", "key"}, {"keepalive", 30}, {"startup_command", "cd /srv && exec $SHELL -l"}});
        vault->clients.push_back(client);
        vault->secrets[*client.credentialId] = fmt::format(R"({{"password":"pw-{}-+/=","private_key":""}})", i);
        vault->stamps["client:" + client.id.description()] = start.addingSeconds(i);
    }
    for (int i = 0; i < 50000; ++i)
        vault->history.push_back(HistoryRow{i + 1, vault->clients[i % 10000].id,
                                            fmt::format("grep -R \"needle {}\" /var/log | tail -n 50", i), i % 3,
                                            start.addingSeconds(i * 7.25)});
    for (int i = 0; i < 100000; ++i)
        vault->audit.push_back(AuditLog::next(vault->audit, Guid::empty, Guid::random(), "session", "session.connect",
                                              fmt::format("host-{}", i % 10000),
                                              JSONValue::obj({{"port", 22}, {"ok", true}}), "bench-host",
                                              start.addingSeconds(i * 3.5)));
    return vault;
}

} // namespace

int main()
{
    const fs::path folder = fs::temp_directory_path() / fmt::format("ostrel-vault-bench-{}", getpid());
    fs::create_directories(folder);
    const fs::path path = folder / "vault.ovault";

    Runner runner;
    long referenceKib = 0;
    Bytes vaultKey;
    const double derive = seconds([&] {
        vaultKey = security::KeyVault::derive("person@example.com", "correct horse battery staple",
                                              security::KdfParams::current)
                       .vaultKey;
    });

    auto data = bigVault();
    const long builtKib = peakKib(RUSAGE_SELF);
    std::string json;
    const double toJson = median([&] { json = data->toJson(); });
    auto store = VaultStore::create(path, data, vaultKey, security::KeyVault::newRecoveryKey());
    const double save = median([&] { store->save(); });
    const long savedKib = peakKib(RUSAGE_SELF);
    std::shared_ptr<VaultStore> opened;
    const double open = median([&] { opened = VaultStore::open(path, vaultKey); });
    const long openedKib = peakKib(RUSAGE_SELF);
    if (!opened || opened->data()->audit.size() != 100000 || !AuditLog::verify(opened->data()->audit).checked) {
        fmt::print(stderr, "the reopened vault is not the one saved\n");
        return 1;
    }
    opened.reset();

    // The reference: the same JSON text through the command-line tools.
    const fs::path jsonPath = folder / "vault.json";
    std::ofstream(jsonPath, std::ios::binary) << json;
    const std::string key = platform::Crypto::hexLower(platform::Crypto::randomBytes(32));
    const std::string iv = platform::Crypto::hexLower(platform::Crypto::randomBytes(16));
    const fs::path sealed = folder / "vault.json.gz.enc";
    const double referenceSave = median([&] {
        referenceKib = runner.run(fmt::format("gzip -1 -c '{}' | openssl enc -chacha20 -K {} -iv {} -out '{}' && sync '{}'",
                          jsonPath.string(), key, iv, sealed.string(), sealed.string()));
    });
    const double referenceOpen = median([&] {
        referenceKib = runner.run(fmt::format("openssl enc -d -chacha20 -K {} -iv {} -in '{}' | gzip -d -c > '{}'", key, iv,
                          sealed.string(), (folder / "back.json").string()));
    });

    fmt::print("vault: 10000 clients, 50000 history rows, 100000 audit entries; JSON {:.1f} MB, file {:.1f} MB\n",
               json.size() / 1e6, fs::file_size(path) / 1e6);
    fmt::print("key derivation (Argon2id, once per sign-in): {:.3f} s\n", derive);
    fmt::print("save  ours {:.3f} s (of which toJson {:.3f} s)   gzip+openssl+sync {:.3f} s   ratio ours/reference {:.2f}\n",
               save, toJson, referenceSave, save / referenceSave);
    fmt::print("open  ours {:.3f} s                            openssl+gzip -d  {:.3f} s   ratio ours/reference {:.2f}\n",
               open, referenceOpen, open / referenceOpen);
    ostrel::bench::summaryLine("vault save", "gzip + openssl + sync", referenceSave / save);
    ostrel::bench::summaryLine("vault open", "openssl + gzip -d", referenceOpen / open);
    fmt::print("peak memory: vault built {:.0f} MB, after saves {:.0f} MB, after opens {:.0f} MB; largest tool {:.0f} MB\n",
               builtKib / 1024.0, savedKib / 1024.0, openedKib / 1024.0, referenceKib / 1024.0);
    fs::remove_all(folder);
    return 0;
}
