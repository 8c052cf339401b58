#include "OstrelSessions/Sftp/ByteStreams.h"

#include "OstrelSessions/Sftp/CopyFailure.h"
#include "OstrelSessions/Sftp/RemoteFile.h"

#include "OstrelSessions/SystemError.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/Files.h"
#include "OstrelPlatform/TaskPool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::sessions {

namespace {

// Writeback of what was written is started every this many bytes, so the fsync before the
// rename finds little left to write instead of the whole file.
constexpr int64_t WritebackStep = int64_t{8} << 20;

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

std::string temporaryNameBeside(const std::string& target)
{
    const size_t slash = target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    // Room for the tag within the 255 bytes a name may have; a cut never splits a UTF-8 letter.
    constexpr size_t keep = 200;
    if (name.size() > keep) {
        size_t cut = keep;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name.resize(cut);
    }
    return folder + "." + name + "." + platform::Crypto::hexLower(platform::Crypto::randomBytes(4)) + ".ostrel-part";
}

namespace {

// A link another account made in a shared folder (sticky, anyone may write, like /tmp) could
// lead the new content onto any file of the person's; the kernel's protected_symlinks does
// not follow it, and resolving it here would go round that.
bool plantedInSharedFolder(const std::string& path, const struct stat& link)
{
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat dir {};
    if (::stat(folder.c_str(), &dir) != 0)
        return false;
    return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH) && link.st_uid != ::geteuid()
        && link.st_uid != dir.st_uid;
}

} // namespace

ReplacingFileSink::ReplacingFileSink(const std::string& path, std::optional<int64_t> length,
                                     std::optional<uint32_t> sourceMode)
    : m_target(path), m_length(length)
{
    struct stat own {};
    if (::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        if (plantedInSharedFolder(path, own))
            throw RemoteFileError("'" + path + "' is a link another account made in a shared folder, so it was not "
                                  "followed.");
        // The file the link points to is what gets its new content; a dangling link too.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved) {
            m_target = resolved;
            std::free(resolved);
        } else {
            std::string buffer(4096, '\0');
            const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
            if (n > 0) {
                buffer.resize(size_t(n));
                const size_t slash = path.find_last_of('/');
                m_target = buffer.front() == '/' || slash == std::string::npos ? buffer
                                                                                : path.substr(0, slash + 1) + buffer;
            }
        }
    }
    struct stat old {};
    m_replaces = ::stat(m_target.c_str(), &old) == 0;
    if (m_replaces && S_ISDIR(old.st_mode))
        throw RemoteFileError("'" + path + "' is a folder, so no file can be put in its place.");
    const size_t slash = m_target.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : m_target.substr(0, slash);
    if (m_replaces && ::euidaccess(folder.c_str(), W_OK | X_OK) != 0 && ::euidaccess(m_target.c_str(), W_OK) == 0) {
        m_inPlace = true;
        m_fd = ::open(m_target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (m_fd < 0)
            fail(errno);
        return;
    }
    m_temporary = temporaryNameBeside(m_target);
    // open() narrows a new file's mode by the umask itself.
    const mode_t fresh = sourceMode ? mode_t(*sourceMode & 0777) : 0666;
    m_fd = ::open(m_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m_replaces ? 0600 : fresh);
    if (m_fd < 0)
        fail(errno);
    if (m_replaces) {
        // chown first: it clears set-id bits, which the mode then puts back.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
            // It takes privileges the person may lack: the replacement is then theirs, as a
            // copy would be.
            [[maybe_unused]] const int given = ::fchown(m_fd, old.st_uid, old.st_gid);
        }
        const mode_t narrowed = sourceMode ? (old.st_mode & 07000) | (old.st_mode & *sourceMode & 0777) : old.st_mode & 07777;
        (void)::fchmod(m_fd, narrowed);
    }
}

ReplacingFileSink::~ReplacingFileSink()
{
    abandon();
}

void ReplacingFileSink::fail(int error) const
{
    throw RemoteFileError(CopyFailure::fromSystem(error, m_target));
}

void ReplacingFileSink::write(ByteView bytes, const CancelToken&)
{
    if (m_fd < 0)
        throw RemoteFileError("The file is closed.");
    if (!platform::Files::writeAll(m_fd, bytes))
        fail(errno);
    m_position += int64_t(bytes.size());
    written(m_position, bytes.size());
}

void ReplacingFileSink::writeAt(ByteView bytes, int64_t offset)
{
    if (m_fd < 0)
        throw RemoteFileError("The file is closed.");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done, off_t(offset + int64_t(done)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(errno);
        }
        done += size_t(n);
    }
    written(offset + int64_t(bytes.size()), bytes.size());
}

void ReplacingFileSink::written(int64_t end, size_t count)
{
    int64_t furthest = m_end.load(std::memory_order_relaxed);
    while (furthest < end && !m_end.compare_exchange_weak(furthest, end, std::memory_order_relaxed)) {
    }
    if (m_sinceWriteback.fetch_add(int64_t(count), std::memory_order_relaxed) + int64_t(count) < WritebackStep)
        return;
    m_sinceWriteback.store(0, std::memory_order_relaxed);
    // Only what lies a step behind the furthest write: the pages at the front may still be
    // written to. Writeback only starts here; the fsync in close() still waits for all of it,
    // and reports any failure.
    const int64_t behind = std::max(furthest, end) - WritebackStep;
    if (behind > 0)
        (void)::sync_file_range(m_fd, 0, behind, SYNC_FILE_RANGE_WRITE);
}

void ReplacingFileSink::close()
{
    if (m_finished)
        return;
    if (m_fd < 0)
        throw RemoteFileError("The file is closed.");
    struct stat written {};
    if (::fstat(m_fd, &written) != 0)
        fail(errno);
    if (m_length && int64_t(written.st_size) != *m_length)
        throw RemoteFileError("The copy of '" + m_target + "' came out " + std::to_string(written.st_size)
                              + " bytes long instead of " + std::to_string(*m_length) + ".");
    // On disk before the rename, so that after a crash the name holds the old file or the
    // whole new one, never a part.
    if (::fsync(m_fd) != 0)
        fail(errno);
    const int fd = std::exchange(m_fd, -1);
    if (m_inPlace) {
        m_finished = true;
        if (::close(fd) != 0)
            fail(errno);
        return;
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(m_temporary.c_str());
        m_finished = true;
        fail(error);
    }
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        const int error = errno;
        ::unlink(m_temporary.c_str());
        m_finished = true;
        fail(error);
    }
    m_finished = true;
}

void ReplacingFileSink::abandon() noexcept
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
    if (!m_temporary.empty())
        ::unlink(m_temporary.c_str());
}

std::optional<std::string> ReplacingFileSink::outcome() const
{
    if (m_inPlace)
        return CopyFailure::cutInPlace(m_target);
    return m_replaces ? CopyFailure::oldKept : CopyFailure::nothingLeft;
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
