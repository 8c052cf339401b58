#include "OstrelTerminal/Rows.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace ostrel::terminal {

Grid::Grid(size_t cols, size_t rows) : m_slots(rows, Row{Line(cols), 0, 0}), m_order(rows)
{
    std::iota(m_order.begin(), m_order.end(), 0u);
}

void Grid::rotate(int64_t first, int64_t middle, int64_t end)
{
    std::rotate(m_order.begin() + first, m_order.begin() + middle, m_order.begin() + end);
}

Row History::push(Row row)
{
    if (m_capacity == 0)
        return row;
    if (m_rows.size() < m_capacity) {
        m_rows.push_back(std::move(row));
        return Row{};
    }
    Row oldest = std::exchange(m_rows[m_oldest], std::move(row));
    m_oldest = m_oldest + 1 == m_rows.size() ? 0 : m_oldest + 1;
    return oldest;
}

void History::clear()
{
    m_rows.clear();
    m_oldest = 0;
}

} // namespace ostrel::terminal
