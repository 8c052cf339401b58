#include "OstrelAI/Core/AiError.h"
#include "OstrelAI/Http/ChunkReader.h"

#include "OstrelAI/tests/Support/AiTestSupport.h"
#include "OstrelPlatform/Text.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ostrel::ai;
using ostrel::Bytes;
using ostrel::toBytes;
using ostrel::toString;
using ostrel::ai::testing::bodyOf;

namespace {

constexpr double Idle = 5;

std::vector<std::string> allLines(ChunkReader& reader)
{
    std::vector<std::string> lines;
    while (auto line = reader.line(Idle, {}))
        lines.push_back(*line);
    return lines;
}

void expectError(const std::function<void()>& read, const std::string& message)
{
    try {
        read();
        ADD_FAILURE() << "no error";
    } catch (const AiError& error) {
        EXPECT_EQ(error, AiError(message, AiErrorKind::Unavailable));
    }
}

} // namespace

TEST(ChunkReader, LinesAcrossChunkSplits)
{
    using Lines = std::vector<std::string>;
    struct Case { const char* name; std::vector<std::string> chunks; Lines lines; };
    const Case cases[] = {
        {"CRLF, then CRLF and an unterminated line", {"first\r\n", "\r\nsecond"}, {"first", "", "second"}},
        {"last line ends in a lone CR", {"text\r"}, {"text\r"}},
        {"CR in the middle stays", {"a\rb\n"}, {"a\rb"}},
        {"LF split from its CR", {"one\r", "\ntwo\n"}, {"one", "two"}},
        {"one line in three chunks", {"da", "ta: ", "x\n"}, {"data: x"}},
        {"many lines in one chunk", {"a\nb\n\nc\n"}, {"a", "b", "", "c"}},
        {"ill-formed bytes", {"ok\xFF", "\xC3(\n"}, {"ok\xEF\xBF\xBD\xEF\xBF\xBD("}},
        {"UTF-8 split between chunks", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}},
        {"empty body", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkReader reader(bodyOf(c.chunks));
        EXPECT_EQ(allLines(reader), c.lines);
        EXPECT_FALSE(reader.line(Idle, {}));
    }
}

TEST(ChunkReader, ExactByteCounts)
{
    ChunkReader whole(bodyOf({"0123456789", "abcdefghij"}));
    EXPECT_EQ(whole.bytes(12, Idle, {}), toBytes("0123456789ab"));
    EXPECT_EQ(whole.bytes(0, Idle, {}), Bytes{});
    EXPECT_EQ(whole.bytes(8, Idle, {}), toBytes("cdefghij"));
    EXPECT_EQ(whole.bytes(4, Idle, {}), std::nullopt);

    ChunkReader cut(bodyOf({"12345"}));
    expectError([&] { cut.bytes(12, Idle, {}); }, "Could not reach the provider: the answer was cut off");
}

TEST(ChunkReader, LeftoversAfterALine)
{
    ChunkReader forAll(bodyOf({"line\nrest", " and more"}));
    EXPECT_EQ(forAll.line(Idle, {}), "line");
    EXPECT_EQ(forAll.all(Idle, {}), toBytes("rest and more"));

    ChunkReader forNext(bodyOf({"line\nleft", "next chunk"}));
    EXPECT_EQ(forNext.line(Idle, {}), "line");
    EXPECT_EQ(forNext.next(Idle, {}), toBytes("next chunk"));   // "left" stays buffered
    EXPECT_EQ(forNext.next(Idle, {}), std::nullopt);
    EXPECT_EQ(forNext.line(Idle, {}), "left");
}

TEST(ChunkReader, IdleLimitIsPerWaitAndSpendsTheReader)
{
    // Three pieces, each well inside the limit, together longer than it.
    auto [sender, channel] = Channel<Bytes>::open();
    std::thread slow([s = std::move(sender)]() mutable {
        for (const char* piece : {"da", "ta", ": x\n"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            s.send(toBytes(piece));
        }
        s.finish();
    });
    ChunkReader reader(std::move(channel));
    EXPECT_EQ(reader.line(1.0, {}), "data: x");
    slow.join();

    auto [quiet, waiting] = Channel<Bytes>::open();
    bool transferCancelled = false;
    quiet.onTermination([&] { transferCancelled = true; });
    ChunkReader stalled(std::move(waiting));
    expectError([&] { stalled.next(0.05, {}); }, "Could not reach the provider: it took too long to answer");
    EXPECT_TRUE(transferCancelled);
    EXPECT_EQ(stalled.next(Idle, {}), std::nullopt);    // spent: the end, at once
}

TEST(ChunkReader, TransportFailuresAreRedactedAndCancellationPasses)
{
    ChunkReader broken(bodyOf({"partial"}, std::make_exception_ptr(TransportError(
                                                "lost while sending Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz0123"))));
    EXPECT_EQ(broken.next(Idle, {}), toBytes("partial"));
    try {
        broken.next(Idle, {});
        FAIL();
    } catch (const AiError& error) {
        EXPECT_EQ(error.kind(), AiErrorKind::Unavailable);
        EXPECT_TRUE(error.message().starts_with("Could not reach the provider: lost while sending"));
        EXPECT_EQ(error.message().find("sk-abcdefghijklmnop"), std::string::npos);
    }

    auto [sender, channel] = Channel<Bytes>::open();
    ChunkReader reader(std::move(channel));
    ostrel::platform::CancelSource cancel;
    cancel.cancel();
    EXPECT_THROW(reader.line(Idle, cancel.token()), ostrel::CancelledError);
}

TEST(ChunkReader, AnOverlongLineIsRefusedAndEndsTheTransfer)
{
    auto [sender, channel] = Channel<Bytes>::open();
    bool transferCancelled = false;
    sender.onTermination([&] { transferCancelled = true; });
    const Bytes mebibyte(1 << 20, 'x');
    for (size_t sent = 0; sent <= ChunkReader::MaxRead; sent += mebibyte.size())
        sender.send(mebibyte);
    ChunkReader reader(std::move(channel));
    expectError([&] { reader.line(Idle, {}); }, "Could not reach the provider: it sent an answer too large to read");
    EXPECT_TRUE(transferCancelled);
}

// Lines of every length where the reader changes how it holds them (a string's own buffer, the
// JSON reader's long text, the room the reader keeps, the read's bound), with LF and CRLF ends,
// text of several bytes a character and ill-formed bytes, come through byte for byte however the
// body is cut into chunks.
TEST(ChunkReader, LinesAroundEveryHoldingBoundComeThroughWhole)
{
    const size_t kib64 = 64u << 10;
    const size_t mib = 1u << 20;
    const size_t lengths[] = {0, 1, 15, 16, kib64 - 1, kib64, kib64 + 1, mib - 1, mib, mib + 1, mib + 2,
                              2 * mib + 3, ChunkReader::MaxRead - 1, ChunkReader::MaxRead};
    std::string body;
    std::vector<std::string> expected;
    int n = 0;
    for (const size_t length : lengths) {
        for (const bool crlf : {false, true}) {
            std::string line;
            line.reserve(length);
            static const std::string_view pieces[] = {"plain text ", "caf\xC3\xA9 ", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
                                                      "bad\xFF", "cut\xE2\x82", "\r"};
            for (size_t i = size_t(n); line.size() < length; ++i)
                line += pieces[i % std::size(pieces)];
            line.resize(length);
            if (!line.empty() && line.back() == '\r')
                line.back() = 'x';   // a CR before the LF is the line end's
            ++n;
            body += line;
            body += crlf ? "\r\n" : "\n";
            std::string_view kept = line;
            expected.push_back(ostrel::platform::Text::repairUtf8(kept));
        }
    }
    // Chunk sizes that split CRLF, characters and lines at every kind of place, and the body whole.
    for (const size_t chunkSize : {size_t(16u << 10) + 7, kib64 - 1, mib + 1, 3 * mib + 5, body.size()}) {
        SCOPED_TRACE(chunkSize);
        std::vector<std::string> chunks;
        for (size_t at = 0; at < body.size(); at += chunkSize)
            chunks.push_back(body.substr(at, chunkSize));
        ChunkReader reader(bodyOf(chunks));
        const auto lines = allLines(reader);
        ASSERT_EQ(lines.size(), expected.size());
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i] == expected[i]) << "line " << i << " of " << expected[i].size() << " bytes came as "
                                                  << lines[i].size();
    }
}
