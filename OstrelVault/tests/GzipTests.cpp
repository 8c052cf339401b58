#include "OstrelVault/Gzip.h"
#include "testsupport/FreedMemoryWatch.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>

using ostrel::Bytes;
using ostrel::ByteView;
using ostrel::vault::Gzip;

namespace {

Bytes sample(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>("vault json "[i % 11] ^ (i / 997));
    return b;
}

// Deflate with another wrapper (zlib's or none), to show those are refused.
Bytes deflateWith(ByteView input, int windowBits)
{
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes out(deflateBound(&s, input.size()) + 32);
    s.next_in = const_cast<Bytef*>(input.data());
    s.avail_in = static_cast<uInt>(input.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - s.avail_out);
    deflateEnd(&s);
    return out;
}

} // namespace

TEST(Gzip, RoundTripsAtBothLevels)
{
    for (size_t n : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{300000}}) {
        for (int level : {1, 9}) {
            SCOPED_TRACE(testing::Message() << n << " bytes, level " << level);
            const Bytes input = sample(n);
            const Bytes packed = Gzip::compress(input, level);
            ASSERT_GE(packed.size(), 18u);   // header and trailer at least
            EXPECT_EQ(packed[0], 0x1f);
            EXPECT_EQ(packed[1], 0x8b);
            EXPECT_EQ(Gzip::decompress(packed, n), input);
        }
    }
}

TEST(Gzip, ReadsAMemberWrittenByAnotherImplementation)
{
    // Python's gzip module: gzip.compress(b'Ostrel vault body\n' * 3, mtime=0).
    const Bytes member = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xf3,
        0x2f, 0x2e, 0x29, 0x4a, 0xcd, 0x51, 0x28, 0x4b, 0x2c, 0xcd, 0x29, 0x51, 0x48, 0xca,
        0x4f, 0xa9, 0xe4, 0xf2, 0x27, 0x42, 0x04, 0x00, 0x19, 0xd8, 0xf7, 0xea, 0x36, 0x00,
        0x00, 0x00};
    std::string expected;
    for (int i = 0; i < 3; ++i)
        expected += "Ostrel vault body\n";
    EXPECT_EQ(ostrel::toString(Gzip::decompress(member, 1 << 20)), expected);
}

TEST(Gzip, LimitIsInclusive)
{
    const Bytes input = sample(100000);
    const Bytes packed = Gzip::compress(input, 1);
    EXPECT_EQ(Gzip::decompress(packed, input.size()), input);
    EXPECT_THROW(Gzip::decompress(packed, input.size() - 1), Gzip::Failed);
    EXPECT_EQ(Gzip::decompress(Gzip::compress({}, 1), 0), Bytes{});
}

TEST(Gzip, TrailingBytesAfterTheFirstMemberAreIgnored)
{
    const Bytes first = Gzip::compress(ostrel::asBytes("first"), 9);
    Bytes withGarbage = first;
    withGarbage.insert(withGarbage.end(), {'x', 'y', 'z'});
    Bytes twoMembers = first;
    const Bytes second = Gzip::compress(ostrel::asBytes("second"), 9);
    twoMembers.insert(twoMembers.end(), second.begin(), second.end());
    EXPECT_EQ(ostrel::toString(Gzip::decompress(withGarbage, 100)), "first");
    EXPECT_EQ(ostrel::toString(Gzip::decompress(twoMembers, 100)), "first");
}

TEST(Gzip, RefusesWhatIsNotAWholeGzipMember)
{
    const Bytes input = sample(5000);
    const Bytes packed = Gzip::compress(input, 9);
    Bytes random(200);
    std::mt19937 gen(7);
    for (auto& b : random)
        b = static_cast<uint8_t>(gen());
    Bytes flippedData = packed;
    flippedData[packed.size() / 2] ^= 0x01;
    Bytes flippedCrc = packed;
    flippedCrc[packed.size() - 6] ^= 0x80;
    Bytes flippedLength = packed;
    flippedLength[packed.size() - 1] ^= 0x01;

    struct Case { const char* name; Bytes bytes; };
    const Case cases[] = {
        {"empty", {}},
        {"one byte short", Bytes(packed.begin(), packed.end() - 1)},
        {"header only", Bytes(packed.begin(), packed.begin() + 10)},
        {"half", Bytes(packed.begin(), packed.begin() + packed.size() / 2)},
        {"zlib wrapper", deflateWith(input, 15)},
        {"raw deflate", deflateWith(input, -15)},
        {"random bytes", random},
        {"deflate data altered", flippedData},
        {"crc altered", flippedCrc},
        {"length altered", flippedLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(Gzip::decompress(c.bytes, 1 << 20), Gzip::Failed);
    }
}

// What is inflated may be the vault's body: the buffers it outgrows, and what a failure had
// inflated, are wiped before they go back to the heap.
TEST(Gzip, LeavesNoInflatedTextInFreedMemory)
{
    ASSERT_TRUE(ostrel::testsupport::freedMemoryWatchReady());
    const std::string secret = "-----BEGIN KEY----- 4be1d0c97f2a6e35";
    Bytes input;
    input.reserve(1'000'100);
    while (input.size() < 1'000'000)
        input.insert(input.end(), secret.begin(), secret.end());
    const Bytes packed = Gzip::compress(input, 1);
    Bytes truncated(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() * 3 / 4));
    struct Case { const char* name; const Bytes& bytes; size_t limit; bool reads; };
    const Case cases[] = {
        {"whole", packed, input.size(), true},
        {"past the limit", packed, input.size() / 2, false},
        {"truncated", truncated, input.size(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ostrel::testsupport::watchFreedFor(secret);
        bool read = false;
        try {
            Bytes plain = Gzip::decompress(c.bytes, c.limit);
            read = plain == input;
            sodium_memzero(plain.data(), plain.size());
        } catch (const Gzip::Failed&) {
        }
        const int freedHolding = ostrel::testsupport::freedHoldingSinceWatch();
        EXPECT_EQ(read, c.reads);
        EXPECT_EQ(freedHolding, 0) << "freed blocks still holding inflated text";
    }
}

TEST(Gzip, StopsABombWithinOneChunkOfTheLimit)
{
    // 64 MiB of zeros packs into about 64 KiB; the limit stops it long before.
    const Bytes zeros(64u << 20, 0);
    const Bytes packed = Gzip::compress(zeros, 9);
    ASSERT_LT(packed.size(), 200000u);
    EXPECT_THROW(Gzip::decompress(packed, 1 << 20), Gzip::Failed);
}
