// Parsing and writing provider-like documents with the AI layer's JSON, against
// nlohmann::ordered_json (Debian's nlohmann-json3-dev, the order-keeping variant, since our
// objects keep order) on the same bytes in the same run: a 1 MB and a 10 MB chat request body
// (long message texts with escapes and non-ASCII text, tool schemas), one deeply nested and one
// very wide document. Prints MB/s of both and the ratio ours / reference.

#include "OstrelAI/Json/JSON.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <random>
#include <string>

using ostrel::ai::JSON;
using ostrel::ai::JSONObject;

namespace {

const char* const Words[] = {"the", "server", "returned", "caf\xC3\xA9", "\xE6\x9D\xB1\xE4\xBA\xAC", "\"quoted\"",
                             "path\\to\\file", "line\nbreak", "tab\tstop", "\xF0\x9F\x9A\x80", "ls -la /var/log",
                             "\xD0\xA1\xD0\xB5\xD1\x80\xD0\xB2\xD0\xB5\xD1\x80", "error:", "42", "{json}"};

std::string text(std::mt19937& random, size_t bytes)
{
    std::string out;
    while (out.size() < bytes) {
        out += Words[random() % std::size(Words)];
        out += ' ';
    }
    return out;
}

JSON toolSpec(std::mt19937& random, int index)
{
    JSONObject properties;
    for (int p = 0; p < 4; ++p)
        properties.set("arg" + std::to_string(p),
                       JSON{{"type", p % 2 ? "string" : "integer"}, {"description", text(random, 60)}});
    return JSON{{"type", "function"},
                {"function", JSON{{"name", "tool_" + std::to_string(index)},
                                  {"description", text(random, 200)},
                                  {"parameters", JSON{{"type", "object"},
                                                      {"properties", std::move(properties)},
                                                      {"required", JSON::array({"arg0", "arg1"})}}}}}};
}

std::string chatBody(size_t bytes)
{
    std::mt19937 random(7);
    JSON::Array messages;
    messages.push_back(JSON{{"role", "system"}, {"content", text(random, 4000)}});
    size_t size = 0;
    for (int i = 0; size < bytes; ++i) {
        const bool assistant = i % 3 == 1;
        JSON message = assistant
            ? JSON{{"role", "assistant"}, {"content", nullptr},
                   {"tool_calls", JSON::array({JSON{{"id", "call_" + std::to_string(i)}, {"type", "function"},
                                                    {"function", JSON{{"name", "run"},
                                                                      {"arguments", JSON{{"command", text(random, 80)}, {"n", i}}.text()}}}}})}}
            : JSON{{"role", i % 3 ? "tool" : "user"}, {"content", text(random, 6000)}, {"tokens", 1.5 * i}};
        size += message.text().size();
        messages.push_back(std::move(message));
    }
    JSON::Array tools;
    for (int t = 0; t < 20; ++t)
        tools.push_back(toolSpec(random, t));
    return JSON{{"model", "some-model"}, {"messages", std::move(messages)}, {"tools", std::move(tools)},
                {"stream", true}}
        .text();
}

std::string nestedDocument()
{
    std::string out;
    for (int round = 0; round < 2000; ++round) {
        std::string one;
        for (int depth = 0; depth < 190; ++depth)
            one += depth % 2 ? "[" : "{\"k\":";
        one += "\"leaf \xC3\xA9\"";
        for (int depth = 189; depth >= 0; --depth)
            one += depth % 2 ? "]" : "}";
        out += round ? "," : "[";
        out += one;
    }
    return out + "]";
}

std::string wideDocument()
{
    std::mt19937 random(9);
    JSONObject object;
    for (int i = 0; i < 200'000; ++i)
        object.set("member_" + std::to_string(i), JSON(text(random, 12)));
    return JSON(std::move(object)).text();
}

struct Document {
    const char* name;
    std::string text;
};

const std::vector<Document>& documents()
{
    static const std::vector<Document> all = {
        {"chat-1MB", chatBody(1 << 20)},
        {"chat-10MB", chatBody(10 << 20)},
        {"nested", nestedDocument()},
        {"wide", wideDocument()},
    };
    return all;
}

void setBytes(benchmark::State& state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void parseOurs(benchmark::State& state, const Document& doc)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(JSON::parse(doc.text));
    setBytes(state, doc.text.size());
}

void parseReference(benchmark::State& state, const Document& doc)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(doc.text));
    setBytes(state, doc.text.size());
}

void writeOurs(benchmark::State& state, const Document& doc)
{
    const JSON value = *JSON::parse(doc.text);
    for (auto _ : state)
        benchmark::DoNotOptimize(value.text());
    setBytes(state, doc.text.size());
}

void writeReference(benchmark::State& state, const Document& doc)
{
    const auto value = nlohmann::ordered_json::parse(doc.text);
    for (auto _ : state)
        benchmark::DoNotOptimize(value.dump());
    setBytes(state, doc.text.size());
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_seconds[run.benchmark_name()] = run.real_accumulated_time / double(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatios() const
    {
        std::printf("\n");
        for (const auto& doc : documents()) {
            for (const char* task : {"parse", "write"}) {
                const auto ours = m_seconds.find(std::string(task) + "/" + doc.name + "/ours");
                const auto reference = m_seconds.find(std::string(task) + "/" + doc.name + "/nlohmann");
                if (ours == m_seconds.end() || reference == m_seconds.end())
                    continue;
                const double megabytes = double(doc.text.size()) / 1e6;
                std::printf("%-6s %-10s ours %8.1f MB/s, nlohmann::ordered_json %8.1f MB/s, ratio %.2fx\n", task,
                            doc.name, megabytes / ours->second, megabytes / reference->second,
                            reference->second / ours->second);
            }
        }
    }

private:
    std::map<std::string, double> m_seconds;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (const auto& doc : documents()) {
        const std::string name = doc.name;
        benchmark::RegisterBenchmark(("parse/" + name + "/ours").c_str(), parseOurs, doc)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("parse/" + name + "/nlohmann").c_str(), parseReference, doc)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("write/" + name + "/ours").c_str(), writeOurs, doc)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("write/" + name + "/nlohmann").c_str(), writeReference, doc)->Unit(benchmark::kMillisecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios();
    benchmark::Shutdown();
    return 0;
}
