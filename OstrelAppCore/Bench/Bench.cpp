#include "OstrelAppCore/Bench/Bench.h"

#include <fmt/format.h>

#include <vector>

namespace ostrel::core {

namespace {

// The label as a column of exactly 22 characters (code points), cut or padded with blanks.
std::string column(std::string_view label)
{
    constexpr size_t width = 22;
    std::string out;
    size_t count = 0;
    for (size_t i = 0; i < label.size() && count < width;) {
        size_t length = 1;
        const auto lead = static_cast<unsigned char>(label[i]);
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        out.append(label.substr(i, length));
        i += length;
        ++count;
    }
    out.append(width - count, ' ');
    return out;
}

} // namespace

std::string Bench::line(std::string_view label, const BenchRun& run)
{
    return fmt::format("{} {:8.1f} MB/s   {:5.1f} frames/s   draw avg {:5.2f} ms   max {:6.2f} ms", column(label),
                       run.mbPerSec, run.fps, run.avgMs, run.maxMs);
}

std::string Bench::verdict(double emulatorMbps, const BenchRun& flood, const BenchRun& full)
{
    std::vector<std::string> failed;
    if (emulatorMbps < 20)
        failed.push_back(fmt::format("the emulator takes in only {:.1f} MB/s (want 20 or more)", emulatorMbps));
    if (flood.avgMs >= 12)
        failed.push_back(fmt::format("a frame takes {:.1f} ms to draw during a flood (want under 12)", flood.avgMs));
    if (full.avgMs >= 12)
        failed.push_back(fmt::format("a full-screen repaint takes {:.1f} ms to draw (want under 12)", full.avgMs));
    if (flood.fps < 20)
        failed.push_back(
            fmt::format("only {:.0f} frames a second reach the screen during a flood (want 20 or more)", flood.fps));
    if (failed.empty())
        return "RESULT: PASS. The renderer keeps up; no rewrite needed before building on it.";
    std::string out = "RESULT: NEEDS WORK. ";
    for (size_t i = 0; i < failed.size(); ++i)
        out += (i ? "; " : "") + failed[i];
    return out + ".";
}

} // namespace ostrel::core
