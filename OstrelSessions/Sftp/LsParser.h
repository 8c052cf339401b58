#pragma once
// Reads the text `ls -la` prints (classic and ISO long formats, GNU and BusyBox alike) into
// entries. Dates are wall-clock times in this computer's time zone; `now` settles the year of
// recent files, whose listing shows a time instead of a year.

#include "OstrelSessions/Sftp/RemoteFile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::sessions {

namespace LsParser {
    // How `ls` printed the names: as they are, or with every byte that is not a plain printable
    // one (line breaks, blanks, backslashes, bytes that are not ASCII) as a backslash escape
    // (`ls -b`), which keeps each name on its line and each byte as the server holds it.
    enum class Names : uint8_t { AsPrinted, Escaped };

    // The entries of every accepted line, in line order ("." and ".." and non-entries left out).
    // Escaped names give paths of the server's own bytes and names made readable.
    std::vector<RemoteFileEntry> parse(std::string_view output, std::string_view directory, FileTime now,
                                       Names names = Names::AsPrinted);
    // One line without its line break; the prefix ends in "/".
    std::optional<RemoteFileEntry> parseLine(std::string_view line, std::string_view directoryPrefix,
                                             FileTime now, Names names = Names::AsPrinted);
    // The bytes an `ls -b` name stands for.
    std::string unescape(std::string_view printed);
} // namespace LsParser

} // namespace ostrel::sessions
