// The redactor on ordinary text (16 KB and 1 MB of log-like lines with a few secrets) and on
// adversarial text (many "-----BEGIN " without an end, long token-like runs), in MB/s. The
// outside reference is one std::string::find pass for "-----BEGIN " over the same text (a floor
// for any scan that must read every byte). Each adversarial input is also timed at twice its
// size: a rule whose cost grows faster than the input shows as a growth factor well above 2.

#include "OstrelAI/Redactor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

using Clock = std::chrono::steady_clock;

namespace {

std::string repeatTo(std::string_view piece, size_t size)
{
    std::string out;
    out.reserve(size + piece.size());
    while (out.size() < size)
        out += piece;
    return out;
}

double secondsFor(const std::function<void()>& work)
{
    double best = 1e30;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

double redactSeconds(const std::string& text)
{
    size_t sink = 0;
    const double seconds = secondsFor([&] { sink += ostrel::ai::Redactor::redact(text).size(); });
    if (sink == 0)
        std::puts("(empty result)");
    return seconds;
}

double referenceSeconds(const std::string& text)
{
    size_t sink = 0;
    const double seconds = secondsFor([&] {
        for (size_t at = 0; (at = text.find("-----BEGIN ", at)) != std::string::npos; at += 11)
            ++sink;
    });
    return seconds + (sink == size_t(-1) ? 1 : 0);
}

void report(const char* name, const std::string& text)
{
    const double ours = redactSeconds(text);
    const double reference = referenceSeconds(text);
    const double mb = double(text.size()) / 1e6;
    std::printf("%-34s %9.1f MB/s   reference find %9.1f MB/s   ratio %.4f\n", name, mb / ours,
                mb / reference, reference / ours);
}

} // namespace

int main()
{
    const std::string line = "2026-01-02 10:00:00 GET /api/v1/items?id=42 user=ada status=200 took 12ms "
                             "password=hunter2x token: sk-abcdefghijklmnop1234 ok\n";
    report("log lines, 16 KB", repeatTo(line, 16 * 1024));
    report("log lines, 1 MB", repeatTo(line, 1 << 20));

    struct Adversarial { const char* name; const char* piece; };
    const Adversarial inputs[] = {
        {"BEGIN markers without end", "-----BEGIN "},
        {"BEGIN RSA without end", "-----BEGIN RSA "},
        {"token run of eyJ-", "eyJ-"},
        {"token run of letters", "abcdefghij"},
        {"sk- repeated", "sk-"},
        {"password keys without values", "password "},
        {"url user without @", "://a:"},
        {"bearer words", "Bearer Bearer "},
    };
    bool linear = true;
    for (const auto& input : inputs) {
        const auto one = repeatTo(input.piece, 1 << 20);
        const auto two = repeatTo(input.piece, 2 << 20);
        report(input.name, one);
        const double growth = redactSeconds(two) / redactSeconds(one);
        std::printf("%-34s growth from 1 MB to 2 MB: %.2f\n", "", growth);
        linear = linear && growth < 3.0;
    }
    std::printf("%s\n", linear ? "every input grew linearly" : "SOME INPUT GREW FASTER THAN LINEARLY");
    return linear ? 0 : 1;
}
