#pragma once
// Tar archives made for a test, hostile ones included: members with any path, mode and link
// target, written by Debian's Python tarfile module (which writes what it is told, unlike a
// tar program that refuses "..", absolute paths or setuid bits), gzip-compressed.

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::testsupport {

struct ArchiveMember {
    enum class Kind { File, Folder, Symlink, Hardlink };
    std::string path;
    Kind kind = Kind::File;
    std::string content;        // a file's bytes
    unsigned mode = 0755;
    std::string linkTarget;     // for links
};

// Writes a .tar.gz at `archive`; throws std::runtime_error when Python fails.
void makeTarGz(const std::filesystem::path& archive, const std::vector<ArchiveMember>& members);

} // namespace ostrel::testsupport
