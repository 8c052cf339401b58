// The wrapping row: where each child goes and the size the row reports.
#include "Ostrel/UI/FlowRow.h"

#include <gtest/gtest.h>

namespace ostrel::app::test {

TEST(FlowRow, WrapsAChildThatWouldPassTheEdgeAndReportsTheWidthItTakes)
{
    struct Case {
        const char* what;
        std::vector<QSize> children;
        int width;
        std::vector<QPoint> points;
        QSize size;
    };
    const Case cases[] = {
        {"two share a line, the third wraps", {{100, 20}, {100, 30}, {100, 20}}, 250, {{0, 0}, {108, 0}, {0, 38}}, {208, 58}},
        {"all on one line: their widths and gaps, not the width offered", {{50, 10}, {60, 12}}, 1000, {{0, 0}, {58, 0}}, {118, 12}},
        {"exactly filling the line stays on it", {{100, 10}, {142, 10}}, 250, {{0, 0}, {108, 0}}, {250, 10}},
        {"a child wider than the line is never shrunk", {{400, 10}}, 250, {{0, 0}}, {400, 10}},
        {"no children", {}, 250, {}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto placed = FlowRow::place(c.children, c.width, 8);
        EXPECT_EQ(placed.points, c.points);
        EXPECT_EQ(placed.size, c.size);
    }
}

} // namespace ostrel::app::test
