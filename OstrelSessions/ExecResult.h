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

    bool succeeded() const { return !timedOut && exitCode == 0; }
    bool operator==(const ExecResult&) const = default;
};

} // namespace ostrel::sessions
