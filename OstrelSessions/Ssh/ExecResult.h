#pragma once
// The outcome of one remote command.

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::sessions {

struct ExecResult {
    std::optional<int64_t> exitCode;    // absent when the server sent no exit status
    std::string stdOut;
    std::string stdErr;
    bool timedOut = false;
    // An output stream passed the collection limit; what came after it was dropped.
    bool truncated = false;

    bool succeeded() const { return !timedOut && exitCode == 0; }
    bool operator==(const ExecResult&) const = default;
};

} // namespace ostrel::sessions
