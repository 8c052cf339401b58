#pragma once
// The line every benchmark prints for each figure it compares, which scripts/run-bench gathers
// into its closing table: what was measured, the outside reference it was measured against in
// the same run, and the speed ratio ours / reference (above 1: ours is faster). Beside it the
// pieces the benchmarks that time in interleaved rounds share: the machine's load, and a
// figure's spread over the rounds.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::bench {

inline void summaryLine(const std::string& what, const std::string& reference, double speedRatio)
{
    std::printf("summary\t%s\t%s\t%.3g\n", what.c_str(), reference.c_str(), speedRatio);
    std::fflush(stdout);
}

inline std::string machineLoad()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[128];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f (1, 5, 15 min) on %u cores", one, five, fifteen,
                  std::thread::hardware_concurrency());
    return text;
}

// A whole number from the environment, for the rounds and sizes a run may choose.
inline size_t envNumber(const char* name, size_t fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

// The rounds of one figure: median, lowest and highest.
struct Spread {
    std::vector<double> values;

    bool empty() const { return values.empty(); }
    double median() const
    {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    double low() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double high() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
    std::string text(const char* format) const
    {
        if (values.empty())
            return "-";
        char out[96];
        std::string f = std::string(format) + " (" + format + "-" + format + ")";
        std::snprintf(out, sizeof out, f.c_str(), median(), low(), high());
        return out;
    }
};

} // namespace ostrel::bench
