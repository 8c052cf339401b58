#include "OstrelData/JSONValue.h"

#include "OstrelData/JSONString.h"
#include "OstrelPlatform/BlockPool.h"
#include "OstrelPlatform/Text.h"
#include "testsupport/FreedMemoryWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <random>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

#ifdef HEAP_OF_SANITIZER
// The address sanitizer's allocator keeps its own counts: glibc's are not told of its blocks.
// g++ has no header of it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace ostrel::data;

namespace {

std::string faultOf(std::string_view text)
{
    try {
        JSONValue::parse(text);
    } catch (const JSONValue::ParseError& error) {
        return error.description();
    }
    return "(read)";
}

// The decoded text of a JSON string literal's contents.
std::string decoded(std::string_view inner)
{
    return *JSONValue::parse("\"" + std::string(inner) + "\"").stringValue();
}

// Long runs of raw UTF-8 in several scripts (checked sixteen bytes a step), each with up to two
// bytes broken anywhere, with escapes and quotes between the runs.
std::string randomRuns(std::mt19937& random)
{
    static const char* const Pieces[] = {"\xC3\xA9", "\xD0\x9F", "\xE6\x9D\xB1", "\xE0\xB8\xAA", "\xF0\x9F\x98\x80",
                                         "a", " ", "\\n", "\\\"", "\\u00e9"};
    std::string inner;
    const size_t pieces = random() % 80;
    for (size_t i = 0; i < pieces; ++i)
        inner += Pieces[random() % (i % 9 == 8 ? 10 : 7)];
    for (size_t broken = random() % 3; broken > 0 && !inner.empty(); --broken) {
        const size_t at = random() % inner.size();
        // Never a byte of an escape: only a byte of a character, a letter a or a space.
        if (static_cast<unsigned char>(inner[at]) >= 0x80 || inner[at] == 'a' || inner[at] == ' ')
            inner[at] = static_cast<char>(0x80 + random() % 0x80);
    }
    return inner;
}

std::string nested(int depth, std::string_view inner)
{
    return std::string(static_cast<size_t>(depth), '[') + std::string(inner) + std::string(static_cast<size_t>(depth), ']');
}

} // namespace

TEST(JSONReader, FaultsCarryTheirMessageAndByteOffset)
{
    struct Case { std::string text; const char* fault; };
    const Case cases[] = {
        {"", "JSON ended early at byte 0."},
        {"\xEF\xBB\xBF", "JSON ended early at byte 3."},
        {"\xEF\xBB\xBF [1,x]", "Unexpected text at byte 7."},
        {" \t\r\n", "JSON ended early at byte 4."},
        {"[", "JSON ended early at byte 1."},
        {"{", "Expected a member name at byte 1."},
        {R"({"a":1)", "JSON ended early at byte 6."},
        {"[1 2]", "Expected ',' or ']' at byte 3."},
        {R"({"a" 1})", "Expected ':' at byte 5."},
        {R"({"a")", "Expected ':' at byte 4."},
        {R"({"a":1 "b":2})", "Expected ',' or '}' at byte 7."},
        {R"({"a":1,})", "Expected a member name at byte 7."},
        {"{1:2}", "Expected a member name at byte 1."},
        {"[1,]", "Unexpected text at byte 3."},
        {R"({"a":})", "Unexpected text at byte 5."},
        {"01", "Unexpected text after the JSON value."},
        {"truex", "Unexpected text after the JSON value."},
        {"nullx", "Unexpected text after the JSON value."},
        {"[] []", "Unexpected text after the JSON value."},
        {"tru", "Unexpected text at byte 0."},
        {"fals", "Unexpected text at byte 0."},
        {"nul", "Unexpected text at byte 0."},
        {"-", "Unexpected text at byte 1."},
        {"-a", "Unexpected text at byte 1."},
        {"1.", "Bad number at byte 2."},
        {"1.e5", "Bad number at byte 2."},
        {"1e+", "Bad number at byte 3."},
        {"1E", "Bad number at byte 2."},
        {"+1", "Unexpected text at byte 0."},
        {".5", "Unexpected text at byte 0."},
        {"NaN", "Unexpected text at byte 0."},
        {"Infinity", "Unexpected text at byte 0."},
        {"]", "Unexpected text at byte 0."},
        {R"("\x")", "Bad escape in a string at byte 3."},
        {R"("\u12")", "Bad \\u escape at byte 3."},
        {R"("\u12G4")", "Bad \\u escape at byte 3."},
        {R"("\ud83d\uZZZZ")", "Bad \\u escape at byte 9."},
        {"\"a\tb\"", "Control character inside a string at byte 2."},
        {"\"a\nb\"", "Control character inside a string at byte 2."},
        {"\"\xFF\"", "A string isn't valid UTF-8 at byte 3."},
        {"[\"ok\",\"\xC0\xAF\"]", "A string isn't valid UTF-8 at byte 10."},
        {"\"\xED\xA0\x80\"", "A string isn't valid UTF-8 at byte 5."},
        {"\"\xF4\x90\x80\x80\"", "A string isn't valid UTF-8 at byte 6."},
        {"\"\xE2\x82\"", "A string isn't valid UTF-8 at byte 4."},
        {"\"abc", "Text ended inside a string at byte 4."},
        {"\"abc\\", "Text ended inside a string at byte 5."},
        {"\"abcdefghijklmnopqrstuvwxyz", "Text ended inside a string at byte 27."},
        {nested(65, "1"), "JSON nested too deeply at byte 65."},
        {"{\"a\":" + nested(64, "1") + "}", "JSON nested too deeply at byte 69."},
        // Whitespace is passed over before the fault is placed, wherever it stands.
        {"[1, ]", "Unexpected text at byte 4."},
        {"[1 ,\n", "JSON ended early at byte 5."},
        {"[1 , 2 x]", "Expected ',' or ']' at byte 7."},
        {"{ \"a\" : }", "Unexpected text at byte 8."},
        {"{\"a\":1 , }", "Expected a member name at byte 9."},
        {"{\"a\":1 \t\"b\":2}", "Expected ',' or '}' at byte 8."},
        {std::string(65, '[') + " \n 1", "JSON nested too deeply at byte 68."},
        {[] {
             std::string text;
             for (int i = 0; i < 65; ++i)
                 text += "{\"a\":";
             return text + " 1";
         }(),
         "JSON nested too deeply at byte 326."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(faultOf(c.text), c.fault);
    }
}

TEST(JSONReader, NestingUpToTheLimitReads)
{
    EXPECT_EQ(JSONValue::parse(nested(64, "1")).text(), nested(64, "1"));
    EXPECT_EQ(JSONValue::parse(nested(65, "")).text(), nested(65, ""));
    // Far past the limit the reader stops at the limit instead of exhausting the stack.
    EXPECT_EQ(faultOf(std::string(1'000'000, '[')), "JSON nested too deeply at byte 65.");
    EXPECT_EQ(faultOf(std::string(100'000, '{')), "Expected a member name at byte 1.");
}

TEST(JSONReader, KeepsNumberTextsDuplicatesAndOrder)
{
    for (const char* number : {"-0", "1.50", "1E+2", "0.000e-0", "123456789012345678901234567890", "-1.5e300"}) {
        SCOPED_TRACE(number);
        const JSONValue value = JSONValue::parse(number);
        ASSERT_EQ(value.kind(), JSONValue::Kind::Number);
        EXPECT_EQ(*value.numberText(), number);
        EXPECT_EQ(value.text(), number);
    }
    const JSONValue duplicates = JSONValue::parse(R"({"a":1,"a":2})");
    ASSERT_EQ(duplicates.objectValue()->members.size(), 2u);
    EXPECT_EQ(duplicates.text(), R"({"a":1,"a":2})");
    const std::string spaced = "\xEF\xBB\xBF \r\n\t{ \"b\" : [ true , false , null ] , \"a\" : { } }\n";
    EXPECT_EQ(JSONValue::parse(spaced).text(), R"({"b":[true,false,null],"a":{}})");
    const std::string bytes = R"(["x"])";
    EXPECT_EQ(JSONValue::parse(ostrel::asBytes(bytes)).text(), bytes);
}

TEST(JSONReader, StringEscapes)
{
    struct Case { const char* inner; std::string text; };
    const Case cases[] = {
        {R"(\u0041)", "A"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        {R"(\ude00)", "\xEF\xBF\xBD"},
        {R"(\ud83d)", "\xEF\xBF\xBD"},
        {R"(\ud83dx)", "\xEF\xBF\xBDx"},
        {R"(\ud83d\u0041)", "\xEF\xBF\xBD" "A"},
        {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {R"(\ud83d\n)", "\xEF\xBF\xBD\n"},
        {R"(a\u0000b)", std::string("a\0b", 3)},
        {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
        {"\x7F caf\xC3\xA9 \xF0\x9F\x98\x80", "\x7F caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {R"(\u00e9\u00C9)", "\xC3\xA9\xC3\x89"},
        {"long run of plain text past one word", "long run of plain text past one word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inner);
        EXPECT_EQ(decoded(c.inner), c.text);
    }
}

// UTF-8 is checked while a string is copied, a block of bytes at a time where they are ASCII:
// a sequence may start a block, end one, follow whole plain blocks or meet an escape, and a
// refused sequence is still reported after every other fault of its string, at the closing
// quote.
TEST(JSONReader, ChecksUtf8InTheCopyWithTheFaultOrderOfAWholeStringCheck)
{
    struct Decoded { std::string inner; std::string text; };
    const Decoded decodedCases[] = {
        {"abcdef\xF0\x9F\x98\x80ghijklmnop", "abcdef\xF0\x9F\x98\x80ghijklmnop"},
        {"abcdefg\xC3\xA9", "abcdefg\xC3\xA9"},
        {"\xE6\x9D\xB1" "abcdefgh\xE4\xBA\xAC", "\xE6\x9D\xB1" "abcdefgh\xE4\xBA\xAC"},
        {"caf\xC3\xA9\\n\xC3\xA9\\u00e9xxxxxxxxxxxxxxxx\xF0\x9F\x9A\x80",
         "caf\xC3\xA9\n\xC3\xA9\xC3\xA9xxxxxxxxxxxxxxxx\xF0\x9F\x9A\x80"},
    };
    for (const auto& c : decodedCases) {
        SCOPED_TRACE(c.inner);
        EXPECT_EQ(decoded(c.inner), c.text);
    }
    struct Case { std::string text; const char* fault; };
    const Case cases[] = {
        {"\"abcdefghijklm\xFFnopq\"", "A string isn't valid UTF-8 at byte 20."},
        {"\"abcdefghijklmnopqrstuvwxyz\xFF\"", "A string isn't valid UTF-8 at byte 29."},
        {"\"abcdefg\xF0\x9F\x98\"", "A string isn't valid UTF-8 at byte 12."},
        {"\"abcdefg\xC3\\n\"", "A string isn't valid UTF-8 at byte 12."},
        {"\"\\u00e9\xA9\"", "A string isn't valid UTF-8 at byte 9."},
        {"\"\xFF abc", "Text ended inside a string at byte 6."},
        {"\"\xFF\\x\"", "Bad escape in a string at byte 4."},
        {"\"\xC3\xA9\xFF\tabcdefgh\"", "Control character inside a string at byte 4."},
        {"{\"k\xC3\":1}", "A string isn't valid UTF-8 at byte 5."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(faultOf(c.text), c.fault);
    }
}

// A string is read when, and only when, its text is well-formed UTF-8, however long its runs
// and wherever a fault stands in them.
TEST(JSONReader, RefusesExactlyTheIllFormedLongRuns)
{
    std::mt19937 random(99);
    for (int i = 0; i < 3000; ++i) {
        const std::string inner = randomRuns(random);
        std::string unescaped;
        try {
            unescaped = decoded(inner);
        } catch (const JSONValue::ParseError& error) {
            std::string raw;   // the text with its escapes taken out, which cannot be ill-formed
            for (size_t at = 0; at < inner.size(); ++at)
                if (inner[at] == '\\')
                    at += inner[at + 1] == 'u' ? 5 : 1;
                else
                    raw += inner[at];
            EXPECT_FALSE(ostrel::platform::Text::isValidUtf8(raw)) << testing::PrintToString(inner);
            EXPECT_NE(std::string(error.what()).find("valid UTF-8"), std::string::npos) << error.what();
            continue;
        }
        EXPECT_TRUE(ostrel::platform::Text::isValidUtf8(unescaped)) << testing::PrintToString(inner);
    }
}

TEST(JSONReader, AMemberFilterKeepsOnlyChosenTopLevelMembersAndStillChecksTheRest)
{
    const JSONValue::MemberFilter keep = [](std::string_view key) { return key == "version" || key == "clients"; };
    auto read = [&](std::string_view text) { return JSONValue::parse(ostrel::asBytes(text), keep); };
    const JSONValue kept = read(R"({"version":1,"history":[{"a":[1,{"b":"\u00e9"}]},2],"clients":[{"x":true}],"z":{}})");
    EXPECT_EQ(kept.text(), R"({"version":1,"clients":[{"x":true}]})");
    // Only the top level is filtered: a nested member of the same name as a dropped one stays.
    EXPECT_EQ(read(R"({"clients":{"history":[1]}})").text(), R"({"clients":{"history":[1]}})");
    EXPECT_EQ(read("[1,2]").text(), "[1,2]");
    // Whitespace around every token of a dropped member, which is only checked.
    EXPECT_EQ(read("{ \"history\" : [ 1 , { \"a\" : [ ] , \"b\" : { } } , \"x\" ] ,\n\"version\" :\t2 }").text(),
              R"({"version":2})");
    // A dropped member is read with every check of the full reader.
    const std::string bad[] = {
        R"({"history":[1,]})", R"({"history":{"a" 1}})", R"({"history":"\x"})", R"({"history":"\u12"})",
        "{\"history\":\"\xff\"}", R"({"history":[1})", R"({"history":01})", "{\"history\":" + std::string(70, '[') + std::string(70, ']') + "}",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(faultOf(text).substr(0, 12), [&] {
            try {
                read(text);
            } catch (const JSONValue::ParseError& e) {
                return e.description().substr(0, 12);
            }
            return std::string("(read)");
        }());
        EXPECT_NE(faultOf(text), "(read)");
    }
}

// The reader keeps long strings in blocks shared by the strings of one document; what is
// copied, moved or assigned out of a document must stay whole once the document is gone.
TEST(JSONReader, ValuesTakenOutOfADocumentOutliveIt)
{
    auto name = [](int i) { return "host-" + std::to_string(i) + ".example.internal caf\xc3\xa9"; };
    const std::string huge(200'000, 'x');   // larger than any shared block
    std::string text = "[";
    for (int i = 0; i < 6000; ++i)   // well past one block of text
        text += R"({"name":")" + name(i) + R"(","note":"tab\there \u00e9\ud83d\ude80 and a long tail"},)";
    text += "\"" + huge + "\"]";

    JSONValue copied, moved, big, self;
    std::optional<std::string> taken;
    {
        JSONValue document = JSONValue::parse(text);
        JSONValue::Array& rows = *document.arrayValue();
        ASSERT_EQ(rows.size(), 6001u);
        copied = rows[17];
        moved = std::move(rows[4000]);
        big = rows.back();
        taken = rows[5999].objectValue()->members[1].value.takeString();
        EXPECT_EQ(rows[5999].objectValue()->members[1].value.stringValue(), "");
        self = JSONValue::parse(text);
        self = (*self.arrayValue())[2];   // a value assigned a part of itself
    }
    JSONValue name2 = self;
    name2 = std::move(name2.objectValue()->members[0].value);   // and moved a part of itself
    const std::string note = "tab\there \xc3\xa9\xf0\x9f\x9a\x80 and a long tail";
    EXPECT_EQ(copied.text(), JSONValue::obj({{"name", name(17)}, {"note", note}}).text());
    EXPECT_EQ(moved.find("name")->stringValue(), name(4000));
    EXPECT_EQ(self.find("name")->stringValue(), name(2));
    EXPECT_EQ(name2.stringValue(), name(2));
    EXPECT_EQ(big.stringValue(), huge);
    EXPECT_EQ(taken, note);
    // A string read long equals the same text made in code, either way round.
    EXPECT_EQ(*moved.find("name"), JSONValue(name(4000)));
    EXPECT_EQ(JSONValue(name(4000)), *moved.find("name"));
    EXPECT_NE(*moved.find("name"), JSONValue(name(4001)));

    // A fault after many long strings frees what was read.
    EXPECT_NE(faultOf(text.substr(0, text.size() - 1) + ",}"), "(read)");
}

// Long strings take runs of the pool's blocks up to a region's size and the heap past it; a text
// begun in one block and finished in a run, or the other way, reads back whole, and so does each
// of its neighbours, with the escapes decoded.
TEST(JSONReader, StringsAroundTheBlockAndRegionSizesReadBackWhole)
{
    const size_t lengths[] = {15, 16, 65'000, 65'472, 65'536, 131'072, 300'000, 1'048'560, 2'097'000, 2'200'000};
    std::string text = "[";
    std::vector<std::string> expected;
    for (const size_t length : lengths) {
        const std::string label = "short " + std::to_string(length);
        text += "\"" + label + "\",\"";
        expected.push_back(label);
        // Every 4093rd byte an escape or raw UTF-8, through the whole text.
        std::string want;
        for (size_t at = 0; at < length; ++at) {
            if (at % 4093 != 7) {
                text += 'a';
                want += 'a';
            } else if (at % 2) {
                text += "\\n";
                want += '\n';
            } else {
                text += "\xC3\xA9";
                want += "\xC3\xA9";
            }
        }
        text += "\",";
        expected.push_back(want);
    }
    text += "\"last\"]";
    const JSONValue document = JSONValue::parse(text);
    const JSONValue::Array& items = *document.arrayValue();
    ASSERT_EQ(items.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(items[i].stringValue() == expected[i]) << "item " << i;
    EXPECT_EQ(items.back().stringValue(), "last");
}

// A document's lists past a block's share take runs of the pool's blocks up to a region, and the
// heap past that; one read at each side of both lines, grown across them and cut back after its
// document and its block have gone and other reads took the memory, keeps its items.
TEST(JSONReader, ListsAroundTheRunSizesGrowAndShrinkWhole)
{
    const size_t per = sizeof(JSONValue);
    const size_t counts[] = {JSONListBlock::Largest / per, JSONListBlock::Largest / per + 1, 2 * 1024 * 1024 / per, 2 * 1024 * 1024 / per + 1};
    for (const size_t count : counts) {
        std::string text = "[[";
        for (size_t i = 0; i < count; ++i)
            text += std::to_string(i) + ",";
        text.back() = ']';
        text += ",[1]]";
        JSONValue list;
        {
            JSONValue document = JSONValue::parse(text);
            list = std::move((*document.arrayValue())[0]);
        }
        JSONValue::Array& items = *list.arrayValue();
        ASSERT_EQ(items.size(), count);
        for (size_t i = 0; i < 3000; ++i)   // across the line above it
            items.push_back(JSONValue(static_cast<int64_t>(count + i)));
        // The block it was read into has gone with its document; another read may now write
        // text where that block was, which the list must never be given room from.
        const JSONValue other = JSONValue::parse("[\"" + std::string(300'000, 'z') + "\",[1,2,3]]");
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(count / 2), items.end() - 10);
        items.shrink_to_fit();   // and back across the line below
        ASSERT_EQ(items.size(), count / 2 + 10);
        EXPECT_EQ(items[count / 2 - 1].intValue(), static_cast<int64_t>(count / 2 - 1)) << count;
        EXPECT_EQ(items.back().intValue(), static_cast<int64_t>(count + 2999)) << count;
        const JSONValue::Array copy = items;
        EXPECT_EQ(copy[count / 4].intValue(), static_cast<int64_t>(count / 4)) << count;
    }
}

// The address space this process has mapped, in KiB.
size_t mappedKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoul(line.substr(7));
    return 0;
}

// A copy of a long string read from a document is a block of its own, sized to the text: a copy
// of each of a document's strings must not take a whole block of the reader's room each.
TEST(JSONReader, CopiesOfReadStringsTakeOnlyTheirOwnSize)
{
    std::string text = "[";
    for (int i = 0; i < 20'000; ++i)
        text += "\"a string longer than a short one " + std::to_string(i) + "\",";
    text += "0]";
    const JSONValue document = JSONValue::parse(text);
    const size_t before = mappedKiB();
    const JSONValue copy = document;
    const size_t after = mappedKiB();
    EXPECT_EQ((*copy.arrayValue())[19'999].stringValue(), "a string longer than a short one 19999");
    // 20,000 texts of about 40 bytes: under 2 MiB on the heap, 1.25 GiB at a block each.
    EXPECT_LT(after - std::min(after, before), 128u * 1024) << "KiB mapped by the copy";
}

// The reader cuts the room of arrays and member lists from blocks shared by one document's
// lists. A list taken out of a document must stay whole, and grow, shrink, swap and be
// assigned as any other, once the document is gone.
TEST(JSONReader, ListsTakenOutOfADocumentOutliveItAndGrowAsAnyOther)
{
    std::string text = "[";
    for (int i = 0; i < 3000; ++i)   // many blocks of lists
        text += "{\"id\":" + std::to_string(i) + ",\"tags\":[\"a\",\"b\",\"c\"],\"port\":22},";
    text += "[";
    for (int i = 0; i < 2000; ++i)   // a list too large to share a block
        text += std::to_string(i) + ",";
    text += "0]]";

    JSONValue row, tags, large;
    JSONValue::Array copiedTags;
    JSONObject assigned;
    {
        JSONValue document = JSONValue::parse(text);
        JSONValue::Array& rows = *document.arrayValue();
        ASSERT_EQ(rows.size(), 3001u);
        row = std::move(rows[10]);
        tags = *rows[2999].find("tags");
        large = std::move(rows.back());
        copiedTags = *rows[1500].find("tags")->arrayValue();
        assigned.members = rows[7].objectValue()->members;   // copy-assigned into a made list
        rows[8].objectValue()->members.swap(assigned.members);   // and swapped back into the document
        rows[9].objectValue()->members = std::move(assigned.members);
        assigned = *rows[8].objectValue();
    }
    // Each grows well past the room it was read with.
    JSONObject& members = *row.objectValue();
    for (int i = 0; i < 100; ++i)
        members.put("extra" + std::to_string(i), i);
    for (int i = 0; i < 100; ++i) {
        tags.arrayValue()->push_back(JSONValue(i));
        copiedTags.push_back(JSONValue(i));
        large.arrayValue()->push_back(JSONValue(i));
    }
    members.members.erase(members.members.begin() + 3, members.members.end());
    members.members.shrink_to_fit();
    EXPECT_EQ(row.text(), R"({"id":10,"tags":["a","b","c"],"port":22})");
    EXPECT_EQ(tags.arrayValue()->size(), 103u);
    EXPECT_EQ((*tags.arrayValue())[2].stringValue(), "c");
    EXPECT_EQ(copiedTags.size(), 103u);
    EXPECT_EQ(copiedTags[102].intValue(), 99);
    EXPECT_EQ(large.arrayValue()->size(), 2101u);
    EXPECT_EQ((*large.arrayValue())[1999].intValue(), 1999);
    EXPECT_EQ(JSONValue(assigned).text(), R"({"id":7,"tags":["a","b","c"],"port":22})");

    // A fault midway frees the lists already read.
    EXPECT_NE(faultOf(text.substr(0, text.size() / 2) + "}"), "(read)");
}

// The outcome of a read: the value's text, or the fault.
std::string outcome(const std::function<JSONValue()>& read)
{
    try {
        return read().text();
    } catch (const JSONValue::ParseError& error) {
        return "fault: " + error.description();
    }
}

// A text given to the reader is read as the same text lent to it, faults included: long
// strings with and without escapes, raw UTF-8 broken anywhere in them, long keys and number
// texts, nesting to the limit and past it; and the text is given up either way.
TEST(JSONReader, ATakenTextReadsAsALentOne)
{
    std::mt19937 random(123);
    std::vector<std::string> texts = {
        "", "\"\"", "1", "\"fifteen bytes!\"", "\"sixteen bytes!!\"", "[\"x\"]", "{\"a\":\"0123456789abcdef\"}",
        nested(64, "\"" + std::string(40, 'd') + "\""), nested(65, "\"" + std::string(40, 'd') + "\""),
        "[\"" + std::string(100, 'y') + "\"", "\"" + std::string(40, 'z') + "\" x",
        "{\"" + std::string(300, 'k') + "\":123456789012345678901234567890.5e-300}",
    };
    for (int i = 0; i < 3000; ++i) {
        std::string text = "[{\"" + randomRuns(random) + "\":\"" + randomRuns(random) + "\"},\"" + randomRuns(random)
                           + "\",-" + std::to_string(random()) + std::string(random() % 30, '7') + ".5]";
        texts.push_back(std::move(text));
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        std::string given = text;
        const std::string lent = outcome([&] { return JSONValue::parse(text); });
        EXPECT_EQ(outcome([&] { return JSONValue::parseTaking(std::move(given)); }), lent);
        EXPECT_TRUE(given.empty());
    }
}

// Long strings without escapes point into the text given to the reader. What is copied, moved,
// assigned or taken out of such a document stays whole once the document is gone, and the text
// lives as long as the last string that points into it, wherever that string was moved.
TEST(JSONReader, StringsOfATakenTextOutliveTheirDocument)
{
    auto name = [](int i) { return "host-" + std::to_string(i) + ".example.internal caf\xc3\xa9"; };
    const std::string key = "a key longer than fifteen bytes";
    const std::string number = "-1234567890123456789012345678901234567890.25E+7";
    std::string text = "[";
    for (int i = 0; i < 6000; ++i)
        text += R"({")" + key + R"(":")" + name(i) + R"(","note":"tab\there \u00e9\ud83d\ude80 and a long tail","n":)"
                + number + "},";
    text += "\"" + std::string(3'000'000, 'x') + "\"]";

    const std::string note = "tab\there \xc3\xa9\xf0\x9f\x9a\x80 and a long tail";
    JSONValue copied, moved, big, self, kept;
    std::optional<std::string> taken, takenPlain;
    std::vector<JSONValue> names;
    {
        std::string given = text;
        JSONValue document = JSONValue::parseTaking(std::move(given));
        EXPECT_TRUE(given.empty());
        JSONValue::Array& rows = *document.arrayValue();
        ASSERT_EQ(rows.size(), 6001u);
        EXPECT_EQ(document, JSONValue::parse(text));
        copied = rows[17];
        moved = std::move(rows[4000]);
        big = std::move(rows.back());
        taken = rows[5999].objectValue()->members[1].value.takeString();
        takenPlain = rows[5998].objectValue()->members[0].value.takeString();
        EXPECT_EQ(rows[5998].objectValue()->members[0].value.stringValue(), "");
        for (int i = 50; i < 6000; i += 100)
            names.push_back(std::move(rows[static_cast<size_t>(i)].objectValue()->members[0].value));
        kept = std::move(rows[5000]);
        self = JSONValue::parseTaking(std::string(text));
        self = (*self.arrayValue())[2];   // a value assigned a part of itself
    }
    // Other memory is taken and written where the document's was.
    std::vector<std::string> filler;
    for (int i = 0; i < 200; ++i)
        filler.emplace_back(64 * 1024, '#');
    JSONValue name2 = self;
    name2 = std::move(name2.objectValue()->members[0].value);   // and moved a part of itself
    EXPECT_EQ(copied.text(), JSONValue::obj({{key, name(17)}, {"note", note}, {"n", JSONValue::parse(number)}}).text());
    EXPECT_EQ(moved.find(key)->stringValue(), name(4000));
    EXPECT_EQ(*moved.find("n")->numberText(), number);
    EXPECT_EQ(moved.objectValue()->members[0].key, key);
    EXPECT_EQ(self.find(key)->stringValue(), name(2));
    EXPECT_EQ(name2.stringValue(), name(2));
    EXPECT_EQ(big.stringValue(), std::string(3'000'000, 'x'));
    EXPECT_EQ(taken, note);
    EXPECT_EQ(takenPlain, name(5998));
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(names[i].stringValue(), name(50 + static_cast<int>(i) * 100));
    // Only `kept` still points into the text now; a copy of it is its own.
    names.clear();
    big = JSONValue();
    moved = JSONValue();
    const JSONValue copyOfKept = kept;
    kept = JSONValue();
    for (auto& f : filler)
        f.assign(f.size(), '%');
    EXPECT_EQ(copyOfKept.find(key)->stringValue(), name(5000));
    EXPECT_EQ(copyOfKept.find("note")->stringValue(), note);
}

// The bytes the heap has handed out, in KiB.
size_t heapKiB()
{
#ifdef HEAP_OF_SANITIZER
    return __sanitizer_get_current_allocated_bytes() / 1024;
#else
    const struct mallinfo2 heap = mallinfo2();
    return (heap.uordblks + heap.hblkhd) / 1024;
#endif
}

// A document read from a text given to the reader costs little beyond the text, which it keeps:
// its long strings without escapes are not copied (these are past the pool's largest run, so a
// copy of each would be a heap block of its own).
TEST(JSONReader, LongStringsOfATakenTextAreNotCopied)
{
    std::string text = "[";
    for (int i = 0; i < 4; ++i)
        text += "{\"text\":\"" + std::string(3'000'000, static_cast<char>('a' + i)) + "\"}," + std::string(1'500'000, ' ');
    text += "\"" + std::string(100'000, 'e') + "\\n\"]";
    const auto textKiB = static_cast<long long>(text.size() / 1024);
    for (const bool taking : {false, true}) {
        SCOPED_TRACE(taking ? "taken" : "lent");
        const auto before = static_cast<long long>(heapKiB());
        std::string given = text;
        const JSONValue document = taking ? JSONValue::parseTaking(std::move(given)) : JSONValue::parse(given);
        // What the heap holds past the text, which is kept either way: by the caller, or for the
        // strings that point into it.
        const long long beyond = static_cast<long long>(heapKiB()) - before - textKiB;
        const JSONValue::Array& items = *document.arrayValue();
        ASSERT_EQ(items.size(), 5u);
        EXPECT_EQ(items[3].find("text")->stringValue(), std::string(3'000'000, 'd'));
        EXPECT_EQ(items[4].stringValue(), std::string(100'000, 'e') + "\n");
        // The escaped string is copied either way, into the pool; the four others only when the
        // text is lent.
        if (taking)
            EXPECT_LT(std::abs(beyond), 1'000) << "KiB past the text";
        else
            EXPECT_GT(beyond, 11'000) << "KiB past the text";
    }
}

// A document's list longer than the pool's runs (a top-level array of 12 MB of values) takes a
// mapping of its own, not heap memory, which was faulted in anew 4 KiB at a time on every read;
// and it is a list like any other: it grows past its room, is copied and goes.
TEST(JSONReader, ALongListOfADocumentTakesNoHeap)
{
    std::string text = "[";
    for (int i = 0; i < 300'000; ++i)
        text += std::to_string(i) + ",";
    text.back() = ']';
    const auto before = static_cast<long long>(heapKiB());
    JSONValue document = JSONValue::parse(text);
    [[maybe_unused]] const long long grown = static_cast<long long>(heapKiB()) - before;
    JSONValue::Array& items = *document.arrayValue();
    ASSERT_EQ(items.size(), 300'000u);
#ifndef HEAP_OF_SANITIZER   // there the pool's room is the heap's, for the sanitizer to watch
    EXPECT_LT(grown, 1'000) << "KiB of heap";
#endif
    for (int i = 0; i < 200'000; ++i)
        items.push_back(JSONValue(i));
    const JSONValue copy = document;
    EXPECT_EQ(copy, document);
    document = JSONValue();
    const JSONValue::Array& copied = *copy.arrayValue();
    ASSERT_EQ(copied.size(), 500'000u);
    EXPECT_EQ(*copied[299'999].numberText(), "299999");
    EXPECT_EQ(copied.back().intValue(), 199'999);
}

// A document's lists take no heap memory as they are read, whatever their sizes: each row's
// lists unlike the ones read before them at that depth once grew and trimmed the heap all
// through the read. A read run inside another's member filter leaves the outer read whole.
TEST(JSONReader, ListsTakeNoHeapAsTheyAreRead)
{
    std::string text = R"({"first":1,"rows":[)";
    for (int i = 0; i < 4000; ++i)
        text += R"({"a":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,)" + std::to_string(i) + R"(],"b":{"c":1,"d":2,"e":3}},)";
    text.back() = ']';
    text += '}';
    bool restored = true;
    const JSONValue::MemberFilter nested = [&restored](std::string_view key) {
        const JSONValue inner = JSONValue::parse(R"({"k":[[1],[1,2,3,4,5,6,7,8,9]]})");
        restored = restored && inner.text() == R"({"k":[[1],[1,2,3,4,5,6,7,8,9]]})";
        return !key.empty();
    };
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered ? "read inside a member filter" : "read alone");
        const auto before = static_cast<long long>(heapKiB());
        JSONValue document = filtered ? JSONValue::parse(ostrel::asBytes(text), nested) : JSONValue::parse(text);
        [[maybe_unused]] const long long grown = static_cast<long long>(heapKiB()) - before;
#ifndef HEAP_OF_SANITIZER   // there the pool's room is the heap's, for the sanitizer to watch
        EXPECT_LT(grown, 256) << "KiB of heap";
#endif
        EXPECT_TRUE(restored);
        ASSERT_EQ(document.objectValue()->members.size(), 2u);
        JSONValue::Array& rows = *document.objectValue()->members[1].value.arrayValue();
        ASSERT_EQ(rows.size(), 4000u);
        for (const size_t i : {size_t(0), size_t(1), size_t(2999), size_t(3999)}) {
            const JSONValue::Array& a = *rows[i].find("a")->arrayValue();
            ASSERT_EQ(a.size(), 16u);
            EXPECT_EQ(a[0].intValue(), 1);
            EXPECT_EQ(a[15].intValue(), static_cast<int64_t>(i));
            EXPECT_EQ(rows[i].find("b")->text(), R"({"c":1,"d":2,"e":3})");
        }
        // A list of the document outlives it and grows as any other.
        JSONValue kept = *rows[1234].find("a");
        JSONValue moved = std::move(rows[1235].objectValue()->members[0].value);
        document = JSONValue();
        for (int i = 0; i < 100; ++i) {
            kept.arrayValue()->push_back(JSONValue(i));
            moved.arrayValue()->push_back(JSONValue(i));
        }
        EXPECT_EQ((*kept.arrayValue())[15].intValue(), 1234);
        EXPECT_EQ((*moved.arrayValue())[15].intValue(), 1235);
        EXPECT_EQ(moved.arrayValue()->back().intValue(), 99);
    }
}

// The room such a list keeps past its items holds no memory once it is read, huge pages or not:
// lists that end just past a 2 MiB boundary of their mapping (siblings of 52,430 zeros, 2 MiB
// and 80 bytes of items each) otherwise kept a whole huge page each for those 80 bytes, twice
// the memory of their items.
TEST(JSONReader, ALongListKeepsNoMemoryPastItsItems)
{
#ifndef HEAP_OF_SANITIZER
    constexpr size_t Region = 2 * 1024 * 1024;
    const size_t count = (Region + 80) / sizeof(JSONValue) + 1;
    std::string list = "[";
    for (size_t i = 0; i < count; ++i)
        list += "0,";
    list.back() = ']';
    const JSONValue document = JSONValue::parse("[" + list + "," + list + "]");
    const long page = sysconf(_SC_PAGESIZE);
    for (const JSONValue& item : *document.arrayValue()) {
        const JSONValue::Array& items = *item.arrayValue();
        ASSERT_EQ(items.size(), count);
        EXPECT_EQ(items.capacity(), items.size()) << "items of room";
        // The mapping is whole regions from a region's boundary.
        const auto at = reinterpret_cast<uintptr_t>(items.data());
        const uintptr_t used = (at + items.size() * sizeof(JSONValue) + page - 1) / page * page;
        const uintptr_t end = (at + items.size() * sizeof(JSONValue) + Region - 1) / Region * Region;
        ASSERT_GT(end, used) << "the list's mapping";
        std::vector<unsigned char> resident((end - used) / page);
        ASSERT_EQ(mincore(reinterpret_cast<void*>(used), end - used, resident.data()), 0);
        EXPECT_EQ(std::count_if(resident.begin(), resident.end(), [](unsigned char p) { return p & 1; }), 0)
            << "pages resident past the items";
    }
#endif
}

// The reader's copies of strings are wiped before their memory goes back, however long: a
// string with escapes past the pool's largest run is copied into a heap block of its own.
TEST(JSONReader, ItsCopiesOfLongTextsAreWipedWhenTheyGo)
{
    ASSERT_TRUE(ostrel::testsupport::freedMemoryWatchReady());
    const std::string secret = "-----BEGIN KEY----- 9f3c1e77a0b24d5c8e6f";
    for (const size_t size : {size_t(20'000), size_t(900'000), size_t(5'000'000)}) {
        for (const bool taking : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (taking ? " taken" : " lent"));
            // Made in place, so that no freed copy of it holds the secret before the watch.
            std::string text;
            text.reserve(size + 2 * secret.size() + 64);
            text += "[\"";
            while (text.size() < size) {
                text += secret;
                text += "\\n";
            }
            text += "\",\"" + std::string(40, 'x') + "\"]";
            ostrel::testsupport::watchFreedFor(secret);
            {
                std::string given = text;
                const JSONValue document = taking ? JSONValue::parseTaking(std::move(given)) : JSONValue::parse(given);
                // Looked at without a copy, which would be this test's own to wipe.
                ASSERT_EQ(document.arrayValue()->size(), 2u);
                EXPECT_EQ((*document.arrayValue())[0].kind(), JSONValue::Kind::String);
                if (!given.empty())
                    explicit_bzero(given.data(), given.size());
            }
            EXPECT_EQ(ostrel::testsupport::freedHoldingSinceWatch(), 0) << "freed blocks still holding the secret";
            explicit_bzero(text.data(), text.size());
        }
    }
}

// A string past the few bytes a value holds in place is a text of its own, wiped when it goes:
// a secret of 16 to 22 bytes held in the value was left in the memory its list gave back.
TEST(JSONReader, ShortSecretsAreWipedWhenTheirDocumentGoes)
{
    ASSERT_TRUE(ostrel::testsupport::freedMemoryWatchReady());
    // Held in place (up to 15 bytes, a member's name up to 23) or as text of the reader's; as it
    // stands, or with escapes.
    for (const std::string secret : {"Xq7#pL2@", "Xq7#pL2@vN9!wR4", "Xq7#pL2@vN9!wR4$", "Xq7#pL2@vN9!wR4$kT6&mZ"}) {
        for (const bool taking : {false, true}) {
            for (const bool escaped : {false, true}) {
                SCOPED_TRACE(std::to_string(secret.size()) + (taking ? " bytes, taken" : " bytes, lent")
                             + (escaped ? ", escaped" : ""));
                const std::string written =
                    escaped ? "\\u0058" + secret.substr(1, 3) + "\\u0070" + secret.substr(5) : secret;
                std::string text;
                text.reserve(4096);
                text += R"({"user":"admin","password":")";
                text += written;
                text += R"(","rows":[)";
                for (int i = 0; i < 40; ++i)
                    text += std::string(i ? "," : "") + R"({"password":")" + written + R"(","n":)" + std::to_string(i) + "}";
                text += R"(],"names":{")" + written + R"(":1}})";
                ASSERT_EQ(JSONValue::parse(text).find("password")->stringValue(), secret);
                ostrel::testsupport::watchFreedFor(secret);
                {
                    std::string given = text;
                    JSONValue document = taking ? JSONValue::parseTaking(std::move(given)) : JSONValue::parse(given);
                    ASSERT_EQ(document.find("rows")->arrayValue()->size(), 40u);
                    if (!given.empty())
                        explicit_bzero(given.data(), given.size());
                    // Thawed, its lists grow, and go, as lists made in code do.
                    document.objectValue()->members.emplace_back("more", JSONValue(1));
                }
                ostrel::platform::BlockPool::release();
                EXPECT_EQ(ostrel::testsupport::freedHoldingSinceWatch(), 0) << "freed blocks still holding the secret";
                explicit_bzero(text.data(), text.size());
            }
        }
    }
}

TEST(JSONWriter, WritesPureAsciiWithEscapes)
{
    struct Case { std::string text; const char* written; };
    const Case cases[] = {
        {"\xC3\xA9", R"("\u00E9")"},
        {"\xF0\x9F\x98\x80", R"("\uD83D\uDE00")"},
        {"</script>", R"("\u003C/script\u003E")"},
        {"\t", R"("\t")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x7F", R"("\u007F")"},
        {"\x1F", R"("\u001F")"},
        {"\b\f\n\r", R"("\b\f\n\r")"},
        {"\"&'+`\\/", R"("\u0022\u0026\u0027\u002B\u0060\\/")"},
        {"a b~", R"("a b~")"},
        // Text made in code can be invalid UTF-8: each broken part is written as U+FFFD.
        {"x\xFFy\xE2\x82", R"("x\uFFFDy\uFFFD")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string written = JSONValue(c.text).text();
        EXPECT_EQ(written, c.written);
        for (unsigned char byte : written)
            EXPECT_LE(byte, 0x7E);
    }
    JSONObject object;
    object.put("<k\xC3\xA9y>", 1);
    EXPECT_EQ(JSONValue(object).text(), R"({"\u003Ck\u00E9y\u003E":1})");
    EXPECT_EQ(JSONValue(JSONObject()).text(), "{}");
    EXPECT_EQ(JSONValue(JSONValue::Array()).text(), "[]");
}

// The string literal of the hand-built JSON texts (crash reports, the local store, team
// envelopes, audit exports, MCP settings): what any reader takes back is the text with each
// maximal ill-formed subpart as one U+FFFD, the same as every other decoder gives.
TEST(JSONString, WritesWellFormedTextThatReadsBackRepaired)
{
    const std::string R = "\xEF\xBF\xBD";
    struct Case { const char* name; std::string text; std::string written; };
    const Case cases[] = {
        {"escapes by letter", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
        {"other controls", std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"DEL, slash and markup as they are", "\x7f/<&>", "\"\x7f/<&>\""},
        {"well-formed UTF-8 as it is", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
        {"a cut three-byte start", "a\xE2\x82", "\"a" + R + "\""},
        {"overlong and surrogate", "\xC0\x80\xED\xA0\x80", "\"" + R + R + R + R + R + "\""},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", "\"" + R + R + R + R + "\""},
        {"Unicode table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "\"a" + R + R + R + "b" + R + "c" + R + R + "d\""},
        {"a lead past F4 before a quote", "\xF5\"", "\"" + R + "\\\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string written = quotedJSON(c.text);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(JSONValue::parse(written).stringValue(), ostrel::platform::Text::repairUtf8(c.text));
        std::string appended = "x";
        appendJSONString(appended, c.text);
        EXPECT_EQ(appended, "x" + written);
    }
}

TEST(JSONWriter, SortedFormWritesUtf8AsItIsWithOnlyTheRequiredEscapes)
{
    struct Case { std::string text; const char* written; };
    const Case cases[] = {
        {"\xC3\xA9 \xF0\x9F\x98\x80", "\"\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"</script>&'+`", R"("</script>&'+`")"},
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x1F\x7F", 3), "\"\\u0000\\u001F\x7F\""},
        {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(JSONValue(c.text).sortedText(), c.written);
        EXPECT_EQ(JSONValue::parse(JSONValue(c.text).sortedText()).stringValue(), c.text);
    }
    // Invalid UTF-8 (a broken sequence, an encoded surrogate) is refused, in keys as in values.
    for (const std::string bad : {"x\xFFy", "\xE2\x82", "\xED\xA0\x80"}) {
        EXPECT_THROW(JSONValue(bad).sortedText(), JSONValue::EncodingError);
        JSONObject object;
        object.put(bad, 1);
        EXPECT_THROW(JSONValue(object).sortedText(), JSONValue::EncodingError);
    }
}

TEST(JSONWriter, SortedFormOrdersKeysByBytesAtEveryLevelAndKeepsTheLastOfARepeatedKey)
{
    const JSONValue value = JSONValue::parse(
        R"({"v":1,"t":"x","id":"a","Z":true,"\u00e9":null,"ts":12,)"
        R"("list":[{"b":1,"a":2}],"nested":{"z":{"y":1,"x":2}},"ts":13})");
    EXPECT_EQ(value.sortedText(),
              "{\"Z\":true,\"id\":\"a\",\"list\":[{\"a\":2,\"b\":1}],\"nested\":{\"z\":{\"x\":2,\"y\":1}},"
              "\"t\":\"x\",\"ts\":13,\"v\":1,\"\xC3\xA9\":null}");
    EXPECT_EQ(JSONValue::parse(value.sortedText()).sortedText(), value.sortedText());
}

// A time is written as its raw description ("+" unescaped) and reads back as a string, so
// the compact text of a value holding a time changes after one write and read, then holds.
TEST(JSONWriter, TimeIsWrittenRawAndReadsBackAsString)
{
    const Timestamp stamp = *Timestamp::parse("2024-05-01T10:00:00Z");
    const JSONValue time(stamp);
    EXPECT_EQ(time.text(), "\"2024-05-01T10:00:00+00:00\"");
    const JSONValue string(stamp.description());
    EXPECT_EQ(string.text(), "\"2024-05-01T10:00:00\\u002B00:00\"");

    const JSONValue detail = JSONValue::obj({{"at", stamp}});
    const JSONValue once = JSONValue::parse(detail.text());
    EXPECT_EQ(once.find("at")->kind(), JSONValue::Kind::String);
    EXPECT_NE(once, detail);
    EXPECT_NE(once.text(), detail.text());
    EXPECT_EQ(JSONValue::parse(once.text()).text(), once.text());
}

TEST(JSONText, RandomValuesRoundTrip)
{
    std::mt19937 random(20240501);
    const std::string pieces[] = {"a", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                  "<", "+", " ", "\x7F"};
    const char* numbers[] = {"0", "-0", "1.5", "-2E+10", "123456789012345678901234567890", "1e-7"};
    std::function<JSONValue(int)> make = [&](int depth) -> JSONValue {
        const int kind = static_cast<int>(random() % (depth > 4 ? 5 : 7));
        auto text = [&] {
            std::string s;
            for (int i = static_cast<int>(random() % 12); i > 0; --i)
                s += pieces[random() % std::size(pieces)];
            return s;
        };
        switch (kind) {
        case 0: return JSONValue();
        case 1: return JSONValue(random() % 2 == 0);
        case 2: return JSONValue::parse(numbers[random() % std::size(numbers)]);
        case 3:
        case 4: return JSONValue(text());
        case 5: {
            JSONValue::Array array;
            for (int i = static_cast<int>(random() % 5); i > 0; --i)
                array.push_back(make(depth + 1));
            return JSONValue(std::move(array));
        }
        default: {
            JSONObject object;
            for (int i = static_cast<int>(random() % 5); i > 0; --i)
                object.members.emplace_back(text(), make(depth + 1));
            return JSONValue(std::move(object));
        }
        }
    };
    for (int round = 0; round < 300; ++round) {
        const JSONValue value = make(0);
        const std::string text = value.text();
        SCOPED_TRACE(text);
        ASSERT_EQ(JSONValue::parse(text), value);
        ASSERT_EQ(JSONValue::parse(text).text(), text);
    }
}

// Hostile input: mutated documents either read or fail with a positioned ParseError, never
// anything else, and whatever reads writes back to text that reads the same.
TEST(JSONReader, MutatedInputFailsCleanly)
{
    const std::string seed = "\xEF\xBB\xBF{\"a\":[1,-2.5e+3,true,false,null,{\"k\\u00e9\":\"v\\n\\ud83d\\ude00\"}],"
                             "\"caf\xC3\xA9\":\"\xF0\x9F\x98\x80\",\"n\":[[[[0]]]],\"s\":\"\\\"\\\\\\/\"}";
    ASSERT_NO_THROW(JSONValue::parse(seed));
    std::mt19937 random(7);
    const char interesting[] = {'"', '\\', '[', ']', '{', '}', ',', ':', 'u', 'e', '-', '0', '\x80', '\xC3', '\xFF',
                                '\x01', ' '};
    for (int round = 0; round < 5000; ++round) {
        std::string text = seed;
        for (int edits = 1 + static_cast<int>(random() % 4); edits > 0; --edits) {
            const size_t at = random() % (text.size() + 1);
            switch (random() % 3) {
            case 0: text.insert(at, 1, interesting[random() % sizeof interesting]); break;
            case 1: if (at < text.size()) text.erase(at, 1); break;
            default: if (at < text.size()) text[at] = interesting[random() % sizeof interesting]; break;
            }
        }
        SCOPED_TRACE(text);
        try {
            const JSONValue value = JSONValue::parse(text);
            ASSERT_EQ(JSONValue::parse(value.text()), value);
        } catch (const JSONValue::ParseError& error) {
            const std::string message = error.description();
            ASSERT_TRUE(message == "Unexpected text after the JSON value."
                        || message.find(" at byte ") != std::string::npos) << message;
        }
    }
}

// A list moved out of leaves an empty list behind that may be used again, as any moved-from
// list may; it grows as a list made in code, not in the block of a document that may be gone
// (under the sanitizer, a use after free of that block).
TEST(JSONReader, ListsLeftBehindByAMoveGrowAfterTheirDocumentGoes)
{
    const std::string text = R"([[1,2,3],{"a":1,"b":2},[4,5],{"c":3}])";
    // The list itself moved, an array's or an object's.
    const auto moveList = [](JSONValue& from, JSONValue& to, bool assign) {
        if (JSONValue::Array* items = from.arrayValue()) {
            if (!assign) {
                JSONValue::Array moved(std::move(*items));
                return;
            }
            to = JSONValue::Array();
            *to.arrayValue() = std::move(*items);
        } else {
            auto& members = from.objectValue()->members;
            if (!assign) {
                auto moved(std::move(members));
                return;
            }
            to = JSONObject();
            to.objectValue()->members = std::move(members);
        }
    };
    const std::vector<std::pair<const char*, std::function<void(JSONValue&, JSONValue&)>>> moves = {
        {"a value moved into a new one", [](JSONValue& from, JSONValue&) { JSONValue to(std::move(from)); }},
        {"a value move-assigned", [](JSONValue& from, JSONValue& to) { to = std::move(from); }},
        {"a list moved into a new one", [&](JSONValue& from, JSONValue& to) { moveList(from, to, false); }},
        {"a list move-assigned", [&](JSONValue& from, JSONValue& to) { moveList(from, to, true); }},
    };
    for (const auto& [how, move] : moves) {
        SCOPED_TRACE(how);
        for (const size_t at : {size_t(0), size_t(1)}) {
            JSONValue document = JSONValue::parse(text);
            JSONValue whole = JSONValue::parse(text);
            JSONValue taken;
            JSONValue& element = (*document.arrayValue())[at];
            JSONValue shell;
            move(element, taken);
            move(whole, shell);   // the top-level list, left behind in a value of its own
            shell = JSONValue();
            JSONValue leftBehind = std::move(element);
            move(leftBehind, shell);
            document = JSONValue();
            taken = JSONValue();
            shell = JSONValue();
            for (JSONValue* left : {&leftBehind, &whole}) {
                if (JSONValue::Array* items = left->arrayValue()) {
                    for (int i = 0; i < 40; ++i)
                        items->push_back(JSONValue(i));
                    EXPECT_EQ(items->size(), 40u);
                    EXPECT_EQ(items->back().intValue(), 39);
                } else if (JSONObject* object = left->objectValue()) {
                    for (int i = 0; i < 40; ++i)
                        object->put("k" + std::to_string(i), i);
                    EXPECT_EQ(object->members.size(), 40u);
                    EXPECT_EQ(object->find("k39")->intValue(), 39);
                }
            }
        }
    }
}

// A list of a document that holds none of its block's room, read empty or emptied and cut to
// size, does not keep the block: grown once the document is gone, it must not ask the block
// for room either.
TEST(JSONReader, ListsHoldingNoRoomGrowAfterTheirDocumentGoes)
{
    const std::vector<std::pair<const char*, std::function<JSONValue()>>> cases = {
        {"an empty top-level array", [] { return JSONValue::parse("[]"); }},
        {"an empty top-level object", [] { return JSONValue::parse("{}"); }},
        {"an empty array taken out", [] { return *JSONValue::parse(R"({"a":[]})").find("a"); }},
        {"an empty object moved out",
         [] {
             JSONValue document = JSONValue::parse(R"([1,{},2])");
             return JSONValue(std::move((*document.arrayValue())[1]));
         }},
        {"an array emptied and cut to size",
         [] {
             JSONValue document = JSONValue::parse("[1,2,3]");
             document.arrayValue()->clear();
             document.arrayValue()->shrink_to_fit();
             return document;
         }},
        {"members emptied and cut to size",
         [] {
             JSONValue document = JSONValue::parse(R"({"a":1})");
             document.objectValue()->members.clear();
             document.objectValue()->members.shrink_to_fit();
             return document;
         }},
    };
    for (const auto& [how, read] : cases) {
        SCOPED_TRACE(how);
        JSONValue value = read();
        JSONValue other = JSONValue::parse(R"([[1],[2]])");   // reads after it, into other blocks
        if (JSONValue::Array* items = value.arrayValue()) {
            for (int i = 0; i < 40; ++i)
                items->push_back(JSONValue(i));
        } else {
            for (int i = 0; i < 40; ++i)
                value.objectValue()->put("k" + std::to_string(i), i);
        }
        EXPECT_EQ(value.find("k39") ? value.find("k39")->intValue() : value.arrayValue()->back().intValue(), 39);
        EXPECT_EQ(other.text(), "[[1],[2]]");
    }
}

// A list holding no room of its freed block, grown after the next document took that block for
// its text, asks the block for nothing: a block asked for room after it went reads the next
// document's text as where its room is, and writes there (a crash, or that text corrupted; under
// the sanitizer a use after free). Each case runs in a fresh process, where the block the second
// document takes is sure to be the one the first gave back.
TEST(JSONReader, ListsHoldingNoRoomGrowAfterTheNextDocumentTookTheirBlock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string second(200, 'q');
    for (const bool object : {false, true}) {
        SCOPED_TRACE(object ? "members emptied and cut to size" : "an array emptied and cut to size");
        EXPECT_EXIT(
            {
                JSONValue left = JSONValue::parse(object ? R"({"a":1,"b":2})" : "[1,2,3]");
                if (JSONValue::Array* items = left.arrayValue()) {
                    items->clear();
                    items->shrink_to_fit();
                } else {
                    left.objectValue()->members.clear();
                    left.objectValue()->members.shrink_to_fit();
                }
                // Its block went with its room; the next read takes it for its text.
                const JSONValue next = JSONValue::parse("\"The second document's text, " + second + "\"");
                for (int i = 0; i < 300; ++i) {
                    if (JSONValue::Array* items = left.arrayValue())
                        items->push_back(JSONValue(i));
                    else
                        left.objectValue()->put("k" + std::to_string(i), i);
                }
                const bool grown = left.arrayValue() ? left.arrayValue()->back().intValue() == 299
                                                     : left.find("k299") && left.find("k299")->intValue() == 299;
                const bool intact = next.stringValue() == "The second document's text, " + second;
                std::exit(grown && intact ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
    }
}

namespace {

// The process's resident memory, in bytes.
size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

std::string zeros(int count)
{
    std::string list = "[";
    for (int i = 0; i < count; ++i)
        list += i ? ",0" : "0";
    return list + "]";
}

std::string members(int count)
{
    std::string object = "{";
    for (int i = 0; i < count; ++i)
        object += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return object + "}";
}

// A top-level array of `items` over and over, to `bytes` or just past.
std::string siblings(const std::vector<std::string>& items, size_t bytes)
{
    std::string text = "[";
    for (size_t i = 0; text.size() < bytes; ++i) {
        if (i)
            text += ',';
        text += items[i % items.size()];
    }
    return text + "]";
}

// Documents whose siblings are unlike their neighbours: each list's room was guessed from the
// one before it at its depth, and the rooms left by growing lists stayed in their block.
const std::vector<std::pair<const char*, std::vector<std::string>>>& unlikeSiblings()
{
    static const std::vector<std::pair<const char*, std::vector<std::string>>> shapes = {
        {"[{},[0 x100],...]", {"{}", zeros(100)}},
        {"[[0 x256],[],...]", {zeros(256), "[]"}},
        {"[[256 items],[],[],...]", {zeros(256), "[]", "[]"}},
        {"[{},[201 zeros],...]", {"{}", zeros(201)}},
        {"[[[0 x33]],...]", {"[" + zeros(33) + "]"}},
        {"[[0],[0 x100],...]", {zeros(1), zeros(100)}},
        {"[[0 x one past a block's largest list],[0],...]",
         {zeros(static_cast<int>(JSONListBlock::Largest / sizeof(JSONValue) + 1)), zeros(1)}},
        {"[{1 member},{100 members},...]", {members(1), members(100)}},
        {"[[0 x1000],[0 x3],...]", {zeros(1000), zeros(3)}},
        // Alike lists of half or a third of a block each, which left the rest of every block unused.
        {"[[0 x a block's largest list],...]", {zeros(static_cast<int>(JSONListBlock::Largest / sizeof(JSONValue)))}},
        {"[[0 x two thirds of that],...]", {zeros(static_cast<int>(JSONListBlock::Largest * 2 / 3 / sizeof(JSONValue)))}},
    };
    return shapes;
}

} // namespace

// However its siblings differ, a tree holds about its items, some 20 bytes for each byte of a
// text of small numbers, which the budget leaves room for: these took up to 86 times their text.
TEST(JSONReader, TreesOfUnlikeSiblingsStayWithinTheirBudget)
{
    for (const auto& [name, items] : unlikeSiblings()) {
        for (const size_t bytes : {size_t(2'000'000), size_t(20'000'000)}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(bytes) + " bytes");
            const std::string text = siblings(items, bytes);
            ostrel::platform::BlockPool::release();
            malloc_trim(0);
            const size_t before = residentBytes();
            [[maybe_unused]] size_t tree = 0;
            {
                const JSONValue document = JSONValue::parse(text);
                tree = residentBytes() - std::min(before, residentBytes());
                ASSERT_GT(document.arrayValue()->size(), 500u);
            }
#ifndef HEAP_OF_SANITIZER   // the sanitizer's own memory would be counted
            EXPECT_LE(static_cast<double>(tree) / static_cast<double>(text.size()), 22.0)
                << "bytes of tree for each byte of text";
#endif
        }
    }
}

// Records whose objects at one depth differ in width (a small "meta", a wide "user", a few
// "entities") each start with room for their own width, not their neighbours': sized by depth
// alone, every wide one grew step by step and left its rooms behind, and the tree took 3.9
// times its text.
TEST(JSONReader, ObjectsOfOneDepthUnderDifferentKeysTakeTheirOwnRoom)
{
#ifndef HEAP_OF_SANITIZER   // the sanitizer's own memory would be counted
    std::string record = "{\"meta\":{\"kind\":\"post\",\"lang\":\"ja\"},\"id\":505874924095815681,\"user\":{";
    for (int k = 0; k < 40; ++k)
        record += (k ? ",\"field_" : "\"field_") + std::to_string(k) + "\":\"value of field " + std::to_string(k) + ", 123456\"";
    record += "},\"entities\":{\"tags\":[],\"urls\":[],\"mentions\":[],\"symbols\":[]}}";
    const std::string text = siblings({record}, 20'000'000);
    ostrel::platform::BlockPool::release();
    malloc_trim(0);
    const size_t before = residentBytes();
    const JSONValue document = JSONValue::parse(text);
    const size_t tree = residentBytes() - std::min(before, residentBytes());
    ASSERT_EQ(document.arrayValue()->front().find("user")->objectValue()->members.size(), 40u);
    EXPECT_LE(static_cast<double>(tree) / static_cast<double>(text.size()), 3.5) << "bytes of tree for each byte of text";
#endif
}

// A text whose tree would pass its budget is refused as ill-formed text is, as soon as the tree
// passes it, not once it is built; the same text within its budget reads.
TEST(JSONReader, ATreePastItsBudgetIsRefusedWhileItIsRead)
{
    const std::string text = siblings({zeros(100)}, 400'000);   // a tree of about 8 MB
    for (const size_t budget : {size_t(1'000'000), size_t(4'000'000)}) {
        SCOPED_TRACE(budget);
        try {
            JSONValue::parseWithin(ostrel::asBytes(text), budget);
            ADD_FAILURE() << "read";
        } catch (const JSONValue::ParseError& error) {
            const std::string sentence = error.description();
            const std::string start = "JSON would take too much memory for its size at byte ";
            ASSERT_EQ(sentence.substr(0, start.size()), start);
            ASSERT_EQ(sentence.back(), '.');
            const size_t at = std::stoul(sentence.substr(start.size()));
            EXPECT_LT(at, budget / 10) << "bytes read before the refusal";
            EXPECT_GT(at, budget / 40);
        }
    }
    const size_t rows = text.size() / (zeros(100).size() + 1);
    EXPECT_EQ(JSONValue::parseWithin(ostrel::asBytes(text), 10'000'000).arrayValue()->size(), rows);
    EXPECT_EQ(JSONValue::parse(text).arrayValue()->size(), rows);
}

// The items gathered for a list still open count with the tree: one long list, or one a cut
// leaves open, is refused while it is read, not once all its items are gathered; the same list,
// alone or inside another, reads within the budget of its size.
TEST(JSONReader, ItemsOfAListStillOpenCountTowardsTheBudget)
{
    std::string list = "[";
    for (int i = 0; i < 2'000'000; ++i)
        list += "0,";
    list.back() = ']';
    const std::string cut = list.substr(0, list.size() / 2);
    const std::string* const texts[] = {&list, &cut};
    for (const std::string* text : texts) {
        SCOPED_TRACE(text == &cut ? "cut" : "whole");
        try {
            JSONValue::parseWithin(ostrel::asBytes(*text), 1'000'000);
            ADD_FAILURE() << "read";
        } catch (const JSONValue::ParseError& error) {
            const std::string sentence = error.description();
            const std::string start = "JSON would take too much memory for its size at byte ";
            ASSERT_EQ(sentence.substr(0, start.size()), start);
            EXPECT_LT(std::stoul(sentence.substr(start.size())), 100'000u) << "bytes read before the refusal";
        }
    }
    EXPECT_EQ(JSONValue::parse(list).arrayValue()->size(), 2'000'000u);
    EXPECT_EQ(JSONValue::parse("[" + list + "]").arrayValue()->front().arrayValue()->size(), 2'000'000u);
}

// The sub-trees of one document, whose lists share the reader's blocks, go on many threads at
// once, moved, copied and swapped across documents on the way: each block goes with its last
// list, while another thread's letting go of a tree still counts lists off it in one run.
TEST(JSONReader, SubTreesOfOneDocumentGoOnManyThreadsAtOnce)
{
    std::string text = "[";
    for (int i = 0; i < 40'000; ++i)
        text += (i ? "," : "") + std::string(R"({"a":[1,[2]],"b":{"c":"a text of more than the value's own room"},"d":[]})");
    text += "]";
    for (int round = 0; round < 3; ++round) {
        JSONValue document = JSONValue::parse(text);
        JSONValue other = JSONValue::parse(text);
        JSONValue::Array& items = *document.arrayValue();
        JSONValue::Array& others = *other.arrayValue();
        constexpr int Threads = 8;
        std::vector<std::vector<JSONValue>> shares(Threads);
        for (size_t i = 0; i < items.size(); ++i) {
            if (i % 3 == 0)
                std::swap(items[i], others[i]);
            if (i % 5 == 0)
                std::swap(items[i].objectValue()->members[0].value, others[(i + 7) % others.size()].objectValue()->members[1].value);
            shares[i % Threads].push_back(i % 7 ? std::move(items[i]) : JSONValue(items[i]));
        }
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (auto& share : shares)
            threads.emplace_back([&share, &ready] {
                ++ready;
                while (ready.load() < Threads + 1)
                    std::this_thread::yield();
                share.clear();
            });
        ++ready;
        while (ready.load() < Threads + 1)
            std::this_thread::yield();
        if (round == 1)
            other = JSONValue();
        document = JSONValue();
        for (auto& thread : threads)
            thread.join();
    }
}

// A member filter that throws, or reads a document of its own, at any member leaves no room or
// text held and the next read whole.
TEST(JSONReader, AMemberFilterThatThrowsOrReadsItselfLeavesNothingBehind)
{
    std::string text = "{";
    for (int i = 0; i < 300; ++i)
        text += (i ? ",\"" : "\"") + std::to_string(i) + "\":[{\"k\":\"a text of more than the value's own room\"},[1,2,3]]";
    text += "}";
    for (const int at : {0, 1, 150, 299}) {
        int seen = 0;
        const JSONValue::MemberFilter throwing = [&](std::string_view) {
            if (seen++ == at)
                throw std::runtime_error("filter");
            return true;
        };
        EXPECT_THROW(JSONValue::parse(ostrel::asBytes(text), throwing), std::runtime_error);
        seen = 0;
        const JSONValue::MemberFilter reading = [&](std::string_view key) {
            const JSONValue inner = JSONValue::parse(text);
            if (seen++ == at) {
                EXPECT_THROW(JSONValue::parse(text.substr(0, text.size() / 2)), JSONValue::ParseError);
            }
            return inner.find(key) != nullptr && key != "7";
        };
        const JSONValue read = JSONValue::parse(ostrel::asBytes(text), reading);
        EXPECT_EQ(read.objectValue()->members.size(), 299u);
        EXPECT_EQ(read.find("8")->text(), JSONValue::parse(text).find("8")->text());
    }
}

// A member the filter leaves out is read only to be checked: a long number in it took text of the
// reader's own, which a document left empty (every member left out) never gave back.
TEST(JSONReader, AMemberLeftOutTakesNoTextOfItsOwn)
{
    const JSONValue::MemberFilter none = [](std::string_view) { return false; };
    const JSONValue::MemberFilter some = [](std::string_view key) { return key == "kept"; };
    const std::string number(40, '7');
    const std::string texts[] = {
        "{\"dropped\":" + number + "}",
        "{\"dropped\":[" + number + ",{\"deeper\":-" + number + ".5e3}]}",
        "{\"dropped\":" + number + ",\"kept\":1}",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const JSONValue whole = JSONValue::parse(text);
        ostrel::platform::BlockPool::release();
        const size_t before = ostrel::platform::BlockPool::mappedBytes();
        for (int i = 0; i < 2000; ++i) {
            const JSONValue read = JSONValue::parse(ostrel::asBytes(text), i % 2 ? none : some);
            ASSERT_EQ(read.kind(), JSONValue::Kind::Object);
            ASSERT_EQ(read.find("kept") != nullptr, whole.find("kept") != nullptr && i % 2 == 0);
        }
        ostrel::platform::BlockPool::release();
        EXPECT_LE(ostrel::platform::BlockPool::mappedBytes(), before) << "blocks of left-out members are still held";
    }
}

// Once a large tree is gone (a hostile text's, up to its budget), its memory goes back to the
// system within a few seconds: none of the pool's kept regions stays resident for the life of
// the process, but a few. Nor does the heap keep what wide rows took there: rows of a few hundred
// members left 18-67 MB of a 20 MB text resident, and once an earlier read had raised the heap's
// own thresholds, 37-40 MB of a 4 MB one.
TEST(JSONReader, MemoryOfALargeReadGoesBackOnceItsTreeIsGone)
{
#ifndef HEAP_OF_SANITIZER   // there the pool's blocks are the sanitizer's heap blocks
    const auto row = [](int count) {   // {"0":0,"1":0,...}
        std::string object = "{";
        for (int i = 0; i < count; ++i)
            object += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
        return object + "}";
    };
    struct Case { const char* name; std::vector<std::string> rows; size_t bytes; };
    const Case cases[] = {
        {"small lists and empty objects", {"{}", zeros(100)}, 20'000'000},
        {"rows of 450 members", {row(450)}, 20'000'000},
        {"rows of 500 members", {row(500)}, 20'000'000},
        {"rows of 200 members, after the reads before", {row(200)}, 4'000'000},
        {"rows of 300 members, after the reads before", {row(300)}, 4'000'000},
        {"rows of 450 members, after the reads before", {row(450)}, 4'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = siblings(c.rows, c.bytes);
        ostrel::platform::BlockPool::release();
        malloc_trim(0);
        const size_t before = residentBytes();
        {
            const JSONValue document = JSONValue::parse(text);
            ASSERT_GT(residentBytes(), before + 4 * text.size()) << "the tree";
        }
        constexpr size_t FewMB = 8 << 20;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (residentBytes() > before + FewMB && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_LE(residentBytes(), before + FewMB) << "bytes resident past those before the read";
    }
#endif
}

// The peak of resident memory since it was last reset, in bytes.
size_t peakResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A long list takes its memory once as it is read: gathered whole and then copied into room of
// its own, a list of 4 million numbers (a flat array, or members of one object) held twice its
// tree at its end, past what the budget promises a text may make.
TEST(JSONReader, ALongListTakesItsMemoryOnceAsItIsRead)
{
#ifndef HEAP_OF_SANITIZER
    std::string flat = "[";
    for (int i = 0; i < 4'000'000; ++i)
        flat += "0,";
    flat.back() = ']';
    std::string wide = "{";
    for (int i = 0; i < 1'000'000; ++i)
        wide += "\"" + std::to_string(i % 10) + "\":0,";
    wide.back() = '}';
    const struct {
        const char* name;
        const std::string& text;
        size_t tree;
    } cases[] = {{"a flat array", flat, 4'000'000 * sizeof(JSONValue)},
                 {"a wide object", wide, 1'000'000 * sizeof(JSONObject::Member)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ostrel::platform::BlockPool::release();
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";   // the peak starts again from here
        const size_t before = residentBytes();
        const JSONValue document = JSONValue::parse(c.text);
        const size_t peak = peakResidentBytes() - std::min(before, peakResidentBytes());
        ASSERT_EQ(document.kind() == JSONValue::Kind::Array ? document.arrayValue()->size()
                                                            : document.objectValue()->members.size(),
                  c.tree / (document.kind() == JSONValue::Kind::Array ? sizeof(JSONValue) : sizeof(JSONObject::Member)));
        EXPECT_LT(static_cast<double>(peak), 1.3 * static_cast<double>(c.tree)) << "bytes at the peak of the read";
        if (document.kind() == JSONValue::Kind::Array)
            EXPECT_EQ(document.arrayValue()->back().intValue(), 0);
        else
            EXPECT_EQ(document.objectValue()->members.back().key, "9");
    }
#endif
}

// A list that goes on in a mapping of its own has room for as many items as the rest of its text
// could hold, the densest ("0," and "\"\":0,") too: a valid document of them reads whole.
TEST(JSONReader, TheDensestListsPastTheSpillReadWhole)
{
    const auto repeated = [](const char* open, const char* item, size_t count, const char* close) {
        std::string text = open;
        for (size_t i = 0; i < count; ++i)
            text += item;
        text.pop_back();
        return text + close;
    };
    const struct {
        std::string text;
        size_t count;
    } cases[] = {
        {repeated("{", "\"\":0,", 200'000, "}"), 200'000},
        {repeated("[{", "\"\":0,", 200'000, "}]"), 200'000},
        {repeated("{\"\":{", "\"\":0,", 200'000, "}}"), 200'000},
        {repeated("[", "0,", 400'000, "]"), 400'000},
        {repeated("[[", "0,", 400'000, "]]"), 400'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 8));
        JSONValue document;
        try {
            document = JSONValue::parse(c.text);
        } catch (const JSONValue::ParseError& error) {
            ADD_FAILURE() << error.description();
            continue;
        }
        while (document.kind() != JSONValue::Kind::Number
               && (document.kind() == JSONValue::Kind::Array ? document.arrayValue()->size()
                                                             : document.objectValue()->members.size())
                      == 1) {
            JSONValue inner = document.kind() == JSONValue::Kind::Array ? document.arrayValue()->front()
                                                                         : document.objectValue()->members.front().value;
            document = std::move(inner);
        }
        ASSERT_EQ(document.kind() == JSONValue::Kind::Array ? document.arrayValue()->size()
                                                            : document.objectValue()->members.size(),
                  c.count);
    }
}

// A number past the short-string size (an id of 17 digits, a fraction written out in full) is
// kept as a long string is, in the reader's blocks or the text it was given, not in a heap block
// of its own: a text of such numbers grew and trimmed the heap all through its read. It reads,
// compares, copies and writes as any number.
TEST(JSONReader, LongNumbersTakeNoHeapBlockEach)
{
    std::string text = "[";
    for (int i = 0; i < 100'000; ++i)
        text += std::to_string(10'000'000'000'000'000LL + i) + (i % 2 ? ",-0.1234567890123456789e-7," : ",");
    text.back() = ']';
    for (const bool taking : {false, true}) {
        SCOPED_TRACE(taking ? "taken" : "lent");
        std::string given = text;
        const auto before = static_cast<long long>(heapKiB());
        JSONValue document = taking ? JSONValue::parseTaking(std::move(given)) : JSONValue::parse(given);
        [[maybe_unused]] const long long grown = static_cast<long long>(heapKiB()) - before;
#ifndef HEAP_OF_SANITIZER   // there the pool's room is the heap's, for the sanitizer to watch
        EXPECT_LT(grown, 1'000) << "KiB of heap";
#endif
        const JSONValue::Array& items = *document.arrayValue();
        ASSERT_EQ(items.size(), 150'000u);
        EXPECT_EQ(items[0].kind(), JSONValue::Kind::Number);
        EXPECT_EQ(items[0].numberText(), "10000000000000000");
        EXPECT_EQ(items[0].intValue(), 10'000'000'000'000'000LL);
        EXPECT_EQ(items[2].numberText(), "-0.1234567890123456789e-7");
        EXPECT_DOUBLE_EQ(*items[2].doubleValue(), -0.1234567890123456789e-7);
        const JSONValue copy = items[149'998];
        document = JSONValue();
        EXPECT_EQ(copy.intValue(), 10'000'000'000'099'999LL);
        EXPECT_EQ(copy, JSONValue(10'000'000'000'099'999LL));
        EXPECT_EQ(copy.text(), "10000000000099999");
    }
}

// Keys past the in-place size (a table's longer column names, 23 bytes and up) take no heap
// block each: they are slices of the reader's blocks, or of the text it was given, and a key
// repeated in row after row is kept once, so ten thousand rows of such columns cost little past
// their members: the tree within twice its text by the reader's own count, where they took 2.9
// times it and 4.6 MB of heap blocks. The keys read back exactly (escaped or not, at the
// in-place size and past it), and a member taken out of its document keeps its key after the
// document and its blocks go.
TEST(JSONReader, LongKeysTakeNoHeapBlockEachAndARepeatedOneIsKeptOnce)
{
    const std::vector<std::string> columns = {
        std::string(22, 'k'), std::string(23, 'k'), std::string(24, 'k'),
        "profile_background_image_url_https", "profile_sidebar_border_color", "in_reply_to_status_id_str",
        "is_translation_enabled", "a rather long column name with \\\"quotes\\\" and \\u00e9scapes",
    };
    const std::vector<std::string> names = {
        columns[0], columns[1], columns[2], columns[3], columns[4], columns[5], columns[6],
        "a rather long column name with \"quotes\" and \xC3\xA9scapes",
    };
    std::string text = "[";
    for (int row = 0; row < 10'000; ++row) {
        text += row ? ",{" : "{";
        for (const std::string& column : columns)
            text += "\"" + column + "\":" + std::to_string(row) + ",";
        // One key of its own in each row, and now and then a long escaped value, which fills the
        // pool's blocks with texts between the keys.
        text += "\"a column of row " + std::to_string(row) + " alone, past the in-place size\":"
                + (row % 50 ? std::string("null") : "\"" + std::string(3000, 'v') + "\\n\"") + "}";
    }
    text += "]";
    EXPECT_NO_THROW(JSONValue::parseWithin(ostrel::asBytes(text), 2 * text.size()));
    for (const bool taking : {false, true}) {
        SCOPED_TRACE(taking ? "taken" : "lent");
        std::string given = text;
        JSONObject::Member kept;
        {
            const auto heapBefore = static_cast<long long>(heapKiB());
            JSONValue document = taking ? JSONValue::parseTaking(std::move(given)) : JSONValue::parse(given);
            [[maybe_unused]] const long long heapGrown = static_cast<long long>(heapKiB()) - heapBefore;
#ifndef HEAP_OF_SANITIZER   // there the pool's room is the heap's
            EXPECT_LT(heapGrown, 1'000) << "KiB of heap";
#endif
            JSONValue::Array& rows = *document.arrayValue();
            ASSERT_EQ(rows.size(), 10'000u);
            for (const int row : {0, 1, 4999, 9999}) {
                const auto& members = rows[static_cast<size_t>(row)].objectValue()->members;
                ASSERT_EQ(members.size(), names.size() + 1);
                for (size_t i = 0; i < names.size(); ++i) {
                    EXPECT_EQ(members[i].key, names[i]);
                    EXPECT_EQ(rows[static_cast<size_t>(row)].find(names[i])->intValue(), row);
                }
                EXPECT_EQ(members.back().key, "a column of row " + std::to_string(row) + " alone, past the in-place size");
            }
            kept = std::move(rows[9999].objectValue()->members[4]);
            const JSONValue copy = rows[5000];
            document = JSONValue();
            EXPECT_EQ(copy.find(names[3])->intValue(), 5000);
        }
        ostrel::platform::BlockPool::release();
        EXPECT_EQ(kept.key, names[4]);
        EXPECT_EQ(kept.value.intValue(), 9999);
    }
}

// A read refused for its budget at the moment the pool takes a block for a text (a long key or
// string) gives that block back: a peer that sends document after document over its budget
// leaves no memory held.
TEST(JSONReader, AReadRefusedAsItsTextTakesABlockHoldsNoMemory)
{
    const std::string key = std::string(40, 'k');
    const std::string texts[] = {
        "{\"" + key + "\":1}",                 // a long key
        "[\"" + key + "\\n\"]",               // a long string with an escape, written to the pool
        "{\"" + std::string(300'000, 'k') + "\":1}",   // a key past a block
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 8));
        // Just short of what the read takes, so that it is refused as its last room is taken.
        const auto fits = [&](size_t budget) {
            try {
                JSONValue::parseWithin(ostrel::asBytes(text), budget);
                return true;
            } catch (const JSONValue::ParseError&) {
                return false;
            }
        };
        size_t low = 1, high = size_t(1) << 26;   // low refused, high read
        ASSERT_TRUE(fits(high));
        while (high - low > 1) {
            const size_t middle = low + (high - low) / 2;
            (fits(middle) ? high : low) = middle;
        }
        const size_t budget = low;
        EXPECT_THROW(JSONValue::parseWithin(ostrel::asBytes(text), budget), JSONValue::ParseError);
        ostrel::platform::BlockPool::release();
        const size_t mappedBefore = ostrel::platform::BlockPool::mappedBytes();
        const auto heapBefore = static_cast<long long>(heapKiB());
        for (int read = 0; read < 2000; ++read)
            EXPECT_THROW(JSONValue::parseWithin(ostrel::asBytes(text), budget), JSONValue::ParseError);
        ostrel::platform::BlockPool::release();
        EXPECT_LE(ostrel::platform::BlockPool::mappedBytes(), mappedBefore);
        EXPECT_LT(static_cast<long long>(heapKiB()) - heapBefore, 1024) << "KiB of heap";
    }
}

// A read refused as it moves a finished inner list into its outer one (the outer's items grow
// past the room gathered for them) lets that inner list go before the room it lies in: the
// room is the document's, and the document goes with the refused read.
TEST(JSONReader, AReadRefusedAsAFinishedListIsGatheredLetsItGoBeforeItsRoom)
{
    const auto refusals = [](const std::string& text, size_t from, size_t to, size_t step) {
        size_t refused = 0;
        for (size_t budget = from; budget < to; budget += step) {
            try {
                JSONValue::parseWithin(ostrel::asBytes(text), budget);
            } catch (const JSONValue::ParseError&) {
                ++refused;
            }
        }
        return refused;
    };
    std::string text = "[";
    for (int i = 0; i < 4000; ++i)
        text += "[[1],{\"k\":[2]}],";
    text.back() = ']';
    EXPECT_GT(refusals(text, 64 * 1024, 256 * 1024, 512), 0u);
    // An outer list long enough to go on in a mapping of its own, refused as its pages are counted.
    std::string spilled = "[";
    for (int i = 0; i < 400'000; ++i)
        spilled += "[1],";
    spilled.back() = ']';
    EXPECT_GT(refusals(spilled, 8 * 1024 * 1024, 16 * 1024 * 1024, 128 * 1024), 0u);
}

// A document given a new value in place (assigned over, copied over, given one of its own
// parts) lets go of what its tree held, as one that goes out of scope does.
TEST(JSONReader, ADocumentAssignedOverLetsItsTreeGo)
{
    const std::string text = R"([[1,2,3],{"a":"a string too long to be held in place","b":[4]},"another long string here"])";
    const std::vector<std::pair<const char*, std::function<void(JSONValue&)>>> overs = {
        {"move-assigned", [](JSONValue& document) { document = JSONValue(); }},
        {"copy-assigned", [](JSONValue& document) { const JSONValue other(7); document = other; }},
        {"given a part of its own",
         [](JSONValue& document) { document = std::as_const(document).arrayValue()->at(1); }},
        {"swapped away", [](JSONValue& document) { JSONValue other; std::swap(document, other); }},
    };
    for (const auto& [how, over] : overs) {
        SCOPED_TRACE(how);
        // A first read maps the regions the pool keeps once released (a fresh process has none).
        { const JSONValue first = JSONValue::parse(text); }
        ostrel::platform::BlockPool::release();
        const size_t mappedBefore = ostrel::platform::BlockPool::mappedBytes();
        const auto heapBefore = static_cast<long long>(heapKiB());
        for (int read = 0; read < 500; ++read) {
            JSONValue document = JSONValue::parse(text);
            over(document);
        }
        ostrel::platform::BlockPool::release();
        EXPECT_LE(ostrel::platform::BlockPool::mappedBytes(), mappedBefore);
        EXPECT_LT(static_cast<long long>(heapKiB()) - heapBefore, 1024) << "KiB of heap";
    }
}
