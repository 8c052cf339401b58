// The redactor on ordinary text (log-like lines with a few secrets) and on
// adversarial text (many "-----BEGIN " without an end, long token-like runs), in MB/s. The
// outside reference is one std::string::find pass for "-----BEGIN " over the same text (a floor
// for any scan that must read every byte). Each adversarial input is also timed at twice its
// size: a rule whose cost grows faster than the input shows as a growth factor well above 2.
// Inputs are made large enough that one pass lasts at least 50 ms and each time is the best of
// several rounds, so a loaded machine's noise does not pass for growth.

#include "OstrelAI/Redactor.h"

#include "Summary.h"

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

constexpr double MinimumSeconds = 0.05;
constexpr int Rounds = 7;

double secondsFor(const std::function<void()>& work)
{
    double best = 1e30;
    for (int round = 0; round < Rounds; ++round) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

double timeOnce(const std::string& text)
{
    const auto start = Clock::now();
    const size_t size = ostrel::ai::Redactor::redact(text).size();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return seconds + (size == size_t(-1) ? 1 : 0);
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

double report(const char* name, const std::string& text)
{
    const double ours = redactSeconds(text);
    const double reference = referenceSeconds(text);
    const double mb = double(text.size()) / 1e6;
    std::printf("%-34s %6.1f MB %9.1f MB/s   reference find %9.1f MB/s   ratio %.4f\n", name, mb, mb / ours,
                mb / reference, reference / ours);
    ostrel::bench::summaryLine(std::string("redact, ") + name, "std::string::find", reference / ours);
    return ours;
}

// The piece repeated to 1 MB, doubled until one redaction of it takes MinimumSeconds.
std::string timedInput(std::string_view piece)
{
    std::string text = repeatTo(piece, 1 << 20);
    for (;;) {
        const auto start = Clock::now();
        (void)ostrel::ai::Redactor::redact(text);
        if (std::chrono::duration<double>(Clock::now() - start).count() >= MinimumSeconds || text.size() >= (1u << 30))
            return text;
        text = repeatTo(piece, text.size() * 2);
    }
}

} // namespace

int main()
{
    const std::string line = "2026-01-02 10:00:00 GET /api/v1/items?id=42 user=ada status=200 took 12ms "
                             "password=hunter2x token: sk-abcdefghijklmnop1234 ok\n";
    report("log lines", timedInput(line));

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
        const auto one = timedInput(input.piece);
        const auto two = repeatTo(input.piece, one.size() * 2);
        report(input.name, one);
        // Rounds of the two sizes alternate, so a busy spell of the machine weighs on both.
        double bestOne = 1e30, bestTwo = 1e30;
        for (int round = 0; round < Rounds; ++round) {
            bestOne = std::min(bestOne, timeOnce(one));
            bestTwo = std::min(bestTwo, timeOnce(two));
        }
        const double growth = bestTwo / bestOne;
        std::printf("%-34s growth for twice the input: %.2f\n", "", growth);
        linear = linear && growth < 3.0;
    }
    std::printf("%s\n", linear ? "every input grew linearly" : "SOME INPUT GREW FASTER THAN LINEARLY");
    return linear ? 0 : 1;
}
