#pragma once
// The screen model behind TerminalEmulator: the grid shown now (main or alternate), the
// scrollback of lines that left the top of the main screen, the cursor, the scroll region,
// the pen for new cells and the modes that change how characters land. Rows given to it are
// screen rows (0 is the top line shown); absolute rows count scrollback lines first.
// Lines are moved whole between the grid and the scrollback, never copied cell by cell, and
// a row stores only the cells written so far (Rows.h): reading a row stores the rest.
// Characters of width 0 join the cell before them; their marks live in the screen's table.
// Home: the main thread, like the emulator that owns it.

#include "OstrelTerminal/Cell.h"
#include "OstrelTerminal/MarkTable.h"
#include "OstrelTerminal/Rows.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::terminal {

struct Pen {
    uint32_t fg = 0;
    uint32_t bg = 0;
    Attrs attr;
};

enum class CursorSave : uint8_t { No, Yes };

class Screen {
public:
    static constexpr size_t MaxScrollback = 5000;

    Screen(int64_t cols, int64_t rows);

    int64_t cols() const { return m_cols; }
    int64_t rows() const { return m_rows; }
    int64_t cursorX() const { return m_cursorX; }
    int64_t cursorY() const { return m_cursorY; }
    bool altScreen() const { return m_savedMain.has_value(); }
    bool wrapPending() const { return m_wrapPending; }
    int64_t top() const { return m_top; }
    int64_t bottom() const { return m_bottom; }
    // The cursor row as the sequences count it: from the region's top in origin mode.
    int64_t relativeRow() const { return m_cursorY - (m_originMode ? m_top : 0); }

    Pen& pen() { return m_pen; }
    const Pen& pen() const { return m_pen; }

    void print(char32_t scalar);
    // Printable scalars (none below 0x20, no DEL): the same result as printing each one.
    void printScalars(const char32_t* text, size_t length);
    // A run of printable ASCII (0x20-0x7E): the same result as printing each byte.
    void printAscii(const char* text, size_t length);
    // Pieces of printable ASCII at least this long cost less printed by printAscii than decoded
    // with the text around them.
    static constexpr std::ptrdiff_t LongAscii = 8;
    // Prints the well-formed UTF-8 of printable scalars from `p`, the same result as printing
    // each scalar, and returns where it stopped: at a control, DEL, a malformed sequence, the
    // last three bytes before `end`, or a piece of LongAscii printable ASCII.
    const unsigned char* printUtf8(const unsigned char* p, const unsigned char* end);
    // Prints the character printed last (with its marks) n more times, when the last thing
    // the program sent was that character; forgetLast() says something else came since.
    void repeatLast(int64_t n);
    void forgetLast() { m_hasLast = false; }
    // The marks after a cell's character; empty for most cells.
    MarkText marks(const Cell& cell) const { return m_marks.marks(cell.marks); }
    size_t markCount() const { return m_marks.size(); }

    void lineFeed();
    void nextLine();
    void reverseIndex();
    void carriageReturn();
    void backspace();
    // Tab stops: the next (n times) or previous one, the last or first column when none is left.
    void tab(int64_t n = 1);
    void backTab(int64_t n);
    void setTabStop();
    void clearTabStop();
    void clearAllTabStops();
    void cursorForward(int64_t n);
    void cursorBack(int64_t n);
    void moveTo(int64_t row, int64_t col);

    void scrollUp(int64_t n);
    void scrollDown(int64_t n);
    void setScrollRegion(int64_t top, int64_t last);

    void eraseInDisplay(int64_t mode);
    void eraseInLine(int64_t mode);
    void eraseChars(int64_t n);
    void insertLines(int64_t n);
    void deleteLines(int64_t n);
    void insertChars(int64_t n);
    void deleteChars(int64_t n);

    // The screen alignment pattern: every cell an "E", the margins the whole screen, the
    // cursor home.
    void fillWithE();

    void saveCursor();
    void restoreCursor();
    void switchScreen(bool on, CursorSave save);
    void reset();
    // False when the size (after raising it to the minimum) is the current one.
    bool resize(int64_t cols, int64_t rows);

    void setAutoWrap(bool on) { m_autoWrap = on; }
    void setInsertMode(bool on) { m_insertMode = on; }
    void setOriginMode(bool on);
    void designate(int slot, bool graphics) { m_graphics[slot] = graphics; }
    void selectCharset(int slot) { m_charset = slot; }

    int64_t scrollbackCount() const { return static_cast<int64_t>(m_history.size()); }
    void clearScrollback();
    // A row's every cell; reading it stores the cells its row had left unstored.
    const Line& line(int64_t absolute) const;
    const Line& screenRow(int64_t row) const { return m_grid[row].whole(); }
    std::string textBetween(int64_t fromAbs, int64_t fromCol, int64_t toAbs, int64_t toCol) const;
    // The last `cells` cells before the cursor, rows joined without a break as a wrapped line
    // shows them, blanks kept: what a line typed at a prompt looks like on the screen.
    std::string textBeforeCursor(int64_t cells) const;
    // The last `lines` non-empty lines of the text as it was written: a row that wrapped is
    // joined to the next (up to its width then, its blanks kept), each line trimmed, joined by
    // "\n". A line is read from its real start however far up the scrollback that lies; one
    // whose start the scrollback has already dropped is left out, since only a whole line can
    // be checked for secrets. At most the scrollback and the screen are read.
    std::string logicalText(int64_t lines) const;

private:
    Cell erasedCell() const { return Cell::erased(m_pen.bg); }
    // Row y's cells with those before `end` real.
    Line& cellsOf(int64_t y, int64_t end) { return m_grid[y].upTo(static_cast<size_t>(end)); }
    // Row y's cells for writing every one of [from, end).
    Cell* writing(int64_t y, int64_t from, int64_t end)
    {
        return m_grid[y].writing(static_cast<size_t>(from), static_cast<size_t>(end));
    }
    void eraseRange(int64_t y, int64_t from, int64_t to);
    void eraseRows(int64_t first, int64_t end);
    void pushScrollback(Row row);
    void dropped(const Row& row, bool wasFull) { m_oldestContinues = wasFull ? row.wrapped > 0 : m_oldestContinues; }
    const Row& rowAt(int64_t absolute) const;
    template <typename Source>
    void printFrom(Source& source);
    static Cell* markedCell(Row& row, int64_t x, bool wrapPending);
    // Adds a mark to the cell at the cursor (the one a mark joins), or to `cell` of `row`.
    void attachMark(char32_t mark);
    void attachMark(Row& row, Cell& cell, char32_t mark);
    void makeRoomForMarks();
    void resetTabStops(int64_t from);
    Grid relaid(Grid& old, int64_t cols, int64_t rows, int64_t from) const;

    int64_t m_cols;
    int64_t m_rows;
    int64_t m_cursorX = 0;
    int64_t m_cursorY = 0;
    // Mutable because reading a row stores its unstored cells; nothing a reader sees changes.
    mutable Grid m_grid;
    mutable std::optional<Grid> m_savedMain;
    mutable History m_history{MaxScrollback};
    bool m_oldestContinues = false;   // the oldest scrollback row ran on from one dropped
    int64_t m_top = 0;
    int64_t m_bottom;
    Pen m_pen;
    bool m_wrapPending = false;
    bool m_autoWrap = true;
    bool m_originMode = false;
    bool m_insertMode = false;
    int64_t m_savedX = 0;
    int64_t m_savedY = 0;
    Pen m_savedPen;
    bool m_savedWrap = false;
    std::array<bool, 2> m_graphics{false, false};
    int m_charset = 0;
    int64_t m_mainSavedX = 0;
    int64_t m_mainSavedY = 0;
    std::vector<bool> m_tabStops;
    MarkTable m_marks;
    bool m_hasLast = false;
    char32_t m_last = 0;
    MarkId m_lastMarks;
};

} // namespace ostrel::terminal
