#pragma once
// The two ends of every file copy and the loop that moves bytes between them, a chunk at a
// time with a cancellation check between chunks. A read or write is a blocking call; remote
// ends move their work onto their connection's queue themselves.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/CancelToken.h"

#include <atomic>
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
    // Ends a copy that failed or was cancelled. A sink that replaces a file leaves the old one
    // as it was and removes what it wrote; the others close and drop the close's failure.
    virtual void abandon() noexcept
    {
        try {
            close();
        } catch (const std::exception&) {
        }
    }
    // After abandon(): what became of the target, as the end of a failure sentence ("The old
    // file was kept."); nothing when the sink cannot tell.
    virtual std::optional<std::string> outcome() const { return std::nullopt; }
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

// A new version of a file on this computer, written beside it under a temporary name in the
// same folder and renamed over it only once it is whole and on disk: a failed or cancelled
// copy leaves the old file as it was and no temporary file. A link at the path is followed, so
// the file it points to is replaced and the link stays; the old file's mode, and its owner
// where this account may set it, carry over. `length`, when known, is checked before the
// rename, so a source that ended early never replaces anything. Where the folder takes no new
// file but the file itself may be written (a writable file in a folder that is not), the file
// is written in place, the only way left, and a failure says so.
class ReplacingFileSink final : public ByteSink {
public:
    // `sourceMode`, the copied file's permission bits where known (a download's remote file):
    // a new file gets them, narrowed by the umask, and a replaced one keeps its own narrowed
    // to them, so a copy never leaves a file more open than its source.
    explicit ReplacingFileSink(const std::string& path, std::optional<int64_t> length = std::nullopt,
                               std::optional<uint32_t> sourceMode = std::nullopt);
    ~ReplacingFileSink() override;   // abandons what was not closed
    ReplacingFileSink(const ReplacingFileSink&) = delete;
    ReplacingFileSink& operator=(const ReplacingFileSink&) = delete;

    void write(ByteView bytes, const CancelToken& cancel = {}) override;
    // At `offset` instead of after what was written, for copies that arrive in ranges.
    void writeAt(ByteView bytes, int64_t offset);
    void close() override;
    void abandon() noexcept override;
    std::optional<std::string> outcome() const override;

    // The file that is replaced (the link's target for a link) and the temporary one.
    const std::string& target() const { return m_target; }
    const std::string& temporaryPath() const { return m_temporary; }

private:
    [[noreturn]] void fail(int error) const;
    void written(int64_t end, size_t count);

    std::string m_target;
    std::string m_temporary;
    std::optional<int64_t> m_length;
    bool m_replaces = false;
    bool m_inPlace = false;
    int m_fd = -1;
    bool m_finished = false;
    // Written from several threads at once by a copy over several connections.
    std::atomic<int64_t> m_end{0};               // the furthest byte written
    std::atomic<int64_t> m_sinceWriteback{0};    // bytes written since writeback was last started
    int64_t m_position = 0;                      // where write() goes on
};

// A name for a temporary file beside `target`: its own name with a random tag, so a person
// who finds one left behind knows what it was.
std::string temporaryNameBeside(const std::string& target);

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
