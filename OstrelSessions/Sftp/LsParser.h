#pragma once
// Reads the text `ls -la` prints (classic and ISO long formats, GNU and BusyBox alike) into
// entries. Dates are wall-clock times in this computer's time zone; `now` settles the year of
// recent files, whose listing shows a time instead of a year.

#include "OstrelSessions/Sftp/RemoteFile.h"

#include <optional>
#include <string_view>
#include <vector>

namespace ostrel::sessions {

namespace LsParser {
    // The entries of every accepted line, in line order ("." and ".." and non-entries left out).
    std::vector<RemoteFileEntry> parse(std::string_view output, std::string_view directory, FileTime now);
    // One line without its line break; the prefix ends in "/".
    std::optional<RemoteFileEntry> parseLine(std::string_view line, std::string_view directoryPrefix,
                                             FileTime now);
} // namespace LsParser

} // namespace ostrel::sessions
