// The SFTP messages as bytes: what Writer builds is what the protocol lays down, and Reader,
// which takes the server's bytes apart, stops at a message's end whatever lengths it claims.

#include "OstrelSessions/Sftp/SftpWire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ostrel::sessions {
namespace {

using namespace SftpWire;

Bytes bytesOf(const Buffer& buffer)
{
    return Bytes(buffer.data(), buffer.data() + buffer.size());
}

TEST(SftpWire, WritesRequestsAsTheProtocolLaysThemDown)
{
    Buffer out;
    Writer open(out, Open, 7);
    Attributes mode;
    mode.permissions = 0644;
    open.string("a").u32(OpenWrite | OpenCreate).attributes(mode);
    open.finish();
    const Bytes expected = {0, 0, 0, 22, Open, 0, 0, 0, 7, 0, 0, 0, 1, 'a', 0, 0, 0, 0x0a,
                            0, 0, 0, 0x04, 0, 0, 0x01, 0xa4};
    EXPECT_EQ(bytesOf(out), expected);

    // A write's data is read into the message itself; only what was filled counts, and a
    // message taken back leaves the one before it as it was.
    Writer write(out, Write, 8);
    write.string("h").u64(5);
    std::memcpy(write.reserveData(4), "xy", 2);
    write.finish(2);
    const size_t kept = out.size();
    Writer dropped(out, Write, 9);
    dropped.string("h").u64(0);
    dropped.reserveData(1000);
    dropped.cancel();
    ASSERT_EQ(out.size(), kept);
    const Bytes tail(out.data() + expected.size(), out.data() + out.size());
    const Bytes writeExpected = {0, 0, 0, 24, Write, 0, 0, 0, 8, 0, 0, 0, 1, 'h', 0, 0, 0, 0, 0, 0, 0, 5,
                                 0, 0, 0, 2, 'x', 'y'};
    EXPECT_EQ(tail, writeExpected);
}

TEST(SftpWire, ReadsAttributesAndNeverPastTheEnd)
{
    // flags: size, owner, permissions, times, extended (one pair)
    const Bytes full = {0x80, 0, 0, 0x0f, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x03, 0xe8, 0, 0, 0x03, 0xe9,
                        0, 0, 0x81, 0xa4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 0, 0, 0, 0};
    Reader reader(full);
    const Attributes attributes = reader.attributes();
    ASSERT_TRUE(reader.ok());
    EXPECT_TRUE(reader.atEnd());
    EXPECT_EQ(attributes.size, 4096u);
    EXPECT_EQ(attributes.uid, 1000u);
    EXPECT_EQ(attributes.gid, 1001u);
    EXPECT_EQ(attributes.permissions, 0100644u);
    EXPECT_EQ(attributes.modifyTime, 2u);
    const RemoteFileEntry entry = entryFrom(attributes, "f", "/d/f");
    EXPECT_EQ(entry.size, 4096);
    EXPECT_EQ(entry.permissions, 0644);
    EXPECT_EQ(entry.owner, "1000");
    EXPECT_FALSE(entry.isDirectory);

    struct Case {
        const char* name;
        Bytes bytes;
    };
    const Case cut[] = {
        {"a string longer than the message", {0, 0, 0, 9, 'a', 'b'}},
        {"a string claiming four gigabytes", {0xff, 0xff, 0xff, 0xff, 'a'}},
        {"an extended count the message cannot hold", {0x80, 0, 0, 0, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 1, 'a'}},
    };
    for (size_t size = 0; size < full.size(); ++size) {
        Reader prefix(ByteView(full.data(), size));
        prefix.attributes();
        EXPECT_FALSE(prefix.ok()) << size << " bytes";
    }
    for (const auto& c : cut) {
        SCOPED_TRACE(c.name);
        Reader text(c.bytes);
        if (c.bytes[0] == 0x80)
            text.attributes();
        else
            EXPECT_TRUE(text.string().empty());
        EXPECT_FALSE(text.ok());
    }
}

} // namespace
} // namespace ostrel::sessions
