// Program output is outside input: whatever bytes arrive, the screen keeps its shape, the
// cursor stays on it and memory stays bounded.

#include "TerminalHarness.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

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

} // namespace
} // namespace ostrel::terminal
