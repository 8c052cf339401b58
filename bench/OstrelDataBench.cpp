// Reading and writing a large vault-like document (about 20 MB: thousands of nested records
// with escapes and non-ASCII text) with the data model's JSON, against nlohmann::ordered_json
// (Debian's nlohmann-json3-dev, the order-keeping variant, as our objects keep order) on the
// same bytes in the same run. Prints each time and the ratio reference / ours.

#include "OstrelData/JSONValue.h"

#include "Summary.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>

using ostrel::data::Guid;
using ostrel::data::JSONObject;
using ostrel::data::JSONValue;
using ostrel::data::Timestamp;

namespace {

const char* const Words[] = {"prod", "db", "cluster", "caf\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC", "M\xC3\xBCnchen",
                             "edge \"west\"", "line\nbreak", "tab\there", "back\\slash", "\xF0\x9F\x9A\x80 launch",
                             "a+b<c>", "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80"};

std::string phrase(std::mt19937& random, int words)
{
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i)
            text += ' ';
        text += Words[random() % std::size(Words)];
    }
    return text;
}

JSONValue client(std::mt19937& random, int index)
{
    JSONObject options;
    options.put("auth", "key");
    options.put("keepalive", 30);
    options.put("proxy_type", "none");
    options.put("proxy_port", 1080);
    options.put("startup_command", "cd /srv/" + phrase(random, 2) + " && exec $SHELL -l");
    JSONValue::Array tunnels;
    for (int t = 0; t < 3; ++t)
        tunnels.push_back(JSONValue::obj({{"kind", "local"}, {"bind_host", "127.0.0.1"},
                                          {"bind_port", 8000 + t}, {"target_host", "10.0.0." + std::to_string(t)},
                                          {"target_port", 5432}, {"auto_start", t == 0}}));
    options.put("tunnels", JSONValue(std::move(tunnels)));
    options.put("elevation_start", Timestamp(Timestamp::unixEpochTicks + int64_t(index) * 97'000'000'001, 120));
    options.put("ratio", 0.25 + index);

    JSONObject row;
    row.put("id", Guid::random());
    row.put("org_id", Guid::random());
    row.put("name", phrase(random, 3));
    row.put("protocol", "ssh");
    row.put("host", "host-" + std::to_string(index) + ".example.internal");
    row.put("port", 22 + index % 3);
    row.put("username", "deploy");
    row.put("options", JSONValue(std::move(options)));
    row.put("color", "#A1B2C3");
    row.put("ai_allowed", index % 2 == 0);
    row.put("sort", index);
    row.put("notes", phrase(random, 12));
    return JSONValue(std::move(row));
}

JSONValue historyRow(std::mt19937& random, int index)
{
    return JSONValue::obj({{"id", index}, {"client_id", Guid::random().description()},
                           {"command", "grep -R \"" + phrase(random, 2) + "\" /var/log | tail -n 50"},
                           {"exit_code", index % 5 == 0 ? JSONValue(1) : JSONValue(0)},
                           {"at", Timestamp(Timestamp::unixEpochTicks + int64_t(index) * 12'345'678'901, 0)}});
}

// The document as our writer makes it (pure ASCII, \u escapes), the form the vault stores.
const std::string& asciiDocument()
{
    static const std::string text = [] {
        std::mt19937 random(42);
        JSONValue::Array clients;
        JSONValue::Array history;
        std::string out;
        for (int i = 0; i < 13'000; ++i)
            clients.push_back(client(random, i));
        for (int i = 0; i < 32'000; ++i)
            history.push_back(historyRow(random, i));
        return JSONValue::obj({{"version", 3}, {"clients", JSONValue(std::move(clients))},
                               {"history", JSONValue(std::move(history))}})
            .text();
    }();
    return text;
}

// The same document as another writer makes it: raw UTF-8, only the required escapes.
const std::string& utf8Document()
{
    static const std::string text = nlohmann::ordered_json::parse(asciiDocument()).dump();
    return text;
}

void setBytes(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void readOurs(benchmark::State& state, const std::string& text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(JSONValue::parse(text));
    setBytes(state, text.size());
}

void readReference(benchmark::State& state, const std::string& text)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
    setBytes(state, text.size());
}

void BM_ReadAscii_Ours(benchmark::State& state) { readOurs(state, asciiDocument()); }
void BM_ReadAscii_Reference(benchmark::State& state) { readReference(state, asciiDocument()); }
void BM_ReadUtf8_Ours(benchmark::State& state) { readOurs(state, utf8Document()); }
void BM_ReadUtf8_Reference(benchmark::State& state) { readReference(state, utf8Document()); }

void BM_Write_Ours(benchmark::State& state)
{
    const JSONValue value = JSONValue::parse(asciiDocument());
    for (auto _ : state)
        benchmark::DoNotOptimize(value.text());
    setBytes(state, asciiDocument().size());
}

// Like for like: ensure_ascii makes the reference escape everything outside ASCII too.
void BM_Write_Reference(benchmark::State& state)
{
    const auto value = nlohmann::ordered_json::parse(asciiDocument());
    for (auto _ : state)
        benchmark::DoNotOptimize(value.dump(-1, ' ', true));
    setBytes(state, asciiDocument().size());
}

BENCHMARK(BM_ReadAscii_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAscii_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUtf8_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadUtf8_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Reference)->Unit(benchmark::kMillisecond);

// Collects each benchmark's time so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\nDocument: %zu bytes (ASCII form), %zu bytes (UTF-8 form)\n", asciiDocument().size(),
                    utf8Document().size());
        for (const char* task : {"ReadAscii", "ReadUtf8", "Write"}) {
            const auto ours = m_times.find(std::string("BM_") + task + "_Ours");
            const auto reference = m_times.find(std::string("BM_") + task + "_Reference");
            if (ours == m_times.end() || reference == m_times.end())
                continue;
            std::printf("%-10s ours %8.2f ms, nlohmann::ordered_json %8.2f ms, ratio %.2fx\n", task, ours->second,
                        reference->second, reference->second / ours->second);
            ostrel::bench::summaryLine(std::string("JSON ") + task, "nlohmann::ordered_json",
                                       reference->second / ours->second);
        }
    }

private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    asciiDocument();
    utf8Document();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
