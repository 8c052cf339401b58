#pragma once
// The two ends of every file copy and the loop that moves bytes between them, a chunk at a
// time with a cancellation check between chunks. A read or write is a blocking call; remote
// ends move their work onto their connection's queue themselves.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace ostrel::sessions {

using platform::CancelToken;
// Running byte count; may be called from any thread.
using ProgressCallback = std::function<void(int64_t)>;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Between 1 and `upTo` bytes, or absent at the end (an empty buffer also ends a copy).
    virtual std::optional<Bytes> read(size_t upTo) = 0;
    virtual void close() noexcept = 0;
    // The size of what is being read, when the source knows it from the opened file itself.
    virtual std::optional<int64_t> openedLength() const { return std::nullopt; }
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // All of `bytes`, after what was written before. `cancel` is looked at between the pieces
    // of a write that is split up.
    virtual void write(ByteView bytes, const CancelToken& cancel = {}) = 0;
    virtual void close() = 0;
};

namespace TransferPump {
    // Chunks start at minChunk and double while one takes under 50 ms, up to maxChunk; one
    // that takes over 100 ms halves the next. So progress comes about every 100 ms, never for
    // less than minChunk, and a cancel is seen as often; fast copies move big chunks.
    constexpr size_t minChunk = 65536;
    constexpr size_t maxChunk = size_t{8} << 20;
    // Moves everything from `source` into `sink`; returns startOffset plus the bytes copied.
    // Progress gets the running total after each chunk. Closes neither end.
    int64_t copy(ByteSource& source, ByteSink& sink, const ProgressCallback& progress = {},
                 int64_t startOffset = 0, const CancelToken& cancel = {});
} // namespace TransferPump

class FileByteSource final : public ByteSource {
public:
    FileByteSource(const std::string& path, int64_t offset = 0);
    ~FileByteSource() override;
    std::optional<Bytes> read(size_t upTo) override;
    void close() noexcept override;
    // The file's size when opened (0 when it could not be measured).
    int64_t length() const { return m_length; }
    std::optional<int64_t> openedLength() const override { return m_length; }

private:
    int m_fd = -1;
    int64_t m_length = 0;
};

class FileByteSink final : public ByteSink {
public:
    FileByteSink(const std::string& path, int64_t offset = 0);
    ~FileByteSink() override;
    void write(ByteView bytes, const CancelToken& cancel = {}) override;
    void close() override;

private:
    int m_fd = -1;
};

class DataByteSource final : public ByteSource {
public:
    explicit DataByteSource(Bytes data) : m_data(std::move(data)) {}
    std::optional<Bytes> read(size_t upTo) override;
    void close() noexcept override {}
    int64_t length() const { return int64_t(m_data.size()); }

private:
    Bytes m_data;
    size_t m_position = 0;
};

class DataByteSink final : public ByteSink {
public:
    void write(ByteView bytes, const CancelToken& cancel = {}) override;
    void close() override {}
    Bytes data() const;

private:
    mutable std::mutex m_lock;     // guards m_buffer
    Bytes m_buffer;
};

} // namespace ostrel::sessions
