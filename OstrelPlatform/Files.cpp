#include "OstrelPlatform/Files.h"

#include "OstrelPlatform/Crypto.h"
#include "OstrelPlatform/FileDescriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <vector>

namespace ostrel::platform::Files {

namespace {

// The technical detail goes to the system log; the sentence a person sees names the file only.
[[noreturn]] void fail(const std::string& sentence, const std::filesystem::path& path, int error)
{
    syslog(LOG_WARNING, "ostrel: %s (%s): %s", sentence.c_str(), path.c_str(), std::strerror(error));
    throw FileError(sentence);
}

std::filesystem::path temporaryBeside(const std::filesystem::path& path)
{
    const auto suffix = Crypto::hexLower(Crypto::randomBytes(6));
    auto name = "." + path.filename().string() + "." + suffix + ".tmp";
    return path.parent_path() / name;
}

void syncFolder(const std::filesystem::path& folder)
{
    const auto target = folder.empty() ? std::filesystem::path(".") : folder;
    FileDescriptor fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        fail("The folder of a saved file could not be flushed to disk.", target, errno);
}

} // namespace

void writeAtomic(const std::filesystem::path& path, ByteView bytes, mode_t mode)
{
    if (path.filename().empty())
        throw FileError("A file cannot be saved without a name.");
    const auto temporary = temporaryBeside(path);
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         mode & 07777));
    if (fd.get() < 0)
        fail("The file " + path.filename().string() + " could not be saved.", temporary, errno);

    int error = 0;
    // fchmod because the umask may have narrowed the mode open() was given.
    if (::fchmod(fd.get(), mode & 07777) != 0 || !writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
        error = errno;
    if (fd.close() != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        fail("The file " + path.filename().string() + " could not be saved.", path, error);
    }
    syncFolder(path.parent_path());
}

void writeAtomic(const std::filesystem::path& path, std::string_view text, mode_t mode)
{
    writeAtomic(path, asBytes(text), mode);
}

std::optional<Bytes> read(const std::filesystem::path& path)
{
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        fail("The file " + path.filename().string() + " could not be read.", path, errno);
    }
    Bytes bytes;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode))
        bytes.reserve(static_cast<size_t>(info.st_size));
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("The file " + path.filename().string() + " could not be read.", path, errno);
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

namespace {

[[noreturn]] void refuse(OutsideProblem problem, const std::string& sentence, const std::filesystem::path& path, int error)
{
    syslog(LOG_WARNING, "ostrel: %s (%s): %s", sentence.c_str(), path.c_str(), std::strerror(error));
    throw OutsideFileError(problem, sentence, error);
}

std::string sizeText(size_t cap)
{
    if (cap >= 1024 * 1024 && cap % (1024 * 1024) == 0)
        return std::to_string(cap / (1024 * 1024)) + " MiB";
    if (cap >= 1024 && cap % 1024 == 0)
        return std::to_string(cap / 1024) + " KiB";
    return std::to_string(cap) + " bytes";
}

bool onlyThisAccountOrTheSystemChanges(const struct stat& info)
{
    return (info.st_uid == ::geteuid() || info.st_uid == 0) && (info.st_mode & 022) == 0;
}

// A file the person's own settings come from: it and the folder that holds it belong to this
// account or the system, and no one else may write to them.
void checkOwn(const std::filesystem::path& path, const struct stat& info)
{
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        refuse(OutsideProblem::NotOwn, path.string() + " belongs to another account, so Ostrel didn't read it.", path,
               EPERM);
    if ((info.st_mode & 022) != 0)
        refuse(OutsideProblem::OpenToOthers, "Other accounts can change " + path.string() + ", so Ostrel didn't read it.",
               path, EPERM);
    const auto folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    struct stat holder {};
    if (::stat(folder.c_str(), &holder) != 0 || !onlyThisAccountOrTheSystemChanges(holder))
        refuse(OutsideProblem::OpenToOthers,
               "Other accounts can change what the folder " + folder.string() + " holds, so Ostrel didn't read "
                   + path.string() + ".",
               path, EPERM);
}

enum class Ownership : uint8_t { Any, Own };

template <class Buffer>
std::optional<Buffer> readOutsideInto(const std::filesystem::path& path, size_t cap, Ownership ownership = Ownership::Any)
{
    // O_NONBLOCK: opening a FIFO without a writer, or a device, returns at once; the type is
    // then checked on what was opened, not on the path, which may have changed since.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        refuse(OutsideProblem::Unreadable, "Ostrel couldn't read " + path.string() + ".", path, errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        refuse(OutsideProblem::Unreadable, "Ostrel couldn't read " + path.string() + ".", path, errno);
    if (!S_ISREG(info.st_mode))
        refuse(OutsideProblem::NotRegular, path.string() + " isn't a regular file, so Ostrel didn't read it.", path,
               S_ISDIR(info.st_mode) ? EISDIR : 0);
    if (ownership == Ownership::Own)
        checkOwn(path, info);
    const std::string tooLarge = path.string() + " is larger than " + sizeText(cap) + ", so Ostrel didn't read it.";
    if (static_cast<uint64_t>(info.st_size) > cap)
        refuse(OutsideProblem::TooLarge, tooLarge, path, EFBIG);
    // One byte past the size fstat gave tells a file that grew; the buffer never reallocates.
    Buffer bytes(static_cast<size_t>(info.st_size) + 1, 0);
    size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled > cap)
                refuse(OutsideProblem::TooLarge, tooLarge, path, EFBIG);
            Buffer bigger(std::min(cap + 1, 2 * bytes.size()), 0);
            std::copy(bytes.begin(), bytes.end(), bigger.begin());
            std::fill(bytes.begin(), bytes.end(), 0);
            bytes.swap(bigger);
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            refuse(OutsideProblem::Unreadable, "Ostrel couldn't read " + path.string() + ".", path, errno);
        }
        filled += static_cast<size_t>(n);
    }
    if (filled > cap)
        refuse(OutsideProblem::TooLarge, tooLarge, path, EFBIG);
    bytes.resize(filled);
    return bytes;
}

} // namespace

std::optional<Bytes> readOutside(const std::filesystem::path& path, size_t cap)
{
    return readOutsideInto<Bytes>(path, cap);
}

std::optional<std::string> readOutsideText(const std::filesystem::path& path, size_t cap)
{
    return readOutsideInto<std::string>(path, cap);
}

std::optional<std::string> readOwnText(const std::filesystem::path& path, size_t cap)
{
    return readOutsideInto<std::string>(path, cap, Ownership::Own);
}

bool isOwnOrSystemFolder(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && onlyThisAccountOrTheSystemChanges(info);
}

std::optional<std::string> readText(const std::filesystem::path& path)
{
    auto bytes = read(path);
    if (!bytes)
        return std::nullopt;
    return toString(*bytes);
}

void ensureFolder(const std::filesystem::path& path, mode_t mode)
{
    if (path.empty())
        return;
    // Only the folders made here get `mode`; existing parents (the home folder) are left alone.
    std::vector<std::filesystem::path> missing;
    struct stat info {};
    auto folder = path;
    while (::stat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT)
            fail("The folder " + path.string() + " could not be created.", folder, errno);
        missing.push_back(folder);
        if (!folder.has_parent_path() || folder.parent_path() == folder)
            break;
        folder = folder.parent_path();
    }
    if (missing.empty() || missing.back() != folder) {
        if (!S_ISDIR(info.st_mode))
            fail("The folder " + path.string() + " could not be created: a file is in its place.",
                 folder, ENOTDIR);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), mode & 07777) == 0)
            setMode(*it, mode);   // mkdir's mode passes through the umask
        else if (errno != EEXIST)
            fail("The folder " + path.string() + " could not be created.", *it, errno);
    }
    if (auto current = modeOf(path); !current || *current != (mode & 07777))
        setMode(path, mode);
}

void setMode(const std::filesystem::path& path, mode_t mode)
{
    if (::chmod(path.c_str(), mode & 07777) != 0)
        fail("The access rights of " + path.filename().string() + " could not be set.", path, errno);
}

std::optional<mode_t> modeOf(const std::filesystem::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return info.st_mode & 07777;
}

bool writeAll(int fd, ByteView bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

bool writeAll(int fd, std::string_view text)
{
    return writeAll(fd, asBytes(text));
}

} // namespace ostrel::platform::Files
