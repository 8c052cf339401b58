#include "OstrelSessions/Import/ImportFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::sessions {

std::optional<std::string> readRegularFile(const std::string& path, size_t cap)
{
    // O_NONBLOCK so that opening a FIFO returns at once; the type is checked on the open file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> result;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) <= cap) {
        std::string bytes;
        char buffer[65536];
        bool failed = false;
        while (true) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failed = true;
                break;
            }
            if (got == 0)
                break;
            bytes.append(buffer, static_cast<size_t>(got));
            if (bytes.size() > cap) {   // grew while being read
                failed = true;
                break;
            }
        }
        if (!failed)
            result = std::move(bytes);
    }
    ::close(fd);
    return result;
}

} // namespace ostrel::sessions
