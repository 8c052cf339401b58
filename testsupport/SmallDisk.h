#pragma once
// A small disk of its own for tests that fill one: a tmpfs of the given size mounted on a new
// temporary folder that every account may write in, unmounted and removed when this goes.
// Mounting needs root (CI runs as root); elsewhere available() is false and such tests skip.

#include <cstddef>
#include <filesystem>
#include <string>

namespace ostrel::testsupport {

class SmallDisk {
public:
    // Whether a disk can be mounted here (tried once per process).
    static bool available();
    explicit SmallDisk(size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

} // namespace ostrel::testsupport
