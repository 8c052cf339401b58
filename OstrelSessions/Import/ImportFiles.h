#pragma once
// Reading another program's file for an import: only a regular file is opened (a FIFO or a
// device would block the caller, which is often the main thread), and never past a cap.

#include <cstddef>
#include <optional>
#include <string>

namespace ostrel::sessions {

// The whole file; nothing when it is missing, not a regular file, unreadable or over `cap`.
std::optional<std::string> readRegularFile(const std::string& path, size_t cap);

} // namespace ostrel::sessions
