#pragma once
// A folder mounted a second time at another place (a bind mount), for tests of what a path
// check cannot see: both places are one folder, with one device and inode. Mounting needs
// root (CI runs as root); elsewhere available() is false and such tests skip. The second place
// is a new temporary folder unless one is given; it is unmounted when this goes.

#include <filesystem>
#include <string>

namespace ostrel::testsupport {

class BindMount {
public:
    // Whether a folder can be mounted again here (tried once per process).
    static bool available();
    explicit BindMount(const std::filesystem::path& folder);
    // Mounted on `at`, an empty folder that stays when this goes.
    BindMount(const std::filesystem::path& folder, std::filesystem::path at);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
    bool m_madePath = true;
};

} // namespace ostrel::testsupport
