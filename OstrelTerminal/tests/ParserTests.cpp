#include "TerminalHarness.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::literals;

namespace ostrel::terminal {
namespace {

using testing::Terminal;
using Rows = std::vector<std::string>;
using Replies = std::vector<std::string>;
using Position = std::pair<int64_t, int64_t>;

const Palette& P = TerminalEmulator::palette();

// Byte strings in; screen text, cursor and replies out, on a 20x5 screen.
struct Golden {
    const char* name;
    std::string_view bytes;
    Rows rows;
    Position cursor;
    Replies replies = {};
};

const Golden Sequences[] = {
    {"plain text and CR LF", "ab\r\ncd", {"ab", "cd"}, {1, 2}},
    {"LF keeps the column", "ab\ncd", {"ab", "  cd"}, {1, 4}},
    {"VT and FF are line feeds", "a\x0b" "b\x0c" "c", {"a", " b", "  c"}, {2, 3}},
    {"NUL BEL CAN SUB DEL ignored", "a\x00\x07\x18\x1a\x7f" "b"sv, {"ab"}, {0, 2}},
    {"C1 range prints", "\xc2\x9b" "1m", {"\xc2\x9b" "1m"}, {0, 3}},
    {"cursor up, down, forward, back", "\x1b[3;5H\x1b[A\x1b[2B\x1b[3C\x1b[6D", {}, {3, 1}},
    {"zero and one both mean one", "\x1b[3;5H\x1b[0A\x1b[1A\x1b[0C", {}, {0, 5}},
    {"e and a move like B and C", "\x1b[2e\x1b[4a", {}, {2, 4}},
    {"next and previous line", "\x1b[3;5H\x1b[E\x1b[3F", {}, {0, 0}},
    {"column absolute, grave accent", "\x1b[3;5H\x1b[10G\x1b[2`", {}, {2, 1}},
    {"omitted row", "\x1b[;4H", {}, {0, 3}},
    {"zeroes", "\x1b[0;0H", {}, {0, 0}},
    {"past the edge", "\x1b[99;99H", {}, {4, 19}},
    {"f is H", "\x1b[2;3f", {}, {1, 2}},
    {"row absolute", "\x1b[1;7H\x1b[4d", {}, {3, 6}},
    {"huge counts", "\x1b[3;3H\x1b[99999999999999999999A\x1b[9223372036854775807B", {}, {4, 2}},
    {"LF inside a sequence", "\x1b[3;1H\x1b[1\nA", {}, {2, 0}},
    {"CR inside a sequence", "abc\x1b[\r2Cx", {"abx"}, {0, 3}},
    {"parameter after an intermediate: ignored to the final", "\x1b[1-2mx", {"x"}, {0, 1}},
    {"ESC abandons a sequence", "\x1b[2\x1b[3Cx", {"   x"}, {0, 4}},
    {"DEL drops a sequence", "\x1b[2\x7f" "Cx", {"Cx"}, {0, 2}},
    {"non-ASCII drops a sequence", "\x1b[2\xc3\xa9x", {"x"}, {0, 1}},
    {"cursor style and soft reset do nothing", "ab\x1b[2 q\x1b[!pc", {"abc"}, {0, 3}},
    {"unknown intermediates: ignored whole", "a\x1b[3#Cb\x1b[2$rc\x1b[2#Pd\x1b[1;1\"pe", {"abcde"}, {0, 5}},
    {"escape with an unknown intermediate: ignored whole", "a\x1b Fb\x1b#3c\x1b%Gd", {"abcd"}, {0, 4}},
    {"control inside an escape's intermediates runs", "a\x1b(\r0q", {"\u2500"}, {0, 1}},
    {"two-byte set names are not graphics", "\x1b(%5q", {"q"}, {0, 1}},
    {"unknown finals ignored", "\x1b[5Zx\x1b[5;5yx", {"xx"}, {0, 2}},
    {"private and unknown prefixes", "\x1b[?5C\x1b[<5C\x1b[=5Cx", {"x"}, {0, 1}},
    {"prefix after a digit makes the piece 0", "\x1b[3;5H\x1b[2?A", {}, {1, 4}},
    {"ESC # 8 fills the screen with E", "ab\x1b[2;4r\x1b[3;3H\x1b[31m\x1b#8", {"EEEEEEEEEEEEEEEEEEEE", "EEEEEEEEEEEEEEEEEEEE",
     "EEEEEEEEEEEEEEEEEEEE", "EEEEEEEEEEEEEEEEEEEE", "EEEEEEEEEEEEEEEEEEEE"}, {0, 0}},
    {"ESC ESC stays in escape", "\x1b\x1b[2Cx", {"  x"}, {0, 3}},
    {"ESC then a control drops it", "a\x1b\nb", {"ab"}, {0, 2}},
    {"DEC graphics", "\x1b(0lqk_b\x1b(Bq", {"\u250c\u2500\u2510_bq"}, {0, 6}},
    {"G1 graphics through SO and SI", "\x1b)0\x0eq\x0fq", {"\u2500q"}, {0, 2}},
    {"G2 and G3 designations change nothing", "\x1b*0\x1b+0q", {"q"}, {0, 1}},
    {"DCS skipped to ESC backslash", "\x1bP1$q\x1b[2J\x1b\\ok", {"ok"}, {0, 2}},
    {"PM, APC, SOS skipped to BEL", "\x1b^x\x07\x1b_y\x07\x1bXz\x07ok", {"ok"}, {0, 2}},
    {"ESC other inside a string keeps skipping", "\x1bPab\x1bxcd\x1b\\ok", {"ok"}, {0, 2}},
    {"scroll region homes the cursor", "\x1b[3;3H\x1b[2;4r", {}, {0, 0}},
    {"inverted region ignored", "\x1b[3;3H\x1b[10;5r", {}, {2, 2}},
    {"region past the bottom ignored", "\x1b[3;3H\x1b[1;30r", {}, {2, 2}},
    {"insert mode through CSI h", "abc\r\x1b[1;4hX\x1b[4lY", {"XYbc"}, {0, 2}},
    {"primary device attributes", "\x1b[c\x1b[0c\x1b[1;2c", {}, {0, 0},
     {"\x1b[?62;4c", "\x1b[?62;4c", "\x1b[?62;4c"}},
    {"secondary device attributes", "\x1b[>c\x1b[>0c\x1b[>q", {}, {0, 0}, {"\x1b[>0;10;1c", "\x1b[>0;10;1c"}},
    {"status and cursor reports", "\x1b[4;8H\x1b[5n\x1b[6n\x1b[n\x1b[7n", {}, {3, 7}, {"\x1b[0n", "\x1b[4;8R"}},
    {"cursor report in origin mode", "\x1b[2;5r\x1b[?6h\x1b[2;3H\x1b[6n", {}, {2, 2}, {"\x1b[2;3R"}},
    {"report split across a CSI and a CR", "\x1b[6\rn", {}, {0, 0}, {"\x1b[1;1R"}},
};

TEST(Parser, GoldenScreens)
{
    for (const Golden& g : Sequences) {
        SCOPED_TRACE(g.name);
        Terminal t(20, 5);
        t.feed(g.bytes);
        EXPECT_EQ(t.rows(), g.rows);
        EXPECT_EQ(t.cursor(), g.cursor);
        EXPECT_EQ(t.replies, g.replies);
    }
}

TEST(Parser, SplitAnywhereGivesTheSameScreen)
{
    const std::string stream =
        "\x1b[1;31mred\x1b[0m \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\r\n"
        "\x1b]0;ti\xc3\xa9tle\x07\x1b[38;2;1;2;3mrgb\x1b[?1049h\x1b[2;2Halt\x1b[?1049l\x1bP q\x1b\\end";
    Terminal whole(20, 5);
    whole.feed(stream);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        Terminal split(20, 5);
        split.feed(stream.substr(0, cut)).feed(stream.substr(cut));
        EXPECT_EQ(split.rows(), whole.rows());
        EXPECT_EQ(split.cursor(), whole.cursor());
        EXPECT_EQ(split.cell(1, 0), whole.cell(1, 0));
        EXPECT_EQ(split.titles, whole.titles);
    }
    Terminal bytes(20, 5);
    for (char c : stream)
        bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(bytes.rows(), whole.rows());
    EXPECT_EQ(bytes.emulator.title(), "ti\xc3\xa9tle");
}

TEST(Parser, InvalidUtf8ShowsReplacement)
{
    Terminal t(20, 2);
    t.feed("a\xff" "b\xe4\xb8" "c\xed\xa0\x80" "d");
    EXPECT_EQ(t.row(0), "a\uFFFD" "b\uFFFD" "c\uFFFD\uFFFD\uFFFD" "d");
}

struct Rendition {
    const char* name;
    std::string_view sgr;
    uint32_t fg;
    uint32_t bg;
    Attrs attr;
};

const Rendition Renditions[] = {
    {"palette red", "31", P[1], 0, {}},
    {"reset", "31;1;44;0", 0, 0, {}},
    {"empty is reset", "31;1;44m\x1b[", 0, 0, {}},
    {"bright colours", "91;103", P[9], P[11], {}},
    {"defaults", "31;41;39;49", 0, 0, {}},
    {"256 colours, limited", "38;5;300;48;5;16", P[255], 0xFF000000u, {}},
    {"direct colour, limited", "38;2;300;20;5", 0xFFFF1405u, 0, {}},
    {"colon form with colour space", "38:2::10:20:30", 0xFF0A141Eu, 0, {}},
    {"semicolon form", "38;2;10;20;30", 0xFF0A141Eu, 0, {}},
    {"colon form without colour space", "48:2:10:20:30", 0, 0xFF0A141Eu, {}},
    {"short direct colour: the 2 is faint", "38;2;10", 0, 0, Attrs::faint},
    {"short palette colour: 5 is then blink, ignored", "38;5", 0, 0, {}},
    {"every flag", "1;2;3;4;7;8;9", 0, 0, Attrs(0x7F)},
    {"flags cleared", "1;2;3;4;7;8;9;22;23;24;27;28;29", 0, 0, {}},
    {"22 clears bold and faint", "1;2;3;22", 0, 0, Attrs::italic},
    {"unsupported codes ignored", "5;6;25;53;108;1", 0, 0, Attrs::bold},
    {"21 is a double underline, shown as one", "21", 0, 0, Attrs::underline},
    {"curly underline: the 3 is not italic", "4:3", 0, 0, Attrs::underline},
    {"underline style 0 is none", "4;4:0", 0, 0, {}},
    {"colon palette colour", "38:5:1;48:5:2", P[1], P[2], {}},
    {"sub-parameters of other codes mean nothing", "1:3", 0, 0, Attrs::bold},
    {"underline colour numbers are not codes", "58;2;1;3;4;58;5;1;58:2::3:3:3", 0, 0, {}},
    {"not a number counts as 0", "1;3<m\x1b[4", 0, 0, Attrs::underline},
    {"too large counts as 0", "31;99999999999999999999999", 0, 0, {}},
    {"colour after extended colour", "38;5;2;44", P[2], P[4], {}},
};

TEST(Parser, SelectGraphicRendition)
{
    for (const Rendition& r : Renditions) {
        SCOPED_TRACE(r.name);
        Terminal t(10, 2);
        t.feed("\x1b[").feed(r.sgr).feed("mA");
        const Cell& a = t.cell(0, 0);
        EXPECT_EQ(a.ch, static_cast<uint32_t>('A'));
        EXPECT_EQ(a.fg, r.fg);
        EXPECT_EQ(a.bg, r.bg);
        EXPECT_EQ(a.attr, r.attr);
    }
}

TEST(Parser, ParameterTextIsBounded)
{
    std::string many = "\x1b[";
    for (int i = 0; i < 32; ++i)
        many += "1;";
    many += "31m";  // the 33rd parameter
    Terminal t(10, 2);
    t.feed(many).feed("A");
    EXPECT_EQ(t.cell(0, 0).attr, Attrs{}) << "past the cap the sequence is ignored";

    std::string thirtyTwo = "\x1b[";
    for (int i = 0; i < 31; ++i)
        thirtyTwo += "0;";
    thirtyTwo += "1m";
    Terminal ok(10, 2);
    ok.feed(thirtyTwo).feed("A");
    EXPECT_EQ(ok.cell(0, 0).attr, Attrs::bold);

    Terminal longText(10, 2);
    longText.feed("\x1b[" + std::string(300, '0') + "1mA\x1b[" + std::string(250, '0') + "3mB");
    EXPECT_EQ(longText.cell(0, 0).attr, Attrs{});
    EXPECT_EQ(longText.cell(0, 1).attr, Attrs::italic);
    EXPECT_EQ(longText.row(0), "AB") << "the ignored sequence still ends at its final";
}

TEST(Parser, DecPrivateModes)
{
    Terminal t(10, 3);
    auto& e = t.emulator;
    t.feed("\x1b[?1;2004;1000h");
    EXPECT_TRUE(e.appCursorKeys());
    EXPECT_TRUE(e.bracketedPaste());
    EXPECT_TRUE(e.mouseTracking());
    t.feed("\x1b[?1003l\x1b[?25l\x1b[?12;1004;1006h");
    EXPECT_FALSE(e.mouseTracking()) << "resetting any of the three clears it";
    EXPECT_FALSE(e.cursorVisible());
    t.feed("\x1b[?1002h\x1b[?1049h");
    EXPECT_TRUE(e.altScreen());
    t.feed("\x1b" "c");
    EXPECT_FALSE(e.altScreen());
    EXPECT_TRUE(e.cursorVisible());
    EXPECT_FALSE(e.appCursorKeys());
    EXPECT_FALSE(e.bracketedPaste());
    EXPECT_FALSE(e.mouseTracking());
    t.feed("\x1b[?1047h");
    EXPECT_TRUE(e.altScreen());
    t.feed("\x1b[?47l");
    EXPECT_FALSE(e.altScreen());
    t.feed("\x1b[1h\x1b[?4hab");  // ANSI mode 1 and private 4 are not insert mode
    t.feed("\r\x1b[?4hX");
    EXPECT_EQ(t.row(0), "Xb");
}

TEST(OperatingSystemCommands, Titles)
{
    Terminal t(10, 2);
    t.feed("\x1b]0;build\x07");
    EXPECT_EQ(t.emulator.title(), "build");
    EXPECT_EQ(t.titles, std::vector<std::string>{"build"});
    t.feed("\x1b]2;second\x1b\\");
    EXPECT_EQ(t.titles.back(), "second");

    struct Case {
        const char* name;
        std::string_view bytes;
    };
    const Case ignored[] = {
        {"ended by ESC and another character", "\x1b]0;other\x1bx"},
        {"not exactly the number", "\x1b]00;other\x07\x1b]02;other\x07"},
        {"no semicolon", "\x1b]0\x07"},
        {"semicolon first", "\x1b];other\x07"},
        {"other numbers", "\x1b]1;other\x07\x1b]52;c;b3RoZXI=\x07\x1b]1337;x\x07\x1b]8;;u\x07"},
    };
    for (const Case& c : ignored) {
        SCOPED_TRACE(c.name);
        t.feed(c.bytes);
        EXPECT_EQ(t.emulator.title(), "second");
        EXPECT_EQ(t.titles.size(), 2u);
    }
    t.feed("\x1b]0;\x07");
    EXPECT_EQ(t.emulator.title(), "") << "an empty title is a title";
}

TEST(OperatingSystemCommands, TitlesLoseControlsAndDirectionOverrides)
{
    Terminal t(10, 2);
    t.feed("\x1b]2;a\x01" "b\xc2\x85" "c\xe2\x80\xae" "d\xe2\x81\xa6" "e\xe2\x80\x8f" "f\x07");
    EXPECT_EQ(t.emulator.title(), "abcdef");
    // And the characters that hide in every shown name: a zero-width space, a Hangul filler, tag
    // characters; a joiner inside an emoji stays.
    t.feed("\x1b]2;r\u200Bo\u3164o\U000E0041t \U0001F469\u200D\U0001F4BB\x07");
    EXPECT_EQ(t.emulator.title(), "root \U0001F469\u200D\U0001F4BB");
}

TEST(OperatingSystemCommands, TextIsBoundedAndTheCommandStillEnds)
{
    Terminal t(10, 2);
    t.feed("\x1b]2;" + std::string(4093, 'x') + "yz" + std::string(100, 'w') + "\x07" + "ok");
    // "2;" takes the first two of the 4,096 places, so y is the last one kept.
    const std::string& title = t.emulator.title();
    EXPECT_EQ(title.size(), 4094u);
    EXPECT_EQ(title.substr(4090), "xxxy");
    EXPECT_EQ(t.row(0), "ok");
}

TEST(OperatingSystemCommands, WorkingDirectory)
{
    struct Case {
        const char* name;
        std::string_view bytes;
        std::optional<std::string> directory;
    };
    const Case cases[] = {
        {"host dropped, percent-decoded", "\x1b]7;file://host/tmp/x%41\x07", "/tmp/xA"},
        {"empty host", "\x1b]7;file:///home/a%20b\x1b\\", "/home/a b"},
        {"bad escape kept as it is", "\x1b]7;file://h/tmp/100%\x07", "/tmp/100%"},
        {"not UTF-8 kept as it is", "\x1b]7;file://h/tmp/%FF\x07", "/tmp/%FF"},
        {"no slash after the host", "\x1b]7;file://host\x07", std::nullopt},
        {"not a file URL", "\x1b]7;http://host/tmp\x07", std::nullopt},
        // A folder with controls is output's plant, never a shell's report.
        {"a decoded line break", "\x1b]7;file://h/tmp/x%0Atouch%20y\x07", std::nullopt},
        {"a decoded escape", "\x1b]7;file://h/tmp/%1B]0;x\x07", std::nullopt},
        {"a decoded C1 control", "\x1b]7;file://h/tmp/%C2%9Bx\x07", std::nullopt},
        {"a decoded delete", "\x1b]7;file://h/tmp/%7F\x07", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t(10, 2);
        t.feed(c.bytes);
        EXPECT_EQ(t.emulator.workingDirectory(), c.directory);
        EXPECT_EQ(t.directories.size(), c.directory ? 1u : 0u);
    }
}

// At a prompt the shell integration marked, the shell's own request for brackets decides how a
// paste goes: output that turns them off there (a background job's log) changes nothing until
// the line is submitted; brackets left on from before a prompt where the shell did not ask do
// not count.
TEST(OperatingSystemCommands, PasteBracketsFollowTheShellAtAMarkedPrompt)
{
    Terminal t(20, 2);
    t.feed("\x1b[?2004h");
    EXPECT_TRUE(t.emulator.pasteBracketed());
    t.emulator.trustMarks("tok");
    t.feed("\x1b]133;A;k=tok\x07$ ");
    EXPECT_FALSE(t.emulator.pasteBracketed()) << "on from before this prompt";
    t.feed("\x1b[?2004h\x1b[?2004l");
    EXPECT_TRUE(t.emulator.pasteBracketed()) << "asked at this prompt, switched off by output";
    EXPECT_FALSE(t.emulator.bracketedPaste());
    t.emulator.lineSubmitted();
    EXPECT_FALSE(t.emulator.pasteBracketed()) << "the command reads now";
    t.feed("\x1b[?2004h");
    EXPECT_TRUE(t.emulator.pasteBracketed());
    t.feed("\x1b]133;A\x07");   // not the hook's: no prompt
    t.feed("\x1b]133;D;0;k=tok\x07\x1b[?2004l");
    EXPECT_FALSE(t.emulator.pasteBracketed());
}

TEST(OperatingSystemCommands, ShellIntegrationMarks)
{
    // Only marks with the token the tab gave its hook count: any output can send the rest.
    Terminal t(10, 2);
    t.feed("\x1b]133;A\x07\x1b]133;D;1\x07\x1b]133;D;1;k=tok\x07");
    EXPECT_EQ(t.prompts, 0);
    EXPECT_TRUE(t.finished.empty());
    t.emulator.trustMarks("tok");
    t.feed("\x1b]133;A;k=tok\x07\x1b]133;B\x07\x1b]133;C\x07\x1b]133;A\x07\x1b]133;A;k=tok2\x07");
    EXPECT_EQ(t.prompts, 1);
    t.feed("\x1b]133;D;0;k=tok\x07\x1b]133;D;k=tok\x07\x1b]133;D;;k=tok\x07\x1b]133;D;x;k=tok\x07"
           "\x1b]133;D;-2;aid=1;k=tok\x07\x1b]133;D;1\x07\x1b]133;D;1;k=to\x07\x1b]133;D;1;k=tokk\x07");
    EXPECT_EQ(t.finished, (std::vector<std::optional<int64_t>>{0, std::nullopt, std::nullopt, std::nullopt, -2}));
    t.feed("\x1b]133;A;cl=m;k=tok\x1b\\");
    EXPECT_EQ(t.prompts, 2);

    // The hook's folder is the OSC 7 right after its trusted mark; one elsewhere moves only the
    // folder any output may set.
    t.feed("\x1b]133;D;0;k=tok\x07\x1b]7;file://h/home/ann\x07\x1b]133;A;k=tok\x07");
    EXPECT_EQ(t.emulator.hookWorkingDirectory(), "/home/ann");
    t.feed("\x1b]7;file://h/tmp/planted\x07");
    t.feed("\x1b]133;D;0\x07\x1b]7;file://h/tmp/after-a-fake\x07");
    EXPECT_EQ(t.emulator.workingDirectory(), "/tmp/after-a-fake");
    EXPECT_EQ(t.emulator.hookWorkingDirectory(), "/home/ann");
}

TEST(Parser, VersionRisesOncePerFeed)
{
    Terminal t(10, 2);
    t.feed("a\r\nb\x1b[2J\x1b[31mc");
    EXPECT_EQ(t.emulator.version(), 1);
    t.feed("\x1b[");
    t.feed("");
    EXPECT_EQ(t.emulator.version(), 3);
}

} // namespace
} // namespace ostrel::terminal
