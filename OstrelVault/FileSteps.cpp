#include "OstrelVault/FileSteps.h"

#include "OstrelPlatform/FileDescriptor.h"
#include "OstrelPlatform/Files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace ostrel::vault::files {

int writeNewFile(const std::filesystem::path& path, ByteView bytes)
{
    platform::FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return errno;
    errno = 0;
    if (::fchmod(fd.get(), 0600) != 0 || !platform::Files::writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
        return errno ? errno : EIO;
    return fd.close() == 0 ? 0 : errno;
}

int syncFolder(const std::filesystem::path& folder)
{
    platform::FileDescriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        return errno;
    return 0;
}

void ensureFolder(const std::filesystem::path& folder)
{
    if (!folder.empty() && !files::exists(folder))
        platform::Files::ensureFolder(folder, 0700);
}

bool exists(const std::filesystem::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

void fail(const std::string& sentence, const std::filesystem::path& path, int error)
{
    syslog(LOG_WARNING, "ostrel: %s (%s): %s", sentence.c_str(), path.c_str(), std::strerror(error));
    throw platform::FileError(sentence);
}

} // namespace ostrel::vault::files
