// SFTP throughput against a real sshd on loopback (testsupport::Sshd): uploading and
// downloading a 1 GiB file with our client, beside OpenSSH's `sftp` and `scp` against the same
// server in the same run. Prints MB/s and the ratio (above 1 means we are faster).

#include "OstrelSessions/Sftp/Sftp.h"
#include "OstrelSessions/Ssh/SshConnection.h"

#include "testsupport/Command.h"
#include "testsupport/Sshd.h"
#include "testsupport/TempHome.h"

#include "Summary.h"

#include <chrono>
#include <cstdio>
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

constexpr int64_t FileSize = int64_t(1) << 30;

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
        std::fprintf(stderr, "reference command failed: %s\n", command.c_str());
        std::exit(1);
    }
}

void makeFile(const std::string& path)
{
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = char((i * 131) ^ (i >> 7));
    std::ofstream out(path, std::ios::binary);
    for (int64_t written = 0; written < FileSize; written += int64_t(block.size()))
        out.write(block.data(), std::streamsize(block.size()));
}

void report(const char* name, double ours, double reference, const char* tool)
{
    const double mb = double(FileSize) / 1e6;
    std::printf("%-10s ours %8.1f MB/s   %-4s %8.1f MB/s   ratio %.2f\n", name, mb / ours, tool, mb / reference,
                reference / ours);
    ostrel::bench::summaryLine(std::string("SFTP ") + name, tool, reference / ours);
}

} // namespace

int main()
{
    testsupport::Sshd sshd;
    testsupport::TempDir folder("ostrel-sftp-bench");
    fs::permissions(folder.path(), fs::perms::all);
    const std::string local = (folder / "local.bin").string();
    const std::string remote = (folder / "remote.bin").string();
    const std::string back = (folder / "back.bin").string();
    makeFile(local);

    sessions::SshOptions options(sshd.host(), sshd.user());
    options.port = sshd.port();
    sessions::SshPrivateKey key;
    key.keyPath = sshd.clientKeyPath(testsupport::SshKeyKind::Ed25519);
    options.auth = {sessions::PrivateKeyAuth{key}};
    options.hostKeyVerifier = [](const sessions::HostKeyInfo&, std::function<void(bool)> done) { done(true); };
    auto connection = sessions::SshConnection::create(options);
    connection->connect();
    auto sftp = connection->openSftp();

    const double oursUp = seconds([&] { sftp->upload(local, remote); });
    const double oursDown = seconds([&] { sftp->download(remote, back); });
    if (fs::file_size(back) != uint64_t(FileSize)) {
        std::fprintf(stderr, "our download is incomplete\n");
        return 1;
    }
    sftp->close();
    connection->close();

    const std::string common = "-q -o BatchMode=yes -o UserKnownHostsFile=" + shellQuote(sshd.knownHostsPath()) +
                               " -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes -i " +
                               shellQuote(*key.keyPath) + " -P " + std::to_string(sshd.port()) + " ";
    const std::string target = sshd.user() + "@127.0.0.1";
    const auto sftpBatch = [&](const std::string& command) {
        const std::string batch = (folder / "batch").string();
        std::ofstream(batch) << command << "\n";
        mustSucceed("sftp " + common + "-b " + shellQuote(batch) + " " + shellQuote(target) + " >/dev/null");
    };
    const double sftpUp = seconds([&] { sftpBatch("put " + local + " " + remote); });
    const double sftpDown = seconds([&] { sftpBatch("get " + remote + " " + back); });
    const double scpUp = seconds([&] { mustSucceed("scp " + common + shellQuote(local) + " " + shellQuote(target + ":" + remote)); });
    const double scpDown = seconds([&] { mustSucceed("scp " + common + shellQuote(target + ":" + remote) + " " + shellQuote(back)); });

    std::printf("1 GiB over SFTP on loopback\n");
    report("upload", oursUp, sftpUp, "sftp");
    report("download", oursDown, sftpDown, "sftp");
    report("upload", oursUp, scpUp, "scp");
    report("download", oursDown, scpDown, "scp");
    return 0;
}
