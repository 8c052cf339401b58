#include "OstrelPlatform/Utf8.h"

#include "OstrelPlatform/Text.h"
#include "OstrelPlatform/Unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace Text = ostrel::platform::Text;
namespace Unicode = ostrel::platform::Unicode;
namespace Utf8 = ostrel::platform::Utf8;

namespace {

const std::u32string R = U"\uFFFD";

std::u32string stepped(std::string_view text)
{
    std::u32string out;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const Utf8::Sequence sequence = Utf8::sequenceAt(p, end);
        EXPECT_GE(sequence.length, 1);
        out += sequence.scalar;
        p += sequence.length;
    }
    return out;
}

} // namespace

// Every way text is decoded gives one U+FFFD per maximal ill-formed subpart.
TEST(Utf8, EveryDecoderReplacesEachMaximalSubpartOnce)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::u32string scalars;
    };
    const Case cases[] = {
        // The Unicode Standard, chapter 3, Table 3-8 ("U+FFFD for maximal subparts").
        {"Unicode table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         U"a" + R + R + R + U"b" + R + U"c" + R + R + U"d"},
        {"three-byte start cut short", "\xE2\x82", R},
        {"four-byte start cut short", "\xF0\x9F\x98", R},
        {"four-byte start before ASCII", "\xF0\x9F\x98" "A", R + U"A"},
        {"overlong two bytes", "\xC0\x80", R + R},
        {"overlong three bytes", "\xE0\x80\x80", R + R + R},
        {"overlong four bytes, lowest", "\xF0\x80\x80\x80", R + R + R + R},
        {"overlong four bytes, highest", "\xF0\x8F\xBF\xBF", R + R + R + R},
        {"lowest four-byte scalar", "\xF0\x90\x80\x80", U"\U00010000"},
        {"encoded surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"lead past F4", "\xF5\x80", R + R},
        {"the replacement character itself", "\xEF\xBF\xBD", R},
        {"highest scalar", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {"mixed well-formed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00E9\u20AC\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string expected = Unicode::utf8(c.scalars);
        EXPECT_EQ(stepped(c.bytes), c.scalars);
        EXPECT_EQ(Unicode::scalars(c.bytes), c.scalars);
        EXPECT_EQ(Text::repairUtf8(c.bytes), expected);
        EXPECT_EQ(Text::toUtf8(Text::toUtf16(c.bytes)), expected);
        EXPECT_EQ(Text::codePointCount(c.bytes), c.scalars.size());
        EXPECT_EQ(Text::isValidUtf8(c.bytes), expected == c.bytes);
    }
}

TEST(Utf8, CutTailHoldsOnlyAStartThatCanStillComplete)
{
    struct Case {
        const char* name;
        std::string bytes;
        size_t held;
    };
    const Case cases[] = {
        {"nothing", "", 0},
        {"ASCII", "abc", 0},
        {"lone two-byte lead", "a\xC3", 1},
        {"three-byte lead and one", "a\xE2\x82", 2},
        {"four-byte lead and two", "\xF0\x9F\x98", 3},
        {"complete sequence", "\xF0\x9F\x98\x80", 0},
        {"start that is already broken", "\xE0\x80", 0},
        {"overlong four-byte start", "\xF0\x8F\xBF", 0},
        {"lead that starts nothing", "\xF8", 0},
        {"continuation bytes only", "\x80\x80\x80", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(Utf8::cutTail(p, p + c.bytes.size()), c.held);
    }
}

TEST(Utf8, AppendWritesNoIllFormedBytes)
{
    std::string out;
    for (char32_t c : {U'a', char32_t(0xE9), char32_t(0x20AC), char32_t(0x1F600), char32_t(0xD800),
                       char32_t(0xDFFF), char32_t(0x110000)})
        Utf8::append(out, c);
    EXPECT_EQ(out, "a\u00E9\u20AC\U0001F600\uFFFD\uFFFD\uFFFD");
}

// The word-at-a-time scans must see a byte from 0x80 up wherever it stands.
TEST(Utf8, AsciiScanSeesAHighByteAtEveryPosition)
{
    for (size_t length = 1; length <= 20; ++length) {
        for (size_t at = 0; at < length; ++at) {
            std::string text(length, 'x');
            text[at] = '\xC3';
            SCOPED_TRACE(testing::Message() << "length " << length << ", high byte at " << at);
            EXPECT_FALSE(Utf8::isAscii(text));
            EXPECT_FALSE(Text::isValidUtf8(text)) << "a lead without its continuation";
            text.insert(at + 1, "\xA9");
            EXPECT_TRUE(Text::isValidUtf8(text));
        }
        EXPECT_TRUE(Utf8::isAscii(std::string(length, 'x')));
    }
}

// The block-wise check must agree with the one decoder wherever a sequence stands: every lead
// with every second byte, and the three- and four-byte edges of table 3-7, at each offset
// across a block's end, inside long text of other scripts; then random bytes.
TEST(Utf8, TheBlockCheckAgreesWithTheDecoderEverywhere)
{
    const auto stepsWellFormed = [](const std::string& text) {
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        const auto* end = p + text.size();
        while (p < end) {
            const Utf8::Sequence sequence = Utf8::sequenceAt(p, end);
            if (!sequence.wellFormed)
                return false;
            p += sequence.length;
        }
        return true;
    };
    const auto check = [&](const std::string& text) {
        const auto* p = reinterpret_cast<const uint8_t*>(text.data());
        const bool expected = stepsWellFormed(text);
        if (Utf8::isWellFormed(p, p + text.size()) != expected) {
            ADD_FAILURE() << "disagree on " << testing::PrintToString(text);
            return false;
        }
        return true;
    };
    std::vector<std::string> pieces;
    for (int lead = 0x80; lead <= 0xFF; ++lead)
        for (int second = 0; second <= 0xFF; second += (second < 0x7C || second > 0xC4) ? 0x3F : 1)
            pieces.push_back({char(lead), char(second)});
    for (int lead : {0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5})
        for (int second : {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0})
            for (int third : {0x7F, 0x80, 0xBF, 0xC0}) {
                pieces.push_back({char(lead), char(second), char(third)});
                pieces.push_back({char(lead), char(second), char(third), '\x80'});
            }
    const std::string cyrillic = "\xD0\x9F\xD1\x80\xD0\xB8";   // six bytes of two-byte characters
    for (const std::string& piece : pieces) {
        for (size_t at = 0; at < 40; ++at) {
            std::string text(at, 'a');
            text += piece;
            text.append(20, 'b');
            if (!check(text) || !check(text.substr(0, at + piece.size())))
                return;
            std::string mixed;
            while (mixed.size() < at)
                mixed += cyrillic;
            if (!check(mixed + piece + cyrillic + cyrillic))
                return;
        }
    }
    std::mt19937 random(123);
    for (int i = 0; i < 20000; ++i) {
        std::string text(random() % 80, '\0');
        for (char& c : text)
            c = static_cast<char>(random() % 4 ? 0x80 + random() % 0x40 : random() % 0x100);
        if (!check(text))
            return;
    }
    // A long well-formed text, and one fault at each place near its end.
    std::string text;
    while (text.size() < 3000)
        text += "\xE6\x9D\xB1 \xF0\x9F\x98\x80\xC3\xA9";
    EXPECT_TRUE(check(text));
    for (size_t back = 1; back < 40; ++back) {
        std::string broken = text;
        broken[broken.size() - back] = '\xFF';
        if (!check(broken))
            return;
        EXPECT_LT(Text::repairUtf8(broken).find("\xEF\xBF\xBD"), std::string::npos);
    }
}
