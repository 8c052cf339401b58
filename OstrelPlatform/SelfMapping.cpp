#include "OstrelPlatform/SelfMapping.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::platform {

namespace {

bool writeWhole(const char* path, const char* text) noexcept
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const size_t length = std::strlen(text);
    const bool whole = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return whole;
}

} // namespace

SelfMapping::SelfMapping() noexcept
{
    std::snprintf(m_uidMap, sizeof m_uidMap, "%u %u 1\n", unsigned(::geteuid()), unsigned(::geteuid()));
    std::snprintf(m_gidMap, sizeof m_gidMap, "%u %u 1\n", unsigned(::getegid()), unsigned(::getegid()));
}

bool SelfMapping::write() const noexcept
{
    return writeWhole("/proc/self/setgroups", "deny") && writeWhole("/proc/self/uid_map", m_uidMap)
           && writeWhole("/proc/self/gid_map", m_gidMap);
}

} // namespace ostrel::platform
