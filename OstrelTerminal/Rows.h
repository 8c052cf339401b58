#pragma once
// How the screen stores its lines. A row holds cells for its whole width, but only those
// before its stored mark are real: the rest are erased cells of one background, named by that
// background and filled in only when the row is written there or read. The grid's rows sit in
// slots that never move; scrolling, inserting and deleting lines turn the order of the slots.
// The scrollback is a ring that hands the storage of the line it drops back for reuse. So
// scrolling moves and fills no cells. A row also keeps a bit for each cell that may name an
// entry of the mark table, so that freeing entries reads those cells, not every stored one.

#include "OstrelTerminal/Cell.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel::terminal {

struct Row {
    Line cells;          // the row's width long; from `stored` on, left over from earlier use
    size_t stored = 0;
    uint32_t blank = 0;  // the background of the cells from `stored` on
    // Set for every real cell that names an entry of the mark table, and maybe for others:
    // a cell written since keeps its bit until the next sweep reads it.
    std::vector<uint64_t> entryCells;
    // The row's width when its text ran on into the next row (an automatic wrap); 0 when it
    // did not. Kept across a resize, so a row laid out at another width still joins the next
    // one, up to where it wrapped.
    uint32_t wrapped = 0;
    // The cells a narrowing cut off the row's end, as if they stood from column `cutAt` on.
    // They are never shown again (a widened row grows blank cells), and an erase to the end of
    // the row drops them; but the row's text reads on into them while nothing was written
    // there since, so a line written whole still reads whole (a secret masked in it included).
    // They name no mark-table entry.
    Line cut;
    size_t cutAt = 0;

    size_t width() const { return cells.size(); }
    // Narrows the row to `narrower` cells, keeping what falls off.
    void cutTo(size_t narrower)
    {
        if (narrower >= width())
            return;
        if (cut.empty() || narrower < cutAt) {
            // Before an earlier cut the cells up to it count, erased ones too.
            const size_t upTo = cut.empty() ? stored : std::min(cutAt, width());
            if (!cut.empty())
                whole();
            Line tail;
            if (upTo > narrower)
                tail.assign(cells.begin() + static_cast<std::ptrdiff_t>(narrower),
                            cells.begin() + static_cast<std::ptrdiff_t>(upTo));
            for (auto& cell : tail)
                cell.marks = MarkId{};
            tail.insert(tail.end(), cut.begin(), cut.end());
            cut = std::move(tail);
            cutAt = narrower;
        }
        cells.resize(narrower);
        stored = std::min(stored, narrower);
    }
    // The cells, with those before `end` real.
    Line& upTo(size_t end)
    {
        if (stored < end) {
            std::fill(cells.begin() + static_cast<std::ptrdiff_t>(stored),
                      cells.begin() + static_cast<std::ptrdiff_t>(end), Cell::erased(blank));
            stored = end;
        }
        return cells;
    }
    Line& whole() { return upTo(cells.size()); }
    // The cells, with those before `from` real and those in [from, end) counted real, for a
    // caller that writes every one of them now.
    Cell* writing(size_t from, size_t end)
    {
        upTo(from);
        stored = std::max(stored, end);
        return cells.data();
    }
    // Every cell from `from` on becomes an erased cell of `background`.
    void eraseFrom(size_t from, uint32_t background)
    {
        upTo(from);
        stored = from;
        blank = background;
        cut.clear();
        if (from == 0) {
            std::fill(entryCells.begin(), entryCells.end(), 0);
            wrapped = 0;
        }
    }
    void noteEntry(size_t x)
    {
        if (entryCells.size() <= x / 64)
            entryCells.resize(x / 64 + 1);
        entryCells[x / 64] |= uint64_t{1} << (x % 64);
    }
    // Cells from `from` on moved along the row, so any of them may now name an entry.
    void noteMoved(size_t from)
    {
        if (std::none_of(entryCells.begin(), entryCells.end(), [](uint64_t bits) { return bits != 0; }))
            return;
        entryCells.resize((width() + 63) / 64);
        for (size_t x = from; x < width(); ++x)
            entryCells[x / 64] |= uint64_t{1} << (x % 64);
    }
    // Asks the memory for the real cells, to be written: a row the scrollback gives back was
    // last used thousands of lines ago, and a new line is written into its storage.
    void prefetchStored() const
    {
        constexpr size_t PerLine = 64 / sizeof(Cell);
        for (size_t x = 0; x < std::min(stored, cells.size()); x += PerLine)
            __builtin_prefetch(&cells[x], 1);
    }
    // Asks the memory for the cells seeEntryCells will read: a sweep reads them from all over
    // the scrollback, so asking a row ahead lets those reads overlap.
    void prefetchEntryCells() const
    {
        for (size_t word = 0; word < entryCells.size(); ++word)
            for (uint64_t bits = entryCells[word]; bits != 0; bits &= bits - 1) {
                const size_t x = word * 64 + static_cast<size_t>(std::countr_zero(bits));
                if (x < stored)
                    __builtin_prefetch(&cells[x], 1);
            }
    }
    // Calls `see` with each real cell whose bit is set; the bit stays only where it answers
    // true, that the cell still names an entry.
    template <typename See>
    void seeEntryCells(See&& see)
    {
        for (size_t word = 0; word < entryCells.size(); ++word) {
            uint64_t bits = entryCells[word];
            uint64_t kept = 0;
            while (bits != 0) {
                const int bit = std::countr_zero(bits);
                bits &= bits - 1;
                const size_t x = word * 64 + static_cast<size_t>(bit);
                if (x < stored && see(cells[x]))
                    kept |= uint64_t{1} << bit;
            }
            entryCells[word] = kept;
        }
    }
};

class Grid {
public:
    Grid(size_t cols, size_t rows);

    size_t size() const { return m_order.size(); }
    Row& operator[](int64_t y) { return m_slots[m_order[static_cast<size_t>(y)]]; }
    const Row& operator[](int64_t y) const { return m_slots[m_order[static_cast<size_t>(y)]]; }
    // Screen rows [first, end) turn so that `middle` comes first, as std::rotate does.
    void rotate(int64_t first, int64_t middle, int64_t end);

private:
    std::vector<Row> m_slots;
    std::vector<uint32_t> m_order;  // screen row -> slot
};

class History {
public:
    explicit History(size_t capacity) : m_capacity(capacity) {}

    size_t size() const { return m_rows.size(); }
    bool full() const { return m_rows.size() == m_capacity; }
    Row& operator[](size_t i) { return m_rows[slot(i)]; }
    const Row& operator[](size_t i) const { return m_rows[slot(i)]; }
    // Adds a line at the newest end; once full, the oldest leaves and is given back, so its
    // storage is used again. Otherwise an empty row comes back.
    Row push(Row row);
    void clear();

private:
    size_t slot(size_t i) const
    {
        i += m_oldest;
        return i >= m_rows.size() ? i - m_rows.size() : i;
    }

    size_t m_capacity;
    std::vector<Row> m_rows;
    size_t m_oldest = 0;
};

} // namespace ostrel::terminal
