#include "OstrelPlatform/NamespaceEntry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::platform::NamespaceEntry {

namespace {

bool writeFile(const char* path, const char* text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const size_t length = std::strlen(text);
    const bool whole = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return whole;
}

// The new namespace with this account mapped to itself: the ids are read before the unshare,
// after which they read as the overflow id until mapped.
bool enter()
{
    char uidMap[64], gidMap[64];
    std::snprintf(uidMap, sizeof uidMap, "%u %u 1\n", unsigned(::geteuid()), unsigned(::geteuid()));
    std::snprintf(gidMap, sizeof gidMap, "%u %u 1\n", unsigned(::getegid()), unsigned(::getegid()));
    return ::unshare(CLONE_NEWUSER) == 0 && writeFile("/proc/self/setgroups", "deny")
        && writeFile("/proc/self/uid_map", uidMap) && writeFile("/proc/self/gid_map", gidMap);
}

} // namespace

std::vector<std::string> arguments(const std::string& path, const std::vector<std::string>& argv)
{
    std::vector<std::string> out{"ostrel", Flag, path};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void runIfAsked(int argc, char** argv)
{
    if (argc < 4 || std::strcmp(argv[1], Flag) != 0)
        return;
    const bool entered = enter();
    const unsigned char code = entered ? 0 : static_cast<unsigned char>(errno ? errno : EPERM);
    [[maybe_unused]] const ssize_t told = ::write(ReadyFd, &code, 1);
    if (!entered)
        ::_exit(126);
    char ignored;
    while (::read(ReleaseFd, &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(ReadyFd);
    ::close(ReleaseFd);
    ::execve(argv[2], argv + 3, environ);
    ::_exit(127);
}

} // namespace ostrel::platform::NamespaceEntry
