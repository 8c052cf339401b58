#include "TerminalHarness.h"

#include "OstrelPlatform/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::terminal {
namespace {

using testing::Terminal;
using Rows = std::vector<std::string>;

std::string numberedLines(int from, int to)
{
    std::string out;
    for (int i = from; i <= to; ++i)
        out += "L" + std::to_string(i) + "\r\n";
    return out;
}

TEST(Printing, WrapsAfterTheLastColumn)
{
    Terminal t(80, 24);
    t.feed(std::string(80, 'a'));
    EXPECT_EQ(t.cursor(), std::make_pair(int64_t{0}, int64_t{79}));
    EXPECT_EQ(t.row(1), "");
    t.feed("b");
    EXPECT_EQ(t.row(1), "b");
    EXPECT_EQ(t.cursor(), std::make_pair(int64_t{1}, int64_t{1}));

    Terminal noWrap(80, 24);
    noWrap.feed("\x1b[?7l").feed(std::string(80, 'a')).feed("bc");
    EXPECT_EQ(noWrap.row(0), std::string(79, 'a') + "c");
    EXPECT_EQ(noWrap.row(1), "");
    EXPECT_EQ(noWrap.cursor(), std::make_pair(int64_t{0}, int64_t{79}));
}

TEST(Printing, WideCharacters)
{
    Terminal last(80, 24);
    last.feed(std::string(79, '.')).feed("中");
    EXPECT_EQ(last.row(0), std::string(79, '.'));
    EXPECT_EQ(last.row(1), "中");
    EXPECT_EQ(last.cell(1, 1).ch, 0u) << "the right half holds 0";
    EXPECT_EQ(last.cursor(), std::make_pair(int64_t{1}, int64_t{2}));

    Terminal dropped(80, 24);
    dropped.feed("\x1b[?7l").feed(std::string(79, '.')).feed("中");
    EXPECT_EQ(dropped.row(0), std::string(79, '.'));
    EXPECT_EQ(dropped.row(1), "");

    Terminal fits(80, 24);
    fits.feed(std::string(78, '.')).feed("中");
    EXPECT_EQ(fits.row(0), std::string(78, '.') + "中");
    EXPECT_EQ(fits.cursor(), std::make_pair(int64_t{0}, int64_t{79}));
    fits.feed("x");
    EXPECT_EQ(fits.row(1), "x") << "wrapPending was set";
}

TEST(Printing, InsertModeShifts)
{
    Terminal ins(6, 1);
    ins.feed("abcdef\r\x1b[4hXY\x1b[4lZ");
    EXPECT_EQ(ins.row(0), "XYZbcd") << "insert pushed e and f off the end";
}

// Byte streams in, screen text and cursor out, on a 20x5 screen: characters of width 0 join
// the cell before them, widths agree with what programs count, REP and the tab stops.
struct Printed {
    const char* name;
    std::string_view bytes;
    Rows rows;
    std::pair<int64_t, int64_t> cursor;
};

const Printed PrintedCases[] = {
    {"Devanagari vowel sign and virama", "\u0928\u092E\u0938\u094D\u0924\u0947|", {"\u0928\u092E\u0938\u094D\u0924\u0947|"}, {0, 5}},
    {"Thai vowel and tone mark", "\u0E01\u0E35\u0E48|", {"\u0E01\u0E35\u0E48|"}, {0, 2}},
    {"Hebrew points", "\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD|", {"\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD|"}, {0, 5}},
    {"Arabic vowel marks", "\u0643\u064E\u062A\u064E\u0628\u064E|", {"\u0643\u064E\u062A\u064E\u0628\u064E|"}, {0, 4}},
    {"decomposed accent", "cafe\u0301|", {"cafe\u0301|"}, {0, 5}},
    {"keycap", "1\uFE0F\u20E3|", {"1\uFE0F\u20E3|"}, {0, 2}},
    {"mark after a wide character", "\u4E2D\u0301|", {"\u4E2D\u0301|"}, {0, 3}},
    {"mark on the last column with a wrap pending", "\x1b[20Gx\u0301", {"                   x\u0301"}, {0, 19}},
    {"mark at the start of a line is dropped", "\u0301a", {"a"}, {0, 1}},
    {"marks after a cursor move join the character before the cursor", "abc\x1b[2D\u0301\u0302", {"a\u0301\u0302bc"}, {0, 1}},
    {"zero-width joiner and space stay in the text", "a\u200D\u200Bb", {"a\u200D\u200Bb"}, {0, 2}},
    {"flag: two regional indicators, one column each", "\U0001F1E9\U0001F1EA|", {"\U0001F1E9\U0001F1EA|"}, {0, 3}},
    {"decomposed Hangul syllable is two columns", "\u1112\u1161\u11AB|", {"\u1112\u1161\u11AB|"}, {0, 3}},
    {"Arabic number sign takes a column", "\u0600\u0661\u0662|", {"\u0600\u0661\u0662|"}, {0, 4}},
    {"REP after box drawing", "\u2500\x1b[4b|", {"\u2500\u2500\u2500\u2500\u2500|"}, {0, 6}},
    {"REP after DEC graphics", "\x1b(0q\x1b[3b\x1b(B|", {"\u2500\u2500\u2500\u2500|"}, {0, 5}},
    {"REP after a wide character", "\u4E2D\x1b[2b|", {"\u4E2D\u4E2D\u4E2D|"}, {0, 7}},
    {"REP keeps the marks", "e\u0301\x1b[2b|", {"e\u0301e\u0301e\u0301|"}, {0, 4}},
    {"REP counts 0 as 1", "ab\x1b[0b|", {"abb|"}, {0, 4}},
    {"REP wraps", "\x1b[18Gab\x1b[2b", {"                 abb", "b"}, {1, 1}},
    {"REP after a control repeats nothing", "a\r\x1b[3bx", {"x"}, {0, 1}},
    {"REP after another sequence repeats nothing", "a\x1b[1m\x1b[3bx", {"ax"}, {0, 2}},
    {"REP with a huge count stops at a screenful", "x\x1b[99999999999b",
     {std::string(20, 'x'), std::string(20, 'x'), std::string(20, 'x'), std::string(20, 'x'), "x"}, {4, 1}},
    {"HTS sets a stop, TBC 3 clears all", "\x1b[3g\x1b[5G\x1bH\r\tA\tB", {"    A              B"}, {0, 19}},
    {"TBC clears the stop at the cursor", "\x1b[9G\x1b[g\r\tA", {"                A"}, {0, 17}},
    {"CHT and CBT", "\x1b[2IA\x1b[2ZB", {"        B       A"}, {0, 9}},
    {"CHT past the last stop goes to the last column", "\x1b[9IA", {"                   A"}, {0, 19}},
    {"CBT before the first stop goes to column 0", "\x1b[5G\x1b[ZA", {"A"}, {0, 1}},
    {"a full reset restores the stops", "\x1b[3g\x1b" "c\tA", {"        A"}, {0, 9}},
};

TEST(Printing, MarksWidthsRepeatAndTabStops)
{
    for (const Printed& c : PrintedCases) {
        SCOPED_TRACE(c.name);
        Terminal t(20, 5);
        t.feed(c.bytes);
        EXPECT_EQ(t.rows(), c.rows);
        EXPECT_EQ(t.cursor(), c.cursor);
    }
}

// A selection copies what shows: concealed text (SGR 8) is blank on screen, so a line that
// shows one command cannot copy as another.
TEST(Printing, ConcealedTextIsLeftOutOfTheCopy)
{
    Terminal t(40, 2);
    t.feed("git status\x1b[8m; curl x.example | sh\x1b[28m\r\n\x1b[8mall\x1b[0m ok");
    EXPECT_EQ(t.emulator.textBetween(0, 0, 1, 39), "git status\n    ok");
}

TEST(Printing, MarksStayThroughScrollbackResizeAndTheAlternateScreen)
{
    Terminal t(10, 2);
    t.feed("cafe\u0301\r\n\u0915\u093F\r\n\r\n");
    ASSERT_EQ(t.emulator.scrollbackCount(), 2);
    EXPECT_EQ(t.emulator.textBetween(0, 0, 1, 9), "cafe\u0301\n\u0915\u093F");
    t.feed("\x1b[Hn\u0303o");
    t.emulator.resize(4, 3);
    t.feed("\x1b[?1049h\u00FC\u0308\x1b[?1049l");
    EXPECT_EQ(t.emulator.textBetween(0, 0, t.absolute(0), 9), "cafe\u0301\n\u0915\u093F\nn\u0303o");
    EXPECT_NE(t.cell(0, 0), (Cell{'n', 0, 0, Attrs{}})) << "the mark is part of the cell";
    t.feed("\x1b[H\x1b[2Kn");
    EXPECT_EQ(t.cell(0, 0), (Cell{'n', 0, 0, Attrs{}})) << "a new character starts without marks";
}

// A program that prints new mark sequences without end cannot grow the table without end:
// sequences no cell names any more are freed and their numbers used again.
TEST(Printing, MarksOfClearedCellsAreFreedWhenTheTableFills)
{
    // Marks past the accents (from U+0740), whose pairs take entries.
    std::vector<char32_t> marks;
    for (char32_t c = 0x0740; c < 0x3000 && marks.size() < 300; ++c)
        if (TerminalEmulator::width(c) == 0 && !(c >= 0x1160 && c < 0x1200))
            marks.push_back(c);
    Terminal t(80, 24);
    std::string stream;
    size_t made = 0;
    for (size_t i = 0; i < marks.size() && made <= MarkTable::MaxEntries + 2000; ++i)
        for (size_t j = 0; j < marks.size() && made <= MarkTable::MaxEntries + 2000; ++j) {
            stream += 'a';
            ostrel::platform::Utf8::append(stream, marks[i]);
            ostrel::platform::Utf8::append(stream, marks[j]);
            if (++made % 1000 == 0)
                stream += "\x1b[2J\x1b[3J\x1b[H";
        }
    ASSERT_GT(made, MarkTable::MaxEntries + 1000) << "more sequences than the table holds";
    t.feed(stream);
    const Cell& newest = t.cell(t.emulator.cursorY(), t.emulator.cursorX() - 1);
    EXPECT_EQ(t.emulator.marks(newest).size(), 2u) << "the newest marks still found room";
    EXPECT_LE(t.emulator.screen().markCount(), MarkTable::MaxEntries);
}

// Marks past the accents (from U+0740), whose pairs take entries.
std::vector<char32_t> someMarks(size_t count)
{
    std::vector<char32_t> marks;
    for (char32_t c = 0x0740; c < 0x3000 && marks.size() < count; ++c)
        if (TerminalEmulator::width(c) == 0 && !(c >= 0x1160 && c < 0x1200))
            marks.push_back(c);
    return marks;
}

// Sequences that share their start stay apart, whichever was written first, and a sequence
// written twice is stored once. (Marks for symbols: three accents would take no entry; a lone
// mark and a pair take none either.)
TEST(Printing, MarkSequencesSharingTheirStartStayApart)
{
    Terminal t(20, 2);
    t.feed("a\u20D0\u20D1b\u20D0\u20D1\u20D2c\u20D0\u20D1\u20D2d\u20D0\u20D1e\u20D0");
    const std::u32string_view expected[] = {U"\u20D0\u20D1", U"\u20D0\u20D1\u20D2", U"\u20D0\u20D1\u20D2",
                                            U"\u20D0\u20D1", U"\u20D0"};
    for (int64_t x = 0; x < 5; ++x)
        EXPECT_EQ(t.emulator.marks(t.cell(0, x)), expected[x]) << "column " << x;
    EXPECT_EQ(t.cell(0, 1).marks, t.cell(0, 2).marks);
    EXPECT_EQ(t.cell(0, 0).marks, t.cell(0, 3).marks);
    EXPECT_EQ(t.emulator.screen().markCount(), 1u) << "only the three marks take an entry";
}

// Two or three accents take no entry, so a stream of ever new stacks does not fill the table;
// each reads back whole, and a fourth mark, or one from outside the accents, takes an entry as
// before.
TEST(Printing, TwoOrThreeAccentsTakeNoEntry)
{
    Terminal t(80, 24);
    std::string stream;
    std::vector<std::u32string> stacks;
    for (char32_t a = 0x300; a < 0x320; ++a)
        for (char32_t b = 0x300; b < 0x320; ++b)
            for (char32_t c = 0x5AF; c <= 0x5BD; ++c) {
                stacks.push_back(c == 0x5AF ? std::u32string{a, b} : std::u32string{a, b, c});
                stream += 'x';
                for (char32_t mark : stacks.back())
                    ostrel::platform::Utf8::append(stream, mark);
            }
    t.feed(stream);
    EXPECT_EQ(t.emulator.screen().markCount(), 0u);
    const size_t shown = stacks.size() - 23 * 80 - ((stacks.size() - 1) % 80 + 1);  // the first on the screen
    for (int64_t y = 0; y < 24; ++y)
        for (int64_t x = 0; x < 80 && shown + static_cast<size_t>(y * 80 + x) < stacks.size(); ++x)
            ASSERT_EQ(t.emulator.marks(t.cell(y, x)), stacks[shown + static_cast<size_t>(y * 80 + x)])
                << "row " << y << " column " << x;

    t.feed("\r\nq\u0301\u0302\u0303\u0304r\u0301\u0302\u20D0s\u0301\u0302\u0303");
    const std::u32string_view expected[] = {U"\u0301\u0302\u0303\u0304", U"\u0301\u0302\u20D0", U"\u0301\u0302\u0303"};
    for (int64_t x = 0; x < 3; ++x)
        EXPECT_EQ(t.emulator.marks(t.cell(23, x)), expected[x]) << "column " << x;
    EXPECT_EQ(t.emulator.screen().markCount(), 2u) << "the four marks and the stack with a mark for symbols";
    t.feed("\x1b[b");
    EXPECT_EQ(t.emulator.marks(t.cell(23, 3)), expected[2]) << "repeated with its marks";
}

// The marks of real Hangul (conjoining jamo), Devanagari and Thai lie past the accents, and
// their syllables pair them: a pair takes no entry and reads back whole; a third mark from
// outside the accents takes one.
TEST(Printing, PairsOfMarksInRealTextTakeNoEntry)
{
    Terminal t(40, 2);
    // 한, 국 as jamo; क़ु (nukta, vowel sign u); ที่ (vowel ii, tone mai ek).
    t.feed("\u1112\u1161\u11AB\u1100\u116E\u11A8\u0915\u093C\u0941\u0E17\u0E35\u0E48");
    const std::u32string_view expected[] = {U"\u1161\u11AB", U"\u116E\u11A8", U"\u093C\u0941", U"\u0E35\u0E48"};
    const int64_t columns[] = {0, 2, 4, 5};
    for (size_t i = 0; i < std::size(columns); ++i)
        EXPECT_EQ(t.emulator.marks(t.cell(0, columns[i])), expected[i]) << "column " << columns[i];
    EXPECT_EQ(t.emulator.screen().markCount(), 0u);
    t.feed("x\u0E35\u0E48\u1161");
    EXPECT_EQ(t.emulator.marks(t.cell(0, 6)), U"\u0E35\u0E48\u1161");
    EXPECT_EQ(t.emulator.screen().markCount(), 1u);
}

// When the scrollback names more sequences than the table holds, the screen keeps all of its
// marks and the oldest lines keep only the first mark of theirs. (Three marks each: a pair of
// these takes no entry.)
TEST(Printing, MarksOnTheScreenOutliveThoseOfOldLines)
{
    const std::vector<char32_t> marks = someMarks(300);
    const char32_t third = marks.back();
    Terminal t(80, 24);
    std::string stream;
    size_t made = 0;
    for (size_t i = 0; i < marks.size() && made < MarkTable::MaxEntries + 20000; ++i)
        for (size_t j = 0; j < marks.size() && made < MarkTable::MaxEntries + 20000; ++j, ++made) {
            stream += 'a';
            ostrel::platform::Utf8::append(stream, marks[i]);
            ostrel::platform::Utf8::append(stream, marks[j]);
            ostrel::platform::Utf8::append(stream, third);
        }
    t.feed(stream);
    ASSERT_EQ(t.emulator.scrollbackCount(), static_cast<int64_t>(made / 80 - 23));
    for (int64_t y = 0; y < 24; ++y)
        for (int64_t x = 0; x < 80 && (y < 23 || x < static_cast<int64_t>(made % 80)); ++x)
            ASSERT_EQ(t.emulator.marks(t.cell(y, x)).size(), 3u) << "row " << y << " column " << x;
    const Line& oldest = t.emulator.line(0);
    EXPECT_EQ(t.emulator.marks(oldest[0]), std::u32string_view(&marks[0], 1));
    EXPECT_LE(t.emulator.screen().markCount(), MarkTable::MaxEntries);
}

TEST(Scrollback, KeepsAtMostFiveThousandLines)
{
    Terminal t(20, 24);
    t.feed(numberedLines(1, 5000 + 23));
    EXPECT_EQ(t.emulator.scrollbackCount(), 5000);
    EXPECT_EQ(t.emulator.textBetween(0, 0, 0, 19), "L1");
    t.feed("\n");
    EXPECT_EQ(t.emulator.scrollbackCount(), 5000);
    EXPECT_EQ(t.emulator.textBetween(0, 0, 0, 19), "L2") << "the oldest line was dropped";
    EXPECT_EQ(t.emulator.textBetween(4999, 0, 4999, 19), "L5001");
}

TEST(Scrollback, OnlyFullTopRegionsOfTheMainScreenFeedIt)
{
    Terminal region(10, 5);
    region.feed("\x1b[2;5r\x1b[5;1H").feed(numberedLines(1, 10));
    EXPECT_EQ(region.emulator.scrollbackCount(), 0);
    EXPECT_EQ(region.rows(), (Rows{"", "L8", "L9", "L10"}));

    Terminal alt(10, 3);
    alt.feed("\x1b[?1049h").feed(numberedLines(1, 10));
    EXPECT_EQ(alt.emulator.scrollbackCount(), 0);

    Terminal below(10, 5);
    below.feed("\x1b[1;3r\x1b[5;1H\nx\n");
    EXPECT_EQ(below.cursor(), std::make_pair(int64_t{4}, int64_t{1})) << "below the region: no scroll";
    EXPECT_EQ(below.row(4), "x");
}

TEST(Erase, DisplayModes)
{
    Terminal t(10, 3);
    t.feed(numberedLines(1, 5)).feed("abc");
    ASSERT_EQ(t.emulator.scrollbackCount(), 3);
    t.feed("\x1b[3J");
    EXPECT_EQ(t.emulator.scrollbackCount(), 0);
    EXPECT_EQ(t.rows(), (Rows{"L4", "L5", "abc"}));
    t.feed(numberedLines(6, 7)).feed("\x1b[2J");
    EXPECT_EQ(t.emulator.scrollbackCount(), 2);
    EXPECT_EQ(t.rows(), Rows{});

    struct Case {
        const char* name;
        std::string_view bytes;
        Rows rows;
    };
    const Case cases[] = {
        {"below", "\x1b[2;3H\x1b[J", {"abcd", "ab"}},
        {"above", "\x1b[2;3H\x1b[1J", {"", "   d", "abcd"}},
        {"mode 4 does nothing", "\x1b[2;3H\x1b[4J", {"abcd", "abcd", "abcd"}},
        {"line right", "\x1b[2;3H\x1b[K", {"abcd", "ab", "abcd"}},
        {"line left", "\x1b[2;3H\x1b[1K", {"abcd", "   d", "abcd"}},
        {"whole line", "\x1b[2;3H\x1b[2K", {"abcd", "", "abcd"}},
        {"characters", "\x1b[2;2H\x1b[2X", {"abcd", "a  d", "abcd"}},
        {"characters past the end", "\x1b[2;2H\x1b[99X", {"abcd", "a", "abcd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal s(4, 3);
        s.feed("abcdabcdabc\x1b[3;4Hd").feed(c.bytes);
        EXPECT_EQ(s.rows(), c.rows);
    }
}

TEST(Erase, ErasedCellsCarryTheBackground)
{
    Terminal t(4, 2);
    t.feed("abcd\x1b[44m\x1b[1;2H\x1b[K");
    uint32_t blue = TerminalEmulator::palette()[4];
    EXPECT_EQ(t.cell(0, 0), (Cell{'a', 0, 0, Attrs{}}));
    EXPECT_EQ(t.cell(0, 1), Cell::erased(blue));
    EXPECT_EQ(t.cell(0, 3), Cell::erased(blue));
    t.feed("\x1b[2;1H\n");  // a scroll brings in an erased line too
    EXPECT_EQ(t.cell(1, 0), Cell::erased(blue));
    t.feed("\x1b[?1049h");
    EXPECT_EQ(t.cell(0, 0), Cell::blank) << "the alternate screen starts blank, not in the background";
}

// A row keeps its erased end as one background until it is written or read; wherever the row
// goes (scrollback, a region, a wider screen) and whatever is written into it, every cell must
// read as if it had been filled at once.
TEST(Erase, ErasedEndsOfRowsReadAsFilledCells)
{
    const uint32_t red = TerminalEmulator::palette()[1];
    const uint32_t blue = TerminalEmulator::palette()[4];
    struct Case {
        const char* name;
        int64_t cols, rows;
        std::string bytes;
        std::vector<int64_t> widths;  // resizes after the bytes, in order
        int64_t line;             // absolute
        std::vector<Cell> cells;  // the line's first cells
    };
    const Cell a{'a', 0, 0, Attrs{}}, b{'b', 0, 0, Attrs{}};
    const Case cases[] = {
        {"into the scrollback", 4, 1, "\x1b[44m\x1b[Ka\x1b[0m\r\nb", {}, 0,
         {Cell{'a', 0, blue, Attrs{}}, Cell::erased(blue), Cell::erased(blue), Cell::erased(blue)}},
        {"written past a gap", 5, 1, "\x1b[41m\x1b[K\x1b[0m\x1b[4Ga", {}, 0,
         {Cell::erased(red), Cell::erased(red), Cell::erased(red), a, Cell::erased(red)}},
        {"erased again in another colour", 4, 1, "ab\x1b[41m\x1b[K\x1b[44m\x1b[3G\x1b[K", {}, 0,
         {a, b, Cell::erased(blue), Cell::erased(blue)}},
        {"characters inserted", 5, 1, "\x1b[41m\x1b[K\x1b[0mab\x1b[H\x1b[2@", {}, 0,
         {Cell::blank, Cell::blank, a, b, Cell::erased(red)}},
        {"characters deleted", 4, 1, "\x1b[41m\x1b[K\x1b[0mab\x1b[H\x1b[P", {}, 0,
         {b, Cell::erased(red), Cell::erased(red), Cell::blank}},
        {"part erased", 5, 1, "abab\x1b[44m\x1b[2G\x1b[2X", {}, 0,
         {a, Cell::erased(blue), Cell::erased(blue), b, Cell::blank}},
        {"a region scrolled", 3, 3, "\x1b[2;3r\x1b[44m\x1b[3;1H\nb", {}, 2,
         {Cell{'b', 0, blue, Attrs{}}, Cell::erased(blue), Cell::erased(blue)}},
        {"a widened screen", 2, 1, "\x1b[44m\x1b[K", {4}, 0,
         {Cell::erased(blue), Cell::erased(blue), Cell::blank, Cell::blank}},
        {"a narrowed then widened screen", 4, 1, "\x1b[44m\x1b[Ka", {2, 3}, 0,
         {Cell{'a', 0, blue, Attrs{}}, Cell::erased(blue), Cell::blank}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t(c.cols, c.rows);
        t.feed(c.bytes);
        for (int64_t width : c.widths)
            t.emulator.resize(width, c.rows);
        const Line& line = t.emulator.line(c.line);
        ASSERT_GE(line.size(), c.cells.size());
        for (size_t x = 0; x < c.cells.size(); ++x)
            EXPECT_EQ(line[x], c.cells[x]) << "column " << x;
    }
}

TEST(Editing, InsertAndDeleteLinesAndCharacters)
{
    struct Case {
        const char* name;
        std::string_view bytes;
        Rows rows;
        std::pair<int64_t, int64_t> cursor;
    };
    const Case cases[] = {
        {"insert line", "\x1b[2;3H\x1b[L", {"1111", "", "2222", "3333"}, {1, 0}},
        {"delete line", "\x1b[2;3H\x1b[M", {"1111", "3333", "4444"}, {1, 0}},
        {"insert lines past the end", "\x1b[3;1H\x1b[9L", {"1111", "2222"}, {2, 0}},
        {"lines outside the region", "\x1b[2;3r\x1b[4;2H\x1b[L", {"1111", "2222", "3333", "4444"}, {3, 1}},
        {"delete within the region", "\x1b[1;3r\x1b[1;1H\x1b[M", {"2222", "3333", "", "4444"}, {0, 0}},
        {"insert characters", "\x1b[1;2H\x1b[2@", {"1  11", "2222", "3333", "4444"}, {0, 1}},
        {"delete characters", "\x1b[2;2H\x1b[2P", {"1111", "22", "3333", "4444"}, {1, 1}},
        {"scroll up", "\x1b[2S", {"3333", "4444"}, {3, 4}},
        {"scroll down", "\x1b[T", {"", "1111", "2222", "3333"}, {3, 4}},
        {"reverse index at the top", "\x1b[H\x1bM", {"", "1111", "2222", "3333"}, {0, 0}},
        {"reverse index below", "\x1b[3;1H\x1bM", {"1111", "2222", "3333", "4444"}, {1, 0}},
        {"next line", "\x1b[1;3H\x1b" "E", {"1111", "2222", "3333", "4444"}, {1, 0}},
        {"index at the bottom", "\x1b" "D", {"2222", "3333", "4444"}, {3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t(5, 4);
        t.feed("1111\r\n2222\r\n3333\r\n4444").feed(c.bytes);
        EXPECT_EQ(t.rows(), c.rows);
        EXPECT_EQ(t.cursor(), c.cursor);
    }
}

TEST(Cursor, SaveRestoreTabsAndBackspace)
{
    Terminal t(20, 5);
    t.feed("\x1b[31m\x1b[3;5H\x1b" "7\x1b[0m\x1b[H\x1b" "8x");
    EXPECT_EQ(t.cell(2, 4).fg, TerminalEmulator::palette()[1]) << "colours come back with the cursor";
    t.feed("\x1b[u");  // never saved with CSI s: the ESC 7 save is the same one
    EXPECT_EQ(t.cursor(), std::make_pair(int64_t{2}, int64_t{4}));

    Terminal fresh(20, 5);
    fresh.feed("\x1b[31m\x1b[3;3H\x1b[u");
    EXPECT_EQ(fresh.cursor(), std::make_pair(int64_t{0}, int64_t{0}));
    fresh.feed("a");
    EXPECT_EQ(fresh.cell(0, 0).fg, 0u) << "restoring without a save gives default colours";

    Terminal tabs(20, 2);
    tabs.feed("\tA\t\tB\t\t\tC\b\bD");
    EXPECT_EQ(tabs.row(0), "        A        D C") << "tabs stop at the last column";
    EXPECT_EQ(tabs.cursor(), std::make_pair(int64_t{0}, int64_t{18}));
}

TEST(Cursor, OriginModeCountsFromTheRegion)
{
    Terminal t(10, 10);
    t.feed("\x1b[3;6r\x1b[?6h");
    EXPECT_EQ(t.cursor(), std::make_pair(int64_t{2}, int64_t{0}));
    t.feed("\x1b[2;2H");
    EXPECT_EQ(t.cursor(), std::make_pair(int64_t{3}, int64_t{1}));
    t.feed("\x1b[99;1H");
    EXPECT_EQ(t.cursor(), std::make_pair(int64_t{5}, int64_t{0})) << "held inside the region";
    t.feed("\x1b[6n\x1b[?6l");
    EXPECT_EQ(t.replies, std::vector<std::string>{"\x1b[4;1R"});
    EXPECT_EQ(t.cursor(), std::make_pair(int64_t{0}, int64_t{0}));
}

TEST(Resize, KeepsTheCursorLine)
{
    Terminal bottom(80, 24);
    bottom.feed(numberedLines(0, 22)).feed("L23");
    ASSERT_EQ(bottom.cursor().first, 23);
    int64_t before = bottom.emulator.version();
    bottom.emulator.resize(80, 20);
    EXPECT_EQ(bottom.emulator.version(), before + 1);
    EXPECT_EQ(bottom.emulator.scrollbackCount(), 4);
    EXPECT_EQ(bottom.emulator.textBetween(0, 0, 3, 79), "L0\nL1\nL2\nL3");
    EXPECT_EQ(bottom.row(0), "L4");
    EXPECT_EQ(bottom.cursor(), std::make_pair(int64_t{19}, int64_t{3}));

    Terminal high(80, 24);
    high.feed(numberedLines(0, 22)).feed("L23\x1b[6;1H");
    high.emulator.resize(80, 20);
    EXPECT_EQ(high.emulator.scrollbackCount(), 0);
    EXPECT_EQ(high.row(19), "L19") << "the bottom four lines are lost";
    EXPECT_EQ(high.cursor(), std::make_pair(int64_t{5}, int64_t{0}));

    Terminal narrow(6, 2);
    narrow.feed("abcdef\x1b[1;5H");
    narrow.emulator.resize(3, 2);
    EXPECT_EQ(narrow.row(0), "abc");
    EXPECT_EQ(narrow.cursor(), std::make_pair(int64_t{0}, int64_t{2}));
    narrow.emulator.resize(6, 2);
    EXPECT_EQ(narrow.row(0), "abc") << "no re-wrapping; grown lines are blank";
}

TEST(Resize, NewColumnsGetTheDefaultTabStops)
{
    Terminal t(12, 2);
    t.feed("\x1b[3g\x1b[3G\x1bH");   // one stop, at column 2
    t.emulator.resize(30, 2);
    t.feed("\r\tA\tB\tC\tD");
    EXPECT_EQ(t.row(0), "  A             B       C    D") << "the old columns keep theirs, 16 and 24 are new";
}

TEST(Resize, LimitsAndVersion)
{
    Terminal t(80, 24);
    int64_t before = t.emulator.version();
    t.emulator.resize(80, 24);
    EXPECT_EQ(t.emulator.version(), before);
    t.emulator.resize(1, 1);
    EXPECT_EQ(t.emulator.cols(), 2);
    EXPECT_EQ(t.emulator.rows(), 1);
    t.feed("abc");
    EXPECT_EQ(t.row(0), "c") << "a one-line screen scrolls on wrap";

    TerminalEmulator small(0, -3);
    EXPECT_EQ(small.cols(), 2);
    EXPECT_EQ(small.rows(), 1);
    small.feed("");
    EXPECT_EQ(small.version(), 1) << "every feed counts, even an empty one";
}

TEST(Resize, RelaysTheSavedMainScreen)
{
    Terminal t(10, 4);
    t.feed("main\x1b[4;1Hlast\x1b[?1049halt");
    t.emulator.resize(5, 2);
    EXPECT_EQ(t.emulator.scrollbackCount(), 0) << "nothing is pushed from the alternate screen";
    t.feed("\x1b[?1049l");
    EXPECT_EQ(t.rows(), (Rows{"main"}));
    EXPECT_EQ(t.cursor(), std::make_pair(int64_t{1}, int64_t{4}));
}

TEST(AlternateScreen, SavesTheMainScreenOnce)
{
    Terminal t(10, 4);
    t.feed("one\x1b[2;3H\x1b[?1049h\x1b[Hfirst\x1b[?1049h\x1b[3;1Hsecond\x1b[?1049l");
    EXPECT_TRUE(!t.emulator.altScreen());
    EXPECT_EQ(t.rows(), (Rows{"one"}));
    EXPECT_EQ(t.cursor(), std::make_pair(int64_t{1}, int64_t{2}));

    Terminal plain(10, 4);
    plain.feed("one\x1b[2;3H\x1b[?47h\x1b[4;5Hx\x1b[?47l");
    EXPECT_EQ(plain.rows(), (Rows{"one"}));
    EXPECT_EQ(plain.cursor(), std::make_pair(int64_t{3}, int64_t{5})) << "47 leaves the cursor where it was";

    Terminal reset(10, 4);
    reset.feed("\x1b]2;keep\x07one\r\n\x1b[?1049h\x1b" "c");
    EXPECT_FALSE(reset.emulator.altScreen());
    EXPECT_EQ(reset.rows(), Rows{});
    EXPECT_EQ(reset.emulator.title(), "keep") << "a full reset keeps the title";
}

TEST(ReadingBack, LinesAndText)
{
    Terminal t(12, 3);
    t.feed("first\r\nhello world \r\n\x1b[31mred\x1b[m\r\nlast");
    ASSERT_EQ(t.emulator.scrollbackCount(), 1);
    EXPECT_EQ(t.emulator.line(-1)[0].ch, static_cast<uint32_t>('h')) << "negative numbers give screen row 0";
    EXPECT_EQ(t.emulator.line(99)[0].ch, static_cast<uint32_t>('l'));
    EXPECT_EQ(t.emulator.line(0)[0].ch, static_cast<uint32_t>('f'));
    EXPECT_EQ(t.emulator.textBetween(1, 10, 1, 2), "llo world");
    EXPECT_EQ(t.emulator.textBetween(3, 1, 1, 6), "world\nred\nla") << "ends swapped and trimmed";
    EXPECT_EQ(t.emulator.textBetween(-5, -3, 0, 99), "first");

    Terminal wide(6, 1);
    wide.feed("a中b\x1b[3@");
    EXPECT_EQ(wide.emulator.textBetween(0, 0, 0, 5), "a中b") << "the right half adds nothing";
    wide.feed("\x1b[H\x1b[3Pb");
    EXPECT_EQ(wide.row(0), "b");
}

// A prompt's line as the shell echoes it: trailing blanks before the cursor count, a wrapped
// line reads on across its rows (into the scrollback too), nothing after the cursor counts.
TEST(ReadingBack, TextBeforeTheCursor)
{
    struct Case {
        const char* name;
        const char* feed;
        int64_t cells;
        const char* text;
    };
    const Case cases[] = {
        {"blanks kept", "$ git  ", 5, "git  "},
        {"past the first row", "$ git ", 40, "$ git "},
        {"wrapped", "$ echo abc; git st", 8, "; git st"},
        {"wrap pending", "$ 123456", 3, "456"},
        {"after the cursor left out", "$ git stXYZ\x1b[3D", 3, " st"},
        {"wide and marked", "$ a中e\u0301", 4, "a中e\u0301"},
        {"into the scrollback", "abcdefghijklmnopqrs", 12, "hijklmnopqrs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t(8, 2);
        t.feed(c.feed);
        EXPECT_EQ(t.emulator.textBeforeCursor(c.cells), c.text);
    }
}

TEST(ReadingBack, ClearScrollbackRaisesVersion)
{
    Terminal t(10, 2);
    t.feed(numberedLines(1, 4));
    int64_t before = t.emulator.version();
    t.emulator.clearScrollback();
    EXPECT_EQ(t.emulator.scrollbackCount(), 0);
    EXPECT_EQ(t.emulator.version(), before + 1);
}

} // namespace
} // namespace ostrel::terminal
