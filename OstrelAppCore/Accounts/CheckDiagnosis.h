#pragma once
// Turns the raw result of a failed login check into words a person can act on: the known
// cause first, one "Try:" hint, then the start of the output and the command as details;
// and reads such texts back as one line or as labelled parts.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::core {

namespace CheckDiagnosis {
    inline constexpr const char* missingMarker = "wasn't found on this computer";

    std::string failed(const std::string& cli, const std::string& command, int exitCode, const std::string& output);
    std::string timedOut(const std::string& cli, int seconds);
    std::string toolMissing(const std::string& cli, size_t foldersSearched);
    std::pair<std::optional<std::string>, std::optional<std::string>> classify(const std::string& output);
    bool isToolMissing(const std::string& message);
    std::string oneLine(const std::string& message);
    std::vector<std::pair<std::string, std::string>> parts(const std::string& message);
} // namespace CheckDiagnosis

} // namespace ostrel::core
