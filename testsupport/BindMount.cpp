#include "testsupport/BindMount.h"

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
    std::string folder = (fs::temp_directory_path() / "ostrel-bind-XXXXXX").string();
    if (!::mkdtemp(folder.data()))
        throw std::runtime_error("no temporary folder for a bind mount");
    ::chmod(folder.c_str(), 0755);
    return folder;
}

} // namespace

bool BindMount::available()
{
    static const bool answer = [] {
        if (::geteuid() != 0)
            return false;
        const fs::path source = newFolder();
        const fs::path at = newFolder();
        const bool mounted = ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
        if (mounted)
            ::umount2(at.c_str(), MNT_DETACH);
        ::rmdir(at.c_str());
        ::rmdir(source.c_str());
        return mounted;
    }();
    return answer;
}

BindMount::BindMount(const fs::path& folder) : m_path(newFolder())
{
    if (::mount(folder.c_str(), m_path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ::rmdir(m_path.c_str());
        throw std::runtime_error("the folder could not be mounted again");
    }
}

BindMount::BindMount(const fs::path& folder, fs::path at) : m_path(std::move(at)), m_madePath(false)
{
    if (::mount(folder.c_str(), m_path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("the folder could not be mounted again");
}

BindMount::~BindMount()
{
    ::umount2(m_path.c_str(), MNT_DETACH);
    if (m_madePath)
        ::rmdir(m_path.c_str());
}

} // namespace ostrel::testsupport
