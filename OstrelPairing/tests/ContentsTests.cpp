#include "OstrelPairing/Contents.h"
#include "OstrelPairing/TransferError.h"
#include "OstrelPairing/TransferRecords.h"
#include "OstrelPairing/Wire.h"
#include "OstrelPlatform/Crypto.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ostrel::pairing {
namespace {

template <class F> std::optional<TransferError> errorOf(F call)
{
    try {
        call();
    } catch (const TransferException& e) {
        return e.error();
    }
    return std::nullopt;
}

Bytes document(size_t length)
{
    Bytes json(length);
    for (size_t i = 0; i < length; ++i)
        json[i] = static_cast<uint8_t>('a' + i % 26);
    return json;
}

// The chunk payloads of `json` as the origin sends them.
std::vector<Bytes> chunksOf(const Bytes& json, const ContentsMeta& meta)
{
    std::vector<Bytes> chunks;
    for (int64_t i = 0; i < meta.chunkCount; ++i) {
        const auto from = json.begin() + i * meta.chunkSize;
        const auto to = json.begin() + std::min<int64_t>((i + 1) * meta.chunkSize, meta.totalLength);
        chunks.push_back(Contents::chunkPayload(static_cast<uint32_t>(i), ByteView(&*from, static_cast<size_t>(to - from))));
    }
    return chunks;
}

bool allZero(const Bytes& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

TEST(ContentsMeta, ChunkCountRoundsUp)
{
    const ContentsMeta one = Contents::meta(document(32'768), 4, 32'768);
    EXPECT_EQ(one.chunkCount, 1);
    const ContentsMeta two = Contents::meta(document(32'769), 4, 32'768);
    EXPECT_EQ(two.chunkCount, 2);
    EXPECT_EQ(chunksOf(document(32'769), two)[1].size(), 4u + 1);
    EXPECT_EQ(ContentsMeta::parse(two.toPayload()), two);
    EXPECT_EQ(two.toPayload().size(), ContentsMeta::payloadLength);
}

TEST(ContentsMeta, ParseRefusesWhatCannotBeAssembled)
{
    auto payload = [](uint64_t total, uint32_t chunk, uint32_t count, uint32_t items) {
        Bytes p{0x01};
        for (const Bytes& part : {Wire::be64(total), Wire::be32(chunk), Wire::be32(count), Wire::be32(items), Bytes(32, 7)})
            p.insert(p.end(), part.begin(), part.end());
        return p;
    };
    Bytes wrongVersion = payload(10, 10, 1, 0);
    wrongVersion[0] = 2;
    const std::pair<Bytes, std::optional<TransferError>> cases[] = {
        {payload(65'537, 32'768, 3, 0), std::nullopt},
        {payload(65'537, 32'768, 2, 0), TransferError::badMessage},
        {payload(65'537, 32'768, 4, 0), TransferError::badMessage},
        {payload(134'217'728, 65'536, 2048, 0), std::nullopt},
        {payload(134'217'729, 65'536, 2049, 0), TransferError::tooLarge},
        {payload(0, 32'768, 0, 0), TransferError::badMessage},
        {payload(10, 0, 1, 0), TransferError::badMessage},
        {payload(10, 65'537, 1, 0), TransferError::badMessage},
        {payload(10, 10, 1, 0x80000000u), TransferError::badMessage},
        {payload(10, 10, 1, 0x7FFFFFFFu), std::nullopt},
        {wrongVersion, TransferError::badMessage},
        {Bytes(52, 1), TransferError::badMessage},
    };
    for (const auto& [bytes, error] : cases) {
        SCOPED_TRACE(testing::PrintToString(Bytes(bytes.begin(), bytes.begin() + std::min<size_t>(21, bytes.size()))));
        EXPECT_EQ(errorOf([&] { ContentsMeta::parse(bytes); }), error);
    }
}

TEST(ContentsAssembler, ReassemblesInOrderAndChecksTheDigest)
{
    const Bytes json = document(70'000);
    const ContentsMeta meta = Contents::meta(json, 3, 32'768);
    Contents::Assembler assembler(meta);
    for (const Bytes& chunk : chunksOf(json, meta))
        assembler.add(chunk);
    EXPECT_EQ(assembler.received(), 70'000);
    EXPECT_EQ(assembler.finish(Contents::endPayload(3, meta.sha256)), json);
}

TEST(ContentsAssembler, RefusalsLeaveOnlyZerosOnceWiped)
{
    const Bytes json = document(70'000);
    const ContentsMeta meta = Contents::meta(json, 3, 32'768);
    const std::vector<Bytes> chunks = chunksOf(json, meta);
    Bytes shortLast = chunks[2];
    shortLast.pop_back();
    Bytes altered = chunks[1];
    altered[100] ^= 1;
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        Bytes end;
        TransferError error;
    };
    const Case cases[] = {
        {"chunk 1 first", {chunks[1]}, {}, TransferError::integrity},
        {"last chunk a byte short", {chunks[0], chunks[1], shortLast}, {}, TransferError::badMessage},
        {"a chunk too many", {chunks[0], chunks[1], chunks[2], chunks[2]}, {}, TransferError::badMessage},
        {"a four-byte chunk", {Wire::be32(0)}, {}, TransferError::badMessage},
        {"an altered byte", {chunks[0], altered, chunks[2]}, Contents::endPayload(3, meta.sha256), TransferError::integrity},
        {"end counts one less", chunks, Contents::endPayload(2, meta.sha256), TransferError::integrity},
        {"end before the last chunk", {chunks[0], chunks[1]}, Contents::endPayload(2, meta.sha256), TransferError::integrity},
        {"end with another digest", chunks, Contents::endPayload(3, Bytes(32, 0)), TransferError::integrity},
        {"end of 35 bytes", chunks, Bytes(35, 0), TransferError::integrity},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Contents::Assembler assembler(meta);
        const auto error = errorOf([&] {
            for (const Bytes& chunk : c.chunks)
                assembler.add(chunk);
            assembler.finish(c.end);
        });
        EXPECT_EQ(error, c.error);
        assembler.wipe();
        EXPECT_EQ(assembler.buffer().size(), json.size());
        EXPECT_TRUE(allZero(assembler.buffer()));
    }
}

TEST(Contents, InspectCountsItemsAndRefusesNewerOrNonObjects)
{
    const std::pair<const char*, std::variant<Contents::Inspection, TransferError>> cases[] = {
        {R"({"clients":[]})", Contents::Inspection{1, 0}},
        {R"({"version":1,"clients":[{"protocol":"ssh"},{"protocol":"local"},{}],"folders":[1,2]})",
         Contents::Inspection{1, 4}},
        {R"({"version":2})", TransferError::newerVault},
        {R"({"version":2.5})", TransferError::newerVault},
        {R"({"snippets":[1],"accounts":[1,2],"favorites":[1,2,3]})", Contents::Inspection{1, 6}},
        // A member of another type than a vault of this system writes is refused, as a row that
        // cannot be read is: never taken for version 1 or for an empty list.
        {R"({"version":"2"})", TransferError::badMessage},
        {R"({"version":null})", TransferError::badMessage},
        {R"({"clients":"x"})", TransferError::badMessage},
        {R"({"folders":{"a":1},"snippets":[1]})", TransferError::badMessage},
        {R"({"favorites":3})", TransferError::badMessage},
        {R"({"clients":[{"protocol":"ssh"},5]})", TransferError::badMessage},
        {R"({"clients":[{"protocol":1}]})", Contents::Inspection{1, 1}},
        {R"([1,2])", TransferError::badMessage},
        {R"({"version":)", TransferError::badMessage},
        {"", TransferError::badMessage},
    };
    for (const auto& [json, expected] : cases) {
        SCOPED_TRACE(json);
        try {
            const auto inspection = Contents::inspect(asBytes(json));
            EXPECT_EQ(std::get<Contents::Inspection>(expected), inspection);
        } catch (const TransferException& e) {
            ASSERT_TRUE(std::holds_alternative<TransferError>(expected)) << e.what();
            EXPECT_EQ(std::get<TransferError>(expected), e.error());
        }
    }
}

TEST(TransferRecords, OptionDefaults)
{
    const TransferOptions o;
    EXPECT_FALSE(o.allowLoopback);
    EXPECT_EQ(o.pinLife, 30);
    EXPECT_EQ(o.maxAttempts, 3);
    EXPECT_EQ(o.stepTimeout, 10);
    EXPECT_EQ(o.approvalTimeout, 120);
    EXPECT_EQ(o.idleTimeout, 30);
    EXPECT_EQ(o.connectTimeout, 5);
    EXPECT_EQ(o.port, 47731);
    EXPECT_TRUE(o.autoTick);
    EXPECT_FALSE(o.beaconSender);
    EXPECT_TRUE(o.announce);
    EXPECT_EQ(o.chunkSize, 32'768);
    EXPECT_TRUE(o.pakeGroup == PakeGroup::nist3072());
    EXPECT_FALSE(o.pakeRandom);
    EXPECT_TRUE(o.randomBytes(0).empty());
    EXPECT_EQ(o.randomBytes(16).size(), 16u);
    EXPECT_NE(o.randomBytes(16), o.randomBytes(16));
    const int64_t first = o.clock->millis();
    EXPECT_GE(o.clock->millis(), first);

    const auto at = std::chrono::system_clock::now();
    EXPECT_EQ((TransferAudit{"Origin", "completed", "Desk", "10.0.0.2", at, 1}).text(),
              "Vault copy completed: from computer \"Desk\" at 10.0.0.2, 1 items");
    EXPECT_FALSE((TransferAudit{"origin", "failed", "", "", at, 0}) == (TransferAudit{"origin", "failed", "", "", at + std::chrono::nanoseconds(1), 0}));
}

} // namespace
} // namespace ostrel::pairing
