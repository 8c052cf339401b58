#include "OstrelSessions/Sftp/ByteStreams.h"

#include "OstrelSessions/Sftp/RemoteFile.h"

#include "OstrelSessions/SystemError.h"

#include "OstrelPlatform/TaskPool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::sessions {

namespace {

// The system's own failure of a read, write, seek or close, passed on with its own text.
[[noreturn]] void throwSystem(const char*)
{
    throw RemoteFileError(systemErrorText(errno));
}

} // namespace

int64_t TransferPump::copy(ByteSource& source, ByteSink& sink, const ProgressCallback& progress,
                           int64_t startOffset, const CancelToken& cancel)
{
    if (startOffset < 0)
        throw RemoteFileError("A copy cannot start before the first byte.");
    cancel.throwIfCancelled();
    using namespace std::chrono_literals;
    // The next chunk is read while this one is written, so neither end waits for the other;
    // the read in flight is always waited for before the copy returns or throws.
    int64_t done = startOffset;
    size_t size = minChunk;
    auto readNext = [&source](size_t upTo) {
        return platform::TaskPool::shared().run([&source, upTo] { return source.read(upTo); });
    };
    std::future<std::optional<Bytes>> next = readNext(size);
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto chunk = next.get();
        if (!chunk || chunk->empty())
            return done;
        const auto took = std::chrono::steady_clock::now() - started;
        if (took < 50ms)
            size = std::min(size * 2, maxChunk);
        else if (took > 100ms)
            size = std::max(size / 2, minChunk);
        started = std::chrono::steady_clock::now();
        next = readNext(size);
        try {
            sink.write(*chunk, cancel);
            done += int64_t(chunk->size());
            if (progress)
                progress(done);
            cancel.throwIfCancelled();
        } catch (...) {
            next.wait();
            throw;
        }
    }
}

FileByteSource::FileByteSource(const std::string& path, int64_t offset)
{
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        throw RemoteFileError("Cannot open '" + path + "' for reading.");
    const off_t end = ::lseek(m_fd, 0, SEEK_END);
    m_length = end < 0 ? 0 : int64_t(end);
    if (::lseek(m_fd, offset >= 1 ? off_t(offset) : 0, SEEK_SET) < 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        errno = error;
        throwSystem("seek");
    }
}

FileByteSource::~FileByteSource()
{
    close();
}

std::optional<Bytes> FileByteSource::read(size_t upTo)
{
    if (m_fd < 0)
        throw RemoteFileError("The file is closed.");
    Bytes buffer(upTo);
    ssize_t n;
    do
        n = ::read(m_fd, buffer.data(), upTo);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throwSystem("read");
    if (n == 0)
        return std::nullopt;
    buffer.resize(size_t(n));
    return buffer;
}

void FileByteSource::close() noexcept
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

FileByteSink::FileByteSink(const std::string& path, int64_t offset)
{
    struct stat st {};
    const bool keep = offset > 0 && ::stat(path.c_str(), &st) == 0;
    if (!keep) {
        // A fresh, empty file in place of whatever was there.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0)
            throw RemoteFileError("Cannot create '" + path + "'.");
        ::close(fd);
    }
    m_fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (m_fd < 0)
        throw RemoteFileError("Cannot open '" + path + "' for writing.");
    if (::ftruncate(m_fd, offset >= 1 ? off_t(offset) : 0) != 0 || ::lseek(m_fd, 0, SEEK_END) < 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        errno = error;
        throwSystem("truncate");
    }
}

FileByteSink::~FileByteSink()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void FileByteSink::write(ByteView bytes, const CancelToken&)
{
    if (m_fd < 0)
        throw RemoteFileError("The file is closed.");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwSystem("write");
        }
        done += size_t(n);
    }
}

void FileByteSink::close()
{
    if (m_fd < 0)
        return;
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        throwSystem("close");
}

std::optional<Bytes> DataByteSource::read(size_t upTo)
{
    if (m_position >= m_data.size())
        return std::nullopt;
    const size_t end = std::min(m_position + upTo, m_data.size());
    Bytes out(m_data.begin() + ptrdiff_t(m_position), m_data.begin() + ptrdiff_t(end));
    m_position = end;
    return out;
}

void DataByteSink::write(ByteView bytes, const CancelToken&)
{
    std::lock_guard lock(m_lock);
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

Bytes DataByteSink::data() const
{
    std::lock_guard lock(m_lock);
    return m_buffer;
}

} // namespace ostrel::sessions
