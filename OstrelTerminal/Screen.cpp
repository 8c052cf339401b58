#include "OstrelTerminal/Screen.h"

#include "OstrelTerminal/CharWidth.h"
#include "OstrelTerminal/Palette.h"
#include "OstrelTerminal/Utf8Scan.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>

namespace ostrel::terminal {

namespace {

int64_t minimumCols(int64_t cols) { return std::max<int64_t>(cols, 2); }
int64_t minimumRows(int64_t rows) { return std::max<int64_t>(rows, 1); }

Grid blankGrid(int64_t cols, int64_t rows) { return Grid(static_cast<size_t>(cols), static_cast<size_t>(rows)); }

// Writes cells of one pen as the two words a cell is stored in: copied field by field (or as a
// whole from a local, which goes through the stack), the pen's fields do not stay in
// registers in a print loop.
class CellWriter {
public:
    explicit CellWriter(const Cell& pen) { std::memcpy(m_words.data(), &pen, sizeof pen); }

    void put(Cell* cell, char32_t ch) const
    {
        static_assert(sizeof(Cell) == sizeof m_words && offsetof(Cell, ch) == 0 && sizeof(Cell::ch) == 4);
        const uint64_t first = std::endian::native == std::endian::little ? uint64_t{ch} : uint64_t{ch} << 32;
        const std::array<uint64_t, 2> words{m_words[0] | first, m_words[1]};
        std::memcpy(static_cast<void*>(cell), words.data(), sizeof words);
    }

private:
    std::array<uint64_t, 2> m_words;  // the pen's cell, with 0 for its character
};

// Out of line, so that the print loop tests only whether the set is in use.
[[gnu::noinline]] char32_t graphicOf(char32_t scalar)
{
    return scalar < 127 ? decSpecialGraphic(scalar) : scalar;
}

} // namespace

Screen::Screen(int64_t cols, int64_t rows)
    : m_cols(minimumCols(cols)), m_rows(minimumRows(rows)), m_grid(blankGrid(m_cols, m_rows)),
      m_bottom(m_rows - 1)
{
    resetTabStops(0);
}

// Printing

void Screen::print(char32_t scalar) { printScalars(&scalar, 1); }

// The cell a mark joins with the cursor at x: the character just written when a wrap is
// pending, else the one before the cursor, the left half of a wide one. None with nothing
// before it on the line.
[[gnu::always_inline]] inline Cell* Screen::markedCell(Row& row, int64_t x, bool wrapPending)
{
    if (!wrapPending)
        --x;
    if (x < 0)
        return nullptr;
    Cell* cells = row.upTo(static_cast<size_t>(x + 1)).data();
    if (x > 0 && cells[x].ch == 0)
        --x;
    return cells[x].ch == 0 ? nullptr : &cells[x];
}

// Text that mixes scripts changes width every character or two, so placing a character takes
// no branch on its width: the cell at its last column gets the pen first (a wide one's right
// half), then its first column the character. `source.next` gives the scalars, false at their
// end. What printing changes is held in locals, so that it stays in registers, and stored back
// before anything else reads the members: a line feed, a mark beyond a cell's first, the end.
// A cell's first mark is most marks, and needs no table, nor do two or three accents: they are
// written here.
template <typename Source>
[[gnu::always_inline]] inline void Screen::printFrom(Source& source)
{
    const ScalarCodes codes = ScalarCodes::get();
    const bool graphics = m_graphics[m_charset];
    const bool autoWrap = m_autoWrap;
    const bool insert = m_insertMode;
    const CellWriter writer(Cell{0, m_pen.fg, m_pen.bg, m_pen.attr});
    const int64_t cols = m_cols;
    int64_t x = m_cursorX;
    Row* row = &m_grid[m_cursorY];
    // The row's cells and how many are real (Row::writing, done here): each character extends
    // them, and a member read back after each store would chain every character to the last.
    Cell* rowCells = row->cells.data();
    size_t stored = row->stored;
    bool wrap = m_wrapPending;
    bool hasLast = m_hasLast;
    char32_t last = m_last;
    uint32_t lastMarks = m_lastMarks.value();
    const auto store = [&] {
        m_cursorX = x;
        m_wrapPending = wrap;
        m_hasLast = hasLast;
        m_last = last;
        m_lastMarks = MarkId::of(lastMarks);
        row->stored = stored;
    };
    const auto reload = [&] {
        rowCells = row->cells.data();
        stored = row->stored;
    };
    // `at`: where the row's text ends, short of the width when a wide character did not fit.
    const auto newLine = [&](int64_t at) {
        x = 0;
        store();
        row->wrapped = static_cast<uint32_t>(at);
        lineFeed();
        row = &m_grid[m_cursorY];
        reload();
    };
    // The cell the marks join and the marks it holds, once known: the cell of the character
    // just printed, or the one found for the first mark. Kept here, so that a mark neither
    // searches the row nor reads back the cell just written.
    Cell* marked = nullptr;
    uint32_t markedMarks = 0;
    char32_t scalar;
    while (source.next(scalar)) {
        if (graphics) [[unlikely]]
            scalar = graphicOf(scalar);
        const uint32_t code = codes.at(scalar);
        const int width = ScalarCodes::width(code);
        if (width == 0) {
            if (marked == nullptr) [[unlikely]] {
                row->stored = stored;
                marked = markedCell(*row, x, wrap);
                reload();
                if (!marked)
                    continue;
                markedMarks = marked->marks.value();
            }
            if (const uint32_t joined = m_marks.joined(MarkId::of(markedMarks), ScalarCodes::lone(code)); joined != 0) {
                marked->marks = MarkId::of(joined);
                markedMarks = joined;
                if (hasLast)
                    lastMarks = joined;
                continue;
            }
            store();
            attachMark(*row, *marked, scalar);
            reload();
            markedMarks = marked->marks.value();
            lastMarks = m_lastMarks.value();
            continue;
        }
        hasLast = true;
        last = scalar;
        lastMarks = 0;
        if (wrap) [[unlikely]] {
            wrap = false;
            if (autoWrap)
                newLine(cols);
        }
        if (x + width > cols) [[unlikely]] {
            if (!autoWrap) {
                marked = nullptr;
                continue;
            }
            // The blank left in the last column is no part of the line's text.
            newLine(std::max<int64_t>(x, 1));
        }
        Cell* cells;
        if (insert) [[unlikely]] {
            row->stored = stored;
            Line& line = row->whole();
            std::move_backward(line.begin() + x, line.end() - width, line.end());
            row->noteMoved(static_cast<size_t>(x));
            reload();
            cells = line.data();
        } else {
            if (stored < static_cast<size_t>(x)) [[unlikely]]
                std::fill(rowCells + stored, rowCells + x, Cell::erased(row->blank));
            stored = std::max(stored, static_cast<size_t>(x + width));
            cells = rowCells;
        }
        writer.put(cells + x + width - 1, 0);
        writer.put(cells + x, scalar);
        marked = cells + x;
        markedMarks = 0;
        x += width;
        if (x >= cols) [[unlikely]] {
            x = cols - 1;
            wrap = true;
        }
    }
    store();
}

void Screen::printScalars(const char32_t* text, size_t length)
{
    struct Scalars {
        const char32_t* at;
        const char32_t* end;
        bool next(char32_t& scalar)
        {
            if (at == end)
                return false;
            scalar = *at++;
            return true;
        }
    } source{text, text + length};
    printFrom(source);
}

const unsigned char* Screen::printUtf8(const unsigned char* p, const unsigned char* end)
{
    struct Utf8 {
        const unsigned char* at;
        const unsigned char* end;
        bool next(char32_t& scalar)
        {
            if (end - at < 4)
                return false;
            const size_t used = utf8scan::printableAt(at, scalar);
            if (used == 0)
                return false;
            // A long piece of ASCII goes to printAscii.
            if (used == 1 && end - at >= LongAscii && utf8scan::allPrintableAscii(utf8scan::wordAt(at))) [[unlikely]]
                return false;
            at += used;
            return true;
        }
    } source{p, end};
    printFrom(source);
    return source.at;
}

void Screen::attachMark(char32_t mark)
{
    Row& row = m_grid[m_cursorY];
    if (Cell* cell = markedCell(row, m_cursorX, m_wrapPending))
        attachMark(row, *cell, mark);
}

void Screen::attachMark(Row& row, Cell& cell, char32_t mark)
{
    std::optional<MarkId> id = m_marks.adding(cell.marks, mark);
    if (!id) {
        makeRoomForMarks();
        id = m_marks.adding(cell.marks, mark);
    }
    if (!id)
        return;
    cell.marks = *id;
    if (m_marks.entryOf(*id))
        row.noteEntry(static_cast<size_t>(&cell - row.cells.data()));
    if (m_hasLast)
        m_lastMarks = *id;
}

// Called when the table is full. Sequences named nearest the screen are kept first: the
// screen, the saved main screen, then the scrollback from its newest line. A sweep reads every
// stored cell, so it leaves half the table free to be worth its cost: once the kept ones fill
// the other half, an older line keeps only the first mark of a sequence. A screen larger than
// that half keeps its rows nearest the bottom whole.
void Screen::makeRoomForMarks()
{
    constexpr size_t free = MarkTable::MaxEntries / 2;
    const size_t keep = MarkTable::MaxEntries - free;
    std::vector<bool> kept(MarkTable::MaxEntries);
    size_t count = 0;
    // Whether `marks` still names an entry.
    auto see = [&](MarkId& marks) {
        const std::optional<uint32_t> entry = m_marks.entryOf(marks);
        if (!entry || kept[*entry])
            return entry.has_value();
        if (count < keep) {
            kept[*entry] = true;
            ++count;
            return true;
        }
        marks = m_marks.firstOf(marks);
        return false;
    };
    auto seeRow = [&](Row& row) { row.seeEntryCells([&](Cell& cell) { return see(cell.marks); }); };
    if (m_hasLast)
        see(m_lastMarks);
    for (int64_t y = m_rows - 1; y >= 0; --y)
        seeRow(m_grid[y]);
    if (m_savedMain)
        for (int64_t y = m_rows - 1; y >= 0; --y)
            seeRow((*m_savedMain)[y]);
    for (size_t i = m_history.size(); i-- > 0;) {
        if (i > 0)
            m_history[i - 1].prefetchEntryCells();
        seeRow(m_history[i]);
    }
    m_marks.keepOnly(kept);
}

void Screen::repeatLast(int64_t n)
{
    if (!m_hasLast)
        return;
    // More than a screenful only scrolls the same character into the scrollback.
    const int64_t count = std::min(n, m_cols * m_rows);
    const char32_t scalar = m_last;
    const MarkId marks = m_lastMarks;
    const std::u32string held(m_marks.marks(marks));
    for (int64_t i = 0; i < count; ++i) {
        print(scalar);
        for (char32_t mark : held)
            attachMark(mark);
    }
}

void Screen::printAscii(const char* text, size_t length)
{
    m_hasLast = true;
    m_last = static_cast<unsigned char>(text[length - 1]);
    m_lastMarks = MarkId{};
    if (m_insertMode || m_graphics[m_charset]) {
        for (size_t i = 0; i < length; ++i)
            print(static_cast<unsigned char>(text[i]));
        return;
    }
    Cell cell{0, m_pen.fg, m_pen.bg, m_pen.attr};
    const CellWriter writer(cell);
    while (length > 0) {
        if (m_wrapPending) {
            if (!m_autoWrap) {
                // Each character overwrites the last column, so only the final one shows.
                cell.ch = static_cast<unsigned char>(text[length - 1]);
                cellsOf(m_cursorY, m_cols)[static_cast<size_t>(m_cols - 1)] = cell;
                return;
            }
            m_cursorX = 0;
            m_grid[m_cursorY].wrapped = static_cast<uint32_t>(m_cols);
            lineFeed();
        }
        const size_t n = std::min<size_t>(length, static_cast<size_t>(m_cols - m_cursorX));
        const size_t x = static_cast<size_t>(m_cursorX);
        Cell* out = writing(m_cursorY, m_cursorX, m_cursorX + static_cast<int64_t>(n)) + x;
        for (size_t i = 0; i < n; ++i)
            writer.put(out + i, static_cast<unsigned char>(text[i]));
        text += n;
        length -= n;
        m_cursorX += static_cast<int64_t>(n);
        if (m_cursorX >= m_cols) {
            m_cursorX = m_cols - 1;
            m_wrapPending = true;
        }
    }
}

// Cursor movement

void Screen::lineFeed()
{
    m_wrapPending = false;
    if (m_cursorY == m_bottom)
        scrollUp(1);
    else if (m_cursorY < m_rows - 1)
        ++m_cursorY;
}

void Screen::nextLine()
{
    m_cursorX = 0;
    lineFeed();
}

void Screen::reverseIndex()
{
    m_wrapPending = false;
    if (m_cursorY == m_top)
        scrollDown(1);
    else if (m_cursorY > 0)
        --m_cursorY;
}

void Screen::carriageReturn()
{
    m_cursorX = 0;
    m_wrapPending = false;
}

void Screen::backspace()
{
    if (m_cursorX > 0)
        --m_cursorX;
    m_wrapPending = false;
}

void Screen::tab(int64_t n)
{
    for (int64_t i = 0; i < n && m_cursorX < m_cols - 1; ++i) {
        do
            ++m_cursorX;
        while (m_cursorX < m_cols - 1 && !m_tabStops[static_cast<size_t>(m_cursorX)]);
    }
    m_wrapPending = false;
}

void Screen::backTab(int64_t n)
{
    for (int64_t i = 0; i < n && m_cursorX > 0; ++i) {
        do
            --m_cursorX;
        while (m_cursorX > 0 && !m_tabStops[static_cast<size_t>(m_cursorX)]);
    }
    m_wrapPending = false;
}

void Screen::setTabStop() { m_tabStops[static_cast<size_t>(m_cursorX)] = true; }

void Screen::clearTabStop() { m_tabStops[static_cast<size_t>(m_cursorX)] = false; }

void Screen::clearAllTabStops() { std::fill(m_tabStops.begin(), m_tabStops.end(), false); }

// Columns from `from` on get the stops every eight columns; those before keep theirs.
void Screen::resetTabStops(int64_t from)
{
    m_tabStops.resize(static_cast<size_t>(m_cols));
    for (int64_t x = from; x < m_cols; ++x)
        m_tabStops[static_cast<size_t>(x)] = x % 8 == 0 && x > 0;
}

void Screen::cursorForward(int64_t n)
{
    m_cursorX = std::min(m_cursorX + std::min(n, m_cols), m_cols - 1);
    m_wrapPending = false;
}

void Screen::cursorBack(int64_t n)
{
    m_cursorX = std::max<int64_t>(m_cursorX - std::min(n, m_cols), 0);
    m_wrapPending = false;
}

void Screen::moveTo(int64_t row, int64_t col)
{
    m_wrapPending = false;
    if (m_originMode)
        m_cursorY = m_top + std::clamp<int64_t>(row, 0, m_bottom - m_top);
    else
        m_cursorY = std::clamp<int64_t>(row, 0, m_rows - 1);
    m_cursorX = std::clamp<int64_t>(col, 0, m_cols - 1);
}

void Screen::setOriginMode(bool on)
{
    m_originMode = on;
    m_wrapPending = false;
    m_cursorX = 0;
    m_cursorY = on ? m_top : 0;
}

// Scrolling

// Erased cells of the pen's background in [from, to) of row y; to the end of the row, they
// are only named.
void Screen::eraseRange(int64_t y, int64_t from, int64_t to)
{
    if (to >= m_cols) {
        m_grid[y].eraseFrom(static_cast<size_t>(from), m_pen.bg);
        return;
    }
    Line& cells = cellsOf(y, to);
    std::fill(cells.begin() + from, cells.begin() + to, erasedCell());
}

void Screen::eraseRows(int64_t first, int64_t end)
{
    for (int64_t y = first; y < end; ++y)
        m_grid[y].eraseFrom(0, m_pen.bg);
}

void Screen::pushScrollback(Row row)
{
    const bool full = m_history.full();
    dropped(m_history.push(std::move(row)), full);
}

void Screen::clearScrollback()
{
    m_oldestContinues = m_history.size() > 0 && m_history[m_history.size() - 1].wrapped > 0;
    m_history.clear();
}

void Screen::scrollUp(int64_t n)
{
    int64_t k = std::min(n, m_bottom - m_top + 1);
    if (k <= 0)
        return;
    // Lines leaving the top of the whole main screen go to the scrollback, oldest first; their
    // slots take the storage of the lines the scrollback drops.
    if (!altScreen() && m_top == 0) {
        for (int64_t y = 0; y < k; ++y) {
            Row& row = m_grid[y];
            const bool full = m_history.full();
            Row dropped = m_history.push(std::move(row));
            this->dropped(dropped, full);
            row.cells = std::move(dropped.cells);
            row.entryCells = std::move(dropped.entryCells);
            if (row.width() != static_cast<size_t>(m_cols))
                row.cells.resize(static_cast<size_t>(m_cols));
        }
        // The next line to scroll off takes the storage of the scrollback's oldest: asked for
        // now, it arrives while the line this one made room for is written.
        if (m_history.full() && m_history.size() > 0)
            m_history[0].prefetchStored();
    }
    m_grid.rotate(m_top, m_top + k, m_bottom + 1);
    eraseRows(m_bottom - k + 1, m_bottom + 1);
}

void Screen::scrollDown(int64_t n)
{
    int64_t k = std::min(n, m_bottom - m_top + 1);
    if (k <= 0)
        return;
    m_grid.rotate(m_top, m_bottom + 1 - k, m_bottom + 1);
    eraseRows(m_top, m_top + k);
}

void Screen::setScrollRegion(int64_t top, int64_t last)
{
    m_top = top;
    m_bottom = last;
    moveTo(0, 0);
}

// Erasing, inserting and deleting

void Screen::eraseInDisplay(int64_t mode)
{
    m_wrapPending = false;
    switch (mode) {
    case 0:
        eraseRange(m_cursorY, m_cursorX, m_cols);
        eraseRows(m_cursorY + 1, m_rows);
        break;
    case 1:
        eraseRows(0, m_cursorY);
        eraseRange(m_cursorY, 0, m_cursorX + 1);
        break;
    case 2:
        eraseRows(0, m_rows);
        break;
    case 3:
        m_history.clear();
        break;
    default:
        break;
    }
}

void Screen::eraseInLine(int64_t mode)
{
    switch (mode) {
    case 0: eraseRange(m_cursorY, m_cursorX, m_cols); break;
    case 1: eraseRange(m_cursorY, 0, m_cursorX + 1); break;
    case 2: eraseRange(m_cursorY, 0, m_cols); break;
    default: break;
    }
}

void Screen::eraseChars(int64_t n)
{
    eraseRange(m_cursorY, m_cursorX, m_cursorX + std::min(n, m_cols - m_cursorX));
}

void Screen::insertLines(int64_t n)
{
    if (m_cursorY < m_top || m_cursorY > m_bottom)
        return;
    int64_t k = std::min(n, m_bottom - m_cursorY + 1);
    m_grid.rotate(m_cursorY, m_bottom + 1 - k, m_bottom + 1);
    eraseRows(m_cursorY, m_cursorY + k);
    m_cursorX = 0;
    m_wrapPending = false;
}

void Screen::deleteLines(int64_t n)
{
    if (m_cursorY < m_top || m_cursorY > m_bottom)
        return;
    int64_t k = std::min(n, m_bottom - m_cursorY + 1);
    m_grid.rotate(m_cursorY, m_cursorY + k, m_bottom + 1);
    eraseRows(m_bottom - k + 1, m_bottom + 1);
    m_cursorX = 0;
    m_wrapPending = false;
}

void Screen::insertChars(int64_t n)
{
    int64_t k = std::min(n, m_cols - m_cursorX);
    if (k <= 0)
        return;
    Line& line = cellsOf(m_cursorY, m_cols);
    std::move_backward(line.begin() + m_cursorX, line.end() - k, line.end());
    m_grid[m_cursorY].noteMoved(static_cast<size_t>(m_cursorX));
    eraseRange(m_cursorY, m_cursorX, m_cursorX + k);
}

void Screen::deleteChars(int64_t n)
{
    int64_t k = std::min(n, m_cols - m_cursorX);
    if (k <= 0)
        return;
    Line& line = cellsOf(m_cursorY, m_cols);
    std::move(line.begin() + m_cursorX + k, line.end(), line.begin() + m_cursorX);
    m_grid[m_cursorY].noteMoved(static_cast<size_t>(m_cursorX));
    eraseRange(m_cursorY, m_cols - k, m_cols);
}

void Screen::fillWithE()
{
    for (int64_t y = 0; y < m_rows; ++y)
        std::fill_n(writing(y, 0, m_cols), m_cols, Cell{'E', 0, 0, Attrs{}});
    m_top = 0;
    m_bottom = m_rows - 1;
    moveTo(0, 0);
}

// Saved state, screens and reset

void Screen::saveCursor()
{
    m_savedX = m_cursorX;
    m_savedY = m_cursorY;
    m_savedPen = m_pen;
    m_savedWrap = m_wrapPending;
}

void Screen::restoreCursor()
{
    m_cursorX = std::min(m_savedX, m_cols - 1);
    m_cursorY = std::min(m_savedY, m_rows - 1);
    m_pen = m_savedPen;
    m_wrapPending = m_savedWrap;
}

void Screen::switchScreen(bool on, CursorSave save)
{
    if (on == altScreen())
        return;
    if (on) {
        if (save == CursorSave::Yes) {
            m_mainSavedX = m_cursorX;
            m_mainSavedY = m_cursorY;
        }
        m_savedMain = std::move(m_grid);
        m_grid = blankGrid(m_cols, m_rows);
    } else {
        m_grid = std::move(*m_savedMain);
        m_savedMain.reset();
        if (save == CursorSave::Yes) {
            m_cursorX = std::min(m_mainSavedX, m_cols - 1);
            m_cursorY = std::min(m_mainSavedY, m_rows - 1);
        }
    }
    m_top = 0;
    m_bottom = m_rows - 1;
    m_wrapPending = false;
}

void Screen::reset()
{
    m_savedMain.reset();
    m_grid = blankGrid(m_cols, m_rows);
    m_top = 0;
    m_bottom = m_rows - 1;
    m_cursorX = 0;
    m_cursorY = 0;
    m_pen = Pen{};
    m_wrapPending = false;
    m_autoWrap = true;
    m_originMode = false;
    m_insertMode = false;
    m_graphics = {false, false};
    m_charset = 0;
    m_hasLast = false;
    resetTabStops(0);
}

} // namespace ostrel::terminal
