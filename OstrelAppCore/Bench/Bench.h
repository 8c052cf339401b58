#pragma once
// The result lines and the verdict of the terminal renderer benchmark ("--bench").

#include <string>
#include <string_view>

namespace ostrel::core {

struct BenchRun {
    double mbPerSec = 0;   // output taken in, millions of bytes a second
    double fps = 0;        // frames a second that reached the screen
    double avgMs = 0;      // average time to draw one frame
    double maxMs = 0;      // longest time to draw one frame
    bool operator==(const BenchRun&) const = default;
};

namespace Bench {
    // The label padded or cut to 22 characters, then the four figures in fixed columns.
    std::string line(std::string_view label, const BenchRun& run);
    // "RESULT: PASS. …" or "RESULT: NEEDS WORK. " and the failed checks.
    std::string verdict(double emulatorMbps, const BenchRun& flood, const BenchRun& full);
} // namespace Bench

} // namespace ostrel::core
