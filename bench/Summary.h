#pragma once
// The line every benchmark prints for each figure it compares, which scripts/run-bench gathers
// into its closing table: what was measured, the outside reference it was measured against in
// the same run, and the speed ratio ours / reference (above 1: ours is faster).

#include <cstdio>
#include <string>

namespace ostrel::bench {

inline void summaryLine(const std::string& what, const std::string& reference, double speedRatio)
{
    std::printf("summary\t%s\t%s\t%.3g\n", what.c_str(), reference.c_str(), speedRatio);
    std::fflush(stdout);
}

} // namespace ostrel::bench
