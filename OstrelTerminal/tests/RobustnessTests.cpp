// Program output is outside input: whatever bytes arrive, the screen keeps its shape, the
// cursor stays on it and memory stays bounded.

#include "TerminalHarness.h"

#include "OstrelPlatform/Utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::terminal {
namespace {

// Bytes that make sequences likely: ESC, the introducers, parameters, finals, controls and
// pieces of UTF-8.
std::string noise(std::mt19937& random, size_t length)
{
    static const std::string alphabet = "\x1b\x1b\x1b[[[]]P^_\\()0B?>=<;;;:1234567890 !\"#$%&'*+-"
                                        "ABCDEFGHJKLMPSTXZ@`abcdefhlmnrsu~\x07\x08\x09\x0a\x0d\x0e\x0f\x7f"
                                        "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xcc\x81\xff";
    std::string out;
    for (size_t i = 0; i < length; ++i)
        out += alphabet[random() % alphabet.size()];
    return out;
}

void expectSound(const TerminalEmulator& e)
{
    ASSERT_GE(e.cols(), 2);
    ASSERT_GE(e.rows(), 1);
    ASSERT_GE(e.cursorX(), 0);
    ASSERT_LT(e.cursorX(), e.cols());
    ASSERT_GE(e.cursorY(), 0);
    ASSERT_LT(e.cursorY(), e.rows());
    ASSERT_LE(e.scrollbackCount(), 5000);
    const Screen& s = e.screen();
    ASSERT_LE(0, s.top());
    ASSERT_LE(s.top(), s.bottom());
    ASSERT_LT(s.bottom(), e.rows());
    for (int64_t y = 0; y < e.rows(); ++y)
        ASSERT_EQ(static_cast<int64_t>(s.screenRow(y).size()), e.cols());
    ASSERT_LE(e.title().size(), 4 * TerminalEmulator::MaxOscLength);
}

TEST(Robustness, RandomOutputKeepsTheScreenSound)
{
    std::mt19937 random(20261219);
    for (int run = 0; run < 40; ++run) {
        SCOPED_TRACE(run);
        testing::Terminal t(1 + static_cast<int64_t>(random() % 100), 1 + static_cast<int64_t>(random() % 40));
        for (int batch = 0; batch < 50; ++batch) {
            t.feed(noise(random, 1 + random() % 400));
            if (random() % 10 == 0)
                t.emulator.resize(static_cast<int64_t>(random() % 120) - 5, static_cast<int64_t>(random() % 50) - 5);
            expectSound(t.emulator);
            ASSERT_NO_FATAL_FAILURE(t.emulator.textBetween(-3, -3, 1 << 20, 1 << 20));
        }
    }
}

// Well-formed output of every kind the print and sequence paths take whole, with some bytes
// that are not: text of every UTF-8 length, wide characters, one to four marks, joiners and
// flags, malformed and cut sequences, colours, cursor moves, insertion, the line-drawing set
// and wrapping turned off and on.
std::string mixedOutput(std::mt19937& random, size_t length)
{
    static const std::vector<std::pair<char32_t, char32_t>> ranges = {
        {0x20, 0x7E}, {0xA0, 0x17F}, {0x300, 0x36F}, {0x300, 0x36F}, {0x591, 0x5C7}, {0x900, 0x97F},
        {0x1100, 0x11FF}, {0x3041, 0x30FF}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3}, {0x1F1E6, 0x1F1FF},
        {0x1F300, 0x1F64F}, {0x200D, 0x200D}, {0xFE0F, 0xFE0F}};
    static const char* const sequences[] = {"\x1b[31m", "\x1b[1;4;38;5;200;48;2;1;2;3m", "\x1b[0m", "\x1b[H",
                                            "\x1b[5;70H", "\x1b[2K", "\x1b[3@", "\x1b[2P", "\x1b[4h", "\x1b[4l",
                                            "\x1b(0", "\x1b(B", "\x1b[?7l", "\x1b[?7h", "\r\n", "\n", "\x1b[3b",
                                            "\x1b[38:2::9:8:7m", "\x1b[99999999999999999999999m", "\xe4\xb8",
                                            "\xff", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "\xe0\x80\xaf",
                                            "\xf0\x80\x80\xaf", "\x1b[", "plain words of ASCII ",
                                            "\xe4\xb8\xad\xe6\x96\x87 and ASCII long enough"};
    std::string out;
    while (out.size() < length) {
        if (random() % 8 == 0) {
            out += sequences[random() % std::size(sequences)];
            continue;
        }
        const auto [low, high] = ranges[random() % ranges.size()];
        ostrel::platform::Utf8::append(out, low + static_cast<char32_t>(random() % (high - low + 1)));
    }
    return out;
}

void expectSameScreen(const testing::Terminal& a, const testing::Terminal& b)
{
    ASSERT_EQ(a.emulator.scrollbackCount(), b.emulator.scrollbackCount());
    ASSERT_EQ(a.cursor(), b.cursor());
    for (int64_t abs = 0; abs < a.emulator.scrollbackCount() + a.emulator.rows(); ++abs) {
        const Line& x = a.emulator.line(abs);
        const Line& y = b.emulator.line(abs);
        ASSERT_EQ(x.size(), y.size()) << "row " << abs;
        for (size_t col = 0; col < x.size(); ++col) {
            ASSERT_EQ(x[col], y[col]) << "row " << abs << " column " << col;
            ASSERT_EQ(a.emulator.marks(x[col]), b.emulator.marks(y[col])) << "row " << abs << " column " << col;
        }
    }
}

// The paths that take text and sequences a run at a time give the screen the one that takes
// them a byte at a time gives, whole or cut into pieces anywhere (inside a sequence, a few
// bytes before a piece's end, where a run of ASCII starts).
TEST(Robustness, RunsAndSingleBytesGiveTheSameScreen)
{
    std::mt19937 random(20270101);
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const std::string bytes = mixedOutput(random, 4000);
        const int64_t cols = 2 + static_cast<int64_t>(random() % 90);
        const int64_t rows = 1 + static_cast<int64_t>(random() % 30);
        testing::Terminal whole(cols, rows), single(cols, rows), pieces(cols, rows);
        whole.feed(bytes);
        for (char byte : bytes)
            single.feed(std::string_view(&byte, 1));
        for (size_t at = 0; at < bytes.size();) {
            const size_t length = std::min<size_t>(1 + random() % 12, bytes.size() - at);
            pieces.feed(std::string_view(bytes).substr(at, length));
            at += length;
        }
        ASSERT_NO_FATAL_FAILURE(expectSameScreen(whole, single));
        ASSERT_NO_FATAL_FAILURE(expectSameScreen(pieces, single));
        for (testing::Terminal* t : {&whole, &single})
            t->feed("Z");
        ASSERT_EQ(whole.cell(whole.emulator.cursorY(), whole.emulator.cursorX()),
                  single.cell(single.emulator.cursorY(), single.emulator.cursorX()))
            << "the same pen and pending wrap";
    }
}

} // namespace
} // namespace ostrel::terminal
