// Reading and writing a large vault-like document (about 23 MB: thousands of nested records
// with escapes and non-ASCII text), in the form our writer stores it (pure ASCII, \u escapes)
// and in the form other writers make (raw UTF-8). In the same run the same bytes are read by
// simdjson (Debian's libsimdjson-dev: its DOM parser, reused between documents as its guide
// recommends, on a padded copy made once) and by nlohmann::ordered_json (nlohmann-json3-dev,
// the order-keeping variant, as our objects keep order), and written by nlohmann with every
// non-ASCII character escaped as ours does. The AI layer's value, read by the same lexer under
// its own rules, is timed on the same bytes too. Every engine reads each form once a round,
// the rounds interleaved, so a busy machine slows all of them alike; each figure is the median
// of the rounds with their lowest and highest beside it, with the machine's load.
// OSTREL_BENCH_ROUNDS sets the rounds; OSTREL_BENCH_OURS_ONLY=1 leaves out the references (for
// counting instructions under callgrind).

#include "OstrelAI/Json/JSON.h"
#include "OstrelData/JSONValue.h"

#include "Summary.h"

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

using ostrel::bench::envNumber;
using ostrel::bench::machineLoad;
using ostrel::bench::Spread;
using ostrel::data::Guid;
using ostrel::data::JSONObject;
using ostrel::data::JSONValue;
using ostrel::data::Timestamp;

namespace {

using Clock = std::chrono::steady_clock;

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

Guid guid(std::mt19937& random)
{
    std::array<uint8_t, 16> bytes{};
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    return Guid(bytes);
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
    row.put("id", guid(random));
    row.put("org_id", guid(random));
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
    return JSONValue::obj({{"id", index}, {"client_id", guid(random).description()},
                           {"command", "grep -R \"" + phrase(random, 2) + "\" /var/log | tail -n 50"},
                           {"exit_code", index % 5 == 0 ? JSONValue(1) : JSONValue(0)},
                           {"at", Timestamp(Timestamp::unixEpochTicks + int64_t(index) * 12'345'678'901, 0)}});
}

// The document as our writer makes it (pure ASCII, \u escapes), the form the vault stores.
std::string asciiDocument()
{
    std::mt19937 random(42);
    JSONValue::Array clients;
    JSONValue::Array history;
    for (int i = 0; i < 13'000; ++i)
        clients.push_back(client(random, i));
    for (int i = 0; i < 32'000; ++i)
        history.push_back(historyRow(random, i));
    return JSONValue::obj({{"version", 3}, {"clients", JSONValue(std::move(clients))},
                           {"history", JSONValue(std::move(history))}})
        .text();
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Seconds one call takes: repeated until a quarter second has passed, so a fast reference is
// timed over as many calls as a slow one needs for a steady figure.
double timePerCall(const std::function<void()>& call)
{
    call();   // warm: the first call pays for pages the others find mapped
    size_t calls = 0;
    const auto start = Clock::now();
    do {
        call();
        ++calls;
    } while (seconds(start) < 0.25);
    return seconds(start) / static_cast<double>(calls);
}

struct Form {
    Form(const char* name, std::string text) : name(name), text(std::move(text)), padded(this->text) {}
    const char* name;
    std::string text;
    simdjson::padded_string padded;
};

struct Figures {
    Spread ours, ai, simdjson, nlohmann, oursOverSimdjson, oursOverNlohmann, aiOverSimdjson;
};

template <class T> void keep(T&& value)
{
    asm volatile("" : : "g"(&value) : "memory");
}

} // namespace

int main()
{
    const size_t rounds = std::max<size_t>(envNumber("OSTREL_BENCH_ROUNDS", 5), 1);
    const bool oursOnly = envNumber("OSTREL_BENCH_OURS_ONLY", 0) != 0;
    std::vector<Form> forms;
    forms.reserve(2);
    forms.emplace_back("ASCII", asciiDocument());
    forms.emplace_back("UTF-8", nlohmann::ordered_json::parse(forms[0].text).dump());
    std::printf("vault-like document: %zu bytes (ASCII form), %zu bytes (UTF-8 form), %zu rounds\n",
                forms[0].text.size(), forms[1].text.size(), rounds);
    std::printf("simdjson %d.%d.%d, implementation %s\n", simdjson::SIMDJSON_VERSION_MAJOR,
                simdjson::SIMDJSON_VERSION_MINOR, simdjson::SIMDJSON_VERSION_REVISION,
                simdjson::get_active_implementation()->name().c_str());
    std::printf("machine load at the start: %s\n", machineLoad().c_str());
    std::fflush(stdout);

    simdjson::dom::parser parser;
    std::vector<Figures> read(forms.size());
    Spread writeOurs, writeNlohmann, writeRatio;
    const JSONValue written = JSONValue::parse(forms[0].text);
    const auto writtenReference = nlohmann::ordered_json::parse(forms[0].text);
    for (size_t round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < forms.size(); ++i) {
            const Form& form = forms[i];
            const double mb = static_cast<double>(form.text.size()) / 1e6;
            Figures& f = read[i];
            const double ours = mb / timePerCall([&] { keep(JSONValue::parse(form.text)); });
            const double ai = mb / timePerCall([&] { keep(ostrel::ai::JSON::parse(form.text)); });
            f.ours.values.push_back(ours);
            f.ai.values.push_back(ai);
            if (oursOnly)
                continue;
            const double simd = mb / timePerCall([&] {
                simdjson::dom::element root;
                if (parser.parse(form.padded).get(root) != simdjson::SUCCESS)
                    std::abort();
                keep(root);
            });
            const double nlohmann = mb / timePerCall([&] { keep(nlohmann::ordered_json::parse(form.text)); });
            f.simdjson.values.push_back(simd);
            f.nlohmann.values.push_back(nlohmann);
            f.oursOverSimdjson.values.push_back(ours / simd);
            f.oursOverNlohmann.values.push_back(ours / nlohmann);
            f.aiOverSimdjson.values.push_back(ai / simd);
        }
        const double mb = static_cast<double>(forms[0].text.size()) / 1e6;
        const double ours = mb / timePerCall([&] { keep(written.text()); });
        writeOurs.values.push_back(ours);
        if (!oursOnly) {
            const double reference = mb / timePerCall([&] { keep(writtenReference.dump(-1, ' ', true)); });
            writeNlohmann.values.push_back(reference);
            writeRatio.values.push_back(ours / reference);
        }
        std::printf("round %zu of %zu done, load %s\n", round + 1, rounds, machineLoad().c_str());
        std::fflush(stdout);
    }

    std::printf("\nMB/s and ratios: median of the rounds (lowest-highest)\n");
    std::printf("%-12s %-22s %-22s %-24s %-22s %-20s %-20s\n", "read", "data MB/s", "AI MB/s", "simdjson MB/s",
                "nlohmann MB/s", "data x simdjson", "data x nlohmann");
    for (size_t i = 0; i < forms.size(); ++i) {
        const Figures& f = read[i];
        std::printf("%-12s %-22s %-22s %-24s %-22s %-20s %-20s\n", forms[i].name, f.ours.text("%.0f").c_str(),
                    f.ai.text("%.0f").c_str(), f.simdjson.text("%.0f").c_str(), f.nlohmann.text("%.0f").c_str(),
                    f.oursOverSimdjson.text("%.2f").c_str(), f.oursOverNlohmann.text("%.2f").c_str());
    }
    std::printf("%-12s %-22s %-22s %-24s %-22s %-20s %-20s\n", "write ASCII", writeOurs.text("%.0f").c_str(), "-",
                "-", writeNlohmann.text("%.0f").c_str(), "-", writeRatio.text("%.2f").c_str());
    for (size_t i = 0; i < forms.size(); ++i) {
        const Figures& f = read[i];
        const std::string what = std::string("JSON read, vault ") + forms[i].name;
        if (f.oursOverSimdjson.empty())
            continue;
        ostrel::bench::summaryLine(what + " " + f.oursOverSimdjson.text("%.2g"), "simdjson", f.oursOverSimdjson.median());
        ostrel::bench::summaryLine(what + " " + f.oursOverNlohmann.text("%.2g"), "nlohmann::ordered_json",
                                   f.oursOverNlohmann.median());
        ostrel::bench::summaryLine(what + ", AI value " + f.aiOverSimdjson.text("%.2g"), "simdjson",
                                   f.aiOverSimdjson.median());
    }
    if (!writeRatio.empty())
        ostrel::bench::summaryLine("JSON write, vault ASCII " + writeRatio.text("%.2g"), "nlohmann::ordered_json",
                                   writeRatio.median());
    std::printf("machine load at the end: %s\n", machineLoad().c_str());
    return 0;
}
