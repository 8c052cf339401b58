// Reading a host list at its limits (5,000 hosts, close to 2,000,000 characters) with every
// check, beside nlohmann-json's bare parse of the same text; and planning the QR pages of
// 5,000 hosts beside the same greedy paging in Python's zlib (Debian's python3), same run.
// The QR dialog plans on the main thread, so the plan must stay under a second.

#include "OstrelAppCore/HostTransfer/HostQrPlan.h"
#include "OstrelTransfer/HostCodec.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include "Summary.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// Hosts whose texts sit at their limits where `wide` is set, so 5,000 of them come close to
// the 2,000,000-character limit of a list.
std::vector<transfer::HostEntry> hosts(size_t count, bool wide, size_t fieldLength = 40)
{
    std::mt19937 random(11);
    const auto text = [&](const std::string& stem, size_t length) {
        std::string out = stem;
        while (out.size() < length)
            out.push_back(char('a' + random() % 26));
        return out;
    };
    std::vector<transfer::HostEntry> out;
    for (size_t i = 0; i < count; ++i) {
        transfer::HostEntry entry;
        entry.name = text("host-" + std::to_string(i) + "-", wide ? fieldLength : 24);
        entry.host = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
        entry.port = 22;
        entry.username = wide ? text("u", fieldLength) : "deploy";
        entry.folder = wide ? text("f", fieldLength) : "Servers";
        entry.auth = "key";
        entry.keepalive = 30;
        if (wide) {
            entry.proxyType = "socks5";
            entry.proxyHost = text("proxy-", fieldLength) + ".example";
            entry.proxyPort = 1080;
        }
        out.push_back(std::move(entry));
    }
    return out;
}

template <class F> Clock::duration best(int rounds, F&& f)
{
    Clock::duration fastest = Clock::duration::max();
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f();
        fastest = std::min(fastest, Clock::now() - start);
    }
    return fastest;
}

long peakKib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main()
{
    // Names long enough that 5,000 hosts come close to the size limit.
    // The widest fields that still keep the whole list within the limit.
    size_t length = 80;
    auto list = hosts(transfer::HostCodec::maxHosts, true, length);
    std::string text = transfer::HostCodec::exportText(list);
    while (text.size() > transfer::HostCodec::maxFileBytes && length > 10) {
        list = hosts(transfer::HostCodec::maxHosts, true, --length);
        text = transfer::HostCodec::exportText(list);
    }
    size_t read = 0;
    const auto ours = best(5, [&] { read = transfer::HostCodec::parse(text).hosts.size(); });
    const long oursPeak = peakKib();
    size_t bare = 0;
    const auto reference = best(5, [&] { bare = nlohmann::json::parse(text)["Hosts"].size(); });
    std::printf("host list: %zu characters, %zu hosts\n", text.size(), list.size());
    std::printf("  HostCodec.parse with every check: %.3f s (%zu hosts), peak memory %ld KiB\n", seconds(ours), read, oursPeak);
    std::printf("  nlohmann-json bare parse:         %.3f s (%zu hosts)\n", seconds(reference), bare);
    bench::summaryLine("host list parse with checks (5,000 hosts, ~2 MB)", "nlohmann-json bare parse",
                       seconds(reference) / seconds(ours));

    const auto many = hosts(transfer::HostCodec::maxHosts, false);
    core::HostQrPlan::Pages plan;
    const auto planned = best(1, [&] { plan = core::HostQrPlan::pages(many); });
    testsupport::TempDir dir("ostrel-bench-qr");
    {
        std::ofstream out(dir / "hosts.json");
        out << transfer::HostCodec::compact(many);
    }
    std::ofstream(dir / "plan.py") << R"(import base64, json, sys, time, zlib
doc = json.load(open(sys.argv[1]))
hosts = [json.dumps(h, separators=(',', ':'), ensure_ascii=True) for h in doc['Hosts']]
def code(page):
    text = '{"Format":"ostrel-hosts","Version":1,"Hosts":[' + ','.join(page) + ']}'
    c = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    packed = c.compress(text.encode()) + c.flush()
    qr = 'ostrel-hosts:1:' + base64.urlsafe_b64encode(packed).decode().rstrip('=')
    return qr if len(qr) <= 2800 else None
start = time.perf_counter()
pages, page = 0, []
for h in hosts:
    if code(page + [h]):
        page.append(h)
    else:
        if page: pages += 1
        page = [h] if code([h]) else []
if page: pages += 1
print(pages, time.perf_counter() - start)
)";
    const auto python = testsupport::runCommand("/usr/bin/python3 " + testsupport::shellQuote((dir / "plan.py").string()) + " "
                                                + testsupport::shellQuote((dir / "hosts.json").string()));
    size_t pythonPages = 0;
    double pythonSeconds = 0;
    std::sscanf(python.output.c_str(), "%zu %lf", &pythonPages, &pythonSeconds);
    std::printf("QR plan of %zu hosts: %.3f s, %zu pages; Python zlib greedy paging: %.3f s, %zu pages\n", many.size(),
                seconds(planned), plan.codes.size(), pythonSeconds, pythonPages);
    std::printf("  target: twice as fast and under one second: %s\n",
                seconds(planned) * 2 <= pythonSeconds && seconds(planned) < 1.0 ? "met" : "missed");
    bench::summaryLine("QR page plan (5,000 hosts)", "Python zlib greedy paging", pythonSeconds / seconds(planned));
    return 0;
}
