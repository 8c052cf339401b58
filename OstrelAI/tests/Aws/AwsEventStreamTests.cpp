#include "OstrelAI/Aws/AwsEventStream.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"
#include "OstrelAI/tests/Support/EventStreamEncoder.h"

#include "testsupport/Command.h"
#include "testsupport/TempHome.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace ostrel;
using namespace ostrel::ai;
using namespace ostrel::ai::testing;

namespace {

using Message = AwsEventStream::Message;

std::string bytesText(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Every message of a body cut into the given chunks.
std::vector<Message> readAll(const std::vector<std::string>& chunks)
{
    ChunkReader reader(bodyOf(chunks));
    std::vector<Message> out;
    while (auto message = AwsEventStream::read(reader, 5, {}))
        out.push_back(std::move(*message));
    return out;
}

std::optional<std::string> failureOf(const std::vector<std::string>& chunks)
{
    try {
        readAll(chunks);
        return std::nullopt;
    } catch (const AiError& error) {
        EXPECT_EQ(error.kind(), AiErrorKind::Unavailable);
        return error.message();
    }
}

const std::string Damaged = "Could not reach the provider: the answer was damaged on the way";
const std::string CutOff = "Could not reach the provider: the answer was cut off";

// Headers of every type.
std::vector<EventHeader> mixedHeaders()
{
    return {
        EventHeader::string(":event-type", "contentBlockDelta"),
        {"yes", 0, {}},
        {"no", 1, {}},
        {"byte", 2, {0x7F}},
        {"short", 3, {0x01, 0x02}},
        {"int", 4, {0, 0, 1, 0}},
        {"long", 5, {0, 0, 0, 0, 0, 0, 0, 9}},
        {"blob", 6, {0, 3, 0xFF, 0x00, 0x01}},
        {"time", 8, {0, 0, 1, 0x8C, 0, 0, 0, 0}},
        {"uuid", 9, Bytes(16, 0xAB)},
        EventHeader::string("", "empty name"),
    };
}

} // namespace

TEST(AwsEventStream, Crc32ChainsAndMatchesZlib)
{
    const std::string a = "The quick brown fox", b = " jumps over the lazy dog";
    EXPECT_EQ(AwsEventStream::crc32(asBytes(a + b)), zlibCrc(asBytes(a + b)));
    EXPECT_EQ(AwsEventStream::crc32(asBytes(b), AwsEventStream::crc32(asBytes(a))), zlibCrc(asBytes(a + b)));
    EXPECT_EQ(AwsEventStream::crc32({}), 0u);
    EXPECT_EQ(AwsEventStream::crc32(asBytes("123456789")), 0xCBF43926u);   // the check value of CRC-32/ISO-HDLC
}

TEST(AwsEventStream, DecodesWhatBotocoreDecodes)
{
    const Bytes first = encodeMessage(mixedHeaders(), R"({"delta":{"text":"hé"}})");
    const Bytes second = encodeMessage(std::vector<EventHeader>{}, "");
    const Bytes third = encodeMessage({EventHeader::string("big", "payload")}, std::string(70000, 'p'));
    Bytes stream = first;
    stream.insert(stream.end(), second.begin(), second.end());
    stream.insert(stream.end(), third.begin(), third.end());

    // botocore reads the same bytes: the encoder makes real frames.
    testsupport::TempDir dir;
    std::ofstream(dir / "frames", std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                          static_cast<std::streamsize>(stream.size()));
    const auto parsed = testsupport::runCommand(
        "/usr/bin/python3 -c " + testsupport::shellQuote(
            "import json,sys\n"
            "from botocore.eventstream import EventStreamBuffer\n"
            "b=EventStreamBuffer(); b.add_data(open(sys.argv[1],'rb').read())\n"
            "print(json.dumps([[{k:v for k,v in m.headers.items() if isinstance(v,str)},len(m.payload),"
            "m.payload[:40].decode('utf-8','replace')] for m in b]))")
        + " " + testsupport::shellQuote((dir / "frames").string()));
    ASSERT_EQ(parsed.exitCode, 0);
    const auto reference = JSON::parse(parsed.output);
    ASSERT_TRUE(reference);

    const std::vector<Message> messages = readAll({bytesText(stream)});
    ASSERT_EQ(messages.size(), 3u);
    ASSERT_EQ(reference->items().size(), 3u);
    for (size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        const JSON& seen = reference->items()[i];
        std::map<std::string, std::string> theirs;
        for (const auto& member : seen[0].objectValue()->members())
            theirs[member.key] = *member.value.str();
        EXPECT_EQ(messages[i].headers, theirs);
        EXPECT_EQ(static_cast<int64_t>(messages[i].payload.size()), seen[1].longValue());
    }
    EXPECT_EQ(messages[0].headers,
              (std::map<std::string, std::string>{{":event-type", "contentBlockDelta"}, {"", "empty name"}}));
    EXPECT_EQ(bytesText(messages[0].payload), R"({"delta":{"text":"hé"}})");
    EXPECT_TRUE(messages[1].headers.empty());
    EXPECT_TRUE(messages[1].payload.empty());
    EXPECT_EQ(messages[2].payload.size(), 70000u);

    // botocore refuses a repeated name and ill-formed UTF-8 outright; here the later value
    // wins and bad sequences are repaired, neither a failure.
    const Bytes lenient = encodeMessage({EventHeader::string("bad\xFF", "\xFF\xFEok"), EventHeader::string("t", "first"),
                                         EventHeader::string("t", "later")},
                                        "");
    EXPECT_EQ(readAll({bytesText(lenient)}).at(0).headers,
              (std::map<std::string, std::string>{{"bad\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBDok"}, {"t", "later"}}));
}

TEST(AwsEventStream, SplitAnywhereReadsTheSame)
{
    const Bytes one = converseEvent("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":"Hi"}})");
    const Bytes two = converseEvent("metadata", R"({"usage":{"inputTokens":3,"outputTokens":1}})");
    const std::string whole = bytesText(one) + bytesText(two);
    const auto expected = readAll({whole});
    ASSERT_EQ(expected.size(), 2u);
    // Mid-prelude, mid-header, mid-payload, at the message border and one byte at a time.
    for (const size_t at : {size_t(5), size_t(20), one.size() - 10, one.size(), one.size() + 1}) {
        SCOPED_TRACE(at);
        EXPECT_EQ(readAll({whole.substr(0, at), whole.substr(at)}), expected);
    }
    std::vector<std::string> bytewise;
    for (const char c : whole)
        bytewise.emplace_back(1, c);
    EXPECT_EQ(readAll(bytewise), expected);
}

TEST(AwsEventStream, DamagedAndCutOffMessages)
{
    const Bytes good = encodeMessage({EventHeader::string("name", "value")}, "payload");
    const auto flipped = [&](size_t at) {
        Bytes copy = good;
        copy[at] ^= 0x04;
        return bytesText(copy);
    };
    const auto prelude = [](uint32_t total, uint32_t headers) {
        Bytes out;
        putU32(out, total);
        putU32(out, headers);
        putU32(out, zlibCrc(out));
        return bytesText(out);
    };
    const auto withHeaders = [](Bytes headers) { return bytesText(encodeMessage(headers, asBytes("p"))); };
    struct Case { const char* name; std::vector<std::string> chunks; std::optional<std::string> failure; };
    const Case cases[] = {
        {"nothing at all", {}, std::nullopt},
        {"the smallest message", {bytesText(encodeMessage(std::vector<EventHeader>{}, ""))}, std::nullopt},
        {"total 15", {prelude(15, 0)}, Damaged},
        {"total 16 MiB + 1", {prelude(16u * 1024 * 1024 + 1, 0)}, Damaged},
        {"headers length total - 15", {prelude(40, 25)}, Damaged},
        {"bit flipped in the prelude", {flipped(2)}, Damaged},
        {"bit flipped in the prelude CRC", {flipped(9)}, Damaged},
        {"bit flipped in a header", {flipped(14)}, Damaged},
        {"bit flipped in the payload", {flipped(good.size() - 6)}, Damaged},
        {"bit flipped in the message CRC", {flipped(good.size() - 1)}, Damaged},
        {"header type 10", {withHeaders({1, 'x', 10})}, Damaged},
        {"string length past the headers", {withHeaders({1, 'x', 7, 0, 9, 'a'})}, Damaged},
        {"string length cut in two", {withHeaders({1, 'x', 7, 0})}, Damaged},
        {"name past the headers", {withHeaders({9, 'x', 'y'})}, Damaged},
        {"fixed value past the headers", {withHeaders({1, 'x', 5, 0, 0})}, Damaged},
        {"five bytes of a prelude", {bytesText(good).substr(0, 5)}, CutOff},
        {"a whole prelude, then the end", {bytesText(good).substr(0, 12)}, CutOff},
        {"the end mid-payload", {bytesText(good).substr(0, good.size() - 6)}, CutOff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureOf(c.chunks), c.failure);
    }
}

TEST(AwsEventStream, AGarbledPreludeAsksForNothingMore)
{
    // An oversized prelude fails before the rest is asked for: the body after it is never read.
    auto [sender, channel] = platform::Channel<Bytes>::open();
    Bytes head;
    putU32(head, AwsEventStream::MaxMessage + 1);
    putU32(head, 0);
    putU32(head, zlibCrc(head));
    sender.send(head);
    ChunkReader reader(std::move(channel));
    try {
        AwsEventStream::read(reader, 30, {});
        FAIL();
    } catch (const AiError& error) {
        EXPECT_EQ(error.message(), Damaged);    // not a time-out waiting for 16 MiB
    }
    // A second read sees the body still open and waiting: nothing more was taken from it.
    sender.send(toBytes("more"));
    EXPECT_EQ(reader.next(5, {}), toBytes("more"));
}
