#pragma once
// Files that hold the person's data: written whole or not at all, created 0600 in 0700 folders.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace ostrel::platform {

class FileError : public ostrel::Error {
public:
    using Error::Error;
};

namespace Files {
    // Writes a temporary beside `path` (O_EXCL, `mode`), fsyncs it, renames it over `path` and
    // fsyncs the folder. On any failure `path` is left as it was and FileError is thrown.
    void writeAtomic(const std::filesystem::path& path, ByteView bytes, mode_t mode = 0600);
    void writeAtomic(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);
    // The whole file; nothing when it does not exist; FileError when it exists but cannot be read.
    std::optional<Bytes> read(const std::filesystem::path& path);
    std::optional<std::string> readText(const std::filesystem::path& path);
    // Creates the folder and its missing parents with `mode`; tightens an existing one to `mode`.
    void ensureFolder(const std::filesystem::path& path, mode_t mode = 0700);
    void setMode(const std::filesystem::path& path, mode_t mode);
    std::optional<mode_t> modeOf(const std::filesystem::path& path);   // permission bits only
    // Every byte to `fd`, going on after a signal; false on the first error.
    bool writeAll(int fd, ByteView bytes);
    bool writeAll(int fd, std::string_view text);
} // namespace Files

} // namespace ostrel::platform
