#pragma once
// The records every file system of the program shares: one file or folder as any backend
// reports it, the one error of file access, permission bits as `ls -l` prints them, and the
// quoting of one word for a remote POSIX shell.

#include "OstrelPlatform/Error.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::sessions {

// The platform's date: seconds since the Unix epoch in double precision, so the year 1 fits.
using FileTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

// 0001-01-01 00:00:00 UTC: stands for a missing time.
constexpr FileTime distantPast() { return FileTime(std::chrono::duration<double>(-62135596800.0)); }

struct RemoteFileEntry {
    std::string name;
    std::string fullPath;
    bool isDirectory = false;
    bool isLink = false;
    int64_t size = 0;
    FileTime modified = distantPast();
    int64_t permissions = 0;     // the twelve low mode bits only
    std::string owner;
    std::string group;
    std::optional<std::string> linkTarget;

    RemoteFileEntry() = default;
    RemoteFileEntry(std::string name, std::string fullPath, bool isDirectory, bool isLink, int64_t size,
                    FileTime modified, int64_t permissions, std::string owner, std::string group,
                    std::optional<std::string> linkTarget = std::nullopt);

    std::string permissionString() const;
    bool operator==(const RemoteFileEntry&) const = default;
};

class RemoteFileError : public Error {
public:
    explicit RemoteFileError(const std::string& message, bool notFound = false)
        : Error(message), m_notFound(notFound)
    {
    }
    std::string message() const { return what(); }
    bool notFound() const { return m_notFound; }
    bool operator==(const RemoteFileError& other) const
    {
        return message() == other.message() && m_notFound == other.m_notFound;
    }

private:
    bool m_notFound;
};

// The SFTP subsystem started but what it wrote was not SFTP (a start-up file on the host that
// prints, say): the server has SFTP, and a fallback without it would read the same text.
class SftpNotSpoken : public RemoteFileError {
public:
    using RemoteFileError::RemoteFileError;
};

// A copy that its cancel stopped and that could not clear up after itself: a temporary file
// the server did not remove, or a file cut while written in place. `leftBehind` is the sentence
// that names it; what() is the cancel's own sentence followed by it.
class CopyCancelledError : public CancelledError {
public:
    CopyCancelledError(const std::string& cancelled, std::string leftBehind)
        : CancelledError(cancelled + " " + leftBehind), m_leftBehind(std::move(leftBehind))
    {
    }
    const std::string& leftBehind() const { return m_leftBehind; }

private:
    std::string m_leftBehind;
};

// A server chooses how many entries a folder listing has, and how long their names are, so one
// listing is capped in both: its entries, and the bytes of their names and paths together
// (names of a thousand bytes reached gigabytes well before the count's cap).
constexpr size_t MaxListEntries = 1'000'000;
constexpr size_t MaxListBytes = size_t(128) << 20;
inline RemoteFileError tooManyEntries(const std::string& host)
{
    return RemoteFileError("The folder on " + host + " has more entries than Ostrel can list.");
}

namespace UnixPermissions {
    // Nine letters, e.g. rwxr-xr-x; bits above 0o7777 are ignored.
    std::string format(int64_t mode);
    // Absent unless the text is exactly nine permission letters in their places.
    std::optional<int64_t> parse(std::string_view text);
} // namespace UnixPermissions

} // namespace ostrel::sessions
