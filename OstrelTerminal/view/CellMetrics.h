#pragma once
// The character grid's geometry: the cell size a font gives and how many cells fit in a view.
// Plain arithmetic, kept apart from the widget so the rounding rules can be checked directly.

#include <cstdint>

namespace ostrel::terminal {

struct CellMetrics {
    double cw = 8;          // cell width, a multiple of half a point
    double ch = 17;         // cell height
    double ascent = 12;     // the face's ascent, rounded up
    double lineExtra = 0;   // space above the glyph box inside a cell

    // From the advance of a capital M and the face's vertical metrics, scaled by lineHeight.
    static CellMetrics from(double advanceOfM, double ascent, double descent, double leading,
                            double lineHeight);
    bool operator==(const CellMetrics&) const = default;
};

struct GridSize {
    int64_t cols = 0;
    int64_t rows = 0;
    bool operator==(const GridSize&) const = default;
};

// The margin left and above the grid; the grid also keeps it on the right and below.
inline constexpr double GridPad = 4;

// At least 20 x 4, however small the view.
GridSize fitGrid(double width, double height, const CellMetrics& metrics);

} // namespace ostrel::terminal
