// The team audit spool and service. (1) Draining a full spool (50,000 rows of about 2 KB) in
// the service's batches: time and bytes read through the file, beside `cat` of the same file
// to /dev/null in the same run. (2) tryLog with a 2 KB payload (mask, RSA-3072 seal, append
// forced to disk), events per second and p99 on the caller's thread, into the data folder and
// into a tmpfs folder, beside python3-cryptography building the same envelope for the same key.

#include "OstrelAppCore/Team/TeamAudit.h"
#include "OstrelSourceDir.h"
#include "OstrelAppCore/Team/TeamCrypto.h"
#include "OstrelPlatform/Files.h"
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
namespace fs = std::filesystem;

namespace {

const data::Guid Org = data::Guid::random();

// Accepts every batch, as a backend that answers at once.
struct AcceptingApi : TeamApi {
    size_t rows = 0;
    data::JSONValue policyGet(const data::Guid&, const std::optional<std::string>&) override { return answer; }
    void claimSsoMembership() override {}
    void uploadEvents(const std::vector<TeamEventRow>& batch) override { rows += batch.size(); }
    void startRecording(const TeamRecordingStart&) override {}
    void uploadChunk(const data::Guid&, const data::Guid&, int64_t, ByteView) override {}
    void addChunkRow(const data::Guid&, int64_t, int64_t) override {}
    void closeRecording(const data::Guid&, const std::string&) override {}
    void registerPollToken(const data::Guid&, const std::string&) override {}
    data::JSONValue devicePoll(const data::Guid&, const std::string&) override { return {}; }
    void deviceAck(const data::Guid&, const std::string&, const data::Guid&, const std::string&,
                   const std::string&) override {}
    data::JSONValue answer;
};

uint64_t bytesRead()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void drain(const TeamCrypto::KeyPair& key)
{
    testsupport::TempDir folder("ostrel-bench-spool");
    security::LocalStore store(folder.path(), Bytes(32, 1));
    auto api = std::make_shared<AcceptingApi>();
    auto policy = std::make_shared<TeamPolicyService>(api, store, data::Guid::random(), Org);
    auto queue = std::make_shared<TeamAuditQueue>(folder.path(), Org);
    // 50,000 rows of about 2 KB, written as the spool holds them.
    {
        std::ofstream out(queue->filePath());
        const std::string payload(1850, 'e');
        for (int i = 0; i < 50'000; ++i)
            out << TeamEventRow{Org, data::Guid::random(), data::Guid::random(), TeamAuditService::timeText(teamNow()),
                                "ai.command", std::nullopt, 2000, 1, payload}
                       .json()
                       .text()
                << "\n";
    }
    const auto size = fs::file_size(queue->filePath());
    const auto catStart = Clock::now();
    testsupport::runCommand("cat " + testsupport::shellQuote(queue->filePath().string()) + " > /dev/null");
    const double catSeconds = since(catStart);

    TeamAuditService service(policy, queue, api, data::Guid::random());
    const uint64_t before = bytesRead();
    const auto start = Clock::now();
    const int64_t sent = service.flush();
    const double seconds = since(start);
    const double reads = double(bytesRead() - before) / double(size);
    std::printf("drain      %lld rows, %.1f MB: %.3f s, %.2f reads of the file (target <= 3)   cat %.3f s   ratio %.2f\n",
                static_cast<long long>(sent), double(size) / 1e6, seconds, reads, catSeconds, catSeconds / seconds);
    (void)key;
}

void logging(const TeamCrypto::KeyPair& key, const fs::path& where, const char* label, double referenceP50,
             double referenceP99)
{
    security::LocalStore store(where, Bytes(32, 1));
    auto api = std::make_shared<AcceptingApi>();
    api->answer = data::JSONValue::parse("{\"status\":\"ok\",\"orgId\":\"" + Org.description()
                                         + "\",\"audit\":{\"enabled\":true,\"epoch\":1,\"keyId\":\"k\",\"publicKey\":\""
                                         + key.spki + "\"}}");
    auto policy = std::make_shared<TeamPolicyService>(api, store, data::Guid::random(), Org);
    policy->refresh();
    auto queue = std::make_shared<TeamAuditQueue>(where, Org);
    TeamAuditService service(policy, queue, api, data::Guid::random(), {},
                             [] { return std::vector<std::string>{"s3cret", "hunter2"}; });
    const TeamAuditService::Fields fields = {{"command", data::JSONValue(std::string(2000, 'c'))}};
    std::vector<double> times;
    const auto start = Clock::now();
    for (int i = 0; i < 2000; ++i) {
        const auto one = Clock::now();
        if (!service.tryLog("ai.command", fields))
            std::fprintf(stderr, "an event was not logged\n");
        times.push_back(since(one));
    }
    const double total = since(start);
    std::sort(times.begin(), times.end());
    std::printf("tryLog %-7s %8.0f events/s   p50 %7.1f us   p99 %7.1f us   python p50 %7.1f us   p99 %7.1f us   "
                "ratio %.2f\n",
                label, double(times.size()) / total, times[times.size() / 2] * 1e6, times[times.size() * 99 / 100] * 1e6,
                referenceP50 * 1e6, referenceP99 * 1e6, referenceP50 / times[times.size() / 2]);
    queue->clear();
}

} // namespace

int main()
{
    const TeamCrypto::KeyPair key = TeamCrypto::generateRsaKeyPair();
    drain(key);

    testsupport::TempDir scratch("ostrel-bench-ref");
    std::ofstream(scratch.path() / "spki") << key.spki;
    std::ofstream(scratch.path() / "payload") << std::string(2080, 'c');
    const auto reference = testsupport::runCommand(
        "/usr/bin/python3 " + testsupport::shellQuote(std::string(OSTREL_SOURCE_DIR) + "/bench/team_envelope_reference.py")
        + " " + testsupport::shellQuote((scratch.path() / "spki").string()) + " "
        + testsupport::shellQuote((scratch.path() / "payload").string()) + " 2000");
    double p50 = 0, p99 = 0;
    if (std::sscanf(reference.output.c_str(), "%lf %lf", &p50, &p99) != 2)
        std::fprintf(stderr, "the python reference did not run\n");

    testsupport::TempDir disk("ostrel-bench-disk");
    logging(key, disk.path(), "disk", p50, p99);
    const fs::path tmpfs = fs::path("/dev/shm") / ("ostrel-bench-" + data::Guid::random().compact());
    platform::Files::ensureFolder(tmpfs);
    logging(key, tmpfs, "tmpfs", p50, p99);
    fs::remove_all(tmpfs);
    return 0;
}
