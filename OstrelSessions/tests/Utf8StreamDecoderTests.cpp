#include "OstrelSessions/Utf8StreamDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using ostrel::Bytes;
using ostrel::sessions::Utf8StreamDecoder;

namespace {
const std::string Replacement = "\xEF\xBF\xBD";
}

TEST(Utf8StreamDecoder, HoldsBackSplitCharactersAndReplacesInvalidBytesAtOnce)
{
    struct Case {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<std::string> outputs;   // one per read
    };
    const Case cases[] = {
        {"é split in two", {{0xC3}, {0xA9}}, {"", "é"}},
        {"four-byte emoji split 3 + 1", {{0xF0, 0x9F, 0x98}, {0x80}}, {"", "\xF0\x9F\x98\x80"}},
        {"three-byte split 1 + 2", {{'a', 0xE2}, {0x82, 0xAC}}, {"a", "€"}},
        {"lone 0xFF comes out at once", {{0xFF}}, {Replacement}},
        {"five continuation bytes", {{0x80, 0x80, 0x80, 0x80, 0x80}}, {Replacement + Replacement + Replacement + Replacement + Replacement}},
        {"complete sequence is not held", {{0xC3, 0xA9}}, {"é"}},
        {"lead byte F8 is never held", {{0xF8}}, {Replacement}},
        {"held lead replaced once the next byte shows it broken", {{0xC3}, {'x'}}, {"", Replacement + "x"}},
        {"plain ASCII", {{'h', 'i'}}, {"hi"}},
        // Starts that can never complete are not held for the next read.
        {"C0 and C1 come out at once", {{'a', 0xC0}, {0xC1}}, {"a" + Replacement, Replacement}},
        {"F5 to F7 come out at once", {{0xF5}, {'b', 0xF7}}, {Replacement, "b" + Replacement}},
        {"E0 80 comes out at once", {{'c', 0xE0, 0x80}}, {"c" + Replacement + Replacement}},
        {"ED A0, a surrogate, comes out at once", {{0xED, 0xA0}}, {Replacement + Replacement}},
        {"F0 8F, an overlong, comes out at once", {{'d', 'e', 0xF0, 0x8F}}, {"de" + Replacement + Replacement}},
        {"F4 8F may still complete", {{0xF4, 0x8F}, {0xBF, 0xBF}}, {"", "\xF4\x8F\xBF\xBF"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Utf8StreamDecoder decoder;
        for (size_t i = 0; i < c.reads.size(); ++i)
            EXPECT_EQ(decoder.decode(c.reads[i]), c.outputs[i]) << "read " << i;
    }
}

TEST(Utf8StreamDecoder, ACharacterCutByTheEndOfTheStreamComesOutAsReplacement)
{
    struct Case {
        const char* name;
        Bytes last;
        std::string fromDecode;
        std::string fromFinish;
    };
    const Case cases[] = {
        {"two of three bytes", {'a', 0xE2, 0x82}, "a", Replacement},
        {"a lone lead", {0xF0}, "", Replacement},
        {"nothing waiting", {'a', 0xC3, 0xA9}, "a\xC3\xA9", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Utf8StreamDecoder decoder;
        EXPECT_EQ(decoder.decode(c.last), c.fromDecode);
        EXPECT_EQ(decoder.finish(), c.fromFinish);
        EXPECT_EQ(decoder.finish(), "") << "once only";
    }
}

// However the reads cut the bytes, the text that comes out is the whole stream's text, with
// one U+FFFD for each maximal ill-formed subpart, as every other reader of UTF-8 gives.
TEST(Utf8StreamDecoder, AnyCutGivesTheTextOfTheWholeStream)
{
    // The Unicode Standard's table 3-8 between well-formed text of every length.
    const std::string stream = "ab\xC3\xA9\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64\xE2\x82\xAC"
                               "\xF0\x9F\x98\x80\xF0\x9F\x98" "xyz\xED\xA0\x80" "end";
    const std::string expected = "ab\xC3\xA9" "a" + Replacement + Replacement + Replacement + "b" + Replacement + "c"
                                 + Replacement + Replacement + "d\xE2\x82\xAC\xF0\x9F\x98\x80" + Replacement + "xyz"
                                 + Replacement + Replacement + Replacement + "end";
    const ostrel::ByteView bytes = ostrel::asBytes(stream);
    for (size_t first = 0; first <= bytes.size(); ++first) {
        for (size_t second = first; second <= bytes.size(); ++second) {
            SCOPED_TRACE(testing::Message() << "reads end at " << first << " and " << second);
            Utf8StreamDecoder decoder;
            std::string text = decoder.decode(bytes.first(first));
            text += decoder.decode(bytes.subspan(first, second - first));
            text += decoder.decode(bytes.subspan(second));
            text += decoder.finish();
            ASSERT_EQ(text, expected);
        }
    }
}
