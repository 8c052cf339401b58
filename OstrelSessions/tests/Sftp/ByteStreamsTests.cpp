#include "OstrelSessions/Sftp/ByteStreams.h"
#include "OstrelSessions/Sftp/RemoteFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace ostrel;
using namespace ostrel::sessions;

namespace {

std::string tempFile(const std::string& name)
{
    return (std::filesystem::path(getenv("HOME")) / name).string();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hands out its chunks one by one, then more after an empty one.
class ScriptedSource : public ByteSource {
public:
    explicit ScriptedSource(std::vector<std::string> chunks) : m_chunks(std::move(chunks)) {}
    std::optional<Bytes> read(size_t) override
    {
        ++reads;
        if (m_next >= m_chunks.size())
            return std::nullopt;
        return toBytes(m_chunks[m_next++]);
    }
    void close() noexcept override {}
    int reads = 0;

private:
    std::vector<std::string> m_chunks;
    size_t m_next = 0;
};

class FailingSink : public ByteSink {
public:
    void write(ByteView, const CancelToken&) override { throw RemoteFileError("disk full"); }
    void close() override {}
};

} // namespace

TEST(TransferPump, CopiesInChunksWithRunningTotals)
{
    const std::string path = tempFile("src");
    writeFile(path, std::string(300000, 'x'));
    FileByteSource source(path);
    DataByteSink sink;
    std::vector<int64_t> reports;
    EXPECT_EQ(TransferPump::copy(source, sink, [&](int64_t n) { reports.push_back(n); }), 300000);
    // Quick chunks double: 64 KiB, then 128 KiB, then the rest.
    EXPECT_EQ(reports, (std::vector<int64_t>{65536, 196608, 300000}));
    EXPECT_EQ(sink.data().size(), 300000u);
}

TEST(TransferPump, EmptyOrBlankChunkEndsTheCopy)
{
    ScriptedSource empty({});
    DataByteSink sink;
    int calls = 0;
    EXPECT_EQ(TransferPump::copy(empty, sink, [&](int64_t) { ++calls; }, 7), 7);
    EXPECT_EQ(calls, 0);
    ScriptedSource blank({"ab", "", "cd"});
    EXPECT_EQ(TransferPump::copy(blank, sink), 2);
    EXPECT_EQ(toString(sink.data()), "ab");
}

TEST(TransferPump, StopsOnCancellationAndSinkFailure)
{
    platform::CancelSource cancelled;
    cancelled.cancel();
    ScriptedSource source({"a", "b"});
    DataByteSink sink;
    EXPECT_THROW(TransferPump::copy(source, sink, {}, 0, cancelled.token()), CancelledError);
    EXPECT_EQ(source.reads, 0);
    FailingSink failing;
    EXPECT_THROW(TransferPump::copy(source, failing), RemoteFileError);
    EXPECT_EQ(source.reads, 2) << "the next chunk was read while the first was written, and waited for";
    EXPECT_THROW(TransferPump::copy(source, sink, {}, -1), RemoteFileError);
}

TEST(FileByteSink, OffsetKeepsThePrefix)
{
    const std::string path = tempFile("sink");
    writeFile(path, std::string(1000, 'a'));
    {
        FileByteSink sink(path, 0);
        sink.close();
    }
    EXPECT_EQ(readFile(path), "");
    writeFile(path, std::string(1000, 'a'));
    {
        FileByteSink sink(path, 100);
        sink.write(asBytes("B"));
        sink.close();
    }
    EXPECT_EQ(readFile(path), std::string(100, 'a') + "B");
    const std::string missing = tempFile("missing");
    {
        FileByteSink sink(missing, 100);
        sink.write(asBytes("C"));
        sink.close();
    }
    EXPECT_EQ(readFile(missing), std::string(100, '\0') + "C");
    EXPECT_THROW(FileByteSink(tempFile("no/such/folder/f")), RemoteFileError);
}

TEST(FileByteSource, MissingFilesOffsetsAndLength)
{
    try {
        FileByteSource source(tempFile("nothing"));
        FAIL();
    } catch (const RemoteFileError& e) {
        EXPECT_EQ(e.message(), "Cannot open '" + tempFile("nothing") + "' for reading.");
    }
    const std::string path = tempFile("five");
    writeFile(path, "12345");
    FileByteSource past(path, 10);
    EXPECT_EQ(past.length(), 5);
    EXPECT_FALSE(past.read(10));
    FileByteSource middle(path, 2);
    EXPECT_EQ(toString(*middle.read(10)), "345");
}

TEST(DataStreams, ReadInPiecesAndCollectInOrder)
{
    DataByteSource source(toBytes("abcde"));
    std::vector<std::string> pieces;
    while (auto chunk = source.read(2))
        pieces.push_back(toString(*chunk));
    EXPECT_EQ(pieces, (std::vector<std::string>{"ab", "cd", "e"}));
    DataByteSink sink;
    sink.write(asBytes("ab"));
    sink.write(asBytes("cd"));
    sink.close();
    EXPECT_EQ(toString(sink.data()), "abcd");
}
