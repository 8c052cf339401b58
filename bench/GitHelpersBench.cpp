// The git credential helper's round trip (git's input in, the answer out, the process start
// included) beside git's own credential-cache helper with its daemon running; the bare start
// of the executable; and SSH agent signatures over the socket beside OpenSSH's ssh-agent
// holding the same Ed25519 key. Same machine, same run.

#include "Summary.h"

#include "OstrelGit/GitCredential.h"
#include "OstrelGit/SshAgentServer.h"
#include "OstrelGit/UnixSocket.h"
#include "OstrelPlatform/Process.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TempHome.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ostrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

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

// Runs argv (its first word looked up on PATH) to its end; a program that cannot start or
// finish in time reads as a failure.
platform::ProcessResult run(std::vector<std::string> argv, std::string input = {},
                            const platform::Environment& env = {})
{
    platform::ProcessResult failed;
    const auto program = platform::Process::find(argv.front(), platform::Process::searchPath());
    if (!program)
        return failed;
    platform::ProcessSpec spec{*program, {argv.begin() + 1, argv.end()}};
    spec.environment = platform::Process::environmentWith(env);
    platform::ProcessOptions options;
    options.input = std::move(input);
    options.timeout = std::chrono::seconds(10);
    try {
        return platform::Process::run(spec, options);
    } catch (const std::exception&) {
        return failed;
    }
}

bool waitForFile(const fs::path& path)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(path) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fs::exists(path);
}

// One sign request and its answer over an agent socket; the connection is kept.
struct AgentClient {
    int fd;
    Bytes request;
    explicit AgentClient(const std::string& path, ByteView blob) : fd(*git::UnixSocket::connect(path, 5))
    {
        git::OpenSshKeys::Writer payload;
        payload.writeByte(13);
        payload.writeBytes(blob);
        payload.writeString("data to sign, as ssh sends a session id and its request");
        payload.writeUInt32(0);
        git::OpenSshKeys::Writer frame;
        frame.writeBytes(payload.bytes);
        request = frame.bytes;
    }
    ~AgentClient() { ::close(fd); }
    bool sign()
    {
        if (!git::UnixSocket::writeAll(fd, request))
            return false;
        const auto header = git::UnixSocket::readExactly(fd, 4);
        if (!header)
            return false;
        git::OpenSshKeys::Reader reader{*header};
        const auto reply = git::UnixSocket::readExactly(fd, reader.readUInt32());
        return reply && !reply->empty() && (*reply)[0] == 14;
    }
};

} // namespace

int main()
{
    testsupport::TempDir dir{"ostrel-git-bench"};
    constexpr int Runs = 30;
    const std::string input = "protocol=https\nhost=example.com\n\n";

    // The helper against our own bridge server.
    const std::string bridge = (dir / "git-credential.sock").string();
    const auto server = git::GitCredentialBridge::serve(
        bridge, [](const git::GitCredentialRequest&, const git::GitCredentialBridge::Caller&) { return git::GitCredentialAnswer{"octo", "token-value"}; });
    const platform::Environment env{{git::GitCredentialBridge::pathVariable, bridge}};
    if (run({OSTREL_EXECUTABLE, "--git-credential", "get"}, input, env).output.find("password=token-value") == std::string::npos) {
        std::fprintf(stderr, "the helper did not answer\n");
        return 1;
    }
    const double ours = medianMillis(Runs, [&] { run({OSTREL_EXECUTABLE, "--git-credential", "get"}, input, env); });
    const double bare = medianMillis(Runs, [&] { run({OSTREL_EXECUTABLE, "--version"}); });

    // git's credential-cache with its daemon started by a first store.
    const std::string cache = (dir / "cache.sock").string();
    run({"git", "credential-cache", "--socket", cache, "store"}, "protocol=https\nhost=example.com\nusername=octo\npassword=token-value\n\n");
    const double reference = medianMillis(Runs, [&] { run({"git", "credential-cache", "--socket", cache, "get"}, input); });
    run({"git", "credential-cache", "--socket", cache, "exit"});
    std::printf("helper round trip: ours %.2f ms, credential-cache %.2f ms; bare start %.2f ms\n", ours, reference, bare);
    bench::summaryLine("git credential helper round trip", "git credential-cache with its daemon", reference / ours);

    // Agent signatures: the same key in our agent and in ssh-agent.
    const auto pair = git::OpenSshKeys::generate("bench");
    const auto key = *git::OpenSshKeys::parse(pair.privateKeyPem);
    const std::string ourAgent = (dir / "ours.sock").string();
    git::SshAgentServer agent(ourAgent, [key](const git::SshAgentServer::Connection&) { return std::vector<git::Ed25519Key>{key}; });
    agent.start();
    const fs::path keyFile = dir / "id_ed25519";
    { std::ofstream(keyFile) << pair.privateKeyPem; }
    fs::permissions(keyFile, fs::perms::owner_read | fs::perms::owner_write);
    const std::string theirAgent = (dir / "openssh.sock").string();
    testsupport::ChildProcess sshAgent({"/usr/bin/ssh-agent", "-D", "-a", theirAgent});
    if (!waitForFile(theirAgent) || !run({"ssh-add", keyFile.string()}, {}, {{"SSH_AUTH_SOCK", theirAgent}}).status.succeeded()) {
        std::fprintf(stderr, "ssh-agent did not take the key\n");
        return 1;
    }
    constexpr int Signatures = 2000;
    auto signAll = [&](const std::string& socket) {
        AgentClient client(socket, key.blob());
        return medianMillis(5, [&] {
            for (int i = 0; i < Signatures; ++i)
                if (!client.sign())
                    std::fprintf(stderr, "a signature failed\n");
        });
    };
    const double oursSign = signAll(ourAgent);
    const double theirsSign = signAll(theirAgent);
    std::printf("%d agent signatures: ours %.1f ms, ssh-agent %.1f ms\n", Signatures, oursSign, theirsSign);
    bench::summaryLine("agent Ed25519 signatures over the socket", "OpenSSH ssh-agent, same key", theirsSign / oursSign);
    agent.stop();
    return 0;
}
