#pragma once
// Files that hold the person's data: written whole or not at all, created 0600 in 0700 folders.

#include "OstrelPlatform/Bytes.h"
#include "OstrelPlatform/Error.h"

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ostrel::platform {

class FileError : public ostrel::Error {
public:
    using Error::Error;
};

// Why readOutside took nothing from a file that exists.
enum class OutsideProblem : uint8_t { NotRegular, TooLarge, Unreadable, NotOwn, OpenToOthers };

class OutsideFileError : public FileError {
public:
    OutsideFileError(OutsideProblem problem, const std::string& sentence, int systemError)
        : FileError(sentence), m_problem(problem), m_systemError(systemError)
    {
    }
    OutsideProblem problem() const { return m_problem; }
    // The errno value behind Unreadable (EISDIR for a folder); 0 when none applies.
    int systemError() const { return m_systemError; }

private:
    OutsideProblem m_problem;
    int m_systemError;
};

namespace Files {
    // Writes a temporary beside `path` (O_EXCL, `mode`), fsyncs it, renames it over `path` and
    // fsyncs the folder. On any failure `path` is left as it was and FileError is thrown.
    void writeAtomic(const std::filesystem::path& path, ByteView bytes, mode_t mode = 0600);
    void writeAtomic(const std::filesystem::path& path, std::string_view text, mode_t mode = 0600);
    // The whole file; nothing when it does not exist; FileError when it exists but cannot be read.
    std::optional<Bytes> read(const std::filesystem::path& path);
    std::optional<std::string> readText(const std::filesystem::path& path);
    // A file another program writes (its settings, a key, an export): opened without waiting
    // (a FIFO or a device never blocks the caller) and taken only when the open file is a
    // regular one of at most `cap` bytes, read straight into the result so no copy is left
    // behind. Nothing when it does not exist; OutsideFileError, whose sentence names the
    // file, when it is not a regular file, is larger than `cap` (also when it grew while being
    // read) or cannot be read. A link is followed.
    std::optional<Bytes> readOutside(const std::filesystem::path& path, size_t cap);
    std::optional<std::string> readOutsideText(const std::filesystem::path& path, size_t cap);
    // A file that steers Ostrel (its settings, its resources) read as readOutside does, and only
    // when the open file belongs to this account or the system, no other account can write to
    // it, and the same holds for the folder it is in: NotOwn or OpenToOthers otherwise, whose
    // sentence names the file (or its folder). A link is followed, and the file it leads to is
    // what is checked.
    std::optional<std::string> readOwnText(const std::filesystem::path& path, size_t cap);
    // Whether `path` is a folder that belongs to this account or the system and that no other
    // account can write to: a folder another account can change is not looked in for files that
    // steer Ostrel.
    bool isOwnOrSystemFolder(const std::filesystem::path& path);
    // Creates the folder and its missing parents with `mode`; tightens an existing one to `mode`.
    void ensureFolder(const std::filesystem::path& path, mode_t mode = 0700);
    void setMode(const std::filesystem::path& path, mode_t mode);
    std::optional<mode_t> modeOf(const std::filesystem::path& path);   // permission bits only
    // Every byte to `fd`, going on after a signal; false on the first error.
    bool writeAll(int fd, ByteView bytes);
    bool writeAll(int fd, std::string_view text);
} // namespace Files

} // namespace ostrel::platform
