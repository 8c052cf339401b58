#include "OstrelPlatform/UserNamespaces.h"

#include <cerrno>
#include <string>
#include <vector>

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

// Whether the uid_map at `path` is the whole identity map, "0 0 4294967295", which a process
// of the initial namespace shows when read from there: a namespace that an unprivileged
// process makes maps at most the one id of its maker, so no process in one shows it.
bool mapsEveryId(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return false;
    std::vector<std::string> fields;
    std::string field;
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buffer[i];
        if (c == ' ' || c == '\n') {
            if (!field.empty())
                fields.push_back(std::move(field));
            field.clear();
            if (c == '\n' && i + 1 != n)
                return false;   // a second line
        } else {
            field += c;
        }
    }
    if (!field.empty())
        fields.push_back(std::move(field));
    return fields == std::vector<std::string>{"0", "0", "4294967295"};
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
    const std::string folder = "/proc/" + std::to_string(pid);
    int fd = ::open((folder + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A process that is not dumpable (every mode of Ostrel, its git helper among them) keeps
        // its namespace from the other processes of the account, but not its uid_map: it is in
        // this process's own namespace when both are in the initial one.
        const bool closed = errno == EACCES || errno == EPERM;
        if (closed && mapsEveryId("/proc/self/uid_map") && mapsEveryId(folder + "/uid_map"))
            return std::vector<Id>{};
        return std::nullopt;
    }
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
