// Resizing the screen and reading it back: absolute rows, text extraction.

#include "OstrelTerminal/Screen.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Utf8.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace ostrel::terminal {

namespace {

enum class Blanks : uint8_t { Trim, Keep };
enum class Concealed : uint8_t { Kept, Blank };

std::u32string cellText(const Line& line, int64_t from, int64_t to, const MarkTable& marks, Blanks blanks,
                        Concealed concealed = Concealed::Kept)
{
    std::u32string text;
    for (int64_t x = from; x <= to; ++x) {
        uint32_t ch = line[x].ch;
        if (ch == 0)
            continue;
        if (concealed == Concealed::Blank && line[x].attr.contains(Attrs::conceal)) {
            text += U' ';
            continue;
        }
        bool unprintable = ch < 32 || (ch >= 0xD800 && ch <= 0xDFFF) || ch >= 0x110000;
        text += unprintable ? U' ' : static_cast<char32_t>(ch);
        if (!line[x].marks.isNone())
            text += marks.marks(line[x].marks);
    }
    while (blanks == Blanks::Trim && !text.empty() && u_hasBinaryProperty(static_cast<UChar32>(text.back()), UCHAR_WHITE_SPACE))
        text.pop_back();
    return text;
}

} // namespace

bool Screen::resize(int64_t cols, int64_t rows)
{
    int64_t c = std::max<int64_t>(cols, 2);
    int64_t r = std::max<int64_t>(rows, 1);
    if (c == m_cols && r == m_rows)
        return false;
    // Top lines go to the scrollback only when the cursor would otherwise fall off the bottom.
    bool push = !altScreen() && m_cursorY >= r;
    int64_t from = 0;
    if (push) {
        from = m_rows - r;
        for (int64_t y = 0; y < from; ++y)
            pushScrollback(std::move(m_grid[y]));
    }
    m_grid = relaid(m_grid, c, r, from);
    if (m_savedMain)
        *m_savedMain = relaid(*m_savedMain, c, r, 0);
    int64_t shift = push ? std::max<int64_t>(m_rows - r, 0) : 0;
    m_cursorY = std::min(std::max<int64_t>(m_cursorY - shift, 0), r - 1);
    m_cursorX = std::min(m_cursorX, c - 1);
    const int64_t oldCols = m_cols;
    m_cols = c;
    resetTabStops(oldCols);
    m_rows = r;
    m_top = 0;
    m_bottom = r - 1;
    m_wrapPending = false;
    return true;
}

// Lines keep their cells from column 0; there is no re-wrapping, and the cells a line gains
// are blank. What a narrower line loses it keeps aside for reading (Row::cut).
Grid Screen::relaid(Grid& old, int64_t cols, int64_t rows, int64_t from) const
{
    const size_t width = static_cast<size_t>(cols);
    Grid lines(width, static_cast<size_t>(rows));
    for (int64_t y = 0; y < rows && from + y < static_cast<int64_t>(old.size()); ++y) {
        Row& row = old[from + y];
        if (width > row.width()) {
            // Erased cells of another background stay what they were; the new ones are blank.
            const bool keepEnd = row.blank != Cell::blank.bg;
            if (keepEnd)
                row.whole();
            row.cells.resize(width, Cell::blank);
            if (keepEnd)
                row.stored = width;
        } else {
            row.cutTo(width);
        }
        lines[y] = std::move(row);
    }
    return lines;
}

const Line& Screen::line(int64_t absolute) const
{
    int64_t count = scrollbackCount();
    if (absolute >= 0 && absolute < count)
        return m_history[static_cast<size_t>(absolute)].whole();
    return m_grid[std::clamp<int64_t>(absolute - count, 0, m_rows - 1)].whole();
}

std::string Screen::textBetween(int64_t fromAbs, int64_t fromCol, int64_t toAbs, int64_t toCol) const
{
    if (toAbs < fromAbs) {
        std::swap(fromAbs, toAbs);
        std::swap(fromCol, toCol);
    } else if (fromAbs == toAbs && toCol < fromCol) {
        std::swap(fromCol, toCol);
    }
    fromCol = std::max<int64_t>(fromCol, 0);
    // Lines outside the rows that exist would only repeat the first or last row.
    int64_t lastAbs = scrollbackCount() + m_rows - 1;
    int64_t first = std::clamp<int64_t>(fromAbs, 0, lastAbs);
    int64_t last = std::clamp<int64_t>(toAbs, 0, lastAbs);

    std::string out;
    for (int64_t abs = first; abs <= last; ++abs) {
        const Line& cells = line(abs);
        int64_t start = abs == fromAbs ? fromCol : 0;
        int64_t end = abs == toAbs ? toCol : m_cols - 1;
        end = std::min<int64_t>(end, std::min<int64_t>(static_cast<int64_t>(cells.size()), m_cols) - 1);
        if (abs != first)
            out += '\n';
        // What is copied is what shows: concealed text (SGR 8) is blank on screen, so it is
        // blank here too, or a line could show one command and copy another.
        for (char32_t c : cellText(cells, start, end, m_marks, Blanks::Trim, Concealed::Blank))
            platform::Utf8::append(out, c);
    }
    return out;
}

const Row& Screen::rowAt(int64_t absolute) const
{
    const int64_t count = scrollbackCount();
    return absolute < count ? m_history[static_cast<size_t>(absolute)] : m_grid[absolute - count];
}

std::string Screen::logicalText(int64_t lines) const
{
    if (lines < 1)
        return {};
    const int64_t last = scrollbackCount() + m_rows - 1;
    std::vector<std::string> kept;           // newest first
    std::vector<std::u32string> pieces;      // the line being read, last row first
    for (int64_t abs = last; abs >= 0 && static_cast<int64_t>(kept.size()) < lines; --abs) {
        const Line& cells = line(abs);
        const Row& row = rowAt(abs);
        int64_t end = std::min<int64_t>(static_cast<int64_t>(cells.size()), m_cols);
        const bool runsOn = row.wrapped > 0 && abs < last;
        if (runsOn)
            end = std::min<int64_t>(end, static_cast<int64_t>(row.wrapped));
        // The cells a narrowing cut off, up to where the row wrapped, unless something was
        // written past the cut since.
        const int64_t cutAt = static_cast<int64_t>(row.cutAt);
        const bool readsCut = !row.cut.empty() && cutAt < end + 1
            && (cutAt >= end || cellText(cells, cutAt, end - 1, m_marks, Blanks::Trim).empty());
        if (readsCut) {
            int64_t cutEnd = static_cast<int64_t>(row.cut.size());
            if (runsOn)
                cutEnd = std::clamp<int64_t>(static_cast<int64_t>(row.wrapped) - cutAt, 0, cutEnd);
            std::u32string piece = cellText(cells, 0, std::min(end, cutAt) - 1, m_marks, Blanks::Keep)
                + cellText(row.cut, 0, cutEnd - 1, m_marks, Blanks::Keep);
            while (!runsOn && !piece.empty() && u_hasBinaryProperty(static_cast<UChar32>(piece.back()), UCHAR_WHITE_SPACE))
                piece.pop_back();
            pieces.push_back(std::move(piece));
        } else {
            pieces.push_back(cellText(cells, 0, end - 1, m_marks, runsOn ? Blanks::Keep : Blanks::Trim));
        }
        if (abs > 0 && rowAt(abs - 1).wrapped > 0)
            continue;
        if (abs == 0 && m_oldestContinues)
            break;
        std::string text;
        for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece)
            for (char32_t c : *piece)
                platform::Utf8::append(text, c);
        pieces.clear();
        text = platform::Text::trimWhitespace(text);
        if (!text.empty())
            kept.push_back(std::move(text));
    }
    std::string out;
    for (auto each = kept.rbegin(); each != kept.rend(); ++each)
        out += (out.empty() ? "" : "\n") + *each;
    return out;
}

std::string Screen::textBeforeCursor(int64_t cells) const
{
    // While a wrap is pending the cursor stands on the last character written.
    int64_t end = m_cursorX + (m_wrapPending ? 1 : 0);
    std::u32string text;
    for (int64_t abs = scrollbackCount() + m_cursorY; cells > 0 && abs >= 0; --abs) {
        const Line& row = line(abs);
        end = std::min<int64_t>(end, static_cast<int64_t>(row.size()));
        const int64_t take = std::min(cells, end);
        text.insert(0, cellText(row, end - take, end - 1, m_marks, Blanks::Keep));
        cells -= take;
        end = m_cols;
    }
    std::string out;
    for (char32_t c : text)
        platform::Utf8::append(out, c);
    return out;
}

} // namespace ostrel::terminal
