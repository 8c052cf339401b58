#include "OstrelPlatform/UserNamespaces.h"

#include <string>

#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::platform::UserNamespaces {

namespace {

// The kernel nests user namespaces 32 deep at most.
constexpr int MaxDepth = 33;

std::optional<Id> inodeOf(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::nullopt;
    return static_cast<Id>(status.st_ino);
}

std::optional<Id> ofPath(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    const auto id = inodeOf(fd);
    ::close(fd);
    return id;
}

} // namespace

std::optional<Id> own()
{
    return ofPath("/proc/self/ns/user");
}

std::optional<Id> of(pid_t pid)
{
    return ofPath("/proc/" + std::to_string(pid) + "/ns/user");
}

std::optional<std::vector<Id>> chainOf(pid_t pid)
{
    const auto mine = own();
    if (!mine || pid <= 0)
        return std::nullopt;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::vector<Id> chain;
    for (int depth = 0; depth < MaxDepth; ++depth) {
        const auto id = inodeOf(fd);
        if (!id)
            break;
        if (*id == *mine) {
            ::close(fd);
            return chain;
        }
        chain.push_back(*id);
        // Refused once the parent lies outside this process's own namespace: then the process
        // is not inside it.
        const int parent = ::ioctl(fd, NS_GET_PARENT);
        ::close(fd);
        fd = parent;
        if (fd < 0)
            return std::nullopt;
    }
    if (fd >= 0)
        ::close(fd);
    return std::nullopt;
}

} // namespace ostrel::platform::UserNamespaces
