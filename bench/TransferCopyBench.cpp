// The copy engine's own road (Transfers::copy between this computer and an SFTP file system,
// what the Files panel and the Transfer page call) against OpenSSH's `sftp` and `scp -r` on the
// same loopback sshd in the same run: 1,000 files of 4 KiB, one 64 MiB file and one 1 GiB
// file, each both ways. Connection set-up is in both times: ours signs in afresh each round,
// as each reference run does. Rounds alternate between the ways so a busy spell of the shared
// machine weighs on all; each keeps its best round, and every copy is checked byte for byte.
// Files live in /dev/shm where it is, so the disk does not decide. Prints MB/s and the ratio
// (reference time over ours: above 1 means we are faster). Beside them, one 64 MiB file over one
// connection (the many-files engine) and over four (opened before the copy), each signing in
// afresh: four against one, and the copy's own choice against one, which it must never lose to;
// and four connections against one with only the copy timed, as a session's kept ones are used.
// Each figure is the median (lowest-highest) of the rounds, with the CPU time the server used
// beside it and the machine's load, since others' work on a shared machine moves every figure;
// the 64 MiB ratios are the median of each round's own, of two copies made one right after the
// other.

#include "OstrelAppCore/Files/RemoteFs.h"
#include "OstrelAppCore/Files/Transfers.h"

#include "OstrelSessions/Sftp/ParallelCopy.h"
#include "OstrelSessions/Sftp/SftpBatch.h"
#include "OstrelSessions/Sftp/SftpClient.h"
#include "OstrelSessions/Ssh/SshConnection.h"
#include "testsupport/SshClient.h"

#include "testsupport/Command.h"
#include "testsupport/Sshd.h"

#include "Summary.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;
using namespace ostrel;
using testsupport::shellQuote;
namespace fs = std::filesystem;

namespace {

const int Rounds = int(ostrel::bench::envNumber("OSTREL_COPY_BENCH_ROUNDS", 3));
// The 64 MiB comparisons are cheap and each round of them moves by a tenth on a busy machine:
// more rounds, so the median says which way is faster rather than which was lucky.
const int ChoiceRounds = int(ostrel::bench::envNumber("OSTREL_COPY_BENCH_CHOICE_ROUNDS", 15));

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
        std::fprintf(stderr, "reference command failed: %s\n%s\n", command.c_str(), result.output.c_str());
        std::exit(1);
    }
}

void makeFile(const fs::path& path, int64_t size, uint32_t seed)
{
    std::vector<char> block(size_t(std::min<int64_t>(size, 1 << 20)));
    uint32_t state = 2463534242u ^ seed;
    for (char& c : block) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = char(state);
    }
    std::ofstream out(path, std::ios::binary);
    for (int64_t written = 0; written < size; written += int64_t(block.size()))
        out.write(block.data(), std::streamsize(std::min<int64_t>(int64_t(block.size()), size - written)));
}

bool sameFiles(const fs::path& a, const fs::path& b)
{
    return testsupport::runCommand("cmp -s " + shellQuote(a.string()) + " " + shellQuote(b.string())).exitCode == 0;
}

bool sameTrees(const fs::path& a, const fs::path& b)
{
    return testsupport::runCommand("diff -rq " + shellQuote(a.string()) + " " + shellQuote(b.string())).exitCode == 0;
}

// MB/s of each round, median (lowest-highest).
std::string speedOf(double mb, const ostrel::bench::Spread& times)
{
    ostrel::bench::Spread speeds;
    for (const double t : times.values)
        speeds.values.push_back(mb / t);
    return speeds.text("%.1f");
}

fs::path benchFolder()
{
    std::string pattern = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()).string()
                        + "/ostrel-copy-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    fs::permissions(pattern, fs::perms::all);
    return pattern;
}

} // namespace

int main()
{
    testsupport::Sshd sshd;
    const int server = int(sshd.pid());
    const fs::path folder = benchFolder();
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup{folder};

    const sessions::SshOptions options = testsupport::sshOptions(sshd);
    const std::string keyPath = sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519);

    const std::string common = "-q -o BatchMode=yes -o UserKnownHostsFile=" + shellQuote(sshd.knownHostsPath())
                             + " -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -i " + shellQuote(keyPath)
                             + " -P " + std::to_string(sshd.port()) + " ";
    const std::string target = sshd.user() + "@127.0.0.1";
    const auto sftpBatch = [&](const std::string& command) {
        const std::string batch = (folder / "batch").string();
        std::ofstream(batch) << command << "\n";
        mustSucceed("sftp " + common + "-b " + shellQuote(batch) + " " + shellQuote(target) + " >/dev/null");
    };
    const auto scp = [&](const std::string& from, const std::string& to) {
        mustSucceed("scp -r " + common + shellQuote(from) + " " + shellQuote(to));
    };
    // Ours, as the Files panel does it: sign in, open the file system, copy, close.
    const auto ours = [&](bool upload, const fs::path& item, const fs::path& into) {
        auto connection = sessions::SshConnection::create(options);
        connection->connect();
        auto remote = core::RemoteFs::open("bench", connection);
        auto local = core::RemoteFs::local();
        const auto items = upload ? core::Transfers::localItems({item.string()})
                                  : std::vector<core::RemoteFileEntry>{*remote->stat(item.string())};
        const auto overwrite = [](const std::string&) { return core::TransferConflict::overwrite; };
        core::Transfers().copy(upload ? *local : *remote, items, upload ? *remote : *local, into.string(), overwrite,
                               {});
        remote->close();
        connection->close();
    };

    // One file over one connection or four, in seconds: signed in afresh as `ours` is, or only
    // the copy timed, over connections opened before it as a later copy finds them kept.
    const auto fixed = [&](int connections, bool signInTimed, bool upload, const fs::path& file,
                           const fs::path& into) {
        const auto start = Clock::now();
        auto connection = sessions::SshConnection::create(options);
        connection->connect();
        auto remote = core::RemoteFs::open("bench", connection);
        const auto client = std::dynamic_pointer_cast<sessions::SftpClient>(remote->sftp());
        const auto size = int64_t(fs::file_size(file));
        const std::string copied = (into / file.filename()).string();
        std::optional<sessions::ParallelCopy> wide;
        if (connections > 1)
            wide.emplace(client, connections);
        const auto copyStart = Clock::now();
        if (!wide) {
            const std::vector<sessions::BatchFile> files{
                {file.string(), copied, upload ? std::nullopt : std::optional<int64_t>(size), {}}};
            sessions::SftpBatch::run(*client, upload ? sessions::SftpBatch::Way::Upload : sessions::SftpBatch::Way::Download,
                                     files, {}, {});
        } else if (upload) {
            wide->upload(file.string(), copied, size);
        } else {
            wide->download(file.string(), copied, size);
        }
        const auto copyEnd = Clock::now();
        wide.reset();
        remote->close();
        connection->close();
        // Signed in afresh, the close is timed too, as it is in `ours` and the reference runs.
        return signInTimed ? std::chrono::duration<double>(Clock::now() - start).count()
                           : std::chrono::duration<double>(copyEnd - copyStart).count();
    };

    struct Work {
        const char* name;
        int64_t bytes;
        fs::path source;        // a file or a folder on this computer
    };
    fs::create_directories(folder / "small");
    for (int i = 0; i < 1000; ++i)
        makeFile(folder / "small" / ("f" + std::to_string(i)), 4096, uint32_t(i));
    makeFile(folder / "mid.bin", int64_t(64) << 20, 64);
    makeFile(folder / "big.bin", int64_t(1) << 30, 1024);
    const std::vector<Work> works = {
        {"4 KiB x 1000", 4096 * 1000, folder / "small"},
        {"64 MiB", int64_t(64) << 20, folder / "mid.bin"},
        {"1 GiB", int64_t(1) << 30, folder / "big.bin"},
    };
    const fs::path up = folder / "up";       // "on the server"
    const fs::path down = folder / "down";   // "back on this computer"

    struct Way {
        const char* name;
        std::function<void(const fs::path& source, const fs::path& into)> upload, download;
    };
    const std::vector<Way> ways = {
        {"ours", [&](const fs::path& s, const fs::path& d) { ours(true, s, d); },
         [&](const fs::path& s, const fs::path& d) { ours(false, s, d); }},
        {"sftp", [&](const fs::path& s, const fs::path& d) { sftpBatch("put -r " + s.string() + " " + d.string()); },
         [&](const fs::path& s, const fs::path& d) { sftpBatch("get -r " + s.string() + " " + d.string()); }},
        {"scp -r", [&](const fs::path& s, const fs::path& d) { scp(s.string(), target + ":" + d.string()); },
         [&](const fs::path& s, const fs::path& d) { scp(target + ":" + s.string(), d.string()); }},
    };
    // For a quick look at some of them: OSTREL_COPY_BENCH_WORKS="0" runs the small files only;
    // "3" is the 64 MiB file over one connection, four, and the copy's choice.
    const char* only = std::getenv("OSTREL_COPY_BENCH_WORKS");
    if (!only || std::string(only).find('3') != std::string::npos) {
        const fs::path file = folder / "mid.bin";
        struct Choice {
            const char* name;
            std::function<double(bool upload, const fs::path& source, const fs::path& into)> copy;
            size_t against;     // the choice it is measured against
        };
        // Each way stands next to the one it is measured against, in both orders.
        const std::vector<Choice> choices = {
            {"the copy's choice", [&](bool u, const fs::path& s, const fs::path& d) { return seconds([&] { ours(u, s, d); }); }, 1},
            {"one connection", [&](bool u, const fs::path& s, const fs::path& d) { return fixed(1, true, u, s, d); }, 1},
            {"four connections", [&](bool u, const fs::path& s, const fs::path& d) { return fixed(4, true, u, s, d); }, 1},
            {"one kept connection", [&](bool u, const fs::path& s, const fs::path& d) { return fixed(1, false, u, s, d); }, 3},
            {"four kept connections", [&](bool u, const fs::path& s, const fs::path& d) { return fixed(4, false, u, s, d); }, 3},
        };
        std::vector<bench::Spread> upTimes(choices.size()), downTimes(choices.size()), upCpu(choices.size()),
            downCpu(choices.size());
        for (int round = 0; round < ChoiceRounds; ++round) {
            // The rounds go forwards and backwards in turn, so of two ways compared each goes
            // first as often, right before or after the other: a busy spell of the shared
            // machine weighs on both, and each round's own ratio is taken.
            for (size_t turn = 0; turn < choices.size(); ++turn) {
                const size_t w = round % 2 == 0 ? turn : choices.size() - 1 - turn;
                fs::remove_all(up);
                fs::remove_all(down);
                fs::create_directories(up);
                fs::create_directories(down);
                fs::permissions(up, fs::perms::all);
                upCpu[w].values.push_back(bench::serverCpuOf(server, [&] {
                    upTimes[w].values.push_back(choices[w].copy(true, file, up));
                }));
                downCpu[w].values.push_back(bench::serverCpuOf(server, [&] {
                    downTimes[w].values.push_back(choices[w].copy(false, up / file.filename(), down));
                }));
                if (!sameFiles(file, up / file.filename()) || !sameFiles(file, down / file.filename())) {
                    std::fprintf(stderr, "a copy of 64 MiB by %s is not the same\n", choices[w].name);
                    return 1;
                }
            }
        }
        const double mb = double(fs::file_size(file)) / 1e6;
        std::printf("64 MiB, median (lowest-highest) of %d rounds; machine load %s\n", ChoiceRounds, bench::machineLoad().c_str());
        for (size_t w = 0; w < choices.size(); ++w)
            for (const bool upload : {true, false})
                std::printf("  64 MiB %-8s %-21s %s MB/s, server CPU %s s\n", upload ? "upload" : "download",
                            choices[w].name, speedOf(mb, upload ? upTimes[w] : downTimes[w]).c_str(),
                            (upload ? upCpu[w] : downCpu[w]).text("%.2f").c_str());
        for (size_t w = 0; w < choices.size(); ++w) {
            const size_t one = choices[w].against;
            if (one == w)
                continue;
            for (const bool upload : {true, false}) {
                const auto& mine = (upload ? upTimes[w] : downTimes[w]).values;
                const auto& theirs = (upload ? upTimes[one] : downTimes[one]).values;
                bench::Spread ratios;
                for (size_t r = 0; r < mine.size(); ++r)
                    ratios.values.push_back(theirs[r] / mine[r]);
                std::printf("64 MiB %-8s %-21s against %-21s ratio of each round %s\n", upload ? "upload" : "download",
                            choices[w].name, choices[one].name, ratios.text("%.2f").c_str());
                bench::summaryLine(std::string("64 MiB ") + (upload ? "upload, " : "download, ") + choices[w].name,
                                   choices[one].name, ratios.median());
            }
        }
        std::fflush(stdout);
    }
    for (size_t index = 0; index < works.size(); ++index) {
        if (only && std::string(only).find(char('0' + index)) == std::string::npos)
            continue;
        const Work& work = works[index];
        std::vector<bench::Spread> upTimes(ways.size()), downTimes(ways.size()), upCpu(ways.size()),
            downCpu(ways.size());
        const bool tree = fs::is_directory(work.source);
        for (int round = 0; round < Rounds; ++round) {
            for (size_t w = 0; w < ways.size(); ++w) {
                fs::remove_all(up);
                fs::remove_all(down);
                fs::create_directories(up);
                fs::create_directories(down);
                fs::permissions(up, fs::perms::all);
                const fs::path sent = up / work.source.filename();
                const fs::path back = down / work.source.filename();
                upCpu[w].values.push_back(bench::serverCpuOf(server, [&] {
                    upTimes[w].values.push_back(seconds([&] { ways[w].upload(work.source, up); }));
                }));
                downCpu[w].values.push_back(bench::serverCpuOf(server, [&] {
                    downTimes[w].values.push_back(seconds([&] { ways[w].download(sent, down); }));
                }));
                if (!(tree ? sameTrees(work.source, sent) && sameTrees(work.source, back)
                           : sameFiles(work.source, sent) && sameFiles(work.source, back))) {
                    std::fprintf(stderr, "a copy of %s by %s is not the same\n", work.name, ways[w].name);
                    return 1;
                }
            }
        }
        const double mb = double(work.bytes) / 1e6;
        std::printf("%s, median (lowest-highest) of %d rounds; machine load %s\n", work.name, Rounds,
                    bench::machineLoad().c_str());
        for (size_t w = 0; w < ways.size(); ++w)
            for (const bool upload : {true, false})
                std::printf("  %-14s %-8s %-7s %s MB/s, server CPU %s s\n", work.name, upload ? "upload" : "download",
                            ways[w].name, speedOf(mb, upload ? upTimes[w] : downTimes[w]).c_str(),
                            (upload ? upCpu[w] : downCpu[w]).text("%.2f").c_str());
        for (size_t w = 1; w < ways.size(); ++w) {
            for (const bool upload : {true, false}) {
                const double mine = (upload ? upTimes[0] : downTimes[0]).median();
                const double theirs = (upload ? upTimes[w] : downTimes[w]).median();
                std::printf("%-14s %-8s ours %8.1f MB/s   %-7s %8.1f MB/s   ratio %.2f\n", work.name,
                            upload ? "upload" : "download", mb / mine, ways[w].name, mb / theirs, theirs / mine);
                bench::summaryLine(std::string("Transfers::copy ") + work.name + (upload ? " upload" : " download"),
                                   std::string("OpenSSH ") + ways[w].name, theirs / mine);
            }
        }
        std::fflush(stdout);
    }
    return 0;
}
