// Recording throughput: TeamRecorder::output over 100 MB of mixed terminal output (many short
// lines, then one very long line without a line feed), masking and chunk sealing included,
// in MB/s with the slowest single call (a chunk cut), beside `gzip -6` of the same bytes in
// the same run. A ratio above 1 means recording keeps ahead of gzip.

#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelAppCore/Team/TeamPolicyService.h"
#include "OstrelAppCore/Team/TeamRecorder.h"
#include "OstrelSecurity/LocalStore.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace ostrel;
using namespace ostrel::core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t Total = 100'000'000;

struct FixedPolicy : TeamApi {
    data::JSONValue answer;
    data::JSONValue policyGet(const data::Guid&, const std::optional<std::string>&) override { return answer; }
    void claimSsoMembership() override {}
    void uploadEvents(const std::vector<TeamEventRow>&) override {}
    void startRecording(const TeamRecordingStart&) override {}
    void uploadChunk(const data::Guid&, const data::Guid&, int64_t, ByteView) override {}
    void addChunkRow(const data::Guid&, int64_t, int64_t) override {}
    void closeRecording(const data::Guid&, const std::string&) override {}
    void registerPollToken(const data::Guid&, const std::string&) override {}
    data::JSONValue devicePoll(const data::Guid&, const std::string&) override { return {}; }
    void deviceAck(const data::Guid&, const std::string&, const data::Guid&, const std::string&,
                   const std::string&) override {}
};

// Output in the pieces a pty read gives: short lines of a build log and a listing, then one
// long line without a line feed.
std::vector<std::string> pieces()
{
    std::vector<std::string> out;
    std::string block;
    size_t made = 0;
    for (size_t i = 0; made < Total * 8 / 10; ++i) {
        block += i % 3 == 0 ? "-rw-r--r--  1 ann staff   " + std::to_string(i * 37 % 100000) + " Nov 14 22:13 file"
                                  + std::to_string(i) + ".txt\r\n"
                            : "[" + std::to_string(i % 100) + "%] Building CXX object src/module" + std::to_string(i % 57)
                                  + "/part.cpp.o\r\n";
        if (block.size() >= 4096) {
            made += block.size();
            out.push_back(std::move(block));
            block.clear();
        }
    }
    const std::string longPiece(4096, 'y');
    for (size_t rest = Total - made; rest > 0; rest -= std::min(rest, longPiece.size()))
        out.push_back(longPiece.substr(0, std::min(rest, longPiece.size())));
    return out;
}

} // namespace

int main()
{
    testsupport::TempDir folder("ostrel-bench-rec");
    security::LocalStore store(folder.path(), Bytes(32, 1));
    const auto key = TeamCrypto::generateRsaKeyPair();
    auto api = std::make_shared<FixedPolicy>();
    const data::Guid org = data::Guid::random();
    api->answer = data::JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + org.description()
                                         + "\",\"audit\":{\"enabled\":true,\"epoch\":1,\"keyId\":\"k\",\"recordSessions\":"
                                           "true,\"maxRecordingMb\":100000,\"publicKey\":\""
                                         + key.spki + "\"}}");
    TeamPolicyService policy(api, store, data::Guid::random(), org);
    policy.refresh();

    const auto input = pieces();
    {
        std::ofstream raw(folder.path() / "output.raw", std::ios::binary);
        for (const auto& piece : input)
            raw << piece;
    }
    const auto gzipStart = Clock::now();
    testsupport::runCommand("gzip -6 -c " + testsupport::shellQuote((folder.path() / "output.raw").string())
                            + " > /dev/null");
    const double gzipSeconds = std::chrono::duration<double>(Clock::now() - gzipStart).count();

    auto recorder = TeamRecorder::begin(policy, folder.path() / "team-rec", data::Guid::random(), std::nullopt, "db1",
                                        80, 24, [] { return std::vector<std::string>{"s3cret"}; });
    if (!recorder) {
        std::fprintf(stderr, "the recorder did not begin\n");
        return 1;
    }
    double worst = 0;
    const auto start = Clock::now();
    for (const auto& piece : input) {
        const auto one = Clock::now();
        recorder->output(piece);
        worst = std::max(worst, std::chrono::duration<double>(Clock::now() - one).count());
    }
    recorder->end(TeamRecorder::Ending::Closed);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double mb = double(Total) / 1e6;
    std::printf("record  %.1f MB in %lld chunks: %7.1f MB/s, slowest call %.1f ms   gzip -6 %7.1f MB/s   ratio %.2f\n",
                mb, static_cast<long long>(recorder->chunks()), mb / seconds, worst * 1e3, mb / gzipSeconds,
                gzipSeconds / seconds);
    return 0;
}
