#include "testsupport/SmallDisk.h"

#include <stdexcept>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::testsupport {

namespace fs = std::filesystem;

namespace {

fs::path newFolder()
{
    std::string folder = (fs::temp_directory_path() / "ostrel-disk-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("no temporary folder for a small disk");
    return folder;
}

bool tryMount(const fs::path& folder, size_t bytes)
{
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    return ::mount("ostrel-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

} // namespace

bool SmallDisk::available()
{
    static const bool answer = [] {
        if (::geteuid() != 0)
            return false;
        const fs::path folder = newFolder();
        const bool mounted = tryMount(folder, 65536);
        if (mounted)
            ::umount2(folder.c_str(), MNT_DETACH);
        ::rmdir(folder.c_str());
        return mounted;
    }();
    return answer;
}

SmallDisk::SmallDisk(size_t bytes) : m_path(newFolder())
{
    if (!tryMount(m_path, bytes)) {
        ::rmdir(m_path.c_str());
        throw std::runtime_error("the small disk could not be mounted");
    }
}

SmallDisk::~SmallDisk()
{
    ::umount2(m_path.c_str(), MNT_DETACH);
    ::rmdir(m_path.c_str());
}

} // namespace ostrel::testsupport
