// Output recorded from real programs (see fixtures/README.md), fed whole and in small
// pieces, and the resulting screens checked.

#include "TerminalHarness.h"
#include "OstrelSourceDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace ostrel::terminal {
namespace {

using testing::Terminal;
using Rows = std::vector<std::string>;

std::string fixture(const std::string& name)
{
    std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/OstrelTerminal/tests/fixtures/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Feeding in pieces of 7 bytes cuts sequences and UTF-8 scalars at many places.
void feedInPieces(Terminal& t, std::string_view bytes)
{
    for (size_t at = 0; at < bytes.size(); at += 7)
        t.feed(bytes.substr(at, 7));
}

const Palette& P = TerminalEmulator::palette();

TEST(RecordedStreams, ShellSession)
{
    std::string bytes = fixture("shell-session.bin");
    Terminal whole(80, 24), pieces(80, 24);
    whole.feed(bytes);
    feedInPieces(pieces, bytes);
    for (Terminal* t : {&whole, &pieces}) {
        EXPECT_EQ(t->rows(), (Rows{
            "demo@box:~$ cd /tmp/emurec/demo",
            "demo@box:~/demo$ echo hello",
            "hello",
            "demo@box:~/demo$ printf \"\\033[1;31mred\\033[0m plain\\n\"",
            "red plain",
            "demo@box:~/demo$ ls nothing-here",
            "ls: cannot access 'nothing-here': No such file or directory",
            "demo@box:~/demo$ false",
            "demo@box:~/demo$ echo \"status $?\"",
            "status 1",
            "demo@box:~/demo$ exit",
            "exit",
        }));
        EXPECT_EQ(t->cursor(), std::make_pair(int64_t{12}, int64_t{0}));
        EXPECT_EQ(t->emulator.title(), "demo@box: ~/demo");
        EXPECT_EQ(t->titles.size(), 7u);
        EXPECT_FALSE(t->emulator.bracketedPaste());
        EXPECT_EQ(t->cell(0, 0).fg, P[2]) << "the prompt's green";
        EXPECT_EQ(t->cell(0, 8).fg, 0u);
        EXPECT_EQ(t->cell(4, 0), (Cell{'r', P[1], 0, Attrs::bold}));
        EXPECT_EQ(t->cell(4, 4), (Cell{'p', 0, 0, Attrs{}}));
    }
}

TEST(RecordedStreams, LsColor)
{
    Terminal t(80, 24);
    feedInPieces(t, fixture("ls-color.bin"));
    Rows rows = t.rows();
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[0], "README.md  broken@  build.sh*  docs/  notes.txt  readme-link@  src/");
    EXPECT_EQ(rows[1], "total 12");
    EXPECT_EQ(rows[3], "lrwxrwxrwx 1 root root    7 X broken -> missing");
    EXPECT_EQ(rows[8], "drwxr-xr-x 2 root root 4096 X src");
    auto at = [&](size_t row, std::string_view word) {
        size_t col = rows[row].find(word);
        EXPECT_NE(col, std::string::npos) << word;
        return t.cell(static_cast<int64_t>(row), static_cast<int64_t>(col));
    };
    EXPECT_EQ(at(0, "docs"), (Cell{'d', P[4], 0, Attrs::bold}));
    EXPECT_EQ(at(0, "build"), (Cell{'b', P[2], 0, Attrs::bold}));
    EXPECT_EQ(at(0, "broken"), (Cell{'b', P[6], 0, Attrs::bold}));
    EXPECT_EQ(at(0, "notes"), (Cell{'n', 0, 0, Attrs{}}));
    EXPECT_EQ(at(0, "/"), (Cell{'/', 0, 0, Attrs{}})) << "the -F mark is outside the colour";
}

TEST(RecordedStreams, FullScreenEditor)
{
    std::string bytes = fixture("vi-edit.bin");
    size_t command = bytes.find(":wq");
    size_t leave = bytes.rfind("\x1b[?1049l");
    ASSERT_NE(command, std::string::npos);
    ASSERT_NE(leave, std::string::npos);
    std::string_view stream(bytes);

    Terminal t(80, 24);
    feedInPieces(t, stream.substr(0, command));
    EXPECT_TRUE(t.emulator.altScreen());
    EXPECT_TRUE(t.emulator.appCursorKeys());
    EXPECT_TRUE(t.emulator.bracketedPaste());
    Rows rows = t.rows();
    ASSERT_EQ(rows.size(), 23u) << "the status line is empty";
    EXPECT_EQ(rows[0], "second line");
    EXPECT_EQ(rows[1], "third line with \xc3\xa9 and \xe4\xb8\xad\xe6\x96\x87");
    for (size_t y = 2; y < 23; ++y)
        EXPECT_EQ(rows[y], "~") << y;
    EXPECT_EQ(t.cursor(), std::make_pair(int64_t{23}, int64_t{0}));
    EXPECT_EQ(t.cell(2, 0).fg, P[12]) << "the filler lines in bright blue";
    EXPECT_EQ(t.cell(1, 22).ch, 0x4E2Du);
    EXPECT_EQ(t.cell(1, 23).ch, 0u) << "the right half of a wide character";
    // The probes the editor makes at start: cursor reports after printing test
    // characters, and the secondary device attributes.
    EXPECT_EQ(t.replies, (std::vector<std::string>{"\x1b[2;2R", "\x1b[3;1R", "\x1b[>0;10;1c"}));

    // Writing the file ends with CR CR LF on the last row, which scrolls the editor's screen.
    feedInPieces(t, stream.substr(command, leave - command));
    EXPECT_TRUE(t.emulator.altScreen());
    EXPECT_EQ(t.row(0), "third line with \xc3\xa9 and \xe4\xb8\xad\xe6\x96\x87");
    EXPECT_EQ(t.row(22), "\"notes.txt\" 2L, 42B written");
    EXPECT_EQ(t.emulator.scrollbackCount(), 0) << "the alternate screen keeps no scrollback";

    t.feed(std::string_view(bytes).substr(leave));
    EXPECT_FALSE(t.emulator.altScreen());
    EXPECT_FALSE(t.emulator.appCursorKeys());
    EXPECT_FALSE(t.emulator.bracketedPaste());
    EXPECT_TRUE(t.emulator.cursorVisible());
    EXPECT_EQ(t.rows(), Rows{}) << "the main screen comes back as it was";
    EXPECT_EQ(t.emulator.scrollbackCount(), 0);
}

} // namespace
} // namespace ostrel::terminal
