#include "OstrelPlatform/NamespaceEntry.h"

#include "OstrelPlatform/SelfMapping.h"

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <unistd.h>

extern char** environ;

namespace ostrel::platform::NamespaceEntry {

namespace {

// The new namespace with this account mapped to itself.
bool enter()
{
    const SelfMapping mapping;
    return ::unshare(CLONE_NEWUSER) == 0 && mapping.write();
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
