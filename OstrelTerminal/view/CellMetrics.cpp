#include "OstrelTerminalView/CellMetrics.h"

#include <algorithm>
#include <cmath>

namespace ostrel::terminal {

CellMetrics CellMetrics::from(double advanceOfM, double ascent, double descent, double leading,
                              double lineHeight)
{
    CellMetrics m;
    // std::round goes half away from zero, so 7.75 gives 8 and 7.7 gives 7.5.
    m.cw = std::max(4.0, std::round(2 * advanceOfM) / 2);
    const double natural = std::ceil(ascent + descent + leading);
    m.ch = std::max(8.0, std::ceil(lineHeight * natural));
    m.lineExtra = std::floor((m.ch - natural) / 2);
    m.ascent = std::ceil(ascent);
    return m;
}

GridSize fitGrid(double width, double height, const CellMetrics& metrics)
{
    const auto whole = [](double value) { return static_cast<int64_t>(std::trunc(value)); };
    return {std::max<int64_t>(20, whole((width - 2 * GridPad) / metrics.cw)),
            std::max<int64_t>(4, whole((height - 2 * GridPad) / metrics.ch))};
}

} // namespace ostrel::terminal
