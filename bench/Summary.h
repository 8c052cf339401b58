#pragma once
// The line every benchmark prints for each figure it compares, which scripts/run-bench gathers
// into its closing table: what was measured, the outside reference it was measured against in
// the same run, and the speed ratio ours / reference (above 1: ours is faster). Beside it the
// pieces the benchmarks that time in interleaved rounds share: the machine's load, and a
// figure's spread over the rounds.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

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

// The CPU time (user and system, in seconds) each process of a server has used so far: the
// process `root` and every process below it.
inline std::map<int, double> processTreeTimes(int root)
{
    const double tick = double(::sysconf(_SC_CLK_TCK));
    std::map<int, double> times;
    std::vector<int> pending{root};
    while (!pending.empty()) {
        const int pid = pending.back();
        pending.pop_back();
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(line.substr(close + 2));
        std::string field;
        double used = 0;
        // After the name: state is field 3; utime and stime are 14 and 15.
        for (int index = 3; index <= 15 && fields >> field; ++index)
            if (index >= 14)
                used += std::strtod(field.c_str(), nullptr) / tick;
        times[pid] = used;
        std::ifstream tasks("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        for (int child; tasks >> child;)
            pending.push_back(child);
    }
    return times;
}

// The server's CPU time for `work`, printed beside a figure so that a server that spun while
// the client waited shows. The server's processes are looked at every 20 ms while it runs: a
// reference client that signs in afresh has session processes that end with it, and what an
// ended process used is not always added to its parent's account (OpenSSH's sshd).
template <class Work> double serverCpuOf(int root, Work work)
{
    const std::map<int, double> before = processTreeTimes(root);
    std::map<int, double> last = before;
    std::mutex lock;
    std::atomic<bool> done{false};
    const auto sample = [&] {
        const auto now = processTreeTimes(root);
        std::lock_guard held(lock);
        for (const auto& [pid, used] : now)
            last[pid] = std::max(last[pid], used);
    };
    std::thread sampler([&] {
        while (!done) {
            sample();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    work();
    done = true;
    sampler.join();
    sample();
    double total = 0;
    for (const auto& [pid, used] : last) {
        const auto was = before.find(pid);
        total += used - (was == before.end() ? 0 : was->second);
    }
    return total;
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
