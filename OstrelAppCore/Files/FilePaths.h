#pragma once
// Pure helpers of the file pages and the copy engine: joining and splitting "/"-separated
// paths, the texts of a listing row, wildcard selection, the sort orders and arranging a
// listing, and the permission mode a person types.

#include "OstrelPlatform/ShellQuote.h"
#include "OstrelSessions/Sftp/RemoteFile.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core {

using sessions::FileTime;
using sessions::RemoteFileEntry;

namespace FilePaths {
    std::string combine(std::string_view folder, std::string_view name);
    std::optional<std::string> parent(std::string_view path);
    std::string size(int64_t bytes);
    // "yyyy-MM-dd HH:mm" in the local zone; empty for the distant past.
    std::string modified(FileTime date);
    // The line that takes a shell of these rules into the folder; nothing when the path can't
    // be written for it, or holds control characters, which would act as keys when typed.
    // PowerShell's is Set-Location's literal path, which reads no wildcard in it.
    std::optional<platform::ShellLine> cdCommand(std::string_view path, platform::ShellRules rules);
    // "*" and "?" over user-perceived characters, case-insensitively; the whole name.
    bool matches(std::string_view name, std::string_view pattern);
    // A name from another file system that may become one component of a path here: not
    // empty, not "." or "..", no "/" and no NUL.
    bool isSafeName(std::string_view name);
} // namespace FilePaths

enum class FileSort { name, size, modified };
std::string toString(FileSort sort);
std::optional<FileSort> parseFileSort(std::string_view text);
inline constexpr FileSort allFileSorts[] = {FileSort::name, FileSort::size, FileSort::modified};

namespace FileListing {
    std::vector<RemoteFileEntry> arrange(std::vector<RemoteFileEntry> entries, FileSort sort, bool ascending,
                                         bool showHidden);
    std::optional<int64_t> parseMode(std::string_view typed);
    std::string modeText(int64_t mode);
} // namespace FileListing

} // namespace ostrel::core
